// SignalValue: the value of one signal at one time index, and the free
// functions every reader and query shares over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wq {

// Codes of one bit: the four states, then the other letters of VHDL's
// std_logic, kept as a file writes them.
enum : uint8_t {
    kLogic0 = 0,
    kLogic1 = 1,
    kLogicX = 2,
    kLogicZ = 3,
    kLogicU = 4,     // uninitialised
    kLogicW = 5,     // weak unknown
    kLogicL = 6,     // weak 0
    kLogicH = 7,     // weak 1
    kLogicDash = 8,  // don't care
};
inline constexpr uint8_t kLogicCodes = 9;

// The 4-state code a bit reads as, as VHDL's to_X01Z reads std_logic: L is
// 0, H is 1, U, W and '-' are x.
inline uint8_t four_state(uint8_t code) {
    constexpr uint8_t kRead[kLogicCodes] = {kLogic0, kLogic1, kLogicX, kLogicZ, kLogicX,
                                            kLogicX, kLogic0, kLogic1, kLogicX};
    return code < kLogicCodes ? kRead[code] : uint8_t{kLogicX};
}

// 2-state value wider than 64 bits; words[0] holds the least significant bits.
struct Wide {
    std::vector<uint64_t> words;
    bool operator==(const Wide&) const = default;
};

// 4-state (or std_logic) value, one code per bit, most significant bit first.
struct Logic {
    std::vector<uint8_t> codes;
    bool operator==(const Logic&) const = default;
};

// String value, or a value kept verbatim.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};

// No value: unknown, never given, or past the recorded values.
struct Missing {
    bool operator==(const Missing&) const = default;
};

// The variant index is the value's tag: Int, Wide, Logic, Real, Text, Missing.
// std::variant's == compares tag, then content; for Real that is IEEE
// comparison, so NaN is unequal to itself and +0.0 equals -0.0.
using SignalValue = std::variant<uint64_t, Wide, Logic, double, Text, Missing>;

enum ValueTag : uint8_t { kInt = 0, kWide = 1, kLogic = 2, kReal = 3, kText = 4, kMissing = 5 };

inline ValueTag tag_of(const SignalValue& v) { return static_cast<ValueTag>(v.index()); }

// The value as an unsigned 64-bit number, or nothing when it has none
// (x or z bits, Missing, a Text that is not a plain decimal number).
std::optional<uint64_t> to_u64(const SignalValue& value);

// How many leading codes of a Logic value (most significant first) its
// extension to a wider width gives back: an x before an x, a z before a z, a
// 0 before anything but x or z. A vector written short is extended by its
// first code where that is x or z, else by 0, so those codes can be left out.
inline size_t redundant_lead(const uint8_t* codes, size_t n) {
    auto extends = [](uint8_t c) { return c == kLogicX || c == kLogicZ; };
    size_t lead = 0;
    while (lead + 1 < n && (extends(codes[lead]) ? codes[lead] == codes[lead + 1]
                                                : codes[lead] == kLogic0 && !extends(codes[lead + 1])))
        ++lead;
    return lead;
}

// Packs the digits of a VCD vector change ("b0101", "10x1", ...) into a value:
// Logic when any digit is x or z, otherwise the number as Int, or as Wide
// when it does not fit in 64 bits.
SignalValue parse_binary_str(std::string_view text);

// Reads an unsigned decimal number with an optional single leading '+';
// nothing for any other text or on overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace wq
