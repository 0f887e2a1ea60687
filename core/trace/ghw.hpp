// GHW reader: GHDL's own waveform format, the one that keeps VHDL's types
// (records, arrays, enumerations). After a 16-byte header come sections
// named by 4-byte tags: strings, types, well-known types, the hierarchy and
// the end of the header; then a snapshot of every scalar signal and cycles
// of the signals that changed, at times in femtoseconds. A gzip-compressed
// file is inflated first.
//
// What each VHDL object becomes: blocks, instances, generate statements and
// packages are scopes (processes are left out); a one-dimensional array of
// std_logic, bit or boolean is one vector "name [left:right]" in its
// declared direction; other arrays are one signal per element "name[i]",
// records a scope per record; integers and physical values numbers (two's
// complement at 32 or 64 bits), reals reals, std_logic its nine letters,
// and other enumerations the position of their value, named by the type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace.hpp"

namespace wq::ghw {

// Whether a file's first bytes (up to 64) show this format.
bool looks_like(std::string_view head);

LoadResult from_file(const std::string& path, const LoadOptions& options = {});

// The same for a file's bytes held in memory.
LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options = {});

}  // namespace wq::ghw
