// Table tests of the searches over long traces, where the bit-mask path and
// its sinks run chunk after chunk: every search form against a brute-force
// evaluation at each index. Built with clang and the undefined-behaviour
// sanitizer too, so an order of evaluation gcc happens to get right cannot hide.
// Prints "N passed, M failed" and exits non-zero on any failure.
#include <cstdio>
#include <random>
#include <string>

#include "core/eval/find.hpp"
#include "core/trace/vcd.hpp"

#include "check.hpp"

using namespace wq;

// A VCD of two 1-bit signals over `stamps` time stamps: `a` from `a_at`, `b` from `b_at`.
template <class A, class B>
static std::shared_ptr<const Trace> two_signals(uint64_t stamps, A a_at, B b_at) {
    std::string text = "$scope module top $end\n$var wire 1 ! a $end\n$var wire 1 \" b $end\n$upscope $end\n"
                       "$enddefinitions $end\n";
    for (uint64_t i = 0; i < stamps; ++i) {
        text += "#" + std::to_string(i) + "\n";
        text += (a_at(i) ? "1!\n" : "0!\n");
        text += (b_at(i) ? "1\"\n" : "0\"\n");
    }
    LoadResult r = vcd::parse(text);
    if (!r.trace) std::printf("load failed: %s\n", r.error.c_str());
    return r.trace;
}

static Expr signal_expr(const Trace& trace, const char* name) {
    ExprNode n{ExprKind::Signal};
    n.id = *trace.signal_id(name);
    return *flatten(*make_leaf(n));
}

static Expr and_expr(const Trace& trace) {
    ExprNode a{ExprKind::Signal}, b{ExprKind::Signal};
    a.id = *trace.signal_id("top.a");
    b.id = *trace.signal_id("top.b");
    return *flatten(*make_binary(ExprNode{ExprKind::And}, make_leaf(a), make_leaf(b)));
}

// Every search form over `expr` agrees with eval_bool at each index.
static void check_searches(const Trace& trace, const Expr& expr, const std::string& what) {
    std::vector<IndexRun> want;
    Evaluator ev(trace, expr);
    for (uint64_t i = 0; i <= trace.max_index(); ++i)
        if (ev.eval_bool(i)) {
            if (!want.empty() && want.back().end == i)
                ++want.back().end;
            else
                want.push_back({i, i + 1});
        }
    auto same = [&](const std::vector<IndexRun>& got) {
        if (got.size() != want.size()) return false;
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k].begin != want[k].begin || got[k].end != want[k].end) return false;
        return true;
    };
    check(same(find_runs(trace, expr)), what + ": find_runs");
    check(same(parallel_find_runs(trace, expr)), what + ": parallel_find_runs");
    U64Buffer pairs = parallel_find_pairs(trace, expr);
    bool pairs_ok = pairs.size() == 2 * want.size();
    for (size_t k = 0; pairs_ok && k < want.size(); ++k)
        pairs_ok = pairs.data()[2 * k] == want[k].begin && pairs.data()[2 * k + 1] == want[k].end;
    check(pairs_ok, what + ": parallel_find_pairs");
    U64Buffer indices = parallel_find_indices(trace, expr);
    bool indices_ok = indices.size() == run_length(want);
    size_t at = 0;
    for (const IndexRun& r : want)
        for (uint64_t i = r.begin; indices_ok && i < r.end; ++i) indices_ok = indices.data()[at++] == i;
    check(indices_ok, what + ": parallel_find_indices");
    check(parallel_count(trace, expr) == run_length(want), what + ": parallel_count");
}

int main() {
    // A signal alternating on every stamp: more runs than one chunk's worth
    // of points, found over bit masks.
    auto toggling = two_signals(70000, [](uint64_t i) { return i % 2 == 1; }, [](uint64_t i) { return i % 3 != 0; });
    if (toggling) {
        check_searches(*toggling, signal_expr(*toggling, "top.a"), "alternating");
        check_searches(*toggling, and_expr(*toggling), "alternating and every third");
    }
    // Random bits, and a sparse signal: the change-driven path beside the masks.
    std::mt19937_64 rng(7);
    std::vector<uint8_t> bits(200000);
    for (auto& b : bits) b = rng() & 1;
    auto random = two_signals(bits.size(), [&](uint64_t i) { return bits[i] != 0; },
                              [](uint64_t i) { return i / 5000 % 2 == 1; });
    if (random) {
        check_searches(*random, signal_expr(*random, "top.a"), "random");
        check_searches(*random, signal_expr(*random, "top.b"), "sparse");
        check_searches(*random, and_expr(*random), "random and sparse");
    }
    check(toggling && random, "traces load");
    return report();
}
