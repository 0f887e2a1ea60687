// The one conversion of digit strings ("0101", "10x1", a 100-digit vector)
// into values, shared by every reader that meets them, and the packing of
// 4-state code lists into integers.
//
// A format's rules say which characters make a value 4-state and what every
// other character means. A 2-state string becomes an Int when its number fits
// in 64 bits, whatever its number of digits, and a Wide otherwise, so equal
// numbers are equal values however a file wrote them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "value.hpp"

namespace wq {

// Class of one byte of a digit string.
enum DigitClass : uint8_t {
    kDigit0,
    kDigit1,
    kDigitX,      // makes the value 4-state; an x code
    kDigitZ,      // makes the value 4-state; a z code
    kDigitOther,  // 0 in a 2-state value, x in a 4-state one; Text where the rules say so
    kDigitCont,   // a UTF-8 continuation byte: part of the character before it
    // The other std_logic letters: each makes the value 4-state, kept as its code.
    kDigitU,
    kDigitW,
    kDigitL,
    kDigitH,
    kDigitDash,
};

// Whether a class makes a value 4-state.
inline bool four_state_digit(uint8_t cls) { return cls == kDigitX || cls == kDigitZ || cls >= kDigitU; }

struct DigitRules {
    std::array<uint8_t, 256> classes;
    // A string with an "other" character and no 4-state one is Text rather
    // than a number with those digits read as 0.
    bool other_makes_text;
};

// The std_logic letters in either case; x and z as always.
constexpr void set_logic_letters(DigitRules& r) {
    r.classes['x'] = r.classes['X'] = kDigitX;
    r.classes['z'] = r.classes['Z'] = kDigitZ;
    r.classes['u'] = r.classes['U'] = kDigitU;
    r.classes['w'] = r.classes['W'] = kDigitW;
    r.classes['l'] = r.classes['L'] = kDigitL;
    r.classes['h'] = r.classes['H'] = kDigitH;
    r.classes['-'] = kDigitDash;
}

// VCD: those letters make a value 4-state; one code per character.
constexpr DigitRules make_vcd_digits() {
    DigitRules r{{}, false};
    for (int c = 0; c < 256; ++c) r.classes[c] = kDigitOther;
    for (int c = 0x80; c < 0xC0; ++c) r.classes[c] = kDigitCont;
    r.classes['0'] = kDigit0;
    r.classes['1'] = kDigit1;
    set_logic_letters(r);
    return r;
}
// FST: the same; one code per byte; other text is Text.
constexpr DigitRules make_fst_digits() {
    DigitRules r{{}, true};
    for (int c = 0; c < 256; ++c) r.classes[c] = kDigitOther;
    r.classes['0'] = kDigit0;
    r.classes['1'] = kDigit1;
    set_logic_letters(r);
    return r;
}
inline constexpr DigitRules kVcdDigits = make_vcd_digits();
inline constexpr DigitRules kFstDigits = make_fst_digits();

enum class DigitsKind : uint8_t { kEmpty, kBits, kLogic, kText };

// What a digit string spells under `rules`.
DigitsKind classify_digits(std::string_view digits, const DigitRules& rules);

// The 2-state number of a kBits string, most significant digit first, as
// words least significant first with no zero word on top (none for 0).
void pack_digit_words(std::string_view digits, const DigitRules& rules, std::vector<uint64_t>& words);

// The Logic code of one digit of a kLogic string.
inline uint8_t logic_code(uint8_t cls) {
    switch (cls) {
        case kDigit0: return kLogic0;
        case kDigit1: return kLogic1;
        case kDigitZ: return kLogicZ;
        case kDigitU: return kLogicU;
        case kDigitW: return kLogicW;
        case kDigitL: return kLogicL;
        case kDigitH: return kLogicH;
        case kDigitDash: return kLogicDash;
        default: return kLogicX;
    }
}

// One Logic code per digit (continuation bytes add none).
std::vector<uint8_t> logic_codes(std::string_view digits, const DigitRules& rules);

// The value a digit string spells: Missing when empty, Int or Wide when
// 2-state, Logic when 4-state, Text (valid UTF-8) where the rules say.
// A lone x digit: for a 1-bit signal a value without a known level, kept as
// Missing (no value), as a VCD's scalar x is, whatever wrote it.
bool lone_x(std::string_view digits, const DigitRules& rules);

SignalValue digits_value(std::string_view digits, const DigitRules& rules);

// Int when the words fit in 64 bits, else Wide; `words` as pack_digit_words gives them.
SignalValue number_value(std::vector<uint64_t> words);

// The number of at most 64 digits without x or z, or nothing (then the
// caller takes the general path): the common case, without a word list.
inline std::optional<uint64_t> pack_short_digits(std::string_view digits, const DigitRules& rules) {
    if (digits.size() > 64) return std::nullopt;
    uint64_t bits = 0;
    for (char ch : digits) {
        uint8_t cls = rules.classes[static_cast<uint8_t>(ch)];
        if (cls == kDigitCont) continue;
        if (four_state_digit(cls) || (cls == kDigitOther && rules.other_makes_text)) return std::nullopt;
        bits = (bits << 1) | (cls == kDigit1);
    }
    return bits;
}

// Logic codes as a number (last code is bit 0, at most 64 codes; L is 0
// and H is 1); nothing when any code is unknown (x, z, U, W, -); 0 for no codes.
std::optional<uint64_t> logic_to_u64(const std::vector<uint8_t>& codes);

// The bits of a value as 0, 1, x and z, most significant first, padded on
// the left to `width` digits: with 0 for a number, with the top code for a
// Logic whose top code is x or z (as VCD writers shorten vectors). A value
// with another std_logic letter shows every letter as VHDL writes it, in
// upper case ("UU01", "HLZ-"). Nothing for Real, Text and Missing values.
std::optional<std::string> bits_text(const SignalValue& value, uint32_t width);

}  // namespace wq
