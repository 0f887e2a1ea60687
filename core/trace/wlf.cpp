/*
 * Recovers signal names and byte values from a WLF file cut into 8192-byte pages. Names come from
 * the header page after its first three length-prefixed strings, up to byte be16(2). Pages 1 to 3
 * are also scanned, except value pages, while fewer than be16(24) names were found. One column is
 * made per name. Value pages are then walked in order. Each FF byte advances a shared time index,
 * and each other byte pair writes a value at that index.
 */
#include "wlf.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "scan.hpp"

namespace wq::wlf {

namespace {

constexpr size_t kPage = 8192;
constexpr size_t kRecordArea = 16;

// Skips one length-prefixed string of the header page.
void skip_lpstr(const uint8_t* page, size_t& pos) {
    // A length byte followed by that many bytes. The position always moves past the length byte.
    // It moves past the text only when the text fits the page and is all printable.
    if (pos >= kPage) return;
    size_t n = page[pos++];
    if (n == 0 || pos + n > kPage) return;
    if (std::all_of(page + pos, page + pos + n, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; })) pos += n;
}

bool value_page(const uint8_t* page) { return page[0] == 0xFF && page[1] == 0xFF; }

}  // namespace

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    return load_whole_file(path, [&](const std::vector<uint8_t>& bytes) { return parse(bytes, options); });
}

LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options) {
    if (bytes.size() < kPage) return load_error("WLF file too small (< 1 page)");
    const size_t pages = bytes.size() / kPage;
    const ByteView file(bytes);
    const uint8_t* header = file.at(0, kPage);
    size_t area_end = std::min<size_t>(file.be16(2), kPage);
    size_t expected = file.be16(24);
    // Names beyond max(expected, 1000) are dropped. With 40 promised, up to 1000 are kept; with
    // 5000 promised, up to 5000.
    size_t cap = std::max<size_t>(expected, 1000);

    TraceBuilder out(options);
    auto accept_all = [&](const uint8_t* data, size_t size) {
        for (const std::string& name : extract_names(data, size))
            if (out.names().size() < cap) out.add_next_name(name);
    };
    size_t pos = 40;
    for (int k = 0; k < 3; ++k) skip_lpstr(header, pos);
    if (area_end > pos) accept_all(header + pos, area_end - pos);
    if (out.names().size() < expected)
        for (size_t k = 1; k < std::min<size_t>(pages, 4); ++k)
            if (!value_page(file.at(k * kPage, kPage))) accept_all(file.at(k * kPage, kPage), kPage);

    // Values: (signal, value) pairs on marked pages, 0xFF moving to the next index.
    const uint64_t signals = out.names().size();
    out.add_signals(signals);
    uint32_t now = 0;
    for (size_t k = 1; k < pages; ++k) {
        if (k % 1024 == 0) out.check_stop();
        const ByteView page = file.sub(k * kPage, kPage);
        // Value pages with more than 8176 zero bytes are treated as empty and skipped.
        if (!value_page(page.at(0, kPage)) ||
            std::count(page.at(0, kPage), page.at(0, kPage) + kPage, 0) > static_cast<std::ptrdiff_t>(kPage - 16))
            continue;
        size_t length = page.be16(2);
        if (length < 2) continue;
        // Records start at byte 16, and the length at byte 2 is clamped so they end inside the
        // page.
        size_t m = std::min(length, kPage - kRecordArea);
        const uint8_t* area = page.at(kRecordArea, m);
        // The test p + 1 < m means every pair has its value byte. A lone byte at the area's end is
        // never read.
        for (size_t p = 0; p + 1 < m;) {
            uint8_t b = area[p];
            if (b == 0xFF) {
                if (now == UINT32_MAX) break;  // no more indices to give
                ++now;
                ++p;
            } else if (b != 0 && b < signals) {
                out.column(b).set_int(now, area[p + 1]);
                p += 2;
            } else {
                ++p;
            }
        }
    }
    // The stamps are 0 to now. Two FF bytes give now = 2 and the stamps {0, 1, 2}.
    std::vector<uint64_t> stamps(uint64_t{now} + 1);
    for (uint64_t i = 0; i <= now; ++i) stamps[i] = i;
    out.set_times(std::move(stamps));
    out.derive_scopes();
    return out.finish();
}

}  // namespace wq::wlf
