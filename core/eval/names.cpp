/*
 * Finds signal names by case-insensitive substring or by glob. Needle and names go through the
 * same lower(), which maps ASCII letters byte by byte and hands any other text whole to the
 * caller's Unicode lower-caser.
 */
#include "names.hpp"

#include <algorithm>

#include "../trace/text.hpp"

namespace wq {

namespace {

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s, const LowerCase& lower_unicode) {
    // One byte at or above 0x80 sends the whole string to lower_unicode.
    if (!ascii(s)) return lower_unicode(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::vector<std::string> find_signals_containing(const Trace& trace, std::string_view substring,
                                                 const LowerCase& lower_unicode) {
    // Lowered once per call; an empty substring matches every name.
    std::string needle = lower(substring, lower_unicode);
    std::vector<std::string> out;
    for (const std::string& name : trace.signal_names())
        if (lower(name, lower_unicode).find(needle) != std::string::npos) out.push_back(name);
    return out;
}

std::vector<std::string> find_signals_glob(const Trace& trace, std::string_view pattern) {
    std::vector<std::string> out;
    for (const std::string& name : trace.signal_names())
        if (glob_match(pattern, name)) out.push_back(name);
    return out;
}

}  // namespace wq
