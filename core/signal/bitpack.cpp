/*
 * Turns digit strings into SignalValues by looking up each byte's class in a DigitRules table.
 * classify_digits chooses the kind, and digits_value then makes Logic codes, Text, or a number.
 * Numbers take pack_short_digits first and fall back to pack_digit_words and number_value for
 * longer strings. The rest packs Logic codes into a number and writes values back out as digit
 * text padded to a width.
 */
#include "bitpack.hpp"

#include <algorithm>
#include <string>

namespace wq {

DigitsKind classify_digits(std::string_view digits, const DigitRules& rules) {
    if (digits.empty()) return DigitsKind::kEmpty;
    bool other = false;
    for (char ch : digits) {
        uint8_t cls = rules.classes[static_cast<uint8_t>(ch)];
        // The first 4-state character decides kLogic at once, whatever other characters the string
        // holds.
        if (four_state_digit(cls)) return DigitsKind::kLogic;
        other |= cls == kDigitOther;
    }
    // Without other_makes_text, other characters only make bits, which pack as 0.
    return other && rules.other_makes_text ? DigitsKind::kText : DigitsKind::kBits;
}

void pack_digit_words(std::string_view digits, const DigitRules& rules, std::vector<uint64_t>& words) {
    words.clear();
    // Digits are read from the least significant end, 64 to a word.
    uint64_t word = 0;
    unsigned filled = 0;
    for (size_t k = digits.size(); k-- > 0;) {
        uint8_t cls = rules.classes[static_cast<uint8_t>(digits[k])];
        // A continuation byte adds no digit, so a multibyte character takes one bit position.
        if (cls == kDigitCont) continue;
        // Only a 1 sets a bit; 0 and other characters leave it clear.
        word |= uint64_t{cls == kDigit1} << filled;
        if (++filled == 64) {
            words.push_back(word);
            word = 0;
            filled = 0;
        }
    }
    if (filled) words.push_back(word);
    while (!words.empty() && words.back() == 0) words.pop_back();
}

std::vector<uint8_t> logic_codes(std::string_view digits, const DigitRules& rules) {
    std::vector<uint8_t> codes;
    codes.reserve(digits.size());
    for (char ch : digits) {
        uint8_t cls = rules.classes[static_cast<uint8_t>(ch)];
        // Other characters reach the default case of logic_code and become x.
        if (cls != kDigitCont) codes.push_back(logic_code(cls));
    }
    return codes;
}

SignalValue number_value(std::vector<uint64_t> words) {
    // No words means the number 0.
    if (words.size() <= 1) return words.empty() ? uint64_t{0} : words[0];
    return Wide{std::move(words)};
}

bool lone_x(std::string_view digits, const DigitRules& rules) {
    // Only a single byte of class x counts; "xx" or a z does not.
    return digits.size() == 1 && rules.classes[static_cast<uint8_t>(digits[0])] == kDigitX;
}

SignalValue digits_value(std::string_view digits, const DigitRules& rules) {
    switch (classify_digits(digits, rules)) {
        case DigitsKind::kEmpty:
            return Missing{};
        case DigitsKind::kLogic:
            return Logic{logic_codes(digits, rules)};
        case DigitsKind::kText:
            return Text{std::string(digits)};
        case DigitsKind::kBits:
            break;
    }
    // Strings over 64 bytes, continuation bytes included, skip the short path even when their
    // number is small.
    if (auto bits = pack_short_digits(digits, rules)) return *bits;
    std::vector<uint64_t> words;
    pack_digit_words(digits, rules, words);
    return number_value(std::move(words));
}

std::optional<uint64_t> logic_to_u64(const std::vector<uint8_t>& codes) {
    size_t first = codes.size() > 64 ? codes.size() - 64 : 0;
    // Every code is checked, including those above the lowest 64 that the number then drops.
    for (uint8_t c : codes)
        if (four_state(c) >= kLogicX) return std::nullopt;
    uint64_t bits = 0;
    // Only the last 64 codes make the number, with the last code as bit 0.
    for (size_t i = first; i < codes.size(); ++i) bits = (bits << 1) | four_state(codes[i]);
    return bits;
}

namespace {

// The binary digits of a number given as words, least significant first.
std::string word_digits(const uint64_t* words, size_t n) {
    std::string out;
    for (size_t k = n; k-- > 0;)
        for (int b = 63; b >= 0; --b) out += static_cast<char>('0' + ((words[k] >> b) & 1));
    size_t first = out.find('1');
    return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace

std::optional<std::string> bits_text(const SignalValue& value, uint32_t width) {
    std::string out;
    char pad = '0';
    switch (tag_of(value)) {
        case kInt:
            out = word_digits(&std::get<uint64_t>(value), 1);
            break;
        case kWide: {
            const auto& words = std::get<Wide>(value).words;
            out = word_digits(words.data(), words.size());
            break;
        }
        case kLogic: {
            const auto& codes = std::get<Logic>(value).codes;
            // One code at or above kLogicU switches the whole string to the upper-case VHDL
            // letters.
            const bool vhdl = std::any_of(codes.begin(), codes.end(), [](uint8_t c) { return c >= kLogicU; });
            // Codes outside the table show as the letter at kLogicX's position.
            for (uint8_t c : codes) out += (vhdl ? "01XZUWLH-" : "01xz")[c < kLogicCodes ? c : uint8_t{kLogicX}];
            // An empty code list pads with x; a top x or z pads with its own letter as written.
            // Output longer than the width is never cut.
            if (out.empty() || codes[0] == kLogicX || codes[0] == kLogicZ) pad = out.empty() ? 'x' : out[0];
            break;
        }
        case kReal:
        case kText:
        case kMissing:
            return std::nullopt;
    }
    if (out.size() < width) out = std::string(width - out.size(), pad) + out;
    return out;
}

}  // namespace wq
