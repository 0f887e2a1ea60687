// TraceBuilder: the one boundary between a reader and the trace it makes.
//
// A reader declares scopes and named signals, gives the time stamps, and sets
// values by signal id and time index, each as the format spells it (a digit
// string, packed bits, a number, a real, text); then `finish` hands back the
// immutable trace. What the values become (Int, Wide, Logic, Text: one
// conversion for every format, see bitpack.hpp) and how the store keeps them
// (word widths, room made ahead, changes grouped by signal) are decided here
// and in the store, not in the readers.
//
// Names, scopes and times are set by one thread. Values of different signals
// may be set from different threads at once once `add_signals` has made their
// columns; each signal's indices come in ascending order, and a second value
// at an index replaces the first.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../signal/bitpack.hpp"
#include "../signal/stop.hpp"
#include "trace.hpp"

namespace wq {

// Limits that keep the names of a trace in proportion to its file: every
// scope path and full name is stored whole, so a file that nests scopes a
// million deep would otherwise need memory as the square of its size.
inline constexpr size_t kMaxScopeDepth = 1000;
inline constexpr size_t kMaxNameBytes = size_t{64} << 10;

// Value changes collected away from the builder (on a parsing thread, while
// the previous batch is stored) and stored in one go.
class ChangeBatch {
public:
    static constexpr uint32_t kIdLimit = 0x40000000u;  // ids at or above it do not fit an entry

    [[gnu::always_inline]] void add_int(uint32_t id, uint32_t index, uint64_t value) {
        entries_.push_back({id, index, value});
    }
    // A number of several words, least significant first, kept without a
    // SignalValue of its own.
    void add_words(uint32_t id, uint32_t index, const std::vector<uint64_t>& words) {
        entries_.push_back({id | kWordsValue, index, words_.size()});
        words_.push_back(words.size());
        words_.insert(words_.end(), words.begin(), words.end());
    }
    // Digits that `rules` call kLogic, kept as the payload they are stored
    // as: no SignalValue of their own, and packed on the filling thread.
    void add_logic(uint32_t id, uint32_t index, std::string_view digits, const DigitRules& rules) {
        add_logic_payload(id, index, [&](std::vector<uint8_t>& body) { return pack_logic_digits(digits, rules, body); });
    }
    // The same for digits that pack_four_state reads.
    void add_four_state(uint32_t id, uint32_t index, const char* digits, size_t n) {
        add_logic_payload(id, index, [&](std::vector<uint8_t>& body) { return pack_four_state(digits, n, body); });
    }
    void add(uint32_t id, uint32_t index, SignalValue value) {
        entries_.push_back({id | kOtherValue, index, others_.size()});
        others_.push_back(std::move(value));
    }
    void clear() {
        entries_.clear();
        others_.clear();
        words_.clear();
        logic_.clear();
        grouped_ = false;
    }
    // Ids below this were declared when the batch was filled.
    void set_signal_count(size_t n) { signal_count_ = n; }
    // Orders the changes by signal (a stable counting sort by id) where that
    // pays, so each column's tail is visited once per batch, not once per
    // change. Storing does it unless done before, on the filling thread, say.
    void group();

private:
    friend class TraceBuilder;
    static constexpr uint32_t kOtherValue = 0x80000000u;  // id flag: `word` indexes `others_`
    static constexpr uint32_t kWordsValue = 0x40000000u;  // id flag: `word` indexes `words_`
    static constexpr uint32_t kLogicPayload = kOtherValue | kWordsValue;  // both: `word` indexes `logic_`
    static constexpr uint32_t kIdMask = kIdLimit - 1;
    struct Entry {
        uint32_t id;
        uint32_t index;
        uint64_t word;  // the Int value, or a position in `others_` or `words_`
    };
    // Appends an entry whose payload `pack(logic_)` appends after its length.
    template <class Pack>
    void add_logic_payload(uint32_t id, uint32_t index, Pack&& pack) {
        const size_t at = logic_.size();
        entries_.push_back({id | kLogicPayload, index, at});
        logic_.resize(at + 4);
        const uint32_t length = pack(logic_);
        std::memcpy(logic_.data() + at, &length, 4);
    }
    // A growing array of entries whose append is a compare and a store,
    // inline: a parse adds one per value change.
    class Entries {
    public:
        [[gnu::always_inline]] void push_back(const Entry& e) {
            if (end_ == limit_) [[unlikely]]
                grow();
            *end_++ = e;
        }
        void clear() { end_ = data_.get(); }
        // Room for n entries, their contents unset.
        void resize(size_t n) {
            while (capacity() < n) grow();
            end_ = data_.get() + n;
        }
        void swap(Entries& other) noexcept {
            std::swap(data_, other.data_);
            std::swap(end_, other.end_);
            std::swap(limit_, other.limit_);
        }
        size_t size() const { return static_cast<size_t>(end_ - data_.get()); }
        const Entry* data() const { return data_.get(); }
        Entry* data() { return data_.get(); }
        Entry& operator[](size_t k) { return data_[k]; }
        const Entry* begin() const { return data_.get(); }
        const Entry* end() const { return end_; }

