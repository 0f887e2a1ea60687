// Evaluation of a tree 64 indices at a time over bit masks, for trees whose
// every value is 0, 1 or Missing: logical operators, 1-bit signals and their
// bitwise operators and equalities, RelEval, IsX and IsZ, a multi-bit
// signal's truth or its comparison with a constant, and comparisons of two
// narrow signals (their bits read as planes, compared from the top bit
// down). Each value is a pair of masks over a chunk (its bits, and where it
// is Missing), and each node is one loop of word operations; columns stored
// as bit planes are copied 64 stamps at a time. Results equal those of
// Evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "expr.hpp"
#include "types.hpp"

namespace wq {

class BitEvaluator {
public:
    // Nothing when some node of the tree has no bit-mask form. `shift[i]`:
    // the sum of the RelEval offsets at and above node i.
    static std::optional<BitEvaluator> make(const Trace& trace, const Expr& expr, const ExprTypes& types,
                                            const std::vector<__int128>& shift);

    // The most indices one call takes.
    static constexpr uint64_t kSpan = uint64_t{1} << 16;
    // Where the leaves change at least once per this many indices, the tree
    // is best evaluated here rather than at its changes: below that, a
    // chunk's fixed cost of a few word passes is more than its changes
    // cost. Comparing two columns reads each a plane at a time and pays
    // off only where they change more often.
    uint64_t word_density() const { return compares_ ? 32 : 256; }
    // Sets bit k of out (words covering [lo, hi), hi - lo <= kSpan) where the
    // tree holds at lo + k; the bits past hi - lo are 0.
    void eval(uint64_t lo, uint64_t hi, uint64_t* out);

private:
    enum class Op : uint8_t {
        Load,    // push a column's test bits, Missing before its first point and outside its range
        Const,   // push a constant 0 or 1
        Range,   // Missing where index + shift leaves 0..max_index
        Not, And, Or,            // logical: never Missing
        Eq, Neq,                 // of two 1-bit values: never Missing
        BitAnd, BitOr, BitXor,   // of two 1-bit values: Missing where either is
        VecAnd, VecOr, VecXor, VecXnor,  // of two 1-bit values, x bits as x: 0 & x is 0, 1 | x is 1
        LogicEq, LogicNeq,       // of two 1-bit values: x where either is
        EqMask, NeqMask,         // the top Load's test was equality with a constant
        LogicEqMask, LogicNeqMask,  // the same, x where the column is
        BitNot, IsX, IsZ,
        Compare,  // push the comparison `kind` of two columns' values of up to `width` bits
    };
    // Comparisons of two columns: exact equality (no value equals only no
    // value), equality unknown where either has no value, and the orders.
    enum class Comparison : uint8_t { Eq, Neq, LogicEq, LogicNeq, Gt, Lt, Gte, Lte };
    // A column read at index + shift, Missing where index + each range
    // leaves the trace.
    struct Operand {
        const Column* column = nullptr;
        __int128 shift = 0;
        std::vector<__int128> ranges;
    };
    struct Step {
        Op op;
        const Column* column = nullptr;
        __int128 shift = 0;
        BitTest test;
        bool one = false;  // Const
        // Compare: which comparison, its operands and their width.
        Comparison kind = Comparison::Eq;
        Operand left, right;
        unsigned width = 0;
    };
    // Comparisons of two columns are taken wherever both values fit this many bits.
    static constexpr unsigned kMaxCompareBits = 16;

    BitEvaluator() = default;
    // Marks m Missing where index + shift falls outside the store, and gives
    // the indices [a, b) of [lo, hi) inside it.
    std::pair<uint64_t, uint64_t> inside(__int128 shift, uint64_t lo, uint64_t hi, uint64_t* m) const;
    void load(const Step& step, uint64_t lo, uint64_t hi, uint64_t* v, uint64_t* m) const;
    void load_planes(const Operand& o, unsigned width, uint64_t lo, uint64_t hi, uint64_t* const* planes,
                     uint64_t* m) const;
    void compare(const Step& step, uint64_t lo, uint64_t hi, uint64_t* v, uint64_t* m);
    void out_of_range(__int128 shift, __int128 limit, uint64_t lo, uint64_t hi, uint64_t* m) const;

    std::vector<Step> steps_;
    size_t depth_ = 0;
    bool compares_ = false;  // some step is a Compare
    uint64_t length_ = 0, max_index_ = 0;
    std::vector<uint64_t> regs_;  // slot j: its bits, then its Missing mask, kSpan / 64 words each
    std::vector<uint64_t> planes_;  // Compare: each operand's planes and Missing mask
};

}  // namespace wq
