// Where two traces part: each pair of signals walked once over the change
// points of both sides, merged on one axis (time in a unit common to both
// traces, or clock cycles), so the cost follows the changes, not the stamps.
#pragma once

#include <cstdint>
#include <vector>

#include "../signal/stop.hpp"
#include "../trace/trace.hpp"

namespace wq {

// A signal of one side, or one bit of a bus that side dumps bit by bit: bit 0
// of signal `id` goes to bit `bit` of the value compared.
struct DiffPart {
    uint64_t id;
    uint32_t bit;
};

// One signal compared: a whole signal on each side (a single part at bit 0),
// or on one side the bits of a bus. `width` is the width compared at.
struct DiffSignal {
    std::vector<DiffPart> a, b;
    uint32_t width = 1;
    bool joined_a = false, joined_b = false;  // the side's parts are single bits of a bus
};

// Where each side's indices lie on the common axis.
//   time:   index i of a side at timestamps[i] * factor;
//   cycles: cycle k reads index samples[k] of the side; a change at index i
//           is seen from the first cycle whose sample reaches i.
// The positions from..to (both included) are compared.
struct DiffAxis {
    bool cycles = false;
    uint64_t factor_a = 1, factor_b = 1;
    std::vector<uint64_t> samples_a, samples_b;
    uint64_t from = 0, to = 0;
};

struct DiffRules {
    uint64_t tolerance = 0;  // time only: a stretch this short in which both sides change is a moved change
    double epsilon = 0;      // reals this close are equal
    bool ignore_xz = false;  // an x or z bit on either side matches any bit
    uint64_t limit = 100;    // stretches kept per signal
};

// A stretch of the axis [begin, end) over which the two sides differ; the
// last one of a signal may run to the end of the window (`to` + 1 for cycles,
// `to` for time).
struct DiffStretch {
    uint64_t begin, end;
};

struct SignalDiff {
    uint64_t stretches = 0;  // how many
    uint64_t total = 0;      // their length: time units or cycles
    std::vector<DiffStretch> first;  // the first `limit`
};

// One result per signal, in the order given; the signals are spread over
// the oneTBB pool, and columns a file gives on demand are decoded first, together.
std::vector<SignalDiff> diff_signals(const Trace& a, const Trace& b, const std::vector<DiffSignal>& signals,
                                     const DiffAxis& axis, const DiffRules& rules, const StopToken& stop = {});

}  // namespace wq
