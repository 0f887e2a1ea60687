/*
 * Reads only signal names from a VPD file held in memory. parse checks the size and the
 * little-endian magic word, then collects up to twenty section offsets from header words starting
 * at byte 48. It sorts those offsets so each section runs from one offset to the next, or to the
 * file's end. Names come from every section that holds_names accepts and go to a TraceBuilder in
 * file order. The builder then derives scopes, gets the single time 0 and is finished. from_file
 * loads the whole file and hands the bytes to parse.
 */
#include "vpd.hpp"

#include <algorithm>
#include <cstdio>

#include "bytes.hpp"
#include "scan.hpp"

namespace wq::vpd {

namespace {

constexpr size_t kHeaderBytes = 128;

// Whether a section's window looks like a name table.
bool holds_names(const uint8_t* w, size_t n) {
    // Scans runs of printable ASCII. A run of at least three characters that ends in a NUL byte
    // and contains either marker settles the question at once. Without such a run, more than three
    // names found by extract_names decide.
    for (size_t i = 0; i < n;) {
        if (w[i] < 0x20 || w[i] > 0x7E) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && w[end] >= 0x20 && w[end] <= 0x7E) ++end;
        if (end >= n) break;  // a run reaching the window's end ends the scan
        std::string_view s(reinterpret_cast<const char*>(w + i), end - i);
        if (w[end] == 0 && s.size() >= 3 &&
            (s.find("FoldedTop") != std::string_view::npos || s.find("WithMask") != std::string_view::npos))
            return true;
        i = end + 1;
    }
    return extract_names(w, n).size() > 3;
}

}  // namespace

// The same magic that parse tests, in its little-endian byte order.
bool looks_like(std::string_view head) { return head.substr(0, 4) == std::string_view("\x78\x56\x34\x12", 4); }

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    return load_whole_file(path, [&](const std::vector<uint8_t>& bytes) { return parse(bytes, options); });
}

LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options) {
    if (bytes.size() < kHeaderBytes) return load_error("VPD file too small");
    const ByteView file(bytes);
    if (uint32_t magic = file.le32(0); magic != 0x12345678) {
        char text[64];
        std::snprintf(text, sizeof text, "Not a VPD file (magic=0x%08X)", magic);
        return load_error(text);
    }
    std::vector<size_t> offsets;
    for (size_t j = 0; j < 20; ++j) {
        uint32_t w = file.le32(48 + 4 * j);
        // A word counts only if it points past the header and inside the file, so zero and stray
        // words drop out. Words 200, 0, 500 and 200 in a 600-byte file give 200, 500 and 200.
        if (w > kHeaderBytes && w < bytes.size()) offsets.push_back(w);
    }
    std::sort(offsets.begin(), offsets.end());
    // The duplicate is removed, so 200, 200, 500 becomes 200, 500. Without this, a zero-length
    // section would sit between equal offsets.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    TraceBuilder out(options);
    for (size_t k = 0; k < offsets.size(); ++k) {
        out.check_stop();
        size_t begin = offsets[k], end = k + 1 < offsets.size() ? offsets[k + 1] : bytes.size();
        const uint8_t* section = file.at(begin, end - begin);
        // Only the first 128 bytes of a section, or fewer in a short one, are tested. The names
        // are then taken from the whole section.
        if (!holds_names(section, std::min(end - begin, kHeaderBytes))) continue;
        for (const std::string& name : extract_names(section, end - begin)) out.add_next_name(name);
    }
    out.derive_scopes();
    out.set_times({0});
    return out.finish();
}

}  // namespace wq::vpd
