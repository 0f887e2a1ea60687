// SignalStore: every signal's values, kept as change points.
//
// A signal's column is the list of points at which its value changes, in
// ascending time index order. The value at index i is the value of the last
// point at or before i; before the first point, and at or past the store's
// length, it is Missing. Memory therefore follows the number of changes, not
// signals x time stamps, and a run of equal values costs nothing. Columns
// keep their points compact (see column.hpp); values that do not fit a word
// live in the column's heap as a length head and bytes: Logic codes four to a
// byte, Wide words as 8 bytes each, Text as its bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bitpack.hpp"
#include "column.hpp"
#include "stop.hpp"
#include "value.hpp"

namespace wq {

class SignalStore;

// A Logic value's payload as a column keeps it: the codes most significant
// first, the leading ones that extension to the width gives back left out
// (a value written short equals it written in full), four 2-bit codes to a
// byte, or two 4-bit codes where a std_logic letter beyond 0 1 x z is among
// them. Appends the body to `body` and returns the payload's length (see
// payload_word).
uint32_t pack_logic(const uint8_t* codes, size_t n, std::vector<uint8_t>& body);
// The same for a digit string that classify_digits calls kLogic.
uint32_t pack_logic_digits(std::string_view digits, const DigitRules& rules, std::vector<uint8_t>& body);
// The same for two or more digits of only '0', '1', 'x' and 'z', some x or
// z, read without a table: the common Logic value of a Verilog trace.
uint32_t pack_four_state(const char* digits, size_t n, std::vector<uint8_t>& body);

// What a ColumnSource throws when the data it decodes turns out unreadable
// (a damaged stream of a file, found when its signal is first read).
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a store's values come from when they are decoded on first use, from
// a file that stays open while its trace lives.
class ColumnSource {
public:
    virtual ~ColumnSource() = default;
    // Records the values of `id` into its empty column with the store's
    // record functions; called once per column, from any thread.
    virtual void fill(SignalStore& store, uint64_t id, const StopToken& stop) const = 0;
};

class SignalStore {
public:
    // Indices at or past `length` read as Missing.
    void set_length(uint64_t length) { length_ = length; }
    uint64_t length() const { return length_; }

    // Stores `value` for `id` from `index` on (a Wide whose number fits in
    // 64 bits as an Int). `index` is never below the
    // index of an earlier call for the same id; a second call at the same
    // index replaces the first. Unchanged values add no point.
    void record(uint64_t id, uint32_t index, const SignalValue& value);
    // The same for a digit string that classify_digits calls kBits (Int or
    // Wide) or kLogic, and for a Text value, without building a SignalValue.
    void record_bits(uint64_t id, uint32_t index, std::string_view digits, const DigitRules& rules);
    void record_logic(uint64_t id, uint32_t index, std::string_view digits, const DigitRules& rules);
    // The same for a Logic value packed by pack_logic.
    void record_logic_payload(uint64_t id, uint32_t index, uint32_t length, const uint8_t* body);
    void record_text(uint64_t id, uint32_t index, std::string_view text);
    // The same for a number given as words, least significant first.
    void record_words(uint64_t id, uint32_t index, const uint64_t* words, size_t count);
    // Keeps the value in force before `index` at `index`: a point already
    // recorded there is dropped. Readers use it for a change that carries no
    // value, where the previous value stays.
    void carry(uint64_t id, uint32_t index) { replace_last_at(column_for(id), index); }
    // The same for an Int value, without building a SignalValue.
    void record_int(uint64_t id, uint32_t index, uint64_t value) {
        Column& c = column_for(id);
        if (replace_last_at(c, index)) {
            Point last = c.last();
            if (last.tag == kInt && last.word == value) return;
        }
        c.push_int(value, index);
    }

    // record_int for n values of one signal at once, the k-th given as
    // index(k) and value(k): one visit of its column for all of them.
    template <class Index, class Value>
    void record_int_run(uint64_t id, size_t n, Index&& index, Value&& value) {
        if (n == 0) return;
        record_int(id, index(0), value(0));
        // The last point now holds value(0) as an Int.
        Column& c = columns_[id];
        Point last = c.last();
        for (size_t k = 1; k < n;) {
            k += c.push_int_run(
                n - k, [&](size_t j) { return index(k + j); }, [&](size_t j) { return value(k + j); }, last);
            // Where the run stopped (a second value at one index, or a
            // block just sealed), the next value goes the careful way.
            if (k < n) {
                record_int(id, index(k), value(k));
                last = c.last();
                ++k;
            }
        }
    }
    // Asks the cache for the column of `id`, and for its tail once the
    // column itself has come: a reader of many columns calls both, well ahead.
    void prefetch_column(uint64_t id) const {
        if (id < columns_.size()) columns_[id].prefetch_fields();
    }
    void prefetch_tail(uint64_t id) const {
        if (id < columns_.size()) columns_[id].prefetch_tail();
    }

