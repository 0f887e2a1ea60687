#include "builder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <set>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "text.hpp"

namespace wq {

namespace {

// A batch of fewer changes is stored by the calling thread alone.
constexpr size_t kParallelStoreChanges = size_t{1} << 11;

// The name limits, for every reader: a DataError (a ValueError in Python).
void check_name(std::string_view name, const char* what) {
    if (name.size() > kMaxNameBytes)
        throw DataError(std::string(what) + " longer than " + std::to_string(kMaxNameBytes) +
                        " bytes, more than this reader allows");
    if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) >= kMaxScopeDepth)
        throw DataError("scopes nest deeper than " + std::to_string(kMaxScopeDepth) +
                        " levels, more than this reader allows");
}

}  // namespace

size_t TraceBuilder::add_scope(const std::string& path) {
    check_name(path, "scope path");
    auto [it, fresh] = scope_positions_.try_emplace(path, r_.scopes.size());
    if (fresh) r_.scopes.push_back(path);
    return it->second;
}

void TraceBuilder::derive_scopes() {
    std::set<std::string> paths;
    for (const std::string& name : r_.names)
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
            paths.insert(name.substr(0, dot));
    r_.scopes.assign(paths.begin(), paths.end());
}

bool TraceBuilder::add_name(std::string name, uint64_t id, uint32_t width) {
    check_name(name, "variable name");
    auto [it, fresh] = r_.signals.try_emplace(name, SignalInfo{id, width});
    if (fresh) r_.names.push_back(std::move(name));
    return fresh;
}

SignalInfo* TraceBuilder::find_name(std::string_view name) {
    auto it = r_.signals.find(name);
    return it == r_.signals.end() ? nullptr : &it->second;
}

void ColumnWriter::set_text(uint32_t index, std::string_view text) {
    if (utf8_valid(text.data(), text.data() + text.size()))
        store_.record_text(id_, index, text);
    else
        store_.record_text(id_, index, utf8_lossy(text));
}

void ColumnWriter::set_digits(uint32_t index, std::string_view digits, const DigitRules& rules) {
    switch (classify_digits(digits, rules)) {
        case DigitsKind::kEmpty:
            return store_.record(id_, index, Missing{});
        case DigitsKind::kBits:
            return store_.record_bits(id_, index, digits, rules);
        case DigitsKind::kLogic:
            if (lone_x(digits, rules)) return store_.record(id_, index, Missing{});
            return store_.record_logic(id_, index, digits, rules);
        case DigitsKind::kText:
            return set_text(index, digits);
    }
}

void ColumnWriter::set_packed(uint32_t index, const uint8_t* bytes, uint64_t bits) {
    uint64_t count = (bits + 7) / 8;
    unsigned pad = static_cast<unsigned>(count * 8 - bits);
    thread_local std::vector<uint64_t> words;  // values are set from several threads
    words.assign((count + 7) / 8, 0);
    for (uint64_t k = 0; k < count; ++k) words[k / 8] |= uint64_t{bytes[count - 1 - k]} << (8 * (k % 8));
    if (pad)
        for (size_t w = 0; w < words.size(); ++w)
            words[w] = words[w] >> pad | (w + 1 < words.size() ? words[w + 1] << (64 - pad) : 0);
    store_.record_words(id_, index, words.data(), words.size());
}

void ChangeBatch::Entries::grow() {
    const size_t size = this->size(), capacity = std::max<size_t>(1024, 2 * this->capacity());
    auto data = std::make_unique_for_overwrite<Entry[]>(capacity);
    if (size) std::memcpy(data.get(), data_.get(), size * sizeof(Entry));
    data_ = std::move(data);
    end_ = data_.get() + size;
    limit_ = data_.get() + capacity;
}

