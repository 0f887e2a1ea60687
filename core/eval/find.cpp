#include "find.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "bit_eval.hpp"
#include "int_batch.hpp"
#include "temporal.hpp"
#include "types.hpp"

namespace wq {

namespace {

// Indices per chunk of work: the unit in which change points are gathered
// and the smallest piece the parallel searches hand to a worker.
constexpr uint64_t kChunkSpan = uint64_t{1} << 16;
static_assert(kChunkSpan <= BitEvaluator::kSpan, "a chunk's masks must fit the bit evaluator's registers");

// A Signal leaf's column and the offset of its reads from the search index.
struct Leaf {
    const Column* column;
    __int128 shift;
    auto operator<=>(const Leaf&) const = default;
};

// What every worker of one search shares, read-only.
struct SearchPlan {
    const Trace& trace;
    const Expr& expr;
    StopToken stop;
    uint64_t end;                  // one past the last index of the trace
    std::vector<__int128> shift;   // per node: the RelEval offsets at and above it
    std::vector<Leaf> leaves;      // distinct, with a column
    std::vector<int32_t> leaf_of;  // per node: its index in `leaves`, or -1
    std::vector<uint64_t> edges;   // indices where a RelEval target or a leaf read crosses a bound
    ExprTypes types;
    bool int_only;
    std::optional<BitEvaluator> bits;  // when the tree has a bit-mask form
};

void add_if_below(std::vector<uint64_t>& out, __int128 i, uint64_t end) {
    if (i >= 0 && i < static_cast<__int128>(end)) out.push_back(static_cast<uint64_t>(i));
}

// The ids the tree reads, decoded now (in parallel) if they come from a file on demand.
void fill_leaves(const Trace& trace, const Expr& expr, const StopToken& stop) {
    std::vector<uint64_t> ids = leaf_ids(expr);
    if (!ids.empty()) trace.store().fill(ids, stop);
}

SearchPlan make_plan(const Trace& trace, const Expr& expr, const StopToken& stop) {
    fill_leaves(trace, expr, stop);
    SearchPlan plan{trace, expr, stop, trace.max_index() + 1, {}, {}, {}, {}, type_expr(trace, expr), false, std::nullopt};
    plan.int_only = int_only(trace, expr, plan.types);
    const auto& nodes = expr.nodes;
    const uint64_t length = trace.store().length();
    std::vector<int32_t> parent = expr_parents(expr);
    plan.shift.assign(nodes.size(), 0);
    for (size_t i = nodes.size(); i-- > 0;) {  // parents before children
        const ExprNode& node = nodes[i];
        __int128 above = parent[i] >= 0 ? plan.shift[parent[i]] : 0;
        __int128 s = plan.shift[i] = above + (node.kind == ExprKind::RelEval ? node.offset : 0);
        if (node.kind == ExprKind::RelEval) {
            add_if_below(plan.edges, -s, plan.end);             // target reaches 0
            add_if_below(plan.edges, plan.end - s, plan.end);   // target passes max_index
        } else if (node.kind == ExprKind::Signal) {
            if (const Column* c = trace.store().column(node.id)) plan.leaves.push_back({c, s});
            add_if_below(plan.edges, static_cast<__int128>(length) - s, plan.end);  // reads past the values
        }
    }
    std::sort(plan.edges.begin(), plan.edges.end());
    plan.edges.erase(std::unique(plan.edges.begin(), plan.edges.end()), plan.edges.end());
    std::sort(plan.leaves.begin(), plan.leaves.end());
    plan.leaves.erase(std::unique(plan.leaves.begin(), plan.leaves.end()), plan.leaves.end());
    plan.leaf_of.assign(nodes.size(), -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].kind != ExprKind::Signal) continue;
        Leaf leaf{trace.store().column(nodes[i].id), plan.shift[i]};
        auto it = std::lower_bound(plan.leaves.begin(), plan.leaves.end(), leaf);
        if (leaf.column && it != plan.leaves.end() && *it == leaf) plan.leaf_of[i] = static_cast<int32_t>(it - plan.leaves.begin());
    }
    if (plan.int_only) plan.bits = BitEvaluator::make(trace, expr, plan.types, plan.shift);
    return plan;
}

