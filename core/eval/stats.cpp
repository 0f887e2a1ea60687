#include "stats.hpp"

#include <algorithm>
#include <cmath>

namespace wq {

SignalStats compute_stats(const Trace& trace, std::string_view name, const StopToken& stop) {
    SignalStats s;
    auto id = trace.signal_id(name);
    if (!id) return s;
    const uint64_t width = trace.signal_width(name);
    trace.store().column(*id, stop);  // decoded here, where the work can be stopped
    uint64_t lowest = UINT64_MAX;
    bool first = true;
    SignalValue before;
    uint64_t runs = 0;
    trace.store().for_each_run(*id, trace.max_index() + 1, [&](uint64_t begin, uint64_t end, const SignalValue& v) {
        if (++runs % 65536 == 0) stop.check();
        uint64_t len = end - begin;
        switch (tag_of(v)) {
            case kInt: {
                uint64_t n = std::get<uint64_t>(v);
                s.count += len;
                s.sum += n * len;  // modulo 2^64, as len additions would be
                lowest = std::min(lowest, n);
                s.max = std::max(s.max, n);
                break;
            }
            case kLogic: {
                // The bits above those stored repeat the first one where it is x or z.
                const auto& codes = std::get<Logic>(v).codes;
                uint64_t above = width > codes.size() ? width - codes.size() : 0;
                for (size_t k = 0; k < codes.size(); ++k) {
                    uint64_t bits = k == 0 ? 1 + above : 1;
                    s.num_x += four_state(codes[k]) == kLogicX ? bits * len : 0;
                    s.num_z += codes[k] == kLogicZ ? bits * len : 0;
                }
                break;
            }
            case kMissing:
                s.num_x += len;
                break;
            case kWide:
            case kReal:
            case kText:
                break;  // counted as changes only
        }
        if (!first && !(before == v)) ++s.transitions;
        // A run of NaN differs from itself at every step.
        if (tag_of(v) == kReal && std::isnan(std::get<double>(v))) s.transitions += len - 1;
        before = v;
        first = false;
    });
    s.min = s.count ? lowest : 0;
    return s;
}

}  // namespace wq