    private:
        size_t capacity() const { return static_cast<size_t>(limit_ - data_.get()); }
        void grow();
        // The end and the limit as pointers: an append compares and writes
        // through them with nothing to add.
        std::unique_ptr<Entry[]> data_;
        Entry* end_ = nullptr;
        Entry* limit_ = nullptr;
    };
    Entries entries_;
    std::vector<SignalValue> others_;
    std::vector<uint64_t> words_;  // per number: its word count, then its words
    std::vector<uint8_t> logic_;   // per Logic value: its payload length in 4 bytes, then its body
    size_t signal_count_ = 0;
    bool grouped_ = false;
    // Grouping sorts straight by signal up to this many signals, else by
    // ranges of ids first.
    static constexpr size_t kDirectGroupSignals = 2048, kGroupRanges = 64;
    std::vector<uint32_t> starts_;  // scratch of the grouping
    std::vector<size_t> runs_;      // grouped: where each signal's changes start, then the end
    std::vector<uint32_t> run_ids_;  // grouped: the signal of each run
    Entries sorted_;
};

// Sets the values of one signal, index by index in ascending order: a value
// set twice at one index keeps the second. Threads may each fill a column of
// their own at once.
class ColumnWriter {
public:
    ColumnWriter(SignalStore& store, uint64_t id) : store_(store), id_(id) {}

    void set_int(uint32_t index, uint64_t value) { store_.record_int(id_, index, value); }
    void set_real(uint32_t index, double value) { store_.record(id_, index, value); }
    void set_value(uint32_t index, const SignalValue& value) { store_.record(id_, index, value); }
    // Text, its bytes that are not UTF-8 replaced by U+FFFD.
    void set_text(uint32_t index, std::string_view text);
    // A digit string under a format's rules: Int, Wide, Logic or Text; an
    // empty string is Missing.
    void set_digits(uint32_t index, std::string_view digits, const DigitRules& rules);
    // `bits` bits packed most significant first into ceil(bits / 8) bytes,
    // the padding in the low bits of the last byte: Int or Wide.
    void set_packed(uint32_t index, const uint8_t* bytes, uint64_t bits);
    // Keeps at `index` the value in force before it: a value set there is dropped.
    void keep_previous(uint32_t index) { store_.carry(id_, index); }
    // The last index a value was set at, or nothing.
    std::optional<uint32_t> last_index() const { return store_.last_index(id_); }

private:
    SignalStore& store_;
    uint64_t id_;
};

class TraceBuilder {
public:
    explicit TraceBuilder(const LoadOptions& options = {})
        : stop_(options.stop), filter_(options.signals), progress_(options.progress) {}

