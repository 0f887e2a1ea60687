// LZ4 block decompression, as FST's blocks and hierarchy use it: our own,
// for builds without the lz4 library (a pip install with no system packages).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wq {

// Decodes the block of `size` bytes at `in` into exactly `capacity` bytes at
// `out`. False for damaged input: a length or offset that reaches past
// either end, a match before the start of the output, or output of another
// length.
bool lz4_block_decompress(const uint8_t* in, size_t size, uint8_t* out, size_t capacity);

}  // namespace wq
