/*
 * Decodes one raw LZ4 block into a buffer that it must fill exactly. Each sequence is a token: its
 * high nibble is the literal count and its low nibble the match length less 4. The literals
 * follow, then a 2-byte little-endian offset, and the match is copied from earlier output. extend
 * lengthens either count with 255-continued bytes. The block must end right after a sequence's
 * literals.
 */
#include "lz4block.hpp"

#include <cstring>

namespace wq {

namespace {

// A length of 15 in a token goes on in bytes of 255 and one below it.
bool extend(const uint8_t*& p, const uint8_t* end, size_t& length) {
    // A 15 followed by the bytes 255 and 10 gives 15 + 255 + 10 = 280.
    if (length != 15) return true;
    for (;;) {
        if (p == end) return false;
        const uint8_t more = *p++;
        length += more;
        if (more != 255) return true;
    }
}

}  // namespace

bool lz4_block_decompress(const uint8_t* in, size_t size, uint8_t* out, size_t capacity) {
    const uint8_t* p = in;
    const uint8_t* const end = in + size;
    uint8_t* o = out;
    uint8_t* const out_end = out + capacity;
    while (p < end) {
        const uint8_t token = *p++;
        size_t literals = token >> 4;
        // Literals may not pass the end of the input or of the output.
        if (!extend(p, end, literals) || literals > static_cast<size_t>(end - p) ||
            literals > static_cast<size_t>(out_end - o))
            return false;
        std::memcpy(o, p, literals);
        p += literals;
        o += literals;
        // Input that ends here ends the block; any unfilled output fails at the end.
        if (p == end) break;  // the last sequence holds literals only
        if (end - p < 2) return false;
        const size_t offset = size_t{p[0]} | size_t{p[1]} << 8;
        p += 2;
        size_t match = token & 15;
        if (!extend(p, end, match)) return false;
        // Matches are at least 4 bytes; an offset of 0 or past the start of the output is refused.
        match += 4;
        if (offset == 0 || offset > static_cast<size_t>(o - out) || match > static_cast<size_t>(out_end - o))
            return false;
        const uint8_t* from = o - offset;
        if (offset >= match) {
            std::memcpy(o, from, match);
            o += match;
        } else {  // the match repeats what it writes
            for (size_t k = 0; k < match; ++k) *o++ = from[k];
        }
    }
    // Success needs the output filled to exactly capacity.
    return o == out_end;
}

}  // namespace wq