// The column times t with lo <= t - shift < hi, as [from, to), clamped to
// the times a column can hold.
std::pair<uint64_t, uint64_t> column_window(const Leaf& leaf, uint64_t lo, uint64_t hi) {
    auto clamp = [](__int128 t) -> uint64_t {
        return t <= 0 ? 0 : static_cast<uint64_t>(std::min<__int128>(t, __int128{UINT32_MAX} + 1));
    };
    return {clamp(lo + leaf.shift), clamp(hi + leaf.shift)};
}

// out = the sorted union of two ascending lists without repeats. Branch-free:
// the interleaving of two signals' changes is random to a branch predictor.
void merge_union(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, std::vector<uint64_t>& out) {
    out.resize(a.size() + b.size());
    size_t i = 0, j = 0, m = 0;
    while (i < a.size() && j < b.size()) {
        uint64_t x = a[i], y = b[j];
        out[m++] = std::min(x, y);
        i += x <= y;
        j += y <= x;
    }
    for (; i < a.size(); ++i) out[m++] = a[i];
    for (; j < b.size(); ++j) out[m++] = b[j];
    out.resize(m);
}


// A sink that takes a chunk's results as bit masks, besides as points.
template <class Sink>
concept TakesWords = requires(Sink& sink, const uint64_t* words) { sink.words(uint64_t{0}, words, uint64_t{0}); };

// One worker's evaluators and scratch, made once per piece of work.
struct Worker {
    const SearchPlan& plan;
    std::optional<IntBatchEvaluator> ints;
    std::optional<Evaluator> generic;
    std::optional<BitEvaluator> bits;
    std::vector<uint64_t> points, shifted, merged, run_edges, words;
    std::vector<uint8_t> truth;
    // The leaves' points of the chunk, decoded once for gathering the
    // points and again read by the batch evaluator, per leaf and per node.
    std::vector<std::vector<Point>> leaf_points;
    std::vector<DecodedPoints> decoded;
    std::vector<const DecodedPoints*> decoded_by_node;
    // Per leaf, a reader left where the last chunk's window ended, with the
    // point in force there: a chunk that starts at that time reads on
    // without seeking (and decoding the block it is in) again.
    struct LeafReader {
        PointReader reader;
        uint64_t until = UINT64_MAX;
        std::optional<Point> in_force;
    };
    std::vector<LeafReader> readers;

    explicit Worker(const SearchPlan& p) : plan(p), bits(p.bits), readers(p.leaves.size()) {
        if (bits) words.resize(kChunkSpan / 64);
    }

    // The evaluators are made on first use: a search over bit masks alone
    // needs neither (the batch one takes megabytes of scratch).
    void make_evaluator() {
        if (ints || generic) return;
        if (plan.int_only)
            ints.emplace(plan.trace, plan.expr, plan.types, plan.shift);
        else
            generic.emplace(plan.trace, plan.expr);
    }

    // About how many changes the leaves have in [lo, hi).
    size_t estimate_changes(uint64_t lo, uint64_t hi) const {
        size_t changes = 0;
        for (const Leaf& leaf : plan.leaves) {
            auto [from, to] = column_window(leaf, lo, hi);
            changes += leaf.column->estimate_points(from, to);
        }
        return changes;
    }

