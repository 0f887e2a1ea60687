// The loaded trace: the record every reader fills, and the read-only
// operations every query uses, whatever the file format was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../signal/stop.hpp"
#include "../signal/store.hpp"

namespace wq {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct SignalInfo {
    uint64_t id;
    uint32_t width;
};

// The time unit of a trace's time stamps: 1 ns is {1, "ns"}, 100 ps {100, "ps"}.
struct Timescale {
    uint32_t magnitude;
    std::string unit;  // "s", "ms", "us", "ns", "ps", "fs", "as" or "zs"
    bool operator==(const Timescale&) const = default;
};

bool known_time_unit(std::string_view unit);
// The unit of 10^exponent seconds, as FST headers give it; nothing outside
// 1 zs .. 100 s.
std::optional<Timescale> timescale_of_exponent(int exponent);

// What a reader fills. `signals` maps each full name to its id and width;
// several names may share an id (aliases) and then share one column.
// The names of an enumeration's values, as a file gives them (GHDL writes
// VHDL literals in lower case, "idle"), by value.
using EnumTable = std::vector<std::pair<uint64_t, std::string>>;

struct TraceRecord {
    std::vector<std::string> names;       // full names, in the reader's order
    std::vector<std::string> scopes;      // scope paths, in the reader's order
    std::vector<uint64_t> timestamps;     // one per time index, in file order
    SignalStore store;
    StringMap<SignalInfo> signals;
    uint32_t unknown_width = 1;           // width reported for a name the trace lacks
    std::optional<Timescale> timescale;   // nothing when the file gives none
    std::vector<EnumTable> enum_tables;   // sorted by value
    std::vector<uint32_t> enum_of;        // per signal id: 1 + its table's position, 0 for none
};

// The other forms a name ending in a range is found by ("cpu.pc [31:0]":
// "cpu.pc" and "cpu.pc[31:0]"; "alu.op[31:0]": "alu.op"); none for other names.
std::vector<std::string> other_name_forms(std::string_view name);

// Which signals a trace keeps: those whose name, or one of its other forms,
// one of the patterns or their other forms is, or matches as a glob ("*" any
// run, "?" one byte, "[a-z]" a class), and their aliases. No patterns: every
// signal.
struct SignalFilter {
    std::vector<std::string> patterns;
    bool active() const { return !patterns.empty(); }
    bool wants(std::string_view name) const;
};

// How far a load has come, for its owner to read from another thread: bytes
// of the input consumed, out of `total` (0 while unknown, as for a pipe).
struct LoadProgress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    void add(uint64_t bytes) { done.fetch_add(bytes, std::memory_order_relaxed); }
};

// How a reader is asked to load: the signals to keep, how the owner of the
// work stops it, where it reports how far it has come (if anywhere), and
// whether it stores values: without them a VCD reader keeps the header and
// the time stamps alone, which is all a summary of the file needs.
struct LoadOptions {
    SignalFilter signals;
    StopToken stop;
    LoadProgress* progress = nullptr;
    bool values = true;
};

// An immutable loaded trace, read concurrently by queries and worker threads.
//
// A name is looked up exactly; where no signal has it, a name that ends in a
// range (FST keeps "cpu.pc [31:0]" and "alu.op[31:0]" as declared) is also
// found without it ("cpu.pc"), and a range after a blank also with the blank
// left out ("cpu.pc[31:0]"), as long as only one signal answers to that form.
class Trace {
public:
    explicit Trace(TraceRecord record);

    const std::vector<std::string>& signal_names() const { return r_.names; }
    const std::vector<std::string>& scopes() const { return r_.scopes; }
    const std::vector<uint64_t>& timestamps() const { return r_.timestamps; }
    const std::optional<Timescale>& timescale() const { return r_.timescale; }
    // The last time index; 0 when there are no time stamps.
    uint64_t max_index() const { return r_.timestamps.empty() ? 0 : r_.timestamps.size() - 1; }
    // The time stamp at `index`; 0 past the end.
    uint64_t timestamp(uint64_t index) const {
        return index < r_.timestamps.size() ? r_.timestamps[index] : 0;
    }
    // The declared width of a signal id: the widest of its names; 0 for an
    // id no name has.
    uint32_t id_width(uint64_t id) const { return id < id_widths_.size() ? id_widths_[id] : 0; }
    // The id and width of a name, or nullptr when no signal answers to it.
    const SignalInfo* find_signal(std::string_view name) const;
    std::optional<uint64_t> signal_id(std::string_view name) const {
        const SignalInfo* s = find_signal(name);
        if (!s) return std::nullopt;
        return s->id;
    }
    uint32_t signal_width(std::string_view name) const {
        const SignalInfo* s = find_signal(name);
        return s ? s->width : r_.unknown_width;
    }
    SignalValue signal_value_by_id(uint64_t id, uint64_t index) const { return r_.store.get(id, index); }
    // The enumeration a signal's values are named by, or nullptr.
    const EnumTable* enum_table(uint64_t id) const {
        return id < r_.enum_of.size() && r_.enum_of[id] ? &r_.enum_tables[r_.enum_of[id] - 1] : nullptr;
    }
    // The name of a value in a signal's enumeration, or nullptr.
    const std::string* enum_name(uint64_t id, const SignalValue& value) const;
    // Missing for an unknown name.
    SignalValue signal_value(std::string_view name, uint64_t index) const {
        auto id = signal_id(name);
        return id ? r_.store.get(*id, index) : SignalValue{Missing{}};
    }
    // One value per index in [start, end); empty when end <= start.
    std::vector<SignalValue> signal_values_range(std::string_view name, uint64_t start, uint64_t end) const;
    const SignalStore& store() const { return r_.store; }

private:
    struct OtherName {
        SignalInfo info;
        bool ambiguous;  // several signals answer to it: none is found by it
    };
    TraceRecord r_;
    StringMap<OtherName> other_names_;
    std::vector<uint32_t> id_widths_;
};

// A reader's outcome: a trace, or the text of what went wrong.
struct LoadResult {
    std::shared_ptr<const Trace> trace;
    std::string error;
};

inline LoadResult load_error(std::string text) { return {nullptr, std::move(text)}; }

// "<what> <path>: <system description> (os error N)"
std::string os_error(std::string_view what, std::string_view path, int err);

}  // namespace wq
