/*
 * Reads FSDB files by heuristics rather than by decoding them. parse checks size and signature:
 * the legacy layout only scans for identifiers, while parse_modern gathers zlib blocks from the
 * header's table and from a byte scan. It sorts the scanned blocks the table does not name into
 * name groups and value blocks by byte statistics. It then adds names in group order, falling back
 * to the file's tail, and sets widths from the type block. Finally one Decoder turns every value
 * block into entries under a single entry budget and writes them to the builder once.
 */
#include "fsdb.hpp"


#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bytes.hpp"
#include "inflate.hpp"
#include "scan.hpp"

namespace wq::fsdb {

namespace {

// Compared with bytes 4 to 7 of the file read big-endian, in parse and in looks_like alike.
constexpr uint32_t kLegacy = 0xFDE099C1, kModern = 0x1C3ED948;
// Limit on the zlib streams the scan in parse_modern keeps, counted by successful inflates.
constexpr size_t kMaxScanned = 20;
// Entries (signal, time, value) a whole load may make. The offset codes
// repeat a block's changes for further signals and the clock runs up to the
// largest change time, so a crafted file could otherwise ask for billions.
constexpr uint64_t kMaxEntries = uint64_t{1} << 20;

// Bytes are compared with the needle's characters as unsigned values, so text can be sought in raw
// binary.
bool contains(const uint8_t* p, size_t n, std::string_view needle) {
    return std::search(p, p + n, needle.begin(), needle.end(),
                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }) != p + n;
}

// First position of `needle` in [from, to) of B (to clipped to B's size), or npos.
size_t find_bytes(const std::vector<uint8_t>& b, size_t from, size_t to, std::initializer_list<uint8_t> needle) {
    size_t len = needle.size();
    to = std::min(to, b.size());
    // An empty range, or one shorter than the needle, gives npos before any search. Because `to`
    // is clipped, callers may pass the block's size or more.
    if (from >= to || to - from < len) return std::string::npos;
    auto it = std::search(b.begin() + from, b.begin() + to, needle.begin(), needle.end());
    return it == b.begin() + to ? std::string::npos : static_cast<size_t>(it - b.begin());
}


// --- block features and classification ------------------------------------------

size_t string_count(const uint8_t* w, size_t n) {
    // Counts runs that start at a non-blank printable byte (0x21 to 0x7E), continue through
    // printable bytes including blanks, and end at a 0 byte with at least 3 characters. "abc\0"
    // counts, "ab\0" does not, and "a b\0" counts.
    size_t count = 0, i = 0;
    while (i < n) {
        if (w[i] < 0x21 || w[i] > 0x7E) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < n && w[end] >= 0x20 && w[end] <= 0x7E) ++end;
        if (end >= n) break;  // a run reaching the window's end ends the count
        if (w[end] == 0 && end - i >= 3) ++count;
        i = end + 1;
    }
    return count;
}

bool record_look(const std::vector<uint8_t>& d) {
    // Either of two regular patterns marks a block as records and gets it dropped. The first needs
    // more than five 3-byte groups from offset 0 that start with 0x01 and have a third byte of
    // 0x40 to 0x7F. The second needs more than three 4-byte groups in the first 200 bytes, from
    // offset 8, whose middle two bytes are 0 and whose first byte is at most 99.
    size_t m = d.size();
    if (m >= 11) {
        size_t hits = 0;
        for (size_t i = 0; i + 2 < m; i += 3)
            if (d[i] == 0x01 && d[i + 2] >= 0x40 && d[i + 2] <= 0x7F) ++hits;
        if (hits > 5) return true;
    }
    if (m >= 21) {
        size_t limit = std::min<size_t>(m, 200), hits = 0;
        for (size_t i = 8; i + 4 <= limit; i += 4)
            if (d[i + 1] == 0 && d[i + 2] == 0 && d[i] <= 99) ++hits;
        if (hits > 3) return true;
    }
    return false;
}

