// Evaluation of a tree at a batch of indices at once, node by node over arrays,
// for trees in which every value is an Int or Missing (2-state traces, the
// common case) and every vector node fits 64 bits. Each node is one tight
// loop over the batch that the compiler can vectorise, instead of a walk of
// the whole tree with variant values per index; the results equal those of
// Evaluator. No value is Missing as a whole stands for all x bits; where an
// operator would make some of its bits x and others not (x & 1), the batch
// is left to the Evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "expr.hpp"
#include "types.hpp"

namespace wq {

// True when every Signal leaf reads a column holding only Ints (or none),
// every Const is an Int, and every vector node fits 64 bits, so no value in
// the tree can be anything else.
bool int_only(const Trace& trace, const Expr& expr, const ExprTypes& types);

// A column's points decoded ahead for a chunk of a search: every point with
// a time in [from, until), in order, and the one in force before them.
struct DecodedPoints {
    const Point* points = nullptr;
    size_t count = 0;
    std::optional<Point> before;
    uint64_t from = 0, until = 0;
};

class IntBatchEvaluator {
public:
    // `shift[i]`: the sum of the RelEval offsets at and above node i.
    IntBatchEvaluator(const Trace& trace, const Expr& expr, const ExprTypes& types, const std::vector<__int128>& shift);

    // The most points one call takes.
    size_t batch_limit() const { return batch_; }

    // truth[k] = whether the tree holds at points[k], for ascending points,
    // n <= batch_limit(). A Signal node i whose `decoded[i]` is given reads
    // those points instead of decoding its column again. False, with truth
    // unset, where an operator met x bits it cannot keep apart here.
    bool eval_bool(const uint64_t* points, size_t n, uint8_t* truth,
                   const std::vector<const DecodedPoints*>* decoded = nullptr);

private:
    struct Leaf {
        const Column* column = nullptr;
        __int128 shift = 0;
    };
    // Fills val (and miss, when it returns true: some position is Missing).
    bool read_leaf(const Leaf& leaf, const DecodedPoints* decoded, const uint64_t* points, size_t n, uint64_t* val,
                   uint8_t* miss) const;

    // A vector node over the top slots of the stack; false to leave the batch.
    bool vector_step(size_t i, size_t& top, size_t n);
    // Operand k of vector node i, in its slot, at the width and signedness it is used at.
    void adapt(size_t i, int k, size_t slot, size_t n);

    const Expr& expr_;
    const ExprTypes& types_;
    const std::vector<__int128>& shift_;
    uint64_t length_;     // reads at or past it are Missing
    uint64_t max_index_;  // RelEval targets past it are Missing
    std::vector<Leaf> leaves_;  // per node; used for Signal nodes
    size_t batch_ = 0;
    // A stack of value arrays, slot j at [j * batch_, (j + 1) * batch_).
    std::vector<uint64_t> val_;
    std::vector<uint8_t> miss_;
    std::vector<uint8_t> has_miss_;  // per slot
    std::vector<uint8_t> zeros_;     // the Missing flags of an operand that has none
    std::vector<uint8_t> needs_adapt_;  // per node: adapt() changes its values
};

}  // namespace wq
