/*
 * Implements the Vec4 operators over two parallel word arrays, where `a` and `b` together give
 * each bit's four-state level. Values enter through to_vec4 and leave through from_vec4, and
 * resize brings operands to one width before a binary operator runs. The binary operators take the
 * result width from `x` and index `y` by `x`'s word count, so both operands must already have the
 * same width. Most results end in trim so bits above the width stay zero; known, truth_of, case_eq
 * and the word-wise compare read whole words and depend on that.
 */
#include "vec4.hpp"

#include <algorithm>
#include <bit>

namespace wq {

namespace {

// Rounds up to whole 64-bit words: width 64 needs 1 word, 65 needs 2, and 0 needs none.
size_t words_for(uint32_t width) { return (static_cast<size_t>(width) + 63) / 64; }

// Mask of the bits in use in the top word; width 70 gives 70 % 64 = 6, so 0x3F. A multiple of 64
// uses the whole word, which also avoids a shift by 64.
uint64_t top_mask(uint32_t width) { return width % 64 ? (uint64_t{1} << (width % 64)) - 1 : ~uint64_t{0}; }

// The word arrays shifted by n bits (n < width), zeros coming in.
std::vector<uint64_t> shifted_left(const std::vector<uint64_t>& in, uint64_t n) {
    std::vector<uint64_t> out(in.size(), 0);
    // `ws` whole words plus `bs` bits; n = 70 gives ws = 1, bs = 6. Bits pushed past the last word
    // are dropped, and the caller trims the top word.
    const size_t ws = n / 64, bs = n % 64;
    for (size_t i = ws; i < in.size(); ++i) {
        out[i] = in[i - ws] << bs;
        // The carry from the word below is only taken when bs is non-zero, because a shift by 64 -
        // 0 would be undefined.
        if (bs && i > ws) out[i] |= in[i - ws - 1] >> (64 - bs);
    }
    return out;
}

std::vector<uint64_t> shifted_right(const std::vector<uint64_t>& in, uint64_t n) {
    std::vector<uint64_t> out(in.size(), 0);
    const size_t ws = n / 64, bs = n % 64;
    // Words whose source lies past the end stay zero, so zeros come in from the top.
    for (size_t i = 0; i + ws < in.size(); ++i) {
        out[i] = in[i + ws] >> bs;
        if (bs && i + ws + 1 < in.size()) out[i] |= in[i + ws + 1] << (64 - bs);
    }
    return out;
}

// Sets bits [from, to) of `v` to (a, b).
void fill_bits(Vec4& v, uint32_t from, uint32_t to, bool a, bool b) {
    for (uint32_t k = from; k < to;) {
        const size_t w = k / 64;
        // Handles one word per pass: from = 60, to = 70 first covers bits 60..63 of word 0 (hi is
        // capped at 64), then bits 0..5 of word 1.
        const uint32_t lo = k % 64, hi = std::min<uint32_t>(64, lo + (to - k));
        // A full top (hi == 64) is written as all ones, because 1 << 64 would be undefined.
        const uint64_t m = (hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1) & ~((uint64_t{1} << lo) - 1);
        v.a[w] = a ? v.a[w] | m : v.a[w] & ~m;
        v.b[w] = b ? v.b[w] | m : v.b[w] & ~m;
        k += hi - lo;
    }
}

// True is (1, 0) and Unknown is (1, 1), an x rather than a z; False stays (0, 0).
Vec4 one_bit(Truth t) {
    Vec4 r = Vec4::zeros(1);
    if (t == Truth::True) r.a[0] = 1;
    if (t == Truth::Unknown) r.a[0] = r.b[0] = 1;
    return r;
}

Truth invert(Truth t) { return t == Truth::True ? Truth::False : t == Truth::False ? Truth::True : Truth::Unknown; }

bool any(const std::vector<uint64_t>& words) {
    for (uint64_t w : words)
        if (w) return true;
    return false;
}

// The value as a signed number of its width, for widths up to 64.
int64_t signed_low(const Vec4& v) {
    uint64_t x = v.low_word();
    // Copies the top bit into every bit above the width; width 8 holding 0xFF becomes -1. Only
    // word 0 is read, so higher words are ignored.
    if (v.width < 64 && (x >> (v.width - 1) & 1)) x |= ~uint64_t{0} << v.width;
    return static_cast<int64_t>(x);
}

}  // namespace

// Width 0 gives empty word arrays.
Vec4 Vec4::zeros(uint32_t width) {
    Vec4 v;
    v.width = width;
    v.a.assign(words_for(width), 0);
    v.b.assign(words_for(width), 0);
    return v;
}

Vec4 Vec4::all_x(uint32_t width) {
    Vec4 v = zeros(width);
    fill_bits(v, 0, width, true, true);
    return v;
}

Vec4 Vec4::of_number(uint64_t n, uint32_t width) {
    Vec4 v = zeros(width);
    // Writes word 0, so the width must be at least 1; bits of `n` above the width are cut by trim.
    v.a[0] = n;
    v.trim();
    return v;
}

bool Vec4::known() const { return !any(b); }

void Vec4::trim() {
    // A zero-width vector has no top word to mask.
    if (a.empty()) return;
    a.back() &= top_mask(width);
    b.back() &= top_mask(width);
}

Vec4 to_vec4(const SignalValue& v, uint32_t width, bool text_bits) {
    Vec4 r = Vec4::zeros(width);
    switch (tag_of(v)) {
        case kInt:
            r.a[0] = std::get<uint64_t>(v);
            break;
        case kWide: {
            const auto& words = std::get<Wide>(v).words;
            // Copies only as many words as the width needs; extra high words are dropped, and trim
            // cuts the rest.
            std::copy_n(words.begin(), std::min(words.size(), r.a.size()), r.a.begin());
            break;
        }
        case kLogic: {
            const auto& codes = std::get<Logic>(v).codes;
            const size_t n = codes.size();
            // Codes are most significant first. Positions above the last code repeat the first
            // code only when it is x or z, and are 0 otherwise; "x1" at width 4 gives xxx1.
            const uint8_t fill = n && (codes[0] == kLogicX || codes[0] == kLogicZ) ? codes[0] : uint8_t{kLogic0};
            for (uint32_t k = 0; k < width; ++k) {
                const uint8_t code = four_state(k < n ? codes[n - 1 - k] : fill);
                const uint64_t bit = uint64_t{1} << (k % 64);
                // After four_state, a 1 sets only `a`, z sets only `b`, x sets both, and every
                // other code leaves the bit 0.
                if (code == kLogic1 || code == kLogicX) r.a[k / 64] |= bit;
                if (code == kLogicX || code == kLogicZ) r.b[k / 64] |= bit;
            }
            break;
        }
        case kText: {
            const std::string& text = std::get<Text>(v).text;
            if (!text_bits) {
                auto n = to_u64(v);
                if (!n) return Vec4::all_x(width);
                r.a[0] = *n;
                break;
            }
            // Byte i of the text, counted from its last character, fills bits 8i..8i+7. Since 8i %
            // 64 is a multiple of 8, a byte never straddles two words. Characters beyond the width
            // are skipped, and trim cuts a partial byte.
            for (size_t i = 0; i < text.size() && 8 * i < width; ++i) {
                const uint64_t byte = static_cast<uint8_t>(text[text.size() - 1 - i]);
                r.a[(8 * i) / 64] |= byte << ((8 * i) % 64);
            }
            break;
        }
        case kReal: {
            auto n = to_u64(v);
            if (!n) return Vec4::all_x(width);
            r.a[0] = *n;
            break;
        }
        case kMissing:
            return Vec4::all_x(width);
    }
    r.trim();
    return r;
}

SignalValue from_vec4(const Vec4& v) {
    // Every bit x is no value, as the batch evaluator keeps it.
    bool all_x = true;
    for (size_t w = 0; w < v.a.size() && all_x; ++w) {
        // Only the bits within the width are tested. A vector with no words leaves all_x true and
        // comes back Missing.
        const uint64_t m = w + 1 == v.a.size() ? top_mask(v.width) : ~uint64_t{0};
        all_x = (v.a[w] & v.b[w] & m) == m;
    }
    if (all_x) return Missing{};
    if (v.known()) {
        size_t n = v.a.size();
        while (n > 1 && v.a[n - 1] == 0) --n;
        if (n <= 1) return v.low_word();
        return Wide{std::vector<uint64_t>(v.a.begin(), v.a.begin() + static_cast<ptrdiff_t>(n))};
    }
    std::vector<uint8_t> codes(v.width);
    for (uint32_t k = 0; k < v.width; ++k) {
        const bool a = v.bit(k), b = v.unknown_bit(k);
        // The most significant bit goes first, in the same order to_vec4 reads codes.
        codes[v.width - 1 - k] = b ? (a ? kLogicX : kLogicZ) : (a ? kLogic1 : kLogic0);
    }
    codes.erase(codes.begin(), codes.begin() + static_cast<ptrdiff_t>(redundant_lead(codes.data(), codes.size())));
    return Logic{std::move(codes)};
}

Vec4 resize(Vec4 v, uint32_t width, bool is_signed) {
    if (width == v.width) return v;
    const uint32_t old = v.width;
    // The sign is both planes of the old top bit, so a signed x or z on top extends as x or z. A
    // 4-bit signed 1010 widened to 8 bits becomes 11111010.
    const bool sign_a = is_signed && v.bit(old - 1), sign_b = is_signed && v.unknown_bit(old - 1);
    v.width = width;
    // New words come in as zero and the old top word is already trimmed, so unsigned widening
    // needs no fill.
    v.a.resize(words_for(width), 0);
    v.b.resize(words_for(width), 0);
    if (width > old && (sign_a || sign_b)) fill_bits(v, old, width, sign_a, sign_b);
    // When the vector is narrowed, this cuts the bits of the old top word that now lie past the
    // new width.
    v.trim();
    return v;
}

Truth truth_of(const Vec4& v) {
    for (size_t w = 0; w < v.a.size(); ++w)
        if (v.a[w] & ~v.b[w]) return Truth::True;
    return v.known() ? Truth::False : Truth::Unknown;
}

Vec4 bit_not(const Vec4& v) {
    Vec4 r = v;
    // Maps 0 to 1 and 1 to 0. Both x and z come out as x, because `b` stays set and `a` becomes 1.
    for (size_t w = 0; w < r.a.size(); ++w) r.a[w] = ~v.a[w] | v.b[w];
    r.trim();
    return r;
}

Vec4 bit_and(const Vec4& x, const Vec4& y) {
    Vec4 r = Vec4::zeros(x.width);
    for (size_t w = 0; w < r.a.size(); ++w) {
        // A known 0 on either side forces 0, and only two known 1s give 1. Every other mix, z
        // included, is x.
        const uint64_t zero = (~x.a[w] & ~x.b[w]) | (~y.a[w] & ~y.b[w]);
        const uint64_t one = (x.a[w] & ~x.b[w]) & (y.a[w] & ~y.b[w]);
        const uint64_t unknown = ~(zero | one);
        r.a[w] = one | unknown;
        r.b[w] = unknown;
    }
    r.trim();
    return r;
}

Vec4 bit_or(const Vec4& x, const Vec4& y) {
    Vec4 r = Vec4::zeros(x.width);
    for (size_t w = 0; w < r.a.size(); ++w) {
        // A known 1 on either side forces 1, and only two known 0s give 0.
        const uint64_t one = (x.a[w] & ~x.b[w]) | (y.a[w] & ~y.b[w]);
        const uint64_t zero = (~x.a[w] & ~x.b[w]) & (~y.a[w] & ~y.b[w]);
        const uint64_t unknown = ~(zero | one);
        r.a[w] = one | unknown;
        r.b[w] = unknown;
    }
    r.trim();
    return r;
}

Vec4 bit_xor(const Vec4& x, const Vec4& y, bool invert) {
    Vec4 r = Vec4::zeros(x.width);
    for (size_t w = 0; w < r.a.size(); ++w) {
        // There is no dominant value for xor, so any x or z in either operand bit makes that
        // result bit x. `invert` turns the result into xnor.
        const uint64_t unknown = x.b[w] | y.b[w];
        const uint64_t value = invert ? ~(x.a[w] ^ y.a[w]) : x.a[w] ^ y.a[w];
        r.a[w] = value | unknown;
        r.b[w] = unknown;
    }
    r.trim();
    return r;
}

Vec4 reduce(const Vec4& v, Reduce op, bool inverted) {
    Truth t = Truth::False;
    switch (op) {
        case Reduce::And: {
            bool zero = false;
            for (size_t w = 0; w < v.a.size(); ++w) {
                // Masked to the width, because the zero bits above it would otherwise read as 0
                // digits.
                const uint64_t m = w + 1 == v.a.size() ? top_mask(v.width) : ~uint64_t{0};
                zero |= (~v.a[w] & ~v.b[w] & m) != 0;
            }
            t = zero ? Truth::False : v.known() ? Truth::True : Truth::Unknown;
            break;
        }
        case Reduce::Or: {
            const Truth any_one = truth_of(v);
            t = any_one;
            break;
        }
        case Reduce::Xor: {
            if (!v.known()) {
                t = Truth::Unknown;
                break;
            }
            int parity = 0;
            // Parity of the whole vector is the xor of each word's popcount parity. Unused high
            // bits are zero and add nothing.
            for (uint64_t w : v.a) parity ^= std::popcount(w) & 1;
            t = parity ? Truth::True : Truth::False;
            break;
        }
    }
    return one_bit(inverted ? invert(t) : t);
}

Vec4 arith(const Vec4& x, const Vec4& y, Arith op, bool is_signed) {
    const uint32_t width = x.width;
    // Every operator here, even addition, gives all x for any unknown operand bit. Bits are not
    // tracked one by one.
    if (!x.known() || !y.known()) return Vec4::all_x(width);
    Vec4 r = Vec4::zeros(width);
    switch (op) {
        case Arith::Plus:
        case Arith::Minus: {
            // y's two's complement for a subtraction: ~y + 1, the 1 as the first carry.
            unsigned __int128 carry = op == Arith::Minus;
            for (size_t w = 0; w < r.a.size(); ++w) {
                const uint64_t yw = op == Arith::Minus ? ~y.a[w] : y.a[w];
                // The 128-bit sum keeps the carry between words, and the carry out of the top word
                // is dropped. At 8 bits, 3 - 5 computes 3 + ~5 + 1; after trim that is 0xFE, which
                // is 254, or -2 when read as signed.
                const unsigned __int128 sum = static_cast<unsigned __int128>(x.a[w]) + yw + carry;
                r.a[w] = static_cast<uint64_t>(sum);
                carry = sum >> 64;
            }
            break;
        }
        case Arith::Mul: {
            const unsigned __int128 p = static_cast<unsigned __int128>(x.low_word()) * y.low_word();
            r.a[0] = static_cast<uint64_t>(p);
            // The high half of the product reaches word 1 only when the width exceeds 64. Bits
            // beyond it are lost.
            if (r.a.size() > 1) r.a[1] = static_cast<uint64_t>(p >> 64);
            break;
        }
        case Arith::Div:
        case Arith::Mod: {
            // At 64 bits or less, a zero low word is a zero divisor. A wider divisor is zero only
            // when every word is zero.
            if (y.low_word() == 0 && (width <= 64 || !any(y.a))) return Vec4::all_x(width);
            if (is_signed && width <= 64) {
                const int64_t p = signed_low(x), q = signed_low(y);
                // The one quotient that overflows wraps, as the bits would.
                int64_t out = q == -1 ? (op == Arith::Div ? static_cast<int64_t>(0 - static_cast<uint64_t>(p)) : 0)
                                      : (op == Arith::Div ? p / q : p % q);
                r.a[0] = static_cast<uint64_t>(out);
            } else {
                const uint64_t p = x.low_word(), q = y.low_word();
                // This path divides only the low words. A wider divisor whose low word is 0 still
                // gives all x here.
                if (q == 0) return Vec4::all_x(width);
                r.a[0] = op == Arith::Div ? p / q : p % q;
            }
            break;
        }
    }
    r.trim();
    return r;
}

Vec4 negate(const Vec4& v) {
    if (!v.known()) return Vec4::all_x(v.width);
    // Negation is 0 - v at v's width, so 8-bit 1 becomes 0xFF.
    return arith(Vec4::zeros(v.width), v, Arith::Minus, false);
}

Vec4 shift(const Vec4& left, const Vec4& amount, Shift op, bool is_signed) {
    const uint32_t width = left.width;
    if (!amount.known()) return Vec4::all_x(width);
    uint64_t n = amount.low_word();
    for (size_t w = 1; w < amount.a.size(); ++w)
        if (amount.a[w]) n = UINT64_MAX;
    const bool fill = op == Shift::ArithRight && is_signed;
    // Logical right shifts, left shifts and unsigned arithmetic shifts all fill with zeros. A
    // signed x or z top bit fills with x or z.
    const bool sign_a = fill && left.bit(width - 1), sign_b = fill && left.unknown_bit(width - 1);
    Vec4 r = Vec4::zeros(width);
    if (n < width) {
        r.a = op == Shift::Left ? shifted_left(left.a, n) : shifted_right(left.a, n);
        r.b = op == Shift::Left ? shifted_left(left.b, n) : shifted_right(left.b, n);
        r.trim();
        // Sets the top n bits to the sign. At 8 bits, signed 0x90 >>> 2 first shifts to 0x24, then
        // bits 6..7 are filled, giving 0xE4.
        if (sign_a || sign_b) fill_bits(r, static_cast<uint32_t>(width - n), width, sign_a, sign_b);
    } else if (sign_a || sign_b) {
        fill_bits(r, 0, width, sign_a, sign_b);
    }
    return r;
}

Vec4 compare(const Vec4& x, const Vec4& y, Order op, bool is_signed) {
    if (!x.known() || !y.known()) return one_bit(Truth::Unknown);
    // -1, 0 or 1 as x is below, equal to or above y.
    int order = 0;
    const uint32_t top = x.width - 1;
    if (is_signed && x.bit(top) != y.bit(top)) {
        // With differing sign bits, the negative operand is the smaller one. With equal sign bits,
        // unsigned word order also gives the two's-complement order.
        order = x.bit(top) ? -1 : 1;
    } else {
        // Walks from the top word down and stops at the first difference. Only correct with equal
        // widths and trimmed words.
        for (size_t w = x.a.size(); w-- > 0 && order == 0;)
            if (x.a[w] != y.a[w]) order = x.a[w] < y.a[w] ? -1 : 1;
    }
    bool holds = false;
    switch (op) {
        case Order::Less: holds = order < 0; break;
        case Order::LessEq: holds = order <= 0; break;
        case Order::Greater: holds = order > 0; break;
        case Order::GreaterEq: holds = order >= 0; break;
    }
    return one_bit(holds ? Truth::True : Truth::False);
}

Vec4 logic_eq(const Vec4& x, const Vec4& y, bool inverted) {
    bool mismatch = false, unknown = false;
    for (size_t w = 0; w < x.a.size(); ++w) {
        // A difference in a bit that both sides know decides False even when other bits are x or
        // z. Only without one does any unknown bit give x.
        mismatch |= ((x.a[w] ^ y.a[w]) & ~x.b[w] & ~y.b[w]) != 0;
        unknown |= (x.b[w] | y.b[w]) != 0;
    }
    const Truth t = mismatch ? Truth::False : unknown ? Truth::Unknown : Truth::True;
    return one_bit(inverted ? invert(t) : t);
}

Vec4 case_eq(const Vec4& x, const Vec4& y, bool inverted) {
    // Compares both planes exactly, so x matches only x and z matches only z. The result is never
    // x.
    const bool same = x.a == y.a && x.b == y.b;
    return one_bit(same != inverted ? Truth::True : Truth::False);
}

Vec4 wild_eq(const Vec4& x, const Vec4& y, bool inverted) {
    bool mismatch = false, unknown = false;
    for (size_t w = 0; w < x.a.size(); ++w) {
        // Bits where `y` is x or z are wildcards and are never compared.
        const uint64_t care = ~y.b[w];
        mismatch |= (care & ~x.b[w] & (x.a[w] ^ y.a[w])) != 0;
        // An x or z in `x` at a compared bit can still match, so it gives x unless a real mismatch
        // was found.
        unknown |= (care & x.b[w]) != 0;
    }
    const Truth t = mismatch ? Truth::False : unknown ? Truth::Unknown : Truth::True;
    return one_bit(inverted ? invert(t) : t);
}

Vec4 choose(const Vec4& c, const Vec4& x, const Vec4& y) {
    // A known condition returns that operand untouched. Only an unknown one merges.
    switch (truth_of(c)) {
        case Truth::True: return x;
        case Truth::False: return y;
        case Truth::Unknown: break;
    }
    Vec4 r = Vec4::zeros(x.width);
    for (size_t w = 0; w < r.a.size(); ++w) {
        // Bits that both sides know and agree on keep their value. Every other bit becomes x.
        const uint64_t same = ~(x.a[w] ^ y.a[w]) & ~x.b[w] & ~y.b[w];
        r.a[w] = (x.a[w] & same) | ~same;
        r.b[w] = ~same;
    }
    r.trim();
    return r;
}

Vec4 concat(const Vec4& high, const Vec4& low) {
    const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{high.width} + low.width, kMaxVectorBits));
    // The result width is capped at kMaxVectorBits. When `low` alone already fills it, `high` is
    // dropped entirely.
    Vec4 r = resize(low, width, false);
    if (low.width < width) {
        Vec4 h = resize(high, width, false);
        // With a 4-bit `high` and 4-bit `low`, `high` is widened to 8 bits and moved up by 4 into
        // bits 4..7.
        h.a = shifted_left(h.a, low.width);
        h.b = shifted_left(h.b, low.width);
        for (size_t w = 0; w < r.a.size(); ++w) {
            r.a[w] |= h.a[w];
            r.b[w] |= h.b[w];
        }
    }
    r.trim();
    return r;
}