    // The columns of ids below `count` are filled by `source` the first time
    // anything reads them (column, get, given, for_each_run, cursors, fill).
    void set_source(std::shared_ptr<const ColumnSource> source, size_t count);
    // Fills the columns of `ids` now, in parallel on the oneTBB pool (reading
    // a column fills it too, alone); fill_all fills every column.
    void fill(const std::vector<uint64_t>& ids, const StopToken& stop = {}) const;
    void fill_all(const StopToken& stop = {}) const;
    // Whether reading `id` now decodes nothing.
    bool filled(uint64_t id) const {
        return !lazy_ || id >= lazy_->count || lazy_->done[id].load(std::memory_order_acquire);
    }
    // Empties the column of `id` for good: a source will not fill it.
    void drop(uint64_t id);

    // The value of `id` at `index`.
    SignalValue get(uint64_t id, uint64_t index) const;
    // The column of `id`, or nullptr when it never had a value; a column
    // decoded now from its source stops when `stop` asks.
    const Column* column(uint64_t id, const StopToken& stop = {}) const {
        ensure(id, stop);
        return id < columns_.size() && !columns_[id].empty() ? &columns_[id] : nullptr;
    }
    // The value of `id` at `index` as the file gave it: nothing where it gave
    // none (before any value, or past the length); Missing where it gave an
    // x that the reader keeps as Missing.
    std::optional<SignalValue> given(uint64_t id, uint64_t index) const;
    // Creates the columns of ids below n up front, so that threads can then
    // record into different columns at once.
    void add_columns(size_t n) {
        if (n > columns_.size()) columns_.resize(n);
    }
    // The last index recorded for `id`, or nothing before its first point
    // (for writers: it fills nothing).
    std::optional<uint32_t> last_index(uint64_t id) const {
        if (id >= columns_.size() || columns_[id].empty()) return std::nullopt;
        return columns_[id].last().time;
    }
    // Calls f(begin, end, value) for each run of indices in [0, end) over
    // which `id` keeps one stored value, in ascending order: the runs cover
    // [0, end) exactly, Missing included. Neighbouring runs may hold values
    // that compare equal (+0.0 and -0.0), never identical ones.
    template <class F>
    void for_each_run(uint64_t id, uint64_t end, F&& f) const;
    // Encodes what is still raw and releases spare capacity once loading is done.
    void seal();
    // Reads the column of `id` at ascending indices.
    ValueCursor cursor(uint64_t id) const { return ValueCursor(column(id), length_); }
    // Change points and bytes of the columns filled so far.
    size_t change_count() const;
    size_t size_in_memory() const;

private:
    // Fills column `id` from the source, once, if it has one.
    // A fill that fails or is stopped leaves the column empty, so the next
    // read decodes it again from the start.
    void ensure(uint64_t id, const StopToken& stop) const {
        if (!lazy_ || id >= lazy_->count || lazy_->done[id].load(std::memory_order_acquire)) return;
        std::call_once(lazy_->once[id], [&] {
            try {
                lazy_->source->fill(self(), id, stop);
                columns_[id].seal();
            } catch (...) {
                columns_[id] = Column{};
                throw;
            }
            lazy_->done[id].store(true, std::memory_order_release);
        });
    }
    // Lazy filling writes columns of a store that readers see as const.
    SignalStore& self() const { return const_cast<SignalStore&>(*this); }
    Column& column_for(uint64_t id) {
        if (id >= columns_.size()) columns_.resize(id + 1);
        return columns_[id];
    }
    // A new value at the index of the column's last point replaces that
    // point; returns the points left.
    static size_t replace_last_at(Column& c, uint32_t index) {
        if (!c.empty() && c.last().time == index) drop_last(c);
        return c.size();
    }
    static void finish_point(Column& c, size_t n, uint32_t index, ValueTag tag, uint64_t word);
    static void drop_last(Column& c);

    // Mutable: a column filled on first read changes a store readers hold as
    // const; each column is written once, under its once_flag.
    mutable std::vector<Column> columns_;
    uint64_t length_ = 0;
    struct Lazy {
        std::shared_ptr<const ColumnSource> source;
        size_t count;
        std::unique_ptr<std::once_flag[]> once;
        std::unique_ptr<std::atomic<bool>[]> done;  // filled: no call_once needed to read it
    };
    std::unique_ptr<Lazy> lazy_;
};

template <class F>
void SignalStore::for_each_run(uint64_t id, uint64_t end, F&& f) const {
    const Column* c = column(id);
    const uint64_t stored_end = std::min(end, length_);  // values past the store's length are Missing
    uint64_t at = 0;
    if (c) {
        PointReader reader(*c);
        Point current, p;
        bool started = false;
        while (at < stored_end && reader.next(p)) {
            uint64_t next = std::min<uint64_t>(p.time, stored_end);
            if (next > at) f(at, next, started ? c->value(current) : SignalValue{Missing{}});
            at = std::max(at, next);
            current = p;
            started = true;
        }
        if (at < stored_end) f(at, stored_end, c->value(current));
    } else if (stored_end) {
        f(0, stored_end, SignalValue{Missing{}});
    }
    if (stored_end < end) f(stored_end, end, SignalValue{Missing{}});
}

}  // namespace wq
