// libFuzzer target for the VCD reader: any input must load, never crash,
// hang or allocate without bound; the file path (streamed through a buffer)
// and the text path (parsed from memory) must give the same trace, and so
// must the text with a blank before every line feed, which the fast path of
// common lines leaves to the careful one (both trim it away).
//   CXX=clang++ cmake -S . -B build/fuzz -DWQ_FUZZ=ON && cmake --build build/fuzz
//   build/fuzz/vcd_fuzz -max_total_time=1200 -max_len=1048576 build/fuzz/vcd_corpus tests/fuzz/vcd_seeds
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/trace/vcd.hpp"

namespace {

[[noreturn]] void differ(const char* what) {
    std::fprintf(stderr, "two reads of one input differ: %s\n", what);
    std::abort();
}

void same_column(const wq::Trace& a, const wq::Trace& b, uint64_t id) {
    const wq::Column* x = a.store().column(id);
    const wq::Column* y = b.store().column(id);
    if (!x || !y) {
        if (x != y) differ("a column exists in one only");
        return;
    }
    if (x->size() != y->size()) differ("change counts");
    wq::PointReader rx(*x), ry(*y);
    for (wq::Point p, q; rx.next(p) && ry.next(q);) {
        if (p.time != q.time) differ("change times");
        wq::SignalValue u = x->value(p), v = y->value(q);
        bool same = u.index() == v.index() &&
                    (std::holds_alternative<double>(u) ? std::get<double>(u) == std::get<double>(v) ||
                                                             (std::get<double>(u) != std::get<double>(u) &&
                                                              std::get<double>(v) != std::get<double>(v))
                                                       : u == v);
        if (!same) differ("values");
    }
}

void same_trace(const wq::LoadResult& x, const wq::LoadResult& y) {
    if (!x.trace || !y.trace) {
        if (x.error != y.error) differ("errors");
        return;
    }
    const wq::Trace& a = *x.trace;
    const wq::Trace& b = *y.trace;
    if (a.signal_names() != b.signal_names()) differ("names");
    if (a.scopes() != b.scopes()) differ("scopes");
    if (a.timestamps() != b.timestamps()) differ("time stamps");
    if (a.timescale() != b.timescale()) differ("time unit");
    uint64_t ids = 0;
    for (const std::string& name : a.signal_names()) {
        auto id = a.signal_id(name);
        if (id != b.signal_id(name) || a.signal_width(name) != b.signal_width(name)) differ("ids or widths");
        if (id && *id + 1 > ids) ids = *id + 1;
    }
    for (uint64_t id = 0; id < ids; ++id) same_column(a, b, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    wq::LoadResult from_text = wq::vcd::parse(text);

    // The same bytes as a file, in memory.
    int fd = memfd_create("vcd_fuzz", 0);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    wq::LoadResult from_file = wq::vcd::from_file("/proc/self/fd/" + std::to_string(fd));
    close(fd);

    std::string blanked;
    for (char c : text) {
        if (c == '\n') blanked += ' ';
        blanked += c;
    }
    wq::LoadResult careful = wq::vcd::parse(blanked);
    same_trace(from_text, from_file);
    same_trace(from_text, careful);
    return 0;
}