Vec4 replicate(const Vec4& v, uint32_t width) {
    Vec4 r = Vec4::zeros(width);
    for (uint32_t k = 0; k < width; ++k) {
        // Bit k copies bit k mod v.width, so the pattern repeats from bit 0 upward. Bits past
        // `width` are never set, so no trim is needed.
        const uint32_t src = k % v.width;
        if (v.bit(src)) r.a[k / 64] |= uint64_t{1} << (k % 64);
        if (v.unknown_bit(src)) r.b[k / 64] |= uint64_t{1} << (k % 64);
    }
    return r;
}

Vec4 select(const Vec4& v, uint32_t high, uint32_t low) {
    if (high < low) return Vec4::all_x(1);
    // Width is high - low + 1 with the cap applied, so 10..6 gives 5 bits.
    const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{high} - low + 1, kMaxVectorBits));
    Vec4 r = Vec4::zeros(width);
    if (low < v.width) {
        Vec4 s = v;
        s.a = shifted_right(v.a, low);
        s.b = shifted_right(v.b, low);
        r = resize(s, width, false);
        // The part of the select past v's top is x. For an 8-bit v, 10..6 keeps 2 real bits and
        // sets bits 2..4 of the result to x.
        if (v.width - low < width) fill_bits(r, v.width - low, width, true, true);
    } else {
        // A select that starts past the top is all x.
        r = Vec4::all_x(width);
    }
    return r;
}

uint64_t count_ones(const Vec4& v) {
    uint64_t n = 0;
    // `a & ~b` leaves only the known 1 bits, so x and z add nothing.
    for (size_t w = 0; w < v.a.size(); ++w) n += static_cast<uint64_t>(std::popcount(v.a[w] & ~v.b[w]));
    return n;
}

}  // namespace wq