    // The indices in [lo, hi) where the tree may change value, lo first.
    // Where changes are dense, every index is taken: cheaper than merging.
    void gather_points(uint64_t lo, uint64_t hi, size_t changes) {
        points.clear();
        decoded_by_node.assign(plan.expr.nodes.size(), nullptr);
        if (changes * 4 >= hi - lo) {
            points.resize(hi - lo);
            std::iota(points.begin(), points.end(), lo);
            return;
        }
        points.push_back(lo);
        auto e = std::upper_bound(plan.edges.begin(), plan.edges.end(), lo);
        for (; e != plan.edges.end() && *e < hi; ++e) points.push_back(*e);
        leaf_points.resize(plan.leaves.size());
        decoded.assign(plan.leaves.size(), DecodedPoints{});
        for (size_t l = 0; l < plan.leaves.size(); ++l) {
            const Leaf& leaf = plan.leaves[l];
            auto [from, to] = column_window(leaf, lo, hi);
            if (from >= to) continue;
            std::vector<Point>& pts = leaf_points[l];
            pts.clear();
            LeafReader& r = readers[l];
            if (r.until != from) {
                r.reader = PointReader(*leaf.column);
                r.reader.seek_before(from);
                Point p{};
                r.in_force.reset();
                if (r.reader.peek_time() < from && r.reader.next(p)) r.in_force = p;
            }
            r.reader.read_until(to, pts);
            decoded[l] = {pts.data(), pts.size(), r.in_force, from, to};
            r.until = to;
            if (!pts.empty()) r.in_force = pts.back();
            if (pts.empty()) continue;
            // Within [lo, hi) the shifted time is below 2^64: wrapping subtraction is exact.
            uint64_t s = static_cast<uint64_t>(leaf.shift);
            shifted.resize(pts.size());
            for (size_t k = 0; k < pts.size(); ++k) shifted[k] = pts[k].time - s;
            merge_union(points, shifted, merged);
            points.swap(merged);
        }
        for (size_t i = 0; i < decoded_by_node.size(); ++i)
            if (plan.leaf_of[i] >= 0 && decoded[plan.leaf_of[i]].until > decoded[plan.leaf_of[i]].from)
                decoded_by_node[i] = &decoded[plan.leaf_of[i]];
    }

    // Evaluates the tree over [lo, hi) chunk by chunk and hands each chunk to
    // `sink(points, truth, n, chunk_end)`: the tree holds on [points[k],
    // points[k + 1]) where truth[k] is set, the last run ending at chunk_end.
    template <class Sink>
    void scan(uint64_t lo, uint64_t hi, Sink&& sink) {
        for (uint64_t c = lo; c < hi; c += std::min(kChunkSpan, hi - c)) {
            plan.stop.check();
            uint64_t chunk_end = c + std::min(kChunkSpan, hi - c);
            size_t changes = estimate_changes(c, chunk_end);
            if (bits && changes * bits->word_density() >= chunk_end - c) {
                bits->eval(c, chunk_end, words.data());
                if constexpr (TakesWords<Sink>)
                    sink.words(c, words.data(), chunk_end);
                else {
                    // flips() refills points and truth: take their data after it.
                    const size_t n = flips(c, chunk_end);
                    sink(points.data(), truth.data(), n, chunk_end);
                }
                continue;
            }
            gather_points(c, chunk_end, changes);
            make_evaluator();
            size_t n = points.size();
            truth.resize(n);
            // Look at `stop` about every million node evaluations, a millisecond
            // or so, however large the tree.
            const size_t nodes = plan.expr.nodes.size();
            if (ints) {
                const size_t step = std::clamp<size_t>((size_t{1} << 20) / nodes, 1, ints->batch_limit());
                for (size_t k = 0; k < n; k += step) {
                    plan.stop.check();
                    const size_t count = std::min(step, n - k);
                    if (ints->eval_bool(points.data() + k, count, truth.data() + k, &decoded_by_node)) continue;
                    // x bits the batch cannot keep apart: this batch, index by index.
                    if (!generic) generic.emplace(plan.trace, plan.expr);
                    for (size_t j = k; j < k + count; ++j) truth[j] = generic->eval_bool(points[j]);
                }
            } else {
                const size_t step = std::max<size_t>((size_t{1} << 16) / nodes, 1);
                for (size_t k = 0; k < n; ++k) {
                    if (k % step == 0) plan.stop.check();
                    truth[k] = generic->eval_bool(points[k]);
                }
            }
            sink(points.data(), truth.data(), n, chunk_end);
        }
    }

    // The chunk's result masks in `words` as points where the truth flips,
    // lo first; returns their number.
    size_t flips(uint64_t lo, uint64_t hi) {
        const uint64_t n = hi - lo, count = (n + 63) / 64;
        points.assign(1, lo);
        truth.assign(1, static_cast<uint8_t>(words[0] & 1));
        uint64_t before = words[0] & 1;  // so that index lo is no flip
        for (uint64_t w = 0; w < count; ++w) {
            uint64_t x = words[w];
            uint64_t flip = x ^ (x << 1 | before);
            before = x >> 63;
            if (w == count - 1 && n % 64) flip &= (uint64_t{1} << (n % 64)) - 1;
            for (; flip; flip &= flip - 1) {
                unsigned b = static_cast<unsigned>(std::countr_zero(flip));
                points.push_back(lo + w * 64 + b);
                truth.push_back(static_cast<uint8_t>(x >> b & 1));
            }
        }
        return points.size();
    }
};

