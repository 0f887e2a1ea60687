/*
 * Finds which signals change value at one index, over the whole trace or under one scope, and
 * lists every change of one signal. Values are compared with ==. The needed columns are decoded
 * through the store first, where the StopToken can cut the work short. The name list is split
 * across TBB tasks whose results are joined back in name order.
 */
#include "changes.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

namespace wq {

namespace {

// Only a real value can be NaN.
bool is_nan(const SignalValue& v) { return tag_of(v) == kReal && std::isnan(std::get<double>(v)); }

// Names per task: enough to outweigh scheduling, small enough to balance.
constexpr size_t kNamesPerTask = 512;

std::vector<ChangeRecord> changes_among(const Trace& trace, uint64_t index, std::string_view prefix, bool scoped,
                                        const StopToken& stop) {
    // Index 0 has no earlier index, so nothing changed there.
    if (index == 0) return {};
    const auto& names = trace.signal_names();
    std::vector<uint64_t> ids;  // decoded together, in parallel, where a file gives them on demand
    for (const std::string& name : names)
        if (!scoped || name.compare(0, prefix.size(), prefix) == 0)
            if (auto id = trace.signal_id(name)) ids.push_back(*id);
    // Decodes every selected column up front, so the parallel loop below only reads values.
    trace.store().fill(ids, stop);
    using Range = tbb::blocked_range<size_t>;
    // parallel_reduce joins neighbouring ranges left to right, keeping name order.
    return tbb::parallel_reduce(
        Range(0, names.size(), kNamesPerTask), std::vector<ChangeRecord>{},
        [&](const Range& r, std::vector<ChangeRecord> found) {
            // Checked once per range of up to 512 names.
            stop.check();
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const std::string& name = names[i];
                if (scoped && name.compare(0, prefix.size(), prefix) != 0) continue;
                auto id = trace.signal_id(name);
                if (!id) continue;
                SignalValue before = trace.signal_value_by_id(*id, index - 1);
                SignalValue now = trace.signal_value_by_id(*id, index);
                // A change is recorded as the name with its old and new values, moved rather than
                // copied.
                if (!(before == now)) found.push_back({name, std::move(before), std::move(now)});
            }
            return found;
        },
        [](std::vector<ChangeRecord> left, std::vector<ChangeRecord> right) {
            // When left holds nothing, right is returned as it is and nothing is copied.
            if (left.empty()) return right;
            left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
            return left;
        });
}

}  // namespace

std::vector<ChangeRecord> changed_at(const Trace& trace, uint64_t index, const StopToken& stop) {
    return changes_among(trace, index, {}, false, stop);
}

std::vector<ChangeRecord> changed_at_scope(const Trace& trace, uint64_t index, std::string_view scope,
                                           const StopToken& stop) {
    std::string prefix(scope);
    // The '.' makes scope "top" match "top.a" but not "topx.a" or "top" itself.
    prefix += '.';
    return changes_among(trace, index, prefix, true, stop);
}

std::vector<Transition> transitions(const Trace& trace, std::string_view name, const StopToken& stop) {
    std::vector<Transition> out;
    auto id = trace.signal_id(name);
    uint64_t last = trace.max_index();
    // An unknown name, or a trace with max_index 0, yields no transitions.
    if (!id || last == 0) return out;
    trace.store().column(*id, stop);  // decoded here, where the work can be stopped
    bool first = true;
    SignalValue before;
    uint64_t runs = 0;
    // A transition is recorded at the start of each run whose value differs from the previous
    // run's value, never at the first run.
    trace.store().for_each_run(*id, last + 1, [&](uint64_t begin, uint64_t end, const SignalValue& v) {
        // Checking every 65536 runs keeps the cost of stop checks low on long traces.
        if (++runs % 65536 == 0) stop.check();
        if (!first && !(before == v)) out.push_back({begin, before, v});
        // Inside a run of NaN every index differs from the one before it.
        if (is_nan(v))
            for (uint64_t i = begin + 1; i < end; ++i) {
                if (i % 65536 == 0) stop.check();
                out.push_back({i, v, v});
            }
        // Carries this run's value into the next callback for comparison.
        before = v;
        first = false;
    });
    return out;
}

}  // namespace wq
