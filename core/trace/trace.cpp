/*
 * Builds lookups from a loaded trace's record and answers name, value and enumeration queries with
 * them. It also holds the shared helpers for names that end in a range, signal filters, time units
 * and OS error text. The constructor derives other_names_ and id_widths_ once. After that,
 * find_signal, and through it signal_id, signal_width, signal_value and signal_values_range, tries
 * exact names first and the derived forms second. SignalFilter::wants uses the same
 * other_name_forms, so a name and a pattern also match through each other's forms.
 */
#include "trace.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"

namespace wq {

Trace::Trace(TraceRecord record) : r_(std::move(record)) {
    auto add = [&](std::string name, const SignalInfo& info) {
        // A form equal to an exact name is never stored, so it cannot mark that name ambiguous;
        // find_signal answers such a name exactly anyway.
        if (r_.signals.count(name)) return;
        auto [it, fresh] = other_names_.try_emplace(std::move(name), OtherName{info, false});
        // Aliases sharing an id may give one form twice without making it ambiguous; only forms
        // reached from two different ids are marked.
        if (!fresh && it->second.info.id != info.id) it->second.ambiguous = true;
    };
    for (const auto& [name, info] : r_.signals) {
        for (std::string& form : other_name_forms(name)) add(std::move(form), info);
        // Ids of 2^32 or more get no width entry, and id_width reports 0 for them.
        if (info.id < (uint64_t{1} << 32)) {
            if (info.id >= id_widths_.size()) id_widths_.resize(info.id + 1, 0);
            id_widths_[info.id] = std::max(id_widths_[info.id], info.width);
        }
    }
}

std::vector<std::string> other_name_forms(std::string_view name) {
    // "<stem>[<select>]" or "<stem> [<select>]".
    std::vector<std::string> forms;
    if (name.empty() || name.back() != ']') return forms;
    size_t open = name.rfind('[');
    // No forms when '[' starts the name, is absent, or is followed by a blank.
    if (open == 0 || open == std::string_view::npos || name.find(' ', open) != std::string_view::npos) return forms;
    // For "cpu.pc [31:0]", open is 7: the joined "cpu.pc[31:0]" is added, then open drops to 6 so
    // the stem becomes "cpu.pc".
    if (name[open - 1] == ' ') {
        std::string joined(name.substr(0, open - 1));
        joined.append(name.substr(open));
        forms.push_back(std::move(joined));
        --open;
    }
    forms.emplace_back(name.substr(0, open));
    return forms;
}

bool SignalFilter::wants(std::string_view name) const {
    if (!active()) return true;
    // A name and a pattern each stand for their other forms too, so that the
    // names of a run's VCD pick its FST's signals, and the other way round.
    std::vector<std::string> names = other_name_forms(name);
    names.emplace_back(name);
    for (const std::string& pattern : patterns) {
        // A pattern loses a trailing range ("[31:0]"), not an index ("[3]"):
        // "a [3]" is not every bit of a.
        std::vector<std::string> forms;
        // For the pattern "a [3]", the form "a[3]" is kept because it ends in ']', and "a" is
        // dropped because the cut part " [3]" has no ':'. For "a[31:0]", the stem "a" is kept.
        for (std::string& form : other_name_forms(pattern))
            if (form.back() == ']' || pattern.substr(form.size()).find(':') != std::string::npos)
                forms.push_back(std::move(form));
        forms.push_back(pattern);
        for (const std::string& form : forms)
            for (const std::string& n : names)
                if (form == n || glob_match_classes(form, n)) return true;
    }
    return false;
}

const SignalInfo* Trace::find_signal(std::string_view name) const {
    auto it = r_.signals.find(name);
    if (it != r_.signals.end()) return &it->second;
    if (other_names_.empty()) return nullptr;
    auto other = other_names_.find(name);
    // An ambiguous form finds nothing rather than one of its several signals.
    return other == other_names_.end() || other->second.ambiguous ? nullptr : &other->second.info;
}

std::vector<SignalValue> Trace::signal_values_range(std::string_view name, uint64_t start, uint64_t end) const {
    std::vector<SignalValue> out;
    if (end <= start) return out;
    // The name is resolved once; an unknown name yields Missing at every index of the range.
    auto id = signal_id(name);
    out.reserve(static_cast<size_t>(end - start));
    for (uint64_t i = start; i < end; ++i)
        out.push_back(id ? r_.store.get(*id, i) : SignalValue{Missing{}});
    return out;
}

namespace {
// Units from 10^-21 s up, one per factor of 1000.
constexpr const char* kTimeUnits[] = {"zs", "as", "fs", "ps", "ns", "us", "ms", "s"};
}  // namespace

bool known_time_unit(std::string_view unit) {
    for (const char* u : kTimeUnits)
        if (unit == u) return true;
    return false;
}

std::optional<Timescale> timescale_of_exponent(int exponent) {
    if (exponent < -21 || exponent > 2) return std::nullopt;
    // For an exponent of -10, (-10+21)/3 = 3 picks "ps", and 11 % 3 = 2 makes the magnitude 100,
    // giving {100, "ps"}.
    int step = (exponent + 21) / 3;
    uint32_t magnitude = 1;
    for (int k = 0; k < (exponent + 21) % 3; ++k) magnitude *= 10;
    return Timescale{magnitude, kTimeUnits[step]};
}

std::string os_error(std::string_view what, std::string_view path, int err) {
    std::string text(what);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    text += " (os error " + std::to_string(err) + ")";
    return text;
}

const std::string* Trace::enum_name(uint64_t id, const SignalValue& value) const {
    const EnumTable* table = enum_table(id);
    if (!table) return nullptr;
    // A Missing value is not converted, and tags other than Int and Logic find no name.
    std::optional<uint64_t> number = tag_of(value) == kMissing ? std::nullopt : to_u64(value);
    if (!number || (tag_of(value) != kInt && tag_of(value) != kLogic)) return nullptr;
    // The table is sorted by value, so this binary search yields an exact entry or nullptr.
    auto it = std::lower_bound(table->begin(), table->end(), *number,
                               [](const auto& entry, uint64_t v) { return entry.first < v; });
    return it != table->end() && it->first == *number ? &it->second : nullptr;
}

}  // namespace wq