void append_run(std::vector<IndexRun>& runs, uint64_t begin, uint64_t end) {
    if (!runs.empty() && runs.back().end == begin)
        runs.back().end = end;
    else
        runs.push_back({begin, end});
}

// Sinks for Worker::scan: one gathers the runs, the other counts indices.
// Both avoid a branch per point, which random data would mispredict.
// The set bits of n words: with the processor's popcount instruction where
// it has one (a plain x86-64 build does not assume it).
#if defined(__x86_64__)
[[gnu::target("popcnt")]] uint64_t count_bits_popcnt(const uint64_t* w, uint64_t n) {
    uint64_t c = 0;
    for (uint64_t k = 0; k < n; ++k) c += static_cast<uint64_t>(__builtin_popcountll(w[k]));
    return c;
}
#endif

uint64_t count_bits(const uint64_t* w, uint64_t n) {
#if defined(__x86_64__)
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt) return count_bits_popcnt(w, n);
#endif
    uint64_t c = 0;
    for (uint64_t k = 0; k < n; ++k) c += static_cast<uint64_t>(std::popcount(w[k]));
    return c;
}

// The runs of set bits of a chunk's result masks over [lo, hi) appended to
// runs; a run still open at hi ends there. The flips are found for all words
// first, and only words holding some are visited (which words those are is
// random to a branch predictor); their positions alternate start, end, ...
void append_word_runs(uint64_t lo, const uint64_t* w, uint64_t hi, std::vector<uint64_t>& scratch,
                      std::vector<IndexRun>& runs) {
    const uint64_t n = hi - lo, count = (n + 63) / 64;
    if (n == 0) return;
    scratch.resize(count);
    for (uint64_t k = 0; k < count; ++k) scratch[k] = w[k] ^ (w[k] << 1 | (k ? w[k - 1] >> 63 : 0));
    if (n % 64) scratch[count - 1] &= (uint64_t{1} << (n % 64)) - 1;
    const uint64_t total = count_bits(scratch.data(), count);
    // Flip words first, then the edges' positions behind them.
    scratch.resize(count + total + 1);
    const uint64_t* flips = scratch.data();
    uint64_t* edges = scratch.data() + count;
    size_t m = 0;
    for (uint64_t g = 0; g * 64 < count; ++g) {
        uint64_t busy = 0;  // the words of this group that hold flips
        for (uint64_t j = 0; j < 64 && g * 64 + j < count; ++j) busy |= uint64_t{flips[g * 64 + j] != 0} << j;
        for (; busy; busy &= busy - 1) {
            uint64_t k = g * 64 + static_cast<uint64_t>(std::countr_zero(busy));
            for (uint64_t flip = flips[k]; flip; flip &= flip - 1)
                edges[m++] = lo + 64 * k + static_cast<uint64_t>(std::countr_zero(flip));
        }
    }
    if (m % 2) edges[m++] = hi;
    for (size_t i = 0; i < m; i += 2) append_run(runs, edges[i], edges[i + 1]);
}

struct RunSink {
    std::vector<IndexRun>& runs;
    std::vector<uint64_t>& edges;
    void operator()(const uint64_t* points, const uint8_t* truth, size_t n, uint64_t chunk_end) const {
        // Where the truth flips, a run starts or ends: the flips alternate
        // start, end, start, ... and a run still open ends with the chunk.
        edges.resize(n + 1);
        size_t m = 0;
        uint8_t before = 0;
        for (size_t k = 0; k < n; ++k) {
            edges[m] = points[k];
            m += truth[k] ^ before;
            before = truth[k];
        }
        if (before) edges[m++] = chunk_end;
        for (size_t i = 0; i < m; i += 2) append_run(runs, edges[i], edges[i + 1]);
    }
    void words(uint64_t lo, const uint64_t* w, uint64_t hi) const {
        append_word_runs(lo, w, hi, edges, runs);
    }
};

