// Every format the readers know, one row each: its name, how a person calls
// it, its file extensions, how its first bytes show it (each reader's own
// check), and its loaders. Detection, the Python loaders, from_bytes, the
// walks of scan and the command line's help all come from this table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "trace.hpp"

namespace wq {

struct Format {
    std::string_view name;        // "vcd"
    std::string_view title;       // "VCD"
    std::string_view extensions;  // ".vcd", blank-separated; none for a directory format
    bool (*looks_like)(std::string_view head);  // nullptr: its first bytes do not show it
    LoadResult (*from_file)(const std::string& path, const LoadOptions& options);
    // From the file's bytes in memory; nullptr where a trace is no single file (SHM).
    LoadResult (*from_bytes)(std::string_view bytes, const LoadOptions& options);
    bool streams;  // read as it arrives from a pipe, not whole first
};

// In the order first bytes are tried: the stricter checks first.
std::span<const Format> formats();

// The format of that name, or nullptr.
const Format* format_named(std::string_view name);

// The format a file's first bytes show, else the one its name's extension
// gives; nullptr when neither does.
const Format* detect_format(std::string_view head, std::string_view name);

}  // namespace wq