namespace {

// Asks the cache for the line at p, to be read soon.
inline void prefetch_line([[maybe_unused]] const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#endif
}

// Asks the cache for the line `bytes` past p, to be written soon: it may lie
// past the end of p's array, and is never touched then (a prefetch does not
// fault).
inline void prefetch_write_past([[maybe_unused]] const void* p, [[maybe_unused]] size_t bytes) {
#if defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + bytes), 1);
#endif
}

// Writes each entry of [first, last) to `to` at place(e)++. Each place moves
// through its part of `to` in order: the line two ahead of it is asked for,
// rather than waited for at the first write to it.
template <class Entry, class Place>
void scatter(const Entry* first, const Entry* last, Entry* to, Place&& place) {
    for (const Entry* e = first; e != last; ++e) {
        uint32_t& at = place(*e);
        prefetch_write_past(to + at, 128);
        to[at++] = *e;
    }
}

}  // namespace

void ChangeBatch::group() {
    grouped_ = true;
    runs_.clear();
    run_ids_.clear();
    // Sorting pays only when the batch holds several changes per signal.
    if (signal_count_ > 2 * entries_.size()) return;
    starts_.assign(signal_count_ + 1, 0);
    for (const Entry& e : entries_) ++starts_[(e.id & kIdMask) + 1];
    for (size_t i = 1; i <= signal_count_; ++i) starts_[i] += starts_[i - 1];
    for (size_t i = 0; i < signal_count_; ++i)
        if (starts_[i + 1] > starts_[i]) {
            runs_.push_back(starts_[i]);
            run_ids_.push_back(static_cast<uint32_t>(i));
        }
    runs_.push_back(entries_.size());
    sorted_.resize(entries_.size());
    // Entries go straight to their signal's place while the places being
    // written stay few enough for the cache. With thousands of signals they
    // go first to one of at most 64 ranges of ids, then each range, now
    // small, to its signals' places: a second pass costs less than a write
    // to a line out of the cache for most entries.
    if (signal_count_ <= kDirectGroupSignals) {
        scatter(entries_.begin(), entries_.end(), sorted_.data(),
                [&](const Entry& e) -> uint32_t& { return starts_[e.id & kIdMask]; });
        entries_.swap(sorted_);
        return;
    }
    unsigned shift = 0;
    while ((signal_count_ - 1) >> shift >= kGroupRanges) ++shift;
    const size_t ranges = ((signal_count_ - 1) >> shift) + 1;
    std::array<uint32_t, kGroupRanges + 1> range_at{};
    for (size_t r = 0; r <= ranges; ++r) range_at[r] = starts_[std::min(r << shift, signal_count_)];
    std::array<uint32_t, kGroupRanges> next{};
    std::copy_n(range_at.begin(), ranges, next.begin());
    scatter(entries_.begin(), entries_.end(), sorted_.data(),
            [&](const Entry& e) -> uint32_t& { return next[(e.id & kIdMask) >> shift]; });
    for (size_t k = 0; k < sorted_.size(); ++k) {
        const Entry& e = sorted_[k];
        entries_[starts_[e.id & kIdMask]++] = e;
    }
}

void TraceBuilder::store_one(const ChangeBatch& batch, const ChangeBatch::Entry& e, uint32_t index) {
    const uint32_t id = e.id & ChangeBatch::kIdMask;
    if ((e.id & ChangeBatch::kLogicPayload) == ChangeBatch::kLogicPayload) {
        uint32_t length;
        std::memcpy(&length, batch.logic_.data() + e.word, 4);
        r_.store.record_logic_payload(id, index, length, batch.logic_.data() + e.word + 4);
    } else if (e.id & ChangeBatch::kOtherValue) {
        r_.store.record(id, index, batch.others_[e.word]);
    } else if (e.id & ChangeBatch::kWordsValue) {
        const uint64_t* number = batch.words_.data() + e.word;
        r_.store.record_words(id, index, number + 1, number[0]);
    } else {
        r_.store.record_int(id, index, e.word);
    }
}