struct CountSink {
    uint64_t& count;
    void operator()(const uint64_t* points, const uint8_t* truth, size_t n, uint64_t chunk_end) const {
        if (n == 0) return;
        uint64_t c = 0;
        for (size_t k = 0; k + 1 < n; ++k) c += (points[k + 1] - points[k]) & (0 - uint64_t{truth[k]});
        count += c + (truth[n - 1] ? chunk_end - points[n - 1] : 0);
    }
    void words(uint64_t lo, const uint64_t* w, uint64_t hi) const { count += count_bits(w, (hi - lo + 63) / 64); }
};

// The index range [begin, end) cut into pieces for the pool: kChunkSpan
// indices each, or more when that would make over kMaxPieces of them.
struct Pieces {
    static constexpr uint64_t kMaxPieces = 4096;
    uint64_t begin, end, span, count;
    Pieces(uint64_t b, uint64_t e)
        : begin(b), end(std::max(b, e)),
          span((std::max(kChunkSpan, (end - b + kMaxPieces - 1) / kMaxPieces) + 63) / 64 * 64),  // whole words
          count((end - b + span - 1) / span) {}
    uint64_t begin_of(size_t i) const { return begin + i * span; }
    uint64_t end_of(size_t i) const { return std::min(end, begin + (i + 1) * span); }
};

// One Worker per pool thread, made when the thread takes its first piece.
using Workers = tbb::enumerable_thread_specific<Worker>;

}  // namespace

namespace {

// A clocked tree is searched as a mask of the ticks where it holds.
struct Clocking {
    std::optional<std::vector<uint64_t>> mask;

    Clocking(const Trace& trace, const Expr& expr, const StopToken& stop) {
        if (is_clocked(expr)) mask = clocked_mask(trace, expr, stop);
    }
    // Calls f(i) for the ticks in [begin, end), in order.
    template <class F>
    void each(uint64_t begin, uint64_t end, F&& f) const {
        const std::vector<uint64_t>& m = *mask;
        for (size_t w = static_cast<size_t>(begin / 64); w < m.size() && w * 64 < end; ++w)
            for (uint64_t x = m[w]; x; x &= x - 1) {
                const uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(x));
                if (i >= begin && i < end) f(i);
            }
    }
    std::vector<IndexRun> runs(uint64_t begin, uint64_t end) const {
        std::vector<IndexRun> out;
        each(begin, end, [&](uint64_t i) { append_run(out, i, i + 1); });
        return out;
    }
    U64Buffer indices(uint64_t begin, uint64_t end) const {
        uint64_t n = 0;
        each(begin, end, [&](uint64_t) { ++n; });
        U64Buffer out(n);
        uint64_t* p = out.data();
        each(begin, end, [&](uint64_t i) { *p++ = i; });
        return out;
    }
};

}  // namespace

std::vector<IndexRun> find_runs(const Trace& trace, const Expr& expr, const StopToken& stop) {
    Clocking clocked(trace, expr, stop);
    if (clocked.mask) return clocked.runs(0, UINT64_MAX);
    SearchPlan plan = make_plan(trace, expr, stop);
    std::vector<IndexRun> runs;
    Worker worker(plan);
    worker.scan(0, plan.end, RunSink{runs, worker.run_edges});
    return runs;
}

namespace {

// The runs of each piece of [begin, end), searched on the pool, not yet
// joined: a run that crosses a piece's end continues as the first run of the
// next piece.
std::vector<std::vector<IndexRun>> runs_by_piece(const Trace& trace, const Expr& expr, const StopToken& stop,
                                                 uint64_t begin, uint64_t end) {
    SearchPlan plan = make_plan(trace, expr, stop);
    Pieces pieces(begin, std::min(end, plan.end));
    std::vector<std::vector<IndexRun>> parts(pieces.count);
    Workers workers([&] { return Worker(plan); });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.count, 1), [&](const tbb::blocked_range<size_t>& r) {
        Worker& worker = workers.local();
        for (size_t i = r.begin(); i < r.end(); ++i)
            worker.scan(pieces.begin_of(i), pieces.end_of(i), RunSink{parts[i], worker.run_edges});
    });
    return parts;
}

}  // namespace

