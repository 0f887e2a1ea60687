/*
 * Turns a SignalValue into an unsigned 64-bit number where it has one, and parses decimal text and
 * VCD binary digit strings; to_u64 dispatches on the value's tag and reuses parse_u64 for Text.
 */
#include "value.hpp"

#include "bitpack.hpp"

namespace wq {

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    // 19 digits cannot overflow: only longer numbers are checked digit by digit.
    const bool may_overflow = text.size() > 19;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // n * 10 + digit fits only while n <= (UINT64_MAX - digit) / 10; for
        // "18446744073709551616" the last step has n = 1844674407370955161 against a bound of
        // 1844674407370955160, so it fails.
        if (may_overflow && n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

static uint64_t real_to_u64(double d) {
    // Saturating truncation toward zero; NaN and everything not above zero give 0.
    if (!(d > 0.0)) return 0;
    // This is 2^64: casting a double at or above it to uint64_t is undefined, so it saturates
    // instead.
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

std::optional<uint64_t> to_u64(const SignalValue& value) {
    switch (tag_of(value)) {
        case kInt:
            return std::get<uint64_t>(value);
        case kWide: {
            const auto& words = std::get<Wide>(value).words;
            if (words.empty()) return std::nullopt;
            // Only the least significant word is returned; any higher words are dropped.
            return words[0];
        }
        case kLogic:
            return logic_to_u64(std::get<Logic>(value).codes);
        case kReal:
            return real_to_u64(std::get<double>(value));
        case kText:
            return parse_u64(std::get<Text>(value).text);
        case kMissing:
            return std::nullopt;
    }
    return std::nullopt;
}

SignalValue parse_binary_str(std::string_view text) {
    // Drops a single 'b' or 'B' prefix, so "b0101" and "0101" pack alike.
    if (!text.empty() && (text.front() == 'b' || text.front() == 'B')) text.remove_prefix(1);
    return digits_value(text, kVcdDigits);
}

}  // namespace wq
