// VPD reader: signal names only. After the magic number, up to twenty
// section offsets in the header delimit sections; a section whose first 128
// bytes look like a name table is scanned for identifiers. Every signal has
// width 1, the trace has the single time stamp 0 and no values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../signal/stop.hpp"
#include "trace.hpp"

namespace wq::vpd {

// Whether a file's first bytes (up to 64) show this format.
bool looks_like(std::string_view head);

LoadResult from_file(const std::string& path, const LoadOptions& options = {});

// The same for a file's bytes held in memory.
LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options = {});

}  // namespace wq::vpd
