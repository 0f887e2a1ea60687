// Bit vectors of four-valued bits (0, 1, x, z) of any width, and the IEEE
// 1800 operators over them: bitwise and reduction operators per bit,
// arithmetic, shifts and comparisons with their x rules, the exact (===),
// wildcard (==?) and logical (==) equalities, ?:, concatenation and
// replication. The generic evaluator uses them for the vector kinds of
// operators.hpp; the batch and bit-mask evaluators compute the common
// cases directly and must agree with them.
#pragma once

#include <cstdint>
#include <vector>

#include "../signal/value.hpp"

namespace wq {

// The widest value a vector holds; wider declarations and concatenations
// are cut to it.
inline constexpr uint32_t kMaxVectorBits = uint32_t{1} << 20;

struct Vec4 {
    // Bit k is (a, b) of word k / 64: (0, 0) is 0, (1, 0) 1, (0, 1) z, (1, 1) x.
    uint32_t width = 1;
    std::vector<uint64_t> a, b;

    static Vec4 zeros(uint32_t width);
    static Vec4 all_x(uint32_t width);
    static Vec4 of_number(uint64_t n, uint32_t width);
    bool known() const;       // no x or z bit
    bool bit(uint32_t k) const { return a[k / 64] >> (k % 64) & 1; }
    bool unknown_bit(uint32_t k) const { return b[k / 64] >> (k % 64) & 1; }
    uint64_t low_word() const { return a.empty() ? 0 : a[0]; }
    // Clears the bits past the width.
    void trim();
};

// A value as a vector of `width` bits: numbers cut to it, 4-state values
// extended by their first code where it is x or z (as a shortened vector is),
// no value all x. Text is the number it spells, or all x; a string constant
// (`text_bits`) is its characters, 8 bits each, the last one lowest.
Vec4 to_vec4(const SignalValue& v, uint32_t width, bool text_bits = false);
// The value of a vector: an Int when it is known and fits 64 bits, a Wide
// when wider, Missing when every bit is x, else a Logic (without the
// leading codes extension gives back).
SignalValue from_vec4(const Vec4& v);
// `v` at `width` bits: sign-extended when `is_signed`, else zero-extended;
// cut when narrower.
Vec4 resize(Vec4 v, uint32_t width, bool is_signed);

// Truth as a condition sees it: 1 where some bit is 1, 0 where every bit is 0, else unknown.
enum class Truth : uint8_t { False, True, Unknown };
Truth truth_of(const Vec4& v);

Vec4 bit_not(const Vec4& v);
Vec4 bit_and(const Vec4& x, const Vec4& y);
Vec4 bit_or(const Vec4& x, const Vec4& y);
Vec4 bit_xor(const Vec4& x, const Vec4& y, bool invert);
// &, |, ^ over the bits of v; `invert` gives ~&, ~|, ~^.
enum class Reduce : uint8_t { And, Or, Xor };
Vec4 reduce(const Vec4& v, Reduce op, bool invert);

enum class Arith : uint8_t { Plus, Minus, Mul, Div, Mod };
// Operands of the result's width; any x or z bit, or a division by zero,
// gives all x. * / % use the lowest 64 bits of their operands.
Vec4 arith(const Vec4& x, const Vec4& y, Arith op, bool is_signed);
Vec4 negate(const Vec4& v);
// `left` shifted by `amount` (an unsigned number; x or z in it gives all x);
// an arithmetic right shift fills with the sign bit when `is_signed`.
enum class Shift : uint8_t { Left, Right, ArithRight };
Vec4 shift(const Vec4& left, const Vec4& amount, Shift op, bool is_signed);

// Comparisons of operands of one width; the result is one bit, x when
// unknown.
enum class Order : uint8_t { Less, LessEq, Greater, GreaterEq };
Vec4 compare(const Vec4& x, const Vec4& y, Order op, bool is_signed);
Vec4 logic_eq(const Vec4& x, const Vec4& y, bool invert);  // ==, != : x where the bits cannot tell
Vec4 case_eq(const Vec4& x, const Vec4& y, bool invert);   // ===, !==
Vec4 wild_eq(const Vec4& x, const Vec4& y, bool invert);   // ==?, !=? : x and z of y match anything

// c ? x : y, with x and y of one width; an unknown c merges them bit by bit.
Vec4 choose(const Vec4& c, const Vec4& x, const Vec4& y);
Vec4 concat(const Vec4& high, const Vec4& low);
// v repeated to `width` bits (its count times its width, cut to kMaxVectorBits).
Vec4 replicate(const Vec4& v, uint32_t width);
// Bits high..low of v, x where past its width; one x bit when high < low.
Vec4 select(const Vec4& v, uint32_t high, uint32_t low);
// The number of 1 bits (x and z not counted).
uint64_t count_ones(const Vec4& v);

}  // namespace wq
