// DEFLATE streams (RFC 1951) in their zlib (RFC 1950) or gzip (RFC 1952)
// wrapper. Readers call inflate_stream and inflate_zlib_exact: zlib does the
// work where the build has it, our own decoder otherwise (a pip install with
// no system packages), with the same answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../signal/stop.hpp"

namespace wq {

enum class Wrapper : uint8_t { kZlib, kGzip };

struct InflateResult {
    std::vector<uint8_t> bytes;  // what the stream gave, complete or not
    size_t consumed = 0;         // input bytes it took
    bool complete = false;       // it reached its end (and its check value matched)
    bool broken = false;         // data that is no such stream (a bad header, code or check)
};

// Inflates the stream at the start of [data, data + size) into at most
// `limit` bytes; a stream that would give more, ends early, or is broken is
// incomplete, with what it gave up to there. `stop` is asked now and then.
InflateResult inflate_stream(const uint8_t* data, size_t size, Wrapper wrapper, size_t limit,
                             const StopToken& stop = {});

// A zlib stream that inflates to exactly `want` bytes, into `out`; false for
// anything else.
bool inflate_zlib_exact(const uint8_t* data, size_t size, uint8_t* out, size_t want);

// Our own decoder, whatever the build uses: the codec tests hold it to zlib.
InflateResult own_inflate_stream(const uint8_t* data, size_t size, Wrapper wrapper, size_t limit,
                                 const StopToken& stop = {});

}  // namespace wq