void TraceBuilder::store_runs(const ChangeBatch& batch, size_t first, size_t last, uint32_t index_offset) {
    const ChangeBatch::Entry* entries = batch.entries_.data();
    const std::vector<size_t>& runs = batch.runs_;
    const uint32_t* ids = batch.run_ids_.data();
    // Each run visits another column, most likely out of the cache: its
    // fields are fetched two steps of kAhead runs before, its tail one step.
    // Its entries, written long before, are fetched two steps before too,
    // all their lines: the hardware would fetch one after another.
    constexpr size_t kAhead = 4;
    const char* fetched = reinterpret_cast<const char*>(entries + runs[first]);
    auto fetch_entries = [&](size_t run) {
        for (const char* end = reinterpret_cast<const char*>(entries + runs[run + 1]); fetched < end; fetched += 64)
            prefetch_line(fetched);
    };
    for (size_t r = first; r < std::min(last, first + 2 * kAhead); ++r) {
        fetch_entries(r);
        r_.store.prefetch_column(ids[r]);
    }
    for (size_t r = first; r < last; ++r) {
        if (r + 2 * kAhead < last) {
            r_.store.prefetch_column(ids[r + 2 * kAhead]);
            fetch_entries(r + 2 * kAhead);
        }
        if (r + kAhead < last) r_.store.prefetch_tail(ids[r + kAhead]);
        const ChangeBatch::Entry* e = entries + runs[r];
        const ChangeBatch::Entry* end = entries + runs[r + 1];
        const uint32_t id = ids[r];
        while (e < end) {
            // Plain Ints (no flag beside the id) go in together.
            const ChangeBatch::Entry* ints = e;
            while (e < end && e->id == id) ++e;
            r_.store.record_int_run(id, static_cast<size_t>(e - ints),
                                    [&](size_t k) { return ints[k].index + index_offset; },
                                    [&](size_t k) { return ints[k].word; });
            if (e < end) store_one(batch, *e, e->index + index_offset), ++e;
        }
    }
}

void TraceBuilder::store(ChangeBatch& batch, uint32_t index_offset) {
    if (!batch.grouped_) batch.group();
    if (batch.runs_.empty()) {
        for (const ChangeBatch::Entry& e : batch.entries_) store_one(batch, e, e.index + index_offset);
        return;
    }
    // Columns are independent: a large batch is stored on every core, in
    // pieces of whole runs of about equal changes. Isolated, so that a
    // thread waiting here takes no other work of its caller meanwhile.
    const std::vector<size_t>& runs = batch.runs_;
    const size_t total = runs.back(), run_count = runs.size() - 1;
    const size_t pieces = std::min(run_count, std::min<size_t>(total / kParallelStoreChanges,
                                                                8 * static_cast<size_t>(tbb::this_task_arena::max_concurrency())));
    if (pieces < 2) return store_runs(batch, 0, run_count, index_offset);
    r_.store.add_columns(batch.signal_count_);
    std::vector<size_t> cuts{0};
    for (size_t p = 1; p < pieces; ++p) {
        const size_t run = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), total * p / pieces) - runs.begin());
        if (run > cuts.back() && run < run_count) cuts.push_back(run);
    }
    cuts.push_back(run_count);
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, cuts.size() - 1, [&](size_t p) { store_runs(batch, cuts[p], cuts[p + 1], index_offset); });
    });
}

size_t TraceBuilder::add_enum_table(EnumTable table) {
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    r_.enum_tables.push_back(std::move(table));
    return r_.enum_tables.size() - 1;
}

void TraceBuilder::keep_wanted() {
    std::unordered_set<uint64_t> kept;
    for (const std::string& name : r_.names)
        if (filter_.wants(name)) kept.insert(r_.signals.find(name)->second.id);
    std::unordered_set<uint64_t> dropped;
    std::vector<std::string> names;
    for (std::string& name : r_.names) {
        auto it = r_.signals.find(name);
        if (kept.count(it->second.id)) {
            names.push_back(std::move(name));
        } else {
            dropped.insert(it->second.id);
            r_.signals.erase(it);
        }
    }
    r_.names = std::move(names);
    for (uint64_t id : dropped) r_.store.drop(id);
}

LoadResult TraceBuilder::finish() {
    if (progress_ && progress_->total) progress_->done = progress_->total.load();
    if (filter_.active()) keep_wanted();
    r_.store.set_length(r_.timestamps.size());
    r_.store.seal();
    return {std::make_shared<const Trace>(std::move(r_)), {}};
}

}  // namespace wq