namespace {

// What the first pass learns of one piece for the flat outputs: its runs
// while they are few (a sparse piece is not searched again), else only how
// many indices and runs it holds.
struct PieceSummary {
    static constexpr size_t kKeptRuns = 4096;
    std::vector<IndexRun> runs;
    bool overflow = false;          // too many runs kept: search the piece again to write them
    uint64_t indices = 0, starts = 0;
    bool first_true = false, last_true = false;
};

// A sink that fills a PieceSummary, chunk by chunk.
struct SummarySink {
    PieceSummary& piece;
    std::vector<uint64_t>& edges;
    bool first = true;
    uint8_t before = 0;

    void operator()(const uint64_t* points, const uint8_t* truth, size_t n, uint64_t chunk_end) {
        if (n == 0) return;
        // Both sums without a chain from one step to the next, so they vectorise.
        uint64_t count = 0, starts = truth[0] & (before ^ 1);
        for (size_t k = 0; k + 1 < n; ++k) count += (points[k + 1] - points[k]) & (0 - uint64_t{truth[k]});
        count += truth[n - 1] ? chunk_end - points[n - 1] : 0;
        for (size_t k = 1; k < n; ++k) starts += truth[k] & (truth[k - 1] ^ 1);
        add(count, starts, truth[0], truth[n - 1]);
        if (!piece.overflow) RunSink{piece.runs, edges}(points, truth, n, chunk_end);
        keep_runs_while_few();
    }
    void words(uint64_t lo, const uint64_t* w, uint64_t hi) {
        const uint64_t n = hi - lo, count = (n + 63) / 64;
        edges.resize(count);  // the starts: set bits after a clear one
        for (uint64_t k = 0, carry = before; k < count; carry = w[k++] >> 63) edges[k] = w[k] & ~(w[k] << 1 | carry);
        add(count_bits(w, count), count_bits(edges.data(), count), w[0] & 1, n ? w[count - 1] >> ((n - 1) % 64) & 1 : 0);
        if (!piece.overflow) RunSink{piece.runs, edges}.words(lo, w, hi);
        keep_runs_while_few();
    }
    void add(uint64_t count, uint64_t starts, bool first_true, bool last_true) {
        if (first) piece.first_true = first_true;
        first = false;
        before = last_true;
        piece.indices += count;
        piece.starts += starts;
        piece.last_true = last_true;
    }
    void keep_runs_while_few() {
        if (!piece.overflow && piece.runs.size() > PieceSummary::kKeptRuns) {
            piece.overflow = true;
            std::vector<IndexRun>().swap(piece.runs);
        }
    }
};

// The first pass over [begin, end): a summary per piece, searched on the pool.
struct FlatSearch {
    SearchPlan plan;
    Pieces pieces;
    std::vector<PieceSummary> summary;
    Workers workers;

    FlatSearch(const Trace& trace, const Expr& expr, const StopToken& stop, uint64_t begin, uint64_t end)
        : plan(make_plan(trace, expr, stop)), pieces(begin, std::min(end, plan.end)), summary(pieces.count),
          workers([this] { return Worker(plan); }) {
        each_piece([&](Worker& worker, size_t i) {
            worker.scan(pieces.begin_of(i), pieces.end_of(i), SummarySink{summary[i], worker.run_edges});
        });
    }
    template <class F>
    void each_piece(F&& f) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.count, 1), [&](const tbb::blocked_range<size_t>& r) {
            Worker& worker = workers.local();
            for (size_t i = r.begin(); i < r.end(); ++i) f(worker, i);
        });
    }
};

}  // namespace

