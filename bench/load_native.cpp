// Loads trace files with the core library alone and prints load time, value
// changes, store size and bytes of store per change: a quick loop for tuning
// the readers and the store without Python.
//   cmake -S . -B build/native -DWQ_BENCH=ON && cmake --build build/native
//   build/native/load_native [--threads N] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <tbb/global_control.h>

#include "core/trace/fst.hpp"
#include "core/trace/vcd.hpp"

int main(int argc, char** argv) {
    std::unique_ptr<tbb::global_control> threads;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--threads" && i + 1 < argc) {
            threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                            std::stoul(argv[++i]));
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        std::string path = argv[i];
        bool fst = path.size() > 4 && path.compare(path.size() - 4, 4, ".fst") == 0;
        wq::LoadResult r = fst ? wq::fst::from_file(path) : wq::vcd::from_file(path);
        double open = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.trace) r.trace->store().fill_all();  // an FST decodes its values on demand: all of them
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.trace) {
            std::printf("%s: %s\n", argv[i], r.error.c_str());
            return 1;
        }
        const auto& store = r.trace->store();
        std::printf("%s: open %.3f s, all %.3f s, %zu names, %zu time stamps, %zu change points, store %.1f MB, "
                    "%.2f bytes per change\n",
                    argv[i], open, s, r.trace->signal_names().size(), r.trace->timestamps().size(), store.change_count(),
                    store.size_in_memory() / 1e6,
                    static_cast<double>(store.size_in_memory()) / static_cast<double>(std::max<size_t>(store.change_count(), 1)));
    }
}
