/*
 * Decodes a DEFLATE stream inside a zlib or gzip wrapper into a byte vector that never grows past
 * a caller's limit. own_inflate_stream checks the wrapper header and runs an Inflater over the
 * rest. It then reads the trailer through the same Bits reader and compares the Adler-32, or the
 * CRC-32 and length, with the output. Inflater walks the blocks, builds Huffman tables for each
 * one, and appends literals and back-references to its output. Input that simply runs out returns
 * false and leaves broken unset; data that cannot be DEFLATE sets broken. With WQ_SYSTEM_ZLIB the
 * public entry points use zlib; otherwise they call the own decoder.
 */
#include "inflate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#if WQ_SYSTEM_ZLIB
#include <zlib.h>
#endif

namespace wq {

namespace {

// Bits of the input, least significant first, as DEFLATE packs them.
struct Bits {
    // Next input byte not yet loaded into the buffer.
    const uint8_t* p;
    const uint8_t* end;
    // Loaded bits not yet taken, the next one at bit 0; count says how many are valid.
    uint64_t buffer = 0;
    unsigned count = 0;

    // At least n bits (at most 56) held; false where the input ends first.
    bool need(unsigned n) {
        if (count >= n) return true;
        // Taking (63 - count) / 8 bytes keeps the buffer within 64 bits: with count 10 it loads 6
        // bytes, giving 58 bits.
        if (end - p >= 8) {  // whole bytes up to 56 bits held, in one load
            uint64_t word;
            std::memcpy(&word, p, 8);
            const unsigned bytes = (63 - count) / 8;  // at most 7
            buffer |= (word & ((uint64_t{1} << (8 * bytes)) - 1)) << count;
            p += bytes;
            count += 8 * bytes;
            return true;
        }
        // Near the end a byte at a time; where input runs out, the bits already loaded stay and
        // false is returned.
        while (count < n) {
            if (p == end) return false;
            buffer |= uint64_t{*p++} << count;
            count += 8;
        }
        return true;
    }
    // The caller must have made n bits available; n of 0 takes nothing and returns 0, which the
    // length and distance codes with no extra bits rely on.
    uint32_t take(unsigned n) {
        const uint32_t v = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
        buffer >>= n;
        count -= n;
        return v;
    }
    // Whole bytes still in the buffer were loaded but not used. With 100 bytes loaded and 19 bits
    // held this gives 98: a partly used byte counts as consumed.
    size_t consumed(const uint8_t* start) const { return static_cast<size_t>(p - start) - count / 8; }
};

// A canonical Huffman code: a table for codes of up to kFast bits, and the
// counts and symbols by code order for the longer ones.
struct Huffman {
    static constexpr unsigned kFast = 9;
    // Number of codes of each bit length; length 0 marks an unused symbol.
    std::array<uint16_t, 16> counts{};
    // Symbols ordered by code length, then by symbol value, which is canonical code order.
    std::array<uint16_t, 288> symbols{};
    // Indexed by the next kFast input bits; a code of length len fills every slot whose low len
    // bits match it.
    std::array<int16_t, 1 << kFast> fast{};  // symbol << 4 | length, or -1

