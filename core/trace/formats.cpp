/*
 * Keeps one row per trace format and finds a row by its name, or by a file's first bytes and name.
 * detect_format tries each row's first-byte check in table order, so an earlier row wins when two
 * checks accept the same bytes. Only when no check accepts does it match the name's last
 * extension, lowercased, against each row's blank-separated list. Readers whose parse takes a
 * vector are wrapped so that the view handed in is copied into one first.
 */
#include "formats.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "fsdb.hpp"
#include "fst.hpp"
#include "ghw.hpp"
#include "shm.hpp"
#include "vcd.hpp"
#include "vpd.hpp"
#include "wlf.hpp"

namespace wq {

namespace {

// The readers that take their bytes as a vector of their own.
template <LoadResult (*Parse)(const std::vector<uint8_t>&, const LoadOptions&)>
LoadResult owned(std::string_view bytes, const LoadOptions& options) {
    // The vector is a temporary built from the view and lives until Parse returns.
    return Parse(std::vector<uint8_t>(bytes.begin(), bytes.end()), options);
}

LoadResult vcd_bytes(std::string_view bytes, const LoadOptions& options) { return vcd::parse(bytes, options); }

LoadResult fst_bytes(std::string_view bytes, const LoadOptions& options) {
    // from_bytes takes a pointer and size and makes its own copy, so the view is only
    // reinterpreted as unsigned bytes here.
    return fst::from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options);
}

// WLF has no first-byte check, so only its extension finds it. SHM has no extension and no
// from_bytes, so it is reached by name or through from_file alone. VCD is the only row that
// streams.
constexpr Format kFormats[] = {
    {"fst", "FST", ".fst", fst::looks_like, fst::from_file, fst_bytes, false},
    {"fsdb", "FSDB", ".fsdb", fsdb::looks_like, fsdb::from_file, owned<fsdb::parse>, false},
    {"vpd", "VPD", ".vpd", vpd::looks_like, vpd::from_file, owned<vpd::parse>, false},
    {"shm", "SHM", "", shm::looks_like, shm::from_file, nullptr, false},
    {"ghw", "GHW", ".ghw", ghw::looks_like, ghw::from_file, owned<ghw::parse>, false},
    {"vcd", "VCD", ".vcd", vcd::looks_like, vcd::from_file, vcd_bytes, true},
    {"wlf", "WLF", ".wlf", nullptr, wlf::from_file, owned<wlf::parse>, false},
};

bool has_extension(const Format& f, std::string_view ext) {
    for (size_t at = 0; at < f.extensions.size();) {
        // The last token has no blank after it, so npos is clipped to the list's size. For ".a .b"
        // and ".b": the first token is [0, 2), at becomes 3, and the second token [3, 5) matches.
        size_t end = std::min(f.extensions.find(' ', at), f.extensions.size());
        if (f.extensions.substr(at, end - at) == ext) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::span<const Format> formats() { return kFormats; }

const Format* format_named(std::string_view name) {
    for (const Format& f : kFormats)
        if (f.name == name) return &f;
    return nullptr;
}

const Format* detect_format(std::string_view head, std::string_view name) {
    for (const Format& f : kFormats)
        if (f.looks_like && f.looks_like(head)) return &f;
    const size_t slash = name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    // A base name with no dot, or one whose only dot is its first character (".vcd"), gives no
    // extension. "dir/trace.VCD" gives base "trace.VCD" and, once lowercased, ext ".vcd".
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string ext(base.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Format& f : kFormats)
        if (!ext.empty() && has_extension(f, ext)) return &f;
    return nullptr;
}

}  // namespace wq