bool ends_with_c1(const std::vector<uint8_t>& d, size_t back) {
    static const uint8_t kC1[] = {0xC1, 0x21, 0x00, 0x00};
    // With back 0 these are the last four bytes; with back 4, the four before those.
    return d.size() >= back + 4 && std::memcmp(d.data() + d.size() - back - 4, kC1, 4) == 0;
}

// --- names from the file tail ---------------------------------------------------------

bool tail_name_ok(std::string_view s) {
    return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_') &&
           identifier_chars_only(s);
}

// Names from the last bytes of the file, `z`: chains of 0x00-terminated
// strings, each chain after a 0x02 (not one preceded by 0x04).
void names_from_tail(const ByteView& z, TraceBuilder& out) {
    // Every read goes through the bounds-checked view, so a read past the end throws BytesEnd,
    // which parse_modern catches.
    const size_t n = z.size();
    auto letter = [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto printable = [&](size_t k) { return z.u8(k) >= 0x20 && z.u8(k) <= 0x7E; };
    size_t i = 0;
    while (i < n) {
        if (!(z.u8(i) == 0x02 && i + 1 < n && letter(z.u8(i + 1)))) {
            ++i;
            continue;
        }
        // A chain right after 0x04 is still walked, so the scan resumes past it, but none of its
        // strings become names.
        bool take = !(i > 0 && z.u8(i - 1) == 0x04);
        size_t q = i + 1;
        for (;;) {  // a chain of 0x00-terminated strings
            if (!printable(q)) {
                // A non-printable byte where a string should start ends the chain, and the outer
                // scan resumes at that byte.
                i = q;
                break;
            }
            size_t r = q;
            while (r < n && printable(r)) ++r;
            if (r >= n) return;  // runs to the end: the string is dropped, the scan ends
            // A printable run ending in anything but 0 is not a string; the scan resumes at that
            // byte.
            if (z.u8(r) != 0) {
                i = r;
                break;
            }
            std::string_view s(reinterpret_cast<const char*>(z.at(q, r - q)), r - q);
            if (take && tail_name_ok(s)) out.add_next_name(s);
            if (r + 1 == n) return;
            q = r + 1;
        }
    }
}

// --- widths from the type block ---------------------------------------------------------

void widths_from_type_block(const ByteView& file, uint64_t s, TraceBuilder& out) {
    // An offset of 0 means the header gate in parse_modern found no type block. The 5 bytes are
    // the 4-byte length plus at least one stored byte.
    if (s == 0 || !file.has(s, 5)) return;
    uint64_t n = file.le32(s);
    if (!file.has(s + 4, n)) return;
    // Inflate up to the stream's end or the n bytes' end; a stream cut short
    // gives what was inflated. The type block holds one small record per signal.
    const size_t room = std::min<uint64_t>(n * 1100 + 64, uint64_t{64} << 20);
    InflateResult got = inflate_stream(file.at(s + 4, n), n, Wrapper::kZlib, room);
    if (got.broken) return;
    std::vector<uint8_t> y = std::move(got.bytes);
    // k walks the names in the order they were added, and each 0x01 record gives the next name its
    // width. The third byte of the record picks the width; for example 'x' gives 16, and any
    // unlisted byte gives 1. A record of type 'C' or 'D' takes 5 bytes when they fit, others 3,
    // 0x02 skips 4 bytes, and 0x21 ends the block.
    size_t i = 0, k = 0;
    while (i < y.size() && k < out.names().size()) {
        uint8_t c = y[i];
        if (c == 0x01) {
            if (i + 2 >= y.size()) break;
            uint8_t t = y[i + 2];
            uint32_t width = (t == 'C' || t == 'D') ? 8 : t == 'j' ? 2 : t == 'x' ? 16 : t == '}' ? 32 : 1;
            out.find_name(out.names()[k++])->width = width;
            i += ((t == 'C' || t == 'D') && i + 4 < y.size()) ? 5 : 3;
        } else if (c == 0x02) {
            i += 4;
        } else if (c == 0x21) {
            break;
        } else {
            ++i;
        }
    }
}

}  // namespace