// A sink that writes every index where the tree holds, in order.
struct IndexWriter {
    uint64_t*& p;
    void operator()(const uint64_t* points, const uint8_t* truth, size_t n, uint64_t chunk_end) const {
        if (n && points[n - 1] - points[0] == n - 1) {
            // Every index is a point: 64 truths at a time become a bit mask.
            size_t k = 0;
            for (; k + 64 < n; k += 64) {
                uint64_t mask = 0;
                for (unsigned j = 0; j < 64; ++j) mask |= uint64_t{truth[k + j]} << j;
                write(points[k], mask);
            }
            for (; k + 1 < n; ++k)
                if (truth[k]) *p++ = points[k];
        } else {
            for (size_t k = 0; k + 1 < n; ++k)
                if (truth[k])
                    for (uint64_t j = points[k]; j < points[k + 1]; ++j) *p++ = j;
        }
        if (n && truth[n - 1])
            for (uint64_t j = points[n - 1]; j < chunk_end; ++j) *p++ = j;
    }
    void words(uint64_t lo, const uint64_t* w, uint64_t hi) const {
        for (uint64_t k = 0; k < (hi - lo + 63) / 64; ++k) write(lo + 64 * k, w[k]);
    }
    // Each set bit of the mask is an index from `at` on.
    void write(uint64_t at, uint64_t mask) const {
        for (; mask; mask &= mask - 1) *p++ = at + static_cast<uint64_t>(std::countr_zero(mask));
    }
};

U64Buffer parallel_find_indices(const Trace& trace, const Expr& expr, const StopToken& stop, uint64_t begin,
                                uint64_t end) {
    Clocking clocked(trace, expr, stop);
    if (clocked.mask) return clocked.indices(begin, end);
    FlatSearch search(trace, expr, stop, begin, end);
    const auto& summary = search.summary;
    std::vector<uint64_t> at(summary.size() + 1, 0);  // where each piece's indices go
    for (size_t i = 0; i < summary.size(); ++i) at[i + 1] = at[i] + summary[i].indices;
    U64Buffer out(at.back());
    search.each_piece([&](Worker& worker, size_t i) {
        uint64_t* p = out.data() + at[i];
        if (!summary[i].overflow) {
            for (const IndexRun& run : summary[i].runs)
                for (uint64_t k = run.begin; k < run.end; ++k) *p++ = k;
            return;
        }
        // Many short runs: search the piece again, writing as it goes.
        worker.scan(search.pieces.begin_of(i), search.pieces.end_of(i), IndexWriter{p});
    });
    return out;
}

U64Buffer parallel_find_pairs(const Trace& trace, const Expr& expr, const StopToken& stop, uint64_t begin,
                              uint64_t end) {
    Clocking clocked(trace, expr, stop);
    if (clocked.mask) {
        std::vector<IndexRun> runs = clocked.runs(begin, end);
        U64Buffer out(2 * runs.size());
        for (size_t k = 0; k < runs.size(); ++k) {
            out[2 * k] = runs[k].begin;
            out[2 * k + 1] = runs[k].end;
        }
        return out;
    }
    FlatSearch search(trace, expr, stop, begin, end);
    const auto& summary = search.summary;
    // A piece whose first index holds while the piece before ends holding
    // continues that piece's last run: its first run is no row of its own,
    // and its end moves to the row the chain started in.
    const size_t n = summary.size();
    std::vector<uint64_t> at(n + 1, 0);    // each piece's first row of its own
    std::vector<int64_t> joins(n, -1);     // the row a piece's first run extends, or -1
    std::vector<uint64_t> first_end(n, 0);  // where that first run ends
    int64_t last_row = -1;
    for (size_t i = 0; i < n; ++i) {
        bool joined = i > 0 && summary[i].first_true && summary[i - 1].last_true;
        if (joined) joins[i] = last_row;
        at[i + 1] = at[i] + summary[i].starts - joined;
        if (summary[i].starts > static_cast<uint64_t>(joined)) last_row = static_cast<int64_t>(at[i + 1]) - 1;
    }
    U64Buffer out(2 * at.back());
    search.each_piece([&](Worker& worker, size_t i) {
        uint64_t* p = out.data() + 2 * at[i];
        const bool joined = joins[i] >= 0;
        if (!summary[i].overflow) {
            const auto& runs = summary[i].runs;
            if (joined) first_end[i] = runs.front().end;
            for (size_t k = joined; k < runs.size(); ++k) {
                *p++ = runs[k].begin;
                *p++ = runs[k].end;
            }
            return;
        }
        // Many short runs: search the piece again, writing as it goes.
        bool open = false, skip = joined;
        uint64_t run_begin = 0;
        auto close = [&](uint64_t at_end) {
            if (skip) {
                first_end[i] = at_end;
                skip = false;
            } else {
                *p++ = run_begin;
                *p++ = at_end;
            }
            open = false;
        };
        worker.scan(search.pieces.begin_of(i), search.pieces.end_of(i),
                    [&](const uint64_t* points, const uint8_t* truth, size_t m, uint64_t) {
                        for (size_t k = 0; k < m; ++k) {
                            if (truth[k] && !open) {
                                open = true;
                                run_begin = points[k];
                            } else if (!truth[k] && open) {
                                close(points[k]);
                            }
                        }
                    });
        if (open) close(search.pieces.end_of(i));
    });
    for (size_t i = 0; i < n; ++i)  // in order: a chain may cross many pieces
        if (joins[i] >= 0) out[2 * static_cast<size_t>(joins[i]) + 1] = first_end[i];
    return out;
}

