// FST reader: the compressed trace format of GTKWave, written by vcd2fst,
// Icarus Verilog, Verilator, GHDL, nvc and others.
//
// The file is mapped into memory (a gzip-wrapped file is inflated into it).
// Blocks are found by walking their lengths; the hierarchy gives names,
// scopes and ids (aliases share the id of the handle they name); the time
// tables of all value-change blocks, without repeats, are the time stamps;
// then each block's per-signal streams are decoded on the oneTBB pool,
// every signal into its own column of the store. The first block's frame
// gives every signal its value at the block's begin time.
//
// Values: a real is Real; bit strings holding x, z, h, l, u, w or - (either
// case for x and z) are Logic (0, 1, z kept, every other character x); other
// bit strings are Int, or Wide when the number needs more than 64 bits; any
// other text is Text. An empty value changes nothing: the value before it
// stays. The header's time unit is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../signal/stop.hpp"
#include "trace.hpp"

namespace wq::fst {

// Work stops with Stopped when `stop` asks; memory running out throws
// std::bad_alloc; everything else wrong is an error text.
// Whether a file's first bytes (up to 64) show this format.
bool looks_like(std::string_view head);

LoadResult from_file(const std::string& path, const LoadOptions& options = {});

// Loads an FST image held in memory (no hierarchy side file is looked for).
LoadResult from_bytes(const uint8_t* data, size_t size, const LoadOptions& options = {});

}  // namespace wq::fst