LoadResult parse_modern(const uint8_t* data, size_t size, const LoadOptions& options) {
    TraceBuilder out(options);
    const ByteView file(data, size);

    // Block table and type block, behind the header gate.
    std::vector<std::pair<uint64_t, uint64_t>> table;
    uint64_t type_block = 0;
    // The gate needs the whole 385-byte header and a value of at most 84 at offset 40. The block
    // table's offset is at 264 and the type block's at 272.
    if (size >= 385 && file.le32(40) <= 84) {
        uint64_t t = file.le64(264);
        type_block = file.le64(272);
        if (t != 0 && file.has(t, 25)) {
            // A 16-bit little-endian count of 12-byte entries that start at t + 24. Each entry
            // holds a block offset at +0 and a length at +8; an entry whose offset is 0 or past
            // the end is skipped.
            uint32_t count = file.u8(t + 22) | file.u8(t + 23) << 8;
            for (uint64_t k = 0; k < count; ++k) {
                uint64_t o = t + 24 + 12 * k;
                if (!file.has(o, 12)) break;
                uint64_t a = file.le32(o), b = file.le32(o + 8);
                if (a != 0 && a < size) table.emplace_back(a, b);
            }
        }
    }

    // Stream scan: zlib headers anywhere in the file, at most 20 streams.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> scanned;
    for (size_t p = 0; scanned.size() < kMaxScanned && p + 2 <= size;) {
        // Checked only when p lands exactly on a 1 MiB multiple; a jump past an inflated stream
        // can step over one.
        if (p % (size_t{1} << 20) == 0) out.check_stop();
        uint8_t second = file.u8(p + 1);
        if (file.u8(p) == 0x78 && (second == 0x01 || second == 0x5E || second == 0x9C || second == 0xDA)) {
            if (auto got = try_zlib_decompress(data + p, size - p)) {
                scanned.emplace_back(p, std::move(got->bytes));
                // Skipping what the stream consumed keeps bytes inside it from being taken as new
                // headers. The minimum of 2 keeps the scan moving even when nothing was consumed.
                p += std::max<size_t>(got->consumed, 2);
                continue;
            }
        }
        ++p;
    }

    // Table blocks serve as value blocks.
    std::vector<std::vector<uint8_t>> value_blocks;
    for (auto [a, b] : table) {
        auto got = try_zlib_decompress(data + a, std::min<uint64_t>(a + b, size) - a);
        // When the recorded length does not inflate, two more bytes are tried; both tries are
        // clipped to the file's end.
        if (!got) got = try_zlib_decompress(data + a, std::min<uint64_t>(a + b + 2, size) - a);
        if (got) value_blocks.push_back(std::move(got->bytes));
    }

    // Classify the scanned blocks the table did not name.
    std::vector<const std::vector<uint8_t>*> rich, marked, lean;
    for (const auto& block : scanned) {
        const std::vector<uint8_t>& d = block.second;
        // A scanned block at a table offset was already decoded as a value block above.
        if (std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == block.first; })) continue;
        // Every feature is measured on at most the first 1024 bytes.
        size_t m = d.size(), w = std::min<size_t>(m, 1024);
        size_t strings = string_count(d.data(), w);
        bool has_8c = false;
        for (size_t i = 0; i + 1 < w && !has_8c; ++i) has_8c = d[i] == 0x38 && d[i + 1] == 0x43;
        bool path_words = (m >= 4 && (contains(d.data(), w, "simv") || contains(d.data(), w, ".log") ||
                                      contains(d.data(), w, "csrc"))) ||
                          (m >= 6 && contains(d.data(), w, "daidir"));
        bool short_bang = m >= 3 && m <= 119 && d[m - 3] == 0x21 && d[m - 2] == 0 && d[m - 1] == 0 && !path_words;
        bool c1_ending = ends_with_c1(d, 0) || (m >= 8 && ends_with_c1(d, 4));
        bool name_candidate = false, value_candidate = false;
        // The first test that holds decides. Path words or a record look drop the block. The
        // two-byte pattern makes it a marked name block, also decoded for values, when it has more
        // than 5 strings, and otherwise a value candidate. A short ending in 0x21 00 00 makes a
        // name candidate. A C1 ending with under 3 strings makes a value candidate. Anything else
        // is a name candidate.
        if (path_words || record_look(d)) {
            continue;
        } else if (has_8c) {
            if (strings > 5) {
                marked.push_back(&d);
                value_blocks.push_back(d);
            } else {
                value_candidate = true;
            }
        } else if (short_bang) {
            name_candidate = true;
        } else if (c1_ending && strings < 3) {
            value_candidate = true;
        } else {
            name_candidate = true;
        }
        // Name candidates with 11 or more strings are rich, those with 3 to 10 are lean, and those
        // with fewer give no names.
        if (name_candidate && strings >= 11) rich.push_back(&d);
        if (name_candidate && strings >= 3 && strings <= 10) lean.push_back(&d);
        // Value candidates are decoded only when the header table named no blocks.
        if (value_candidate && table.empty()) value_blocks.push_back(d);
    }

    // Names are added rich first, then marked, then lean. This order is the one
    // widths_from_type_block follows when it hands out widths.
    for (const auto* group : {&rich, &marked, &lean})
        for (const auto* d : *group)
            for (const std::string& id : extract_identifiers(d->data(), d->size())) out.add_next_name(id);
    // The tail is read only when no block gave a name and the file is larger than the 4096 bytes
    // taken.
    if (out.names().empty() && size > 4096) {
        try {
            names_from_tail(file.sub(size - 4096, 4096), out);
        } catch (const BytesEnd&) {  // the names found so far stand
        }
    }

    widths_from_type_block(file, type_block, out);
    out.set_times({0});
    // The name count bounds the signal numbers: entries for signals at or past it are not made.
    if (!value_blocks.empty()) decode_value_blocks(value_blocks, out.names().size(), out);
    out.derive_scopes();
    return out.finish();
}