    // Throws Stopped once the owner of the work has asked it to stop; readers
    // call it between pieces of a few milliseconds, from any thread.
    void check_stop() const { stop_.check(); }
    // Reports the size of the input, and bytes of it consumed.
    void set_input_size(uint64_t bytes) const {
        if (progress_) progress_->total = bytes;
    }
    void consumed(uint64_t bytes) const {
        if (progress_) progress_->add(bytes);
    }

    // --- names and scopes ---------------------------------------------------

    // Appends a scope path not given before; returns its position in the list.
    size_t add_scope(const std::string& path);
    const std::string& scope(size_t position) const { return r_.scopes[position]; }
    // Appends a scope path even when it was given before, for a format whose
    // scope list keeps its repeats.
    void append_scope(std::string path) { r_.scopes.push_back(std::move(path)); }
    // For formats that hold no scopes: every proper "."-separated prefix of
    // every name, each once, in ascending byte order.
    void derive_scopes();

    // Names signal `id`, `width` bits wide, unless the name is taken; says
    // whether it was added. Several names may name one id (aliases).
    bool add_name(std::string name, uint64_t id, uint32_t width);
    // Adds a name as the next signal (id = number of names so far), width 1.
    bool add_next_name(std::string_view name) { return add_name(std::string(name), r_.names.size(), 1); }
    // The id and width a name was given, or nullptr.
    SignalInfo* find_name(std::string_view name);
    const std::vector<std::string>& names() const { return r_.names; }
    // The signals the trace is to keep: `finish` drops the names of the
    // others and their values; readers that can skip their values while
    // reading ask `filter().wants(name)`.
    const SignalFilter& filter() const { return filter_; }
    // Width reported for a name the trace lacks.
    void set_unknown_width(uint32_t width) { r_.unknown_width = width; }
    void set_timescale(std::optional<Timescale> unit) { r_.timescale = std::move(unit); }
    // An enumeration's value names; returns its number for name_values_of.
    size_t add_enum_table(EnumTable table);
    // Signal `id` shows its values through enumeration `table`.
    void name_values_of(uint64_t id, size_t table) {
        if (id >= r_.enum_of.size()) r_.enum_of.resize(id + 1, 0);
        r_.enum_of[id] = static_cast<uint32_t>(table + 1);
    }

    // --- time stamps ----------------------------------------------------------

    // Appends a time stamp; returns its index.
    size_t add_time(uint64_t stamp) {
        r_.timestamps.push_back(stamp);
        return r_.timestamps.size() - 1;
    }
    void set_times(std::vector<uint64_t> stamps) { r_.timestamps = std::move(stamps); }
    const std::vector<uint64_t>& times() const { return r_.timestamps; }

    // --- values -----------------------------------------------------------------

    // Makes the columns of ids below n, so that threads can set them at once.
    void add_signals(size_t n) { r_.store.add_columns(n); }
    // The values of `id`, set index by index.
    ColumnWriter column(uint64_t id) { return ColumnWriter(r_.store, id); }
    // Values that come from `source` when first read, for ids below `count`.
    void set_source(std::shared_ptr<const ColumnSource> source, size_t count) {
        r_.store.set_source(std::move(source), count);
    }
    // Stores a batch's changes, grouped by signal, each at its index plus
    // `index_offset` (a batch filled from a part of the input that counted
    // its time stamps from 0).
    void store(ChangeBatch& batch, uint32_t index_offset = 0);

    // The trace: values past the last time stamp read as Missing.
    LoadResult finish();

private:
    void keep_wanted();
    void store_one(const ChangeBatch& batch, const ChangeBatch::Entry& e, uint32_t index);
    // Stores runs [first, last) of a grouped batch.
    void store_runs(const ChangeBatch& batch, size_t first, size_t last, uint32_t index_offset);

    StopToken stop_;
    SignalFilter filter_;
    LoadProgress* progress_;
    TraceRecord r_;
    StringMap<size_t> scope_positions_;
};

}  // namespace wq