    bool build(const uint8_t* lengths, unsigned n) {
        counts.fill(0);
        fast.fill(-1);
        // Each length here is at most 15, from a 3-bit field or a length symbol below 16. Unused
        // symbols are dropped from the count so they take no code space.
        for (unsigned s = 0; s < n; ++s) ++counts[lengths[s]];
        counts[0] = 0;
        // left counts the codes still free at each length. Lengths {1,1} leave 0; {1,1,1} give -1
        // and are refused. Incomplete codes pass, and their missing codes show up as -1 from
        // decode.
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = (left << 1) - counts[len];
            if (left < 0) return false;  // more codes than the lengths allow
        }
        std::array<uint16_t, 16> offsets{};
        // offsets[len] is where the symbols of length len start in symbols.
        for (unsigned len = 1; len < 15; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + counts[len]);
        std::array<uint32_t, 16> next{};
        uint32_t code = 0;
        // Lengths A=2, B=1, C=3, D=3 give next[1]=0, next[2]=2, next[3]=6, so B=0, A=10, C=110,
        // D=111.
        for (unsigned len = 1; len < 16; ++len) {  // codes begin where the shorter ones end
            next[len] = code;
            code = (code + counts[len]) << 1;
        }
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (!len) continue;
            symbols[offsets[len]++] = static_cast<uint16_t>(s);
            const uint32_t c = next[len]++;
            if (len <= kFast) {
                uint32_t reversed = 0;  // the code's bits arrive most significant first
                for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1) << (len - 1 - b);
                // A code of 8 bits fills 2 slots; a code of 1 bit fills 256.
                for (uint32_t fill = reversed; fill < (1u << kFast); fill += 1u << len)
                    fast[fill] = static_cast<int16_t>(s << 4 | len);
            }
        }
        return true;
    }

    // The next symbol, or -1 for a code it lacks or input that ends.
    int decode(Bits& bits) const {
        // The return value is ignored: at the end of the input, count may stay below 15.
        bits.need(15);  // fewer near the end of the input
        if (bits.count > 0) {
            const int entry = fast[bits.buffer & ((1u << kFast) - 1)];
            // An entry longer than the bits held would match on the buffer's zero padding, so it
            // falls through to the walk.
            if (entry >= 0 && static_cast<unsigned>(entry & 15) <= bits.count) {
                bits.take(entry & 15);
                return entry >> 4;
            }
        }
        // code is built most significant bit first; first is the first code of the current length
        // and index is where that length's symbols start. code - count < first means the code
        // falls within this length.
        int code = 0, first = 0, index = 0;  // the canonical walk, a bit at a time
        for (unsigned len = 1; len < 16; ++len) {
            if (bits.count == 0) return -1;
            code |= static_cast<int>(bits.take(1));
            const int count = counts[len];
            if (code - count < first) return symbols[static_cast<size_t>(index + (code - first))];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The reflected CRC-32 that gzip's trailer holds; the table is built once, on the first call.
uint32_t crc32_of(const uint8_t* data, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Adler-32 as the zlib trailer holds it; empty input gives 1.
uint32_t adler32_of(const uint8_t* data, size_t n) {
    uint32_t a = 1, b = 0;
    while (n) {
        const size_t run = n < 5552 ? n : 5552;  // sums that cannot overflow before the modulo
        for (size_t i = 0; i < run; ++i) {
            a += data[i];
            b += a;
        }
        a %= 65521;
        b %= 65521;
        data += run;
        n -= run;
    }
    return b << 16 | a;
}

class Inflater {
public:
    Inflater(const uint8_t* data, size_t size, size_t limit, const StopToken& stop)
        : bits_{data, data + size}, limit_(limit), stop_(stop) {
        // Checking against SIZE_MAX >> 3 keeps size * 4 from overflowing. 1000 input bytes with a
        // 1 MiB limit reserve 4000.
        out_.reserve(std::min(limit, size < (SIZE_MAX >> 3) ? size * 4 : size));  // a guess, grown as needed
    }

    // The blocks, to the last; false where the stream breaks or ends early.
    bool blocks() {
        // Each block begins with its last-block bit and a 2-bit type; type 3 is no block.
        for (bool last = false; !last;) {
            stop_.check();
            if (!bits_.need(3)) return false;
            last = bits_.take(1);
            const uint32_t type = bits_.take(2);
            const bool ok = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : bad();
            if (!ok) return false;
        }
        return true;
    }
    // After blocks() the wrapper trailer is read from where the last block left the bits.
    Bits& bits() { return bits_; }
    std::vector<uint8_t>& out() { return out_; }
    bool broken() const { return broken_; }

private:
    bool bad() {  // the data is no DEFLATE stream here (as opposed to ending early)
        broken_ = true;
        return false;
    }

    bool stored() {
        // A stored block's length starts on a byte boundary, so the rest of the current byte is
        // dropped.
        bits_.take(bits_.count % 8);  // to the next byte
        if (!bits_.need(32)) return false;
        const uint32_t length = bits_.take(16), inverse = bits_.take(16);
        if ((length ^ 0xFFFF) != inverse) return bad();
        for (uint32_t k = 0; k < length; ++k) {  // bytes still in the bit buffer first, then the input
            // Reaching the limit returns false without setting broken: the output is incomplete,
            // not bad.
            if (!bits_.need(8) || out_.size() == limit_) return false;
            out_.push_back(static_cast<uint8_t>(bits_.take(8)));
        }
        return true;
    }
    bool fixed() {
        static const std::array<Huffman, 2> codes = [] {
            std::array<Huffman, 2> h;
            uint8_t lengths[288];
            // The fixed code's lengths. The static tables are built once and shared by every fixed
            // block.
            for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            h[0].build(lengths, 288);
            for (unsigned s = 0; s < 30; ++s) lengths[s] = 5;
            h[1].build(lengths, 30);
            return h;
        }();
        return symbols(codes[0], codes[1]);
    }
    bool dynamic() {
        if (!bits_.need(14)) return false;
        // Literal/length count, distance count, and the number of code-length code lengths sent.
        const unsigned literals = bits_.take(5) + 257, distances = bits_.take(5) + 1, code_lengths = bits_.take(4) + 4;
        if (literals > 286 || distances > 30) return bad();
        // Literal lengths and distance lengths sit back to back in one array; 288 + 32 covers at
        // most 286 + 30.
        uint8_t lengths[288 + 32] = {};
        // Code-length code lengths arrive in kCodeLengthOrder; any not sent stay 0.
        for (unsigned k = 0; k < code_lengths; ++k) {
            if (!bits_.need(3)) return false;
            lengths[kCodeLengthOrder[k]] = static_cast<uint8_t>(bits_.take(3));
        }
        Huffman lengths_code;
        if (!lengths_code.build(lengths, 19)) return bad();
        std::memset(lengths, 0, sizeof lengths);
        for (unsigned k = 0; k < literals + distances;) {
            const int symbol = lengths_code.decode(bits_);
            // A failure with bits still held is a code the table lacks (broken); with none held,
            // the input ran out.
            if (symbol < 0) return bits_.count ? bad() : false;
            if (symbol < 16) {
                lengths[k++] = static_cast<uint8_t>(symbol);
                continue;
            }
            unsigned repeat;
            uint8_t value = 0;
            // 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 and 18
            // repeat zero 3 to 10 and 11 to 138 times.
            if (symbol == 16) {
                if (k == 0) return bad();
                if (!bits_.need(2)) return false;
                value = lengths[k - 1];
                repeat = 3 + bits_.take(2);
            } else if (symbol == 17) {
                if (!bits_.need(3)) return false;
                repeat = 3 + bits_.take(3);
            } else {
                if (!bits_.need(7)) return false;
                repeat = 11 + bits_.take(7);
            }
            // A run may cross from literal lengths into distance lengths, but not past their
            // total.
            if (k + repeat > literals + distances) return bad();
            while (repeat--) lengths[k++] = value;
        }
        if (lengths[256] == 0) return bad();  // no end-of-block code
        Huffman literal_code, distance_code;
        // The distance lengths start right after the literals entries.
        if (!literal_code.build(lengths, literals) || !distance_code.build(lengths + literals, distances)) return bad();
        return symbols(literal_code, distance_code);
    }
    bool symbols(const Huffman& literal_code, const Huffman& distance_code) {
        for (;;) {
            const int symbol = literal_code.decode(bits_);
            if (symbol < 0) return bits_.count ? bad() : false;
            if (symbol < 256) {
                if (out_.size() == limit_) return false;
                out_.push_back(static_cast<uint8_t>(symbol));
                continue;
            }
            if (symbol == 256) return true;
            // Symbols 286 and 287 can only come from the fixed table and are refused here.
            const unsigned l = static_cast<unsigned>(symbol) - 257;
            if (l >= 29) return bad();
            if (!bits_.need(kLengthExtra[l])) return false;
            const size_t length = kLengthBase[l] + bits_.take(kLengthExtra[l]);
            const int d = distance_code.decode(bits_);
            // -1 with no bits held is input that ends; a missing code, or 30 or 31 from the fixed
            // table, is broken.
            if (d < 0 || d >= 30) return d < 0 && !bits_.count ? false : bad();
            if (!bits_.need(kDistanceExtra[d])) return false;
            const size_t distance = kDistanceBase[d] + bits_.take(kDistanceExtra[d]);
            // No preset dictionary: a distance can only reach back to output already written.
            if (distance > out_.size()) return bad();
            // A match that would pass the limit stops decoding with the earlier output kept and
            // broken left unset.
            if (length > limit_ - out_.size()) return false;
            const size_t from = out_.size() - distance, at = out_.size();
            out_.resize(at + length);
            uint8_t* o = out_.data();
            // A distance of 1 and length 5 after "a" writes "aaaaa" byte by byte, each copy
            // reading the byte just written.
            if (distance >= length) {
                std::memcpy(o + at, o + from, length);
            } else {  // the match repeats what it writes
                for (size_t k = 0; k < length; ++k) o[at + k] = o[from + k];
            }
            // True only when this match crossed a multiple of 4 MiB: a size of 4194305 after a
            // match of 10 leaves remainder 1, which is below 10.
            if (out_.size() % (1 << 22) < length) stop_.check();
        }
    }

    Bits bits_;
    size_t limit_;
    // A reference: the caller's token must outlive the Inflater.
    const StopToken& stop_;
    std::vector<uint8_t> out_;
    bool broken_ = false;
};

// Reads n bytes of the wrapper, after the deflated data, from the bits.
bool wrapper_bytes(Bits& bits, uint8_t* into, unsigned n) {
    // The trailer starts on a byte boundary. The bits come through the buffer because need() may
    // already have loaded them.
    bits.take(bits.count % 8);
    for (unsigned k = 0; k < n; ++k) {
        if (!bits.need(8)) return false;
        into[k] = static_cast<uint8_t>(bits.take(8));
    }
    return true;
}

}  // namespace

InflateResult own_inflate_stream(const uint8_t* data, size_t size, Wrapper wrapper, size_t limit, const StopToken& stop) {
    InflateResult result;
    result.broken = true;  // until the header reads well
    size_t head = 0;
    if (wrapper == Wrapper::kZlib) {
        // zlib header: method 8, window field at most 7, the two bytes a multiple of 31, and no
        // preset dictionary flag.
        if (size < 2 || (data[0] & 15) != 8 || (data[0] >> 4) > 7 || (data[0] * 256 + data[1]) % 31 || (data[1] & 0x20))
            return result;
        head = 2;
    } else {
        if (size < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) return result;
        const uint8_t flags = data[3];
        head = 10;
        if (flags & 4) {  // extra field
            if (size < head + 2) return result;
            // The extra field's length is little-endian.
            head += 2 + (data[head] | data[head + 1] << 8);
        }
        for (uint8_t flag : {uint8_t{8}, uint8_t{16}}) {  // name, comment: zero-terminated
            if (!(flags & flag)) continue;
            while (head < size && data[head]) ++head;
            ++head;
        }
        if (flags & 2) head += 2;  // header check
        if (head > size) return result;
    }
    result.broken = false;
    Inflater inflater(data + head, size - head, limit, stop);
    const bool ended = inflater.blocks();
    result.bytes = std::move(inflater.out());
    result.broken = inflater.broken();
    uint8_t tail[8];
    // The trailer is checked only when the last block ended; otherwise complete stays false. The
    // zlib Adler-32 is big-endian.
    if (ended && wrapper == Wrapper::kZlib && wrapper_bytes(inflater.bits(), tail, 4)) {
        const uint32_t want = uint32_t{tail[0]} << 24 | uint32_t{tail[1]} << 16 | uint32_t{tail[2]} << 8 | tail[3];
        result.complete = want == adler32_of(result.bytes.data(), result.bytes.size());
        result.broken = !result.complete;
    } else if (ended && wrapper == Wrapper::kGzip && wrapper_bytes(inflater.bits(), tail, 8)) {
        // gzip keeps CRC-32, then the length modulo 2^32, both little-endian.
        const uint32_t crc = uint32_t{tail[0]} | uint32_t{tail[1]} << 8 | uint32_t{tail[2]} << 16 | uint32_t{tail[3]} << 24;
        const uint32_t length = uint32_t{tail[4]} | uint32_t{tail[5]} << 8 | uint32_t{tail[6]} << 16 | uint32_t{tail[7]} << 24;
        result.complete = crc == crc32_of(result.bytes.data(), result.bytes.size()) &&
                          length == static_cast<uint32_t>(result.bytes.size());
        result.broken = !result.complete;
    }
    // Header bytes plus whatever the decoder and trailer used.
    result.consumed = head + inflater.bits().consumed(data + head);
    return result;
}

#if WQ_SYSTEM_ZLIB

InflateResult inflate_stream(const uint8_t* data, size_t size, Wrapper wrapper, size_t limit, const StopToken& stop) {
    InflateResult result;
    z_stream z{};
    // windowBits 15 is a zlib wrapper; adding 16 decodes gzip.
    if (inflateInit2(&z, wrapper == Wrapper::kGzip ? 15 + 16 : 15) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }  // also when the work stops
    } end{z};
    // The output grows as it fills: most streams a scan tries break within a
    // few bytes and must not pay for a large buffer.
    constexpr size_t kStep = size_t{16} << 20;  // a few milliseconds of inflating between looks at `stop`
    std::vector<uint8_t>& out = result.bytes;
    // Starts at 64 KiB and doubles up to the limit, so a stream that breaks at once stays cheap.
    out.resize(std::min(limit, size_t{64} << 10));
    size_t fed = 0, produced = 0;
    uint8_t sink = 0;  // past the limit: room for one byte, to learn whether the stream ends there
    for (;;) {
        stop.check();
        // avail_in is a uInt, so input goes in slices of at most kStep.
        if (z.avail_in == 0 && fed < size) {
            z.next_in = const_cast<uint8_t*>(data + fed);
            z.avail_in = static_cast<uInt>(std::min(kStep, size - fed));
            fed += z.avail_in;
        }
        if (produced == out.size() && out.size() < limit) out.resize(std::min(limit, out.size() * 2));
        const bool at_limit = produced == out.size();
        // At the limit, inflate gets a one-byte sink. The stream fits only if it ends without
        // filling the sink. The sink byte is never kept.
        z.next_out = at_limit ? &sink : out.data() + produced;
        z.avail_out = at_limit ? 1 : static_cast<uInt>(std::min(kStep, out.size() - produced));
        const uInt room = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (at_limit) {
            result.complete = rc == Z_STREAM_END && z.avail_out == 1;
            break;
        }
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            result.complete = true;
            break;
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        // Z_NEED_DICT and Z_DATA_ERROR both end up here.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {  // a bad header, code, distance or check
            result.broken = true;
            break;
        }
        // Z_BUF_ERROR with all input given and none left means the stream is cut short.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == size) break;  // the input ends first
    }
    out.resize(produced);
    result.consumed = fed - z.avail_in;
    return result;
}

bool inflate_zlib_exact(const uint8_t* data, size_t size, uint8_t* out, size_t want) {
    uLongf got = want;
    // uncompress fails when the stream would give more than want, and got catches one that gives
    // fewer.
    return uncompress(out, &got, data, size) == Z_OK && got == want;
}

#else

InflateResult inflate_stream(const uint8_t* data, size_t size, Wrapper wrapper, size_t limit, const StopToken& stop) {
    return own_inflate_stream(data, size, wrapper, limit, stop);
}

bool inflate_zlib_exact(const uint8_t* data, size_t size, uint8_t* out, size_t want) {
    // With limit want, a stream that gives more is incomplete and is refused.
    InflateResult got = own_inflate_stream(data, size, Wrapper::kZlib, want);
    if (!got.complete || got.bytes.size() != want) return false;
    if (want) std::memcpy(out, got.bytes.data(), want);
    return true;
}

#endif

}  // namespace wq