// --- the value-block decoder ----------------------------------------------------------------

namespace {

// Little-endian base-128 number at `pos`, ending at `limit` bytes or at `end`.
uint64_t read_varint(const std::vector<uint8_t>& b, size_t& pos, size_t end, size_t limit) {
    // Reading stops after `limit` bytes or at `end`; bytes past the tenth are consumed but add
    // nothing. For example, 0x96 0x01 gives 150, and a number cut off by `end` gives the groups
    // read so far.
    uint64_t v = 0;
    for (size_t j = 0; pos < end && j < limit; ++j) {
        uint8_t c = b[pos++];
        if (j < 10) v |= uint64_t{c & 0x7Fu} << (7 * j);
        if (c < 0x80) break;
    }
    return v;
}

// Past the varint starting at q: just after its first byte below 0x80, or n.
size_t skip_varint(const std::vector<uint8_t>& b, size_t q) {
    while (q < b.size() && b[q] >= 0x80) ++q;
    // With no byte below 0x80 left, the result is the block's size.
    return std::min(q + 1, b.size());
}

using Entry = TimedValues::Entry;

// One Decoder serves a whole load, so the budget of kMaxEntries is spent across every block
// together. add silently drops entries once it reaches 0, and values gathers each block's entries
// until decode_value_blocks writes them.
struct Decoder {
    uint64_t signals;
    TimedValues values;
    uint64_t budget = kMaxEntries;

    void add(std::vector<Entry>& out, uint64_t signal, uint64_t time, uint64_t value) {
        if (budget == 0) return;
        --budget;
        out.push_back({signal, time, value});
    }

