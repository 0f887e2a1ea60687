/*
 * Reads files whole, picks NUL-terminated printable runs out of raw bytes under two naming rules,
 * inflates a leading zlib stream, and gathers signal values for the scanning readers.
 * terminated_strings does the byte walk for both extract_identifiers and extract_names, each
 * passing its own filter. TimedValues takes any number of apply calls, then one write that turns
 * times into stamp indices in a TraceBuilder; each apply's pins depend on the times known from
 * earlier batches.
 */
#include "scan.hpp"

#include "inflate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>

namespace wq {

// Sizes the buffer from fstat and reads until it is full. A file that grows meanwhile is cut at
// the size fstat gave, and an early end of file just leaves fewer bytes.
std::string read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("Failed to read", path, errno);
    struct stat st {};
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (!err) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            ssize_t got = ::read(fd, out.data() + done, out.size() - done);
            // An interrupted read is retried. A zero return is end of file and ends the loop
            // without an error.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                err = got < 0 ? errno : 0;
                break;
            }
            done += static_cast<size_t>(got);
        }
        out.resize(done);  // a file that shrank while being read
    }
    ::close(fd);
    return err ? os_error("Failed to read", path, err) : std::string();
}

namespace {

bool identifier_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

bool part_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool parts_start_well(std::string_view s);

bool is_identifier(std::string_view s) {
    if (!identifier_chars_only(s) || !parts_start_well(s)) return false;
    for (std::string_view banned : {".log", ".tcl", ".fsdb", "simv", "csrc", "daidir"})
        if (s.find(banned) != std::string_view::npos) return false;
    return true;
}

}  // namespace

namespace {

// Runs of printable bytes (starting at 0x21..0x7E, continuing over
// 0x20..0x7E) ended by a 0x00 inside the range, that `accept` takes.
template <class Accept>
std::vector<std::string> terminated_strings(const uint8_t* data, size_t size, Accept&& accept) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size) {
        if (data[i] < 0x21 || data[i] > 0x7E) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < size && data[end] >= 0x20 && data[end] <= 0x7E) ++end;
        if (end < size && data[end] == 0) {
            std::string_view s(reinterpret_cast<const char*>(data + i), end - i);
            if (accept(s)) out.emplace_back(s);
        }
        // Skips the terminator or the byte that broke the run. For "ab\x01cd\0", the run "ab" is
        // dropped at 0x01 and "cd" is kept.
        i = end + 1;
    }
    return out;
}

// Every "."-separated part is non-empty and begins with a letter or '_'.
bool parts_start_well(std::string_view s) {
    for (size_t start = 0;;) {
        size_t dot = s.find('.', start);
        // An empty string, a leading or doubled dot ("a..b") and a trailing dot all fail here.
        if (dot == start || start >= s.size() || !part_start(s[start])) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

bool identifier_chars_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return identifier_char(static_cast<uint8_t>(c)); });
}

std::vector<std::string> extract_identifiers(const uint8_t* data, size_t size) {
    return terminated_strings(data, size, is_identifier);
}

std::vector<std::string> extract_names(const uint8_t* data, size_t size) {
    return terminated_strings(data, size, [](std::string_view s) {
        return s.size() >= 2 && s.find_first_of("/{(@") == std::string_view::npos && parts_start_well(s);
    });
}

std::optional<Inflated> try_zlib_decompress(const uint8_t* data, size_t size) {
    if (size < 2) return std::nullopt;
    // Up to 4 MiB, keeping what a stream cut short gave; nothing for one that breaks.
    InflateResult got = inflate_stream(data, size, Wrapper::kZlib, size_t{4} << 20);
    // A stream that breaks, or one that yields no bytes, gives nothing.
    if (got.broken || got.bytes.empty()) return std::nullopt;
    return Inflated{std::move(got.bytes), got.consumed};
}

void TimedValues::apply(const std::vector<Entry>& entries, uint64_t zero_fill, std::initializer_list<uint64_t> extra_times) {
    std::map<uint64_t, std::map<uint64_t, uint64_t>> by_signal;  // signal -> time -> last value
    // The inner map's assignment keeps the last entry for each signal and time, and orders each
    // signal's times for the pinning pass.
    for (const Entry& e : entries) by_signal[e.signal][e.time] = e.value;
    for (auto& [signal, set] : by_signal) {
        if (signal >= points_.size()) points_.resize(signal + 1);
        auto& p = points_[signal];
        std::vector<std::pair<uint64_t, uint64_t>> pins;
        for (const auto& entry : set) {
            // For a batch time t, next is the first earlier-known time after t. A pin is needed
            // only when the batch does not set next itself and no point lies in (t, next].
            // Example: known {0, 10}, points {0:1}, and the batch sets 5 to 0. The value 1 is
            // pinned at 10, giving {0:1, 5:0, 10:1}.
            auto next = known_times_.upper_bound(entry.first);
            if (next == known_times_.end() || set.count(*next)) continue;
            auto after = p.upper_bound(entry.first);
            if (after != p.end() && after->first <= *next) continue;  // a point already holds it
            auto at = p.upper_bound(*next);
            if (at != p.begin()) pins.emplace_back(*next, std::prev(at)->second);
        }
        for (auto [time, value] : set) p[time] = value;
        // Batch values go in first; emplace then adds the pins without overwriting anything.
        for (auto [time, value] : pins) p.emplace(time, value);
    }
    // Signals below zero_fill get a slot even if this batch never named them. They also get 0 at
    // time 0 when their earliest point is later.
    if (points_.size() < zero_fill) points_.resize(zero_fill);
    for (uint64_t s = 0; s < zero_fill; ++s)
        if (points_[s].empty() || points_[s].begin()->first != 0) points_[s].emplace(0, 0);
    // Times join known_times_ only after the pins, because the pins must be computed against the
    // times of earlier batches.
    for (const Entry& e : entries) known_times_.insert(e.time);
    known_times_.insert(extra_times.begin(), extra_times.end());
}

void TimedValues::write(TraceBuilder& out) const {
    out.set_times({known_times_.begin(), known_times_.end()});
    const std::vector<uint64_t>& stamps = out.times();
    out.add_signals(points_.size());
    for (uint64_t s = 0; s < points_.size(); ++s) {
        auto stamp = stamps.begin();
        ColumnWriter column = out.column(s);
        for (auto [time, value] : points_[s]) {
            // Every point's time is in known_times_, and the points ascend. So the search resumes
            // from the last stamp and lands on the point's own index.
            stamp = std::lower_bound(stamp, stamps.end(), time);
            column.set_int(static_cast<uint32_t>(stamp - stamps.begin()), value);
        }
    }
}

}  // namespace wq
