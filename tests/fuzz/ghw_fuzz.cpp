// libFuzzer target for the GHW reader: any bytes (plain or gzip) must load
// or give an error text, in bounded time and memory, without crashing.
//   CXX=clang++ cmake -S . -B build/fuzz -DWQ_FUZZ=ON && cmake --build build/fuzz
//   build/fuzz/ghw_fuzz -max_total_time=600 build/fuzz/ghw_corpus tests/fuzz/ghw_seeds
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/trace/ghw.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wq::LoadResult result = wq::ghw::parse(std::vector<uint8_t>(data, data + size));
    return result.trace ? 0 : 1;
}