std::vector<IndexRun> parallel_find_runs(const Trace& trace, const Expr& expr, const StopToken& stop, uint64_t begin,
                                         uint64_t end) {
    Clocking clocked(trace, expr, stop);
    if (clocked.mask) return clocked.runs(begin, end);
    // Each piece keeps its own runs; they are joined in order at the end, so
    // no run is copied more than twice.
    auto parts = runs_by_piece(trace, expr, stop, begin, end);
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<IndexRun> runs;
    runs.reserve(total);
    for (auto& part : parts) {
        for (const auto& run : part) append_run(runs, run.begin, run.end);
        std::vector<IndexRun>().swap(part);
    }
    return runs;
}

uint64_t parallel_count(const Trace& trace, const Expr& expr, const StopToken& stop) {
    Clocking clocked(trace, expr, stop);
    if (clocked.mask) return count_bits(clocked.mask->data(), clocked.mask->size());
    SearchPlan plan = make_plan(trace, expr, stop);
    Pieces pieces(0, plan.end);
    Workers workers([&] { return Worker(plan); });
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, pieces.count, 1), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& r, uint64_t count) {
            Worker& worker = workers.local();
            for (size_t i = r.begin(); i < r.end(); ++i)
                worker.scan(pieces.begin_of(i), pieces.end_of(i), CountSink{count});
            return count;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
}

namespace {

// Sets the bits of a mask over [0, end) where the tree holds; pieces start
// at multiples of 64, so each writes whole words of its own.
struct MaskSink {
    uint64_t* mask;
    void operator()(const uint64_t* points, const uint8_t* truth, size_t n, uint64_t chunk_end) const {
        for (size_t k = 0; k < n; ++k) {
            if (!truth[k]) continue;
            uint64_t a = points[k], b = k + 1 < n ? points[k + 1] : chunk_end;
            for (; a < b && a % 64; ++a) mask[a / 64] |= uint64_t{1} << (a % 64);
            for (; a + 64 <= b; a += 64) mask[a / 64] = ~uint64_t{0};
            for (; a < b; ++a) mask[a / 64] |= uint64_t{1} << (a % 64);
        }
    }
    void words(uint64_t lo, const uint64_t* w, uint64_t hi) const {
        std::copy(w, w + (hi - lo + 63) / 64, mask + lo / 64);
    }
};

}  // namespace

std::vector<uint64_t> parallel_find_mask(const Trace& trace, const Expr& expr, const StopToken& stop) {
    SearchPlan plan = make_plan(trace, expr, stop);
    std::vector<uint64_t> mask((plan.end + 63) / 64, 0);
    Pieces pieces(0, plan.end);
    Workers workers([&] { return Worker(plan); });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.count, 1), [&](const tbb::blocked_range<size_t>& r) {
        Worker& worker = workers.local();
        for (size_t i = r.begin(); i < r.end(); ++i)
            worker.scan(pieces.begin_of(i), pieces.end_of(i), MaskSink{mask.data()});
    });
    return mask;
}

uint64_t run_length(const std::vector<IndexRun>& runs) {
    uint64_t n = 0;
    for (const auto& r : runs) n += r.end - r.begin;
    return n;
}

}  // namespace wq