    void block(const std::vector<uint8_t>& b);
};

void Decoder::block(const std::vector<uint8_t>& b) {
    const size_t n = b.size();
    if (n < 8) return;
    // Header end: the start marker, or four varints when C1 21 00 00 occurs.
    size_t h = find_bytes(b, 0, n, {0x38, 0x43, 0x00, 0x04, 0x00, 0x08});
    if (h == std::string::npos) {
        if (find_bytes(b, 0, n, {0xC1, 0x21, 0x00, 0x00}) == std::string::npos) return;
        size_t pos = 0;
        for (int k = 0; k < 4; ++k) read_varint(b, pos, n, 10);
        h = pos;
    }
    if (n < h + 6) return;  // no room for the six bytes after the header
    std::vector<uint64_t> header;
    for (size_t pos = 0; pos < h;) header.push_back(read_varint(b, pos, h, 10));
    // header[3] is a cap on the unseparated change pairs. header[4], when non-zero, is a value set
    // at fixed_time; for header[5] = 3 that time is 5 * 3 + 5 = 20.
    const uint64_t limit = header.size() >= 4 ? header[3] - 1 : UINT64_MAX;
    const uint64_t fixed = header.size() >= 5 ? header[4] : 0;
    const uint64_t fixed_time = header.size() >= 6 ? 5 * header[5] + 5 : 5;

    // Change region and value section.
    size_t e = n, section = std::string::npos;
    // The change region starts six bytes past the header. It ends at the six-byte marker, whose
    // end starts the value section, or at an earlier FF FF FF FF, or at an earlier C1 21 00 00.
    // Each search looks only up to the end found so far.
    if (size_t m = find_bytes(b, h + 6, n, {0x44, 0x00, 0x63, 0x00, 0x03, 0x08}); m != std::string::npos) {
        e = m;
        section = m + 6;
    }
    if (size_t f = find_bytes(b, h + 6, e, {0xFF, 0xFF, 0xFF, 0xFF}); f != std::string::npos) e = f;
    if (size_t c = find_bytes(b, h + 6, e, {0xC1, 0x21, 0x00, 0x00}); c != std::string::npos) e = c;
    const uint8_t* region = b.data() + h + 6;
    const size_t region_size = e - (h + 6);
    // A single 0x08 anywhere in the region switches every segment to the separated rules below.
    const bool separators = std::find(region, region + region_size, 0x08) != region + region_size;
    const uint8_t last_region_byte = region_size ? region[region_size - 1] : 0;

    // Segments, and the clock segment.
    std::vector<std::pair<const uint8_t*, size_t>> segments;
    std::pair<const uint8_t*, size_t> clock{nullptr, 0};
    // Region a 08 b 08 c gives segments a and b and clock c. A region ending in 0x08 has no part
    // after it, so the segment before that 0x08 becomes the clock.
    if (separators) {
        size_t start = 0;
        for (size_t i = 0; i < region_size; ++i)
            if (region[i] == 0x08) {
                segments.emplace_back(region + start, i - start);
                start = i + 1;
            }
        if (start < region_size) segments.emplace_back(region + start, region_size - start);
        if (segments.size() >= 2) {
            clock = segments.back();
            segments.pop_back();
        }
    } else if (region_size) {
        segments.emplace_back(region, region_size);
    }

    // Change pairs and offset codes.
    std::vector<std::pair<uint64_t, uint64_t>> changes;
    std::vector<std::pair<bool, uint64_t>> offsets;  // (low bit only, offset)
    uint64_t base = 0, count = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        auto [s, len] = segments[k];
        bool last = k + 1 == segments.size();
        std::vector<std::pair<uint64_t, uint64_t>> own;
        if (len >= 2) {
            uint64_t sum = 0, unit = 0;
            size_t j = 0;
            // Bytes are taken as (code, value) pairs. A code of 0x80 or more records an offset of
            // code - 0x80 for the whole value. A code of 0x40 to 0x7F records an offset of code -
            // 0x40 for bit 0 only. A lower code is a time delta.
            for (; j + 1 < len; j += 2) {
                uint8_t c = s[j];
                if (c >= 0x80) {
                    offsets.emplace_back(false, c - 0x80);
                } else if (c >= 0x40) {
                    offsets.emplace_back(true, c - 0x40);
                } else if (separators) {
                    sum += c;
                    // Separated deltas add up within a segment, and the time is base + 10 * (sum -
                    // 1). With base 100 and codes 1 then 2 the sums are 1 and 3, so the times are
                    // 100 and 120; a sum of 0 stays at base.
                    own.emplace_back(sum == 0 ? base : base + 10 * (sum - 1), s[j + 1]);
                    ++count;
                } else {
                    // Unseparated, the first pair fixes unit = 5c + 5 and is its own time, and
                    // later pairs add c units to the previous time. Codes 1 then 3 give unit 10
                    // and times 10 and 40. Pairs stop once more than `limit` changes are counted.
                    if (count > limit) break;
                    uint64_t time;
                    if (own.empty()) {
                        unit = 5 * uint64_t{c} + 5;
                        time = unit;
                    } else {
                        time = own.back().first + uint64_t{c} * unit;
                    }
                    own.emplace_back(time, s[j + 1]);
                    ++count;
                }
            }
            // An odd last byte of a separated segment that is not the last becomes one more
            // change, 10 after the segment's last time, or at base when there is none.
            if (separators && !last && len % 2 == 1)
                own.emplace_back(own.empty() ? base : own.back().first + 10, s[len - 1]);
        } else if (len == 1 && separators && !last) {
            own.emplace_back(base, s[0]);
        }
        // The segment's last time becomes the base of the next segment.
        if (!own.empty()) base = own.back().first;
        changes.insert(changes.end(), own.begin(), own.end());
    }

