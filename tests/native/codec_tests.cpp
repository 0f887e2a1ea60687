// Our LZ4 block decoder and our inflater: hand-made blocks, blocks and
// streams that liblz4 and zlib make (where the system has them) from data of
// every kind, and damaged ones, which must fail without reading or writing
// out of bounds.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/trace/inflate.hpp"
#include "core/trace/lz4block.hpp"
#if WQ_HAVE_LZ4
#include <lz4.h>
#endif
#if WQ_HAVE_ZLIB
#include <zlib.h>

// `data` deflated by zlib at `level`, in a zlib or a gzip wrapper.
static std::vector<uint8_t> deflated(const std::vector<uint8_t>& data, int level, bool gzip) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
#endif

using wq::lz4_block_decompress;

// Up to `most` bytes of what codecs meet: noise (one kind in `kinds`),
// `fill(i)` (another kind, and every byte before `plain`), and repeats of a
// byte up to `reach` back.
template <class Fill>
static std::vector<uint8_t> mixed_data(std::mt19937_64& rng, size_t most, unsigned kinds, size_t plain, size_t reach,
                                       Fill fill) {
    std::vector<uint8_t> data(rng() % most);
    for (size_t i = 0; i < data.size(); ++i) {
        const unsigned kind = static_cast<unsigned>(rng() % kinds);
        data[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 || i < plain ? fill(i) : data[i - 1 - rng() % reach];
    }
    return data;
}

static bool decodes_to(const std::vector<uint8_t>& block, const std::string& want) {
    std::vector<uint8_t> out(want.size() + 1);
    return lz4_block_decompress(block.data(), block.size(), out.data(), want.size()) &&
           std::memcmp(out.data(), want.data(), want.size()) == 0;
}

int main() {
    // literals only; a match that repeats one byte (offset 1, overlapping); a long literal run
    check(decodes_to({0x50, 'h', 'e', 'l', 'l', 'o'}, "hello"), "literals only");
    check(decodes_to({0x1F, 'a', 0x01, 0x00, 0x02, 0x10, 'b'}, "a" + std::string(4 + 15 + 2, 'a') + "b"),
          "overlapping match with an extended length");
    std::vector<uint8_t> long_literals = {0xF0, 245 - 15};
    for (int i = 0; i < 245; ++i) long_literals.push_back(static_cast<uint8_t>('A' + i % 26));
    std::string want;
    for (int i = 0; i < 245; ++i) want += static_cast<char>('A' + i % 26);
    check(decodes_to(long_literals, want), "literal length carried in extra bytes");

    // damaged: a match before the start, past the end, lengths past the input, a short output
    std::vector<uint8_t> out(64);
    check(!lz4_block_decompress(std::vector<uint8_t>{0x10, 'a', 0x02, 0x00}.data(), 4, out.data(), 8), "offset before start");
    check(!lz4_block_decompress(std::vector<uint8_t>{0x10, 'a', 0x00, 0x00}.data(), 4, out.data(), 8), "offset 0");
    check(!lz4_block_decompress(std::vector<uint8_t>{0x50, 'a', 'b'}.data(), 3, out.data(), 5), "literals past input");
    check(!lz4_block_decompress(std::vector<uint8_t>{0x50, 'h', 'e', 'l', 'l', 'o'}.data(), 6, out.data(), 4),
          "output longer than room");
    check(!lz4_block_decompress(std::vector<uint8_t>{0x50, 'h', 'e', 'l', 'l', 'o'}.data(), 6, out.data(), 9),
          "output shorter than asked");
    check(!lz4_block_decompress(std::vector<uint8_t>{0xF0}.data(), 1, out.data(), 9), "length bytes missing");

#if WQ_HAVE_LZ4
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        // runs, repeats at small and large distances, and noise
        std::vector<uint8_t> data = mixed_data(rng, 200'000, 4, 300, 300, [](size_t) { return uint8_t{'x'}; });
        std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), block.data(),
                                           static_cast<int>(data.size()), static_cast<int>(block.size()));
        std::vector<uint8_t> got(data.size());
        const bool ok = lz4_block_decompress(reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(n),
                                             got.data(), got.size());
        check(ok && got == data, "liblz4 block of " + std::to_string(data.size()) + " bytes");
        // every cut and a flipped byte: no crash, and a cut block never gives the whole
        const size_t cut = static_cast<size_t>(rng() % static_cast<uint64_t>(n + 1));
        if (cut < static_cast<size_t>(n))
            check(!lz4_block_decompress(reinterpret_cast<const uint8_t*>(block.data()), cut, got.data(), got.size()) ||
                      got.empty(),
                  "cut block");
        if (n > 0) {
            block[rng() % static_cast<size_t>(n)] ^= static_cast<char>(1 + rng() % 255);
            lz4_block_decompress(reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(n), got.data(),
                                 got.size());
        }
    }
#endif
#if WQ_HAVE_ZLIB
    // zlib's streams at every level (stored, fixed and dynamic blocks), both wrappers
    std::mt19937_64 zrng(11);
    for (int round = 0; round < 120; ++round) {
        std::vector<uint8_t> data =
            mixed_data(zrng, 300'000, 5, 40'000, 32'000, [](size_t i) { return static_cast<uint8_t>('a' + i % 7); });
        const int level = static_cast<int>(zrng() % 10);
        const bool gzip = round % 2;
        std::vector<uint8_t> packed = deflated(data, level, gzip);
        const wq::Wrapper wrapper = gzip ? wq::Wrapper::kGzip : wq::Wrapper::kZlib;
        wq::InflateResult got = wq::own_inflate_stream(packed.data(), packed.size(), wrapper, SIZE_MAX);
        check(got.complete && got.bytes == data && got.consumed == packed.size(),
              "zlib level " + std::to_string(level) + (gzip ? " gzip " : " zlib ") + std::to_string(data.size()));
        // a cut stream is incomplete, with a start of the data; a flipped byte never a fault
        const size_t cut = static_cast<size_t>(zrng() % (packed.size() + 1));
        wq::InflateResult part = wq::own_inflate_stream(packed.data(), cut, wrapper, SIZE_MAX);
        check((cut < packed.size() ? !part.complete : part.complete) && part.bytes.size() <= data.size() &&
                  std::equal(part.bytes.begin(), part.bytes.end(), data.begin()),
              "cut stream");
        packed[zrng() % packed.size()] ^= static_cast<uint8_t>(1 + zrng() % 255);
        wq::own_inflate_stream(packed.data(), packed.size(), wrapper, data.size() + 100);
        // the limit stops it
        if (data.size() > 10) {
            const std::vector<uint8_t> zlib6 = deflated(data, 6, false);
            check(!wq::own_inflate_stream(zlib6.data(), zlib6.size(), wq::Wrapper::kZlib, data.size() - 1).complete,
                  "limit");
        }
    }
#endif
    return report();
}
