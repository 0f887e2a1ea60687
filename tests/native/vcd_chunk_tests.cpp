// A VCD file cut into chunks parsed in parallel gives the trace the serial
// parser gives: every file named on the command line (the corpus's VCDs, when
// there), and made-up files for each rule at a chunk's edge, in chunks from
// one time step each up to a megabyte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "check.hpp"
#include "core/trace/vcd.hpp"
#include "tests/native/trace_compare.hpp"

namespace {

wq::LoadResult serial(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wq::load_error("cannot open");
    wq::LoadResult r = wq::vcd::from_stream(fd, {}, path);
    ::close(fd);
    return r;
}

void same_in_chunks(const std::string& path) {
    wq::LoadResult want = serial(path);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
        std::string d = wq_test::difference(want, wq::vcd::from_file_in_chunks(path, chunk));
        check(d.empty(), path + " in chunks of " + std::to_string(chunk) + " bytes: " + d);
    }
    // The first chunk short, those after it longer by the signals declared.
    std::string d = wq_test::difference(want, wq::vcd::from_file_in_chunks(path, 2, {}, 7));
    check(d.empty(), path + " in chunks of 7 bytes a signal after the first: " + d);
}

const char* kHeader = "$timescale 1ns $end\n$scope module top $end\n$var wire 1 ! a $end\n"
                      "$var wire 8 \" v [7:0] $end\n$var real 1 # r $end\n$upscope $end\n$enddefinitions $end\n";

// Bodies that meet each rule where a chunk starts or ends.
const std::vector<std::pair<const char*, std::string>> kCases = {
    {"values carried across chunks", "#0\n1!\nb1010 \"\n#5\n#10\n0!\n#15\n#20\nb1 \"\n"},
    {"a value written twice at one stamp", "#0\n1!\n1!\n0!\n#1\n0!\n#2\n1!\n"},
    {"a declaration in the body", "#0\n1!\n#1\n$scope module late $end\n$var wire 1 $ l $end\n$upscope $end\n1$\n#2\n0$\n"},
    {"a variable declared twice", "#0\n1!\n#1\n$var wire 4 ! a2 $end\nb1111 !\n#2\n"},
    {"a time unit after the header", "#0\n1!\n#1\n$timescale 1 ps $end\n#2\n0!\n"},
    {"keywords in the body", "#0\n$dumpvars\n1!\nb0 \"\n$end\n#1\n$comment\n#2 is not a stamp\n$end\n0!\n#3\n$dumpoff\nx!\n$end\n"},
    {"CRLF, blanks and tabs", "#0\r\n1!\r\n  #1  \r\nb11 \"\r\n#2\t\r\n\t0!\r\n#3\r\n"},
    {"lines that are not UTF-8", "#0\n1!\n#1\n\xff\xfe\n#2\ns\xe9t\xe9 \"\n#3\n0!\n"},
    {"x, z and other letters", "#0\nx!\nbxz01 \"\n#1\nz!\nbUXW- \"\n#2\nbx \"\nr1.5 #\n#3\nrnan #\n"},
    {"an unknown code and a bad stamp", "#0\n1?\n#x\n1!\n#3\n0!\n#"},
    {"no line feed at the end", "#0\n1!\n#1\n0!"},
    {"stamps going back", "#10\n1!\n#5\n0!\n#5\n1!\n#0\n"},
    // Lines longer than the windows a chunk is read in.
    {"lines longer than a window",
     "#0\n1!\n#1\nb" + std::string(3000, '0') + "1101 \"\n$comment " + std::string(5000, 'c') + " $end\n0!\n#2\nr" +
         std::string(900, '0') + "2.5 #\n#3\n"},
};

// Identifier codes in writers' counting order: '!', '"', ... '~', '!!', ...
std::string code_of(unsigned n) {
    std::string code;
    for (++n; n; n = (n - 1) / 94) code += static_cast<char>(33 + (n - 1) % 94);
    return code;
}

// Thousands of signals of 1, 8 and 70 bits changed at random, with x, z and
// std_logic letters and values written twice at one stamp: the large batches
// of such a file are stored in pieces on every core, which must give what
// one thread gives, and what the serial parser gives.
void many_signals_on_every_core(const std::string& dir) {
    constexpr unsigned kSignals = 3000;
    std::string text = "$scope module top $end\n";
    for (unsigned k = 0; k < kSignals; ++k)
        text += "$var wire " + std::to_string(k % 3 == 0 ? 1 : k % 3 == 1 ? 8 : 70) + " " + code_of(k) + " s" +
                std::to_string(k) + " $end\n";
    text += "$upscope $end\n$enddefinitions $end\n";
    uint64_t seed = 12345;
    auto next = [&] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 33; };
    for (int step = 0; step < 300; ++step) {
        text += "#" + std::to_string(step) + "\n";
        for (int n = 0; n < 400; ++n) {
            const unsigned k = static_cast<unsigned>(next() % kSignals);
            const unsigned width = k % 3 == 0 ? 1 : k % 3 == 1 ? 8 : 70;
            if (width == 1) {
                text += "01xz"[next() % 4];
            } else {
                text += 'b';
                for (unsigned d = 0; d < width; ++d) text += next() % 16 == 0 ? "xzU-"[next() % 4] : "01"[next() % 2];
                text += ' ';
            }
            text += code_of(k) + "\n";
        }
    }
    const std::string path = dir + "/many.vcd";
    std::ofstream(path, std::ios::binary) << text;
    const wq::LoadResult all = wq::vcd::from_file_in_chunks(path, size_t{256} << 10);
    std::string d = wq_test::difference(serial(path), all);
    check(d.empty(), "many signals, serial against chunks: " + d);
    wq::LoadResult one;
    {
        tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        one = wq::vcd::from_file_in_chunks(path, size_t{256} << 10);
    }
    d = wq_test::difference(one, all);
    check(d.empty(), "many signals, one thread against every core: " + d);
    d = wq_test::difference(all, wq::vcd::from_file_in_chunks(path, size_t{64} << 10, {}, 512));
    check(d.empty(), "many signals, chunks of 512 bytes a signal after the first: " + d);
    std::printf("many signals on every core\n");
    ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) same_in_chunks(argv[i]);
    char dir[] = "/tmp/vcd_chunk_testsXXXXXX";
    if (!mkdtemp(dir)) return 1;
    for (const auto& [what, body] : kCases) {
        const std::string path = std::string(dir) + "/case.vcd";
        std::ofstream(path, std::ios::binary) << kHeader << body;
        same_in_chunks(path);
        std::printf("%s\n", what);
        ::unlink(path.c_str());
    }
    // A header longer than a chunk, and one time step longer than several.
    std::string big = kHeader;
    for (int k = 0; k < 2000; ++k) big += "#" + std::to_string(k) + "\n" + (k % 2 ? "1!\n" : "0!\n");
    for (int k = 0; k < 3000; ++k) big += "b" + std::to_string(k % 2) + "01 \"\n";
    big += "#5000\n1!\n";
    const std::string path = std::string(dir) + "/big.vcd";
    std::ofstream(path, std::ios::binary) << big;
    same_in_chunks(path);
    ::unlink(path.c_str());
    // No signal at all: every batch is empty.
    const std::string none = std::string(dir) + "/none.vcd";
    std::ofstream(none, std::ios::binary) << "$enddefinitions $end\n#0\n#1\n";
    same_in_chunks(none);
    ::unlink(none.c_str());
    many_signals_on_every_core(dir);
    ::rmdir(dir);
    return report();
}