    // Initial codes from the value section.
    std::vector<uint8_t> initial;
    if (section != std::string::npos && section + 1 < n) {
        // Codes are gathered from the section. Single zeros are skipped, and three zeros end it.
        // 0x01 takes the next byte as a code and skips the varint after it, unless the byte after
        // the code is 0x38, which ends the section. C1 21 00 00 ends it too. A varint starting at
        // 0x80 or more is skipped, adding 255 once when the region ended in 0xFF. The listed bytes
        // are skipped, and any other byte is a code.
        for (size_t q = section; q + 1 < n;) {
            uint8_t c = b[q];
            if (c == 0x00) {
                if (q + 2 < n && b[q + 1] == 0 && b[q + 2] == 0) break;
                ++q;
            } else if (c == 0x01) {
                if (q + 2 < n && b[q + 2] == 0x38) break;
                initial.push_back(b[q + 1]);
                q = q + 2 >= n ? q + 2 : skip_varint(b, q + 2);
            } else if (c == 0xC1 && q + 3 < n && b[q + 1] == 0x21 && b[q + 2] == 0 && b[q + 3] == 0) {
                break;
            } else if (c >= 0x80) {
                q = skip_varint(b, q);
                if (last_region_byte == 0xFF && std::find(initial.begin(), initial.end(), 255) == initial.end())
                    initial.push_back(255);
            } else if ((c >= 0x02 && c <= 0x08) || c == 0x27 || c == 0x38) {
                ++q;
            } else {
                initial.push_back(c);
                ++q;
            }
        }
    }

