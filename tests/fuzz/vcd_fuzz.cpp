// libFuzzer target for the VCD reader: any input must load, never crash,
// hang or allocate without bound, and every way of reading it must give the
// same trace: from memory, from a file through the serial parser, from a
// file cut into chunks parsed in parallel (one time step a chunk, and chunks
// of a size the input chooses), and with a blank before every line feed,
// which the fast path of common lines leaves to the careful one (both trim it).
//   CXX=clang++ cmake -S . -B build/fuzz -DWQ_FUZZ=ON && cmake --build build/fuzz
//   build/fuzz/vcd_fuzz -max_total_time=1200 -max_len=65536 build/fuzz/vcd_corpus tests/fuzz/vcd_seeds
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/trace/vcd.hpp"
#include "tests/native/trace_compare.hpp"

namespace {

void same(const wq::LoadResult& a, const wq::LoadResult& b, const char* how) {
    std::string d = wq_test::difference(a, b);
    if (d.empty()) return;
    std::fprintf(stderr, "reading from memory and %s differ: %s\n", how, d.c_str());
    std::abort();
}

// A load, with the builder's DataError (a name past its limits, which the
// binding raises as ValueError) as its error text.
template <class Load>
wq::LoadResult load(Load&& how) {
    try {
        return how();
    } catch (const wq::DataError& err) {
        return wq::load_error(err.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    wq::LoadResult from_text = load([&] { return wq::vcd::parse(text); });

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
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    same(from_text, load([&] { return wq::vcd::from_file(path); }), "from a file");
    same(from_text, load([&] { return wq::vcd::from_file_in_chunks(path, 1); }), "in chunks of one time step");
    const size_t chunk = 2 + (size ? data[size / 2] : 0);
    same(from_text, load([&] { return wq::vcd::from_file_in_chunks(path, chunk); }), "in chunks of a few bytes");
    same(from_text, load([&] { return wq::vcd::from_file_in_chunks(path, chunk, {}, chunk / 2); }),
         "in chunks of a few bytes a signal after the first");
    close(fd);

    std::string blanked;
    for (char c : text) {
        if (c == '\n') blanked += ' ';
        blanked += c;
    }
    same(from_text, load([&] { return wq::vcd::parse(blanked); }), "with blanks at the line ends");
    return 0;
}
