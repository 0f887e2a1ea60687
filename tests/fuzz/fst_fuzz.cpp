// libFuzzer target for the FST reader: any input must open or fail with a
// text, and its values decode or fail with a DataError, never crash, hang or
// allocate without bound.
//   CXX=clang++ cmake -S . -B build/fuzz -DWQ_FUZZ=ON && cmake --build build/fuzz
//   build/fuzz/fst_fuzz -max_total_time=1200 -rss_limit_mb=4096 build/fuzz/corpus tests/fuzz/fst_seeds
#include <cstddef>
#include <cstdint>

#include "core/trace/fst.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wq::LoadResult r = wq::fst::from_bytes(data, size);
    if (!r.trace) return r.error.empty() ? 1 : 0;
    try {
        r.trace->store().fill_all();  // every signal's values, decoded as a query would
    } catch (const wq::DataError&) {
    }
    return 0;
}