    // Entries.
    std::vector<Entry> entries;
    const uint64_t n_signals = signals;
    // Initial codes go to signals 1 upward at time 0; signal 0 is left for the clock. Codes whose
    // signal would reach the signal count are dropped.
    for (size_t k = 1; k <= initial.size(); ++k)
        if (k < n_signals) add(entries, k, 0, initial[k - 1]);
    const uint64_t a = initial.size() + 1;
    if (fixed != 0 && a < n_signals) add(entries, a, fixed_time, fixed);
    const uint64_t top_signal = n_signals ? n_signals - 1 : 0;
    // With 3 initial codes and a non-zero fixed value, a is 4 and g is 5. With only 4 signals, g
    // is clipped to 3. With no initial codes and no fixed value, the changes go to signal 0.
    uint64_t g = (initial.empty() && fixed == 0) ? 0 : std::min(top_signal, fixed != 0 ? a + 1 : a);
    uint64_t next_free = g;
    if (g < n_signals && !changes.empty()) {
        for (auto [t, v] : changes) add(entries, g, t, v);
        next_free = g + 1;
    }
    // Each offset code takes the next free signal and repeats every change d later. Codes of the
    // low-bit kind keep only bit 0 of each value. Codes beyond the signal count are ignored.
    for (auto [low_bit, d] : offsets) {
        uint64_t h2 = next_free++;
        if (h2 >= n_signals) break;
        for (auto [t, v] : changes) add(entries, h2, t + d, low_bit ? v & 1 : v);
    }
    if (clock.first && clock.second >= 4 && (clock.first[0] & 0x40)) {
        // The clock is read only when its segment has 4 bytes and its first byte has bit 0x40 set.
        // The third byte gives the half period: byte 4 gives a step of 10. With the latest change
        // at 30, top is 40, so the levels alternate at 0, 10, 20, 30 and 40.
        uint64_t step = (5 * uint64_t{clock.first[2]}) / 2;
        uint64_t level = clock.first[3] == '0' ? 0 : 1;
        uint64_t top = 10;
        if (!changes.empty()) {
            uint64_t latest = 0;
            for (auto [t, v] : changes) latest = std::max(latest, t);
            top = latest + 10;
        }
        // A step of 0 gives the entry at 0 only, and the loop ends before a
        // time would wrap past 2^64 - 1 or when the entry budget is spent.
        for (uint64_t t = 0; budget > 0;) {
            add(entries, 0, t, level);
            level ^= 1;
            if (step == 0 || UINT64_MAX - t < step) break;
            t += step;
            if (t > top) break;
        }
    }
    values.apply(entries, signals);
}

}  // namespace

void decode_value_blocks(const std::vector<std::vector<uint8_t>>& blocks, uint64_t signals, TraceBuilder& out) {
    Decoder d{signals, {}};
    // Blocks are decoded in order into one Decoder, with a stop check before each block and a
    // single write after the last.
    for (const auto& b : blocks) {
        out.check_stop();
        d.block(b);
    }
    d.values.write(out);
}

bool looks_like(std::string_view head) {
    // The same big-endian read of bytes 4 to 7 as in parse, so a file detected here passes parse's
    // signature check.
    if (head.size() < 8) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(head.data());
    const uint32_t signature = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
    return signature == kLegacy || signature == kModern;
}

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    return load_whole_file(path, [&](const std::vector<uint8_t>& bytes) { return parse(bytes, options); });
}

LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options) {
    // Only a file of 12 bytes or more reaches the signature; any modern one then loads through
    // parse_modern.
    if (bytes.size() <= 11) return load_error("FSDB file too small");
    uint32_t signature = uint32_t{bytes[4]} << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7];
    if (signature == kModern) return parse_modern(bytes.data(), bytes.size(), options);
    if (signature != kLegacy) {
        char text[64];
        std::snprintf(text, sizeof text, "Not an FSDB file (magic=0x%08X)", signature);
        return load_error(text);
    }
    TraceBuilder out(options);
    // The legacy layout gives names from the bytes after offset 272 and a single time 0, but no
    // values.
    if (bytes.size() > 272)
        for (const std::string& id : extract_identifiers(bytes.data() + 272, bytes.size() - 272)) out.add_next_name(id);
    out.derive_scopes();
    out.set_times({0});
    return out.finish();
}

}  // namespace wq::fsdb
