// Clock cycles: conditions sampled on the ticks of a clock, sequences over
// those ticks, and properties checked at every tick, as IEEE 1800 §16 has
// them for assertions.
//
// A clocked tree has a Clock root: the clock expression, an `iff`
// expression (AlwaysTrue when none) and the body. The clock's ticks are the
// indices where bit 0 of the clock has the edge (index 0 never is one) and
// the `iff` holds; at a tick at index i every signal is read as it was at
// i - 1, the value just before the edge's time step, as a simulator samples
// it. $past and the like count ticks: the body is evaluated on a trace of
// the ticks whose values are those samples.
//
// A sequence becomes an automaton over ticks whose transitions test
// boolean expressions (the body's non-temporal subtrees), each computed once
// for every tick as a bit mask by the searches. A boolean body or a
// sequence is searched for the ticks where it holds or where a match ends;
// a property is checked by an attempt at every tick.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../signal/stop.hpp"
#include "expr.hpp"

namespace wq {

// A clocked tree the engine cannot take (an automaton too large, a
// first_match where attempts would share its states): its text says why.
struct TemporalError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

bool is_clocked(const Expr& expr);

// A mask over the indices 0..max_index, bit i of word i / 64: the ticks
// where a clocked boolean holds, or where some match of a clocked sequence
// ends.
std::vector<uint64_t> clocked_mask(const Trace& trace, const Expr& expr, const StopToken& stop = {});

struct AttemptFailure {
    uint64_t start, end;  // indices of the tick the attempt began at and of the tick its failure became certain
};

struct CheckResult {
    uint64_t attempts = 0, passed = 0, vacuous = 0, failed = 0, disabled = 0, pending = 0;
    std::vector<AttemptFailure> failures;  // the first `limit`, by end, then start
};

// An attempt of a clocked property at every tick. Each ends vacuous (its
// antecedent never matched), passed, failed, disabled (its disable
// condition held at some index from its start to its end) or pending (the
// trace ended first: sequences are weak).
// Only the attempts at ticks whose indices lie in [begin, end) are made.
CheckResult check_property(const Trace& trace, const Expr& expr, uint64_t limit, const StopToken& stop = {},
                           uint64_t begin = 0, uint64_t end = UINT64_MAX);

}  // namespace wq
