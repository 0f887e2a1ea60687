#include "store.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace wq {

namespace {

uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Appends a heap payload and returns its offset.
uint64_t put_payload(std::vector<uint8_t>& heap, uint32_t length, const void* bytes, size_t n) {
    uint64_t offset = heap.size();
    heap.resize(heap.size() + 4 + n);
    std::memcpy(heap.data() + offset, &length, 4);
    if (n && bytes) std::memcpy(heap.data() + offset + 4, bytes, n);
    return offset;
}

// Appends a Logic payload of `count` codes, four 2-bit codes to a byte, and
// returns its offset; `each(put)` calls put(code) once per code, in order.
template <class Each>
uint64_t put_logic(std::vector<uint8_t>& heap, size_t count, Each&& each) {
    uint64_t offset = put_payload(heap, static_cast<uint32_t>(count), nullptr, (count + 3) / 4);
    uint8_t* packed = heap.data() + offset + 4;
    std::memset(packed, 0, (count + 3) / 4);
    size_t i = 0;
    each([&](uint8_t code) {
        packed[i / 4] |= static_cast<uint8_t>((code & 3) << (2 * (i % 4)));
        ++i;
    });
    return offset;
}

size_t payload_size(const std::vector<uint8_t>& heap, ValueTag tag, uint64_t offset) {
    uint32_t length = load_u32(heap.data() + offset);
    switch (tag) {
        case kWide: return 4 + size_t{length} * 8;
        case kLogic: return 4 + (size_t{length} + 3) / 4;
        default: return 4 + size_t{length};
    }
}

bool has_payload(ValueTag tag) { return tag == kWide || tag == kLogic || tag == kText; }

}  // namespace

SignalValue Column::value(size_t k) const {
    ValueTag t = tag(k);
    uint64_t w = word(k);
    switch (t) {
        case kInt:
            return w;
        case kReal: {
            double d;
            std::memcpy(&d, &w, 8);
            return d;
        }
        case kMissing:
            return Missing{};
        default:
            break;
    }
    const uint8_t* p = heap.data() + w;
    uint32_t length = load_u32(p);
    p += 4;
    if (t == kWide) {
        Wide v;
        v.words.resize(length);
        if (length) std::memcpy(v.words.data(), p, size_t{length} * 8);
        return v;
    }
    if (t == kLogic) {
        Logic v;
        v.codes.resize(length);
        for (uint32_t i = 0; i < length; ++i) v.codes[i] = (p[i / 4] >> (2 * (i % 4))) & 3;
        return v;
    }
    return Text{std::string(reinterpret_cast<const char*>(p), length)};
}

size_t Column::points_through(uint64_t index) const {
    return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), index) - times.begin());
}

size_t Column::size_in_memory() const {
    return sizeof(Column) + times.capacity() * 4 + words.capacity() + tags.capacity() +
           heap.capacity();
}

void SignalStore::append(Column& c, uint32_t index, ValueTag tag, uint64_t word) {
    unsigned need = bytes_for_word(word);
    if (need > c.word_bytes) {
        // Re-pack every word at the new width, from the back so nothing is overwritten.
        size_t n = c.size();
        c.words.resize(n * need);
        for (size_t k = n; k-- > 0;) {
            uint64_t w = 0;
            std::memcpy(&w, c.words.data() + k * c.word_bytes, c.word_bytes);
            std::memcpy(c.words.data() + k * need, &w, need);
        }
        c.word_bytes = static_cast<uint8_t>(need);
    }
    if (tag != kInt || !c.tags.empty()) {
        c.tags.resize(c.size(), kInt);  // the first non-Int point starts the tag list
        c.tags.push_back(tag);
    }
    c.times.push_back(index);
    size_t at = c.words.size();
    c.words.resize(at + c.word_bytes);
    std::memcpy(c.words.data() + at, &word, c.word_bytes);
}

void SignalStore::drop_last(Column& c) {
    size_t k = c.size() - 1;
    ValueTag t = c.tag(k);
    // The heap payload of the last point is the last one appended.
    if (has_payload(t)) c.heap.resize(c.word(k));
    c.times.pop_back();
    c.words.resize(k * c.word_bytes);
    if (!c.tags.empty()) c.tags.pop_back();
}

// A new value at the index of the column's last point replaces that point.
size_t SignalStore::replace_last_at(Column& c, uint32_t index) {
    size_t n = c.size();
    if (n && c.times[n - 1] == index) {
        drop_last(c);
        --n;
    }
    return n;
}

// Appends the point whose word (and heap payload, already written) is given,
// unless it is identical in representation to the value in force; Missing
// before the first point is already in force.
void SignalStore::finish_point(Column& c, size_t n, uint32_t index, ValueTag tag, uint64_t word) {
    bool same;
    if (n == 0) {
        same = tag == kMissing;
        if (same) c.missing_from = std::min(c.missing_from, index);
    } else if (c.tag(n - 1) != tag) {
        same = false;
    } else if (has_payload(tag)) {
        uint64_t prev = c.word(n - 1);
        size_t len = payload_size(c.heap, tag, prev);
        same = len == c.heap.size() - word &&
               std::memcmp(c.heap.data() + prev, c.heap.data() + word, len) == 0;
    } else {
        same = c.word(n - 1) == word;
    }
    if (same) {
        if (has_payload(tag)) c.heap.resize(word);
        return;
    }
    append(c, index, tag, word);
}

void SignalStore::record(uint64_t id, uint32_t index, const SignalValue& value) {
    switch (tag_of(value)) {
        case kInt:
            return record_int(id, index, std::get<uint64_t>(value));
        case kLogic: {
            const auto& codes = std::get<Logic>(value).codes;
            Column& c = column_for(id);
            size_t n = replace_last_at(c, index);
            uint64_t word = put_logic(c.heap, codes.size(), [&](auto put) {
                for (uint8_t code : codes) put(code);
            });
            return finish_point(c, n, index, kLogic, word);
        }
        case kText:
            return record_text(id, index, std::get<Text>(value).text);
        case kWide: {
            const auto& words = std::get<Wide>(value).words;
            return record_words(id, index, words.data(), words.size());
        }
        default:
            break;
    }
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = 0;
    if (tag_of(value) == kReal) std::memcpy(&word, &std::get<double>(value), 8);
    finish_point(c, n, index, tag_of(value), word);
}

void SignalStore::record_logic(uint64_t id, uint32_t index, std::string_view digits, const DigitRules& rules) {
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    size_t count = 0;
    for (char ch : digits) count += rules.classes[static_cast<uint8_t>(ch)] != kDigitCont;
    uint64_t word = put_logic(c.heap, count, [&](auto put) {
        for (char ch : digits) {
            uint8_t cls = rules.classes[static_cast<uint8_t>(ch)];
            if (cls != kDigitCont) put(logic_code(cls));
        }
    });
    finish_point(c, n, index, kLogic, word);
}

void SignalStore::record_words(uint64_t id, uint32_t index, const uint64_t* words, size_t count) {
    while (count && words[count - 1] == 0) --count;
    if (count <= 1) return record_int(id, index, count ? words[0] : 0);
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = put_payload(c.heap, static_cast<uint32_t>(count), words, count * 8);
    finish_point(c, n, index, kWide, word);
}

void SignalStore::record_bits(uint64_t id, uint32_t index, std::string_view digits, const DigitRules& rules) {
    if (auto bits = pack_short_digits(digits, rules)) return record_int(id, index, *bits);
    thread_local std::vector<uint64_t> words;  // readers record from several threads at once
    pack_digit_words(digits, rules, words);
    record_words(id, index, words.data(), words.size());
}

void SignalStore::record_text(uint64_t id, uint32_t index, std::string_view text) {
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = put_payload(c.heap, static_cast<uint32_t>(text.size()), text.data(), text.size());
    finish_point(c, n, index, kText, word);
}

void SignalStore::set_source(std::shared_ptr<const ColumnSource> source, size_t count) {
    add_columns(count);
    lazy_ = std::make_unique<Lazy>(Lazy{std::move(source), count, std::make_unique<std::once_flag[]>(count)});
}

void SignalStore::fill(const std::vector<uint64_t>& ids, const StopToken& stop) const {
    if (!lazy_) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t k = r.begin(); k < r.end(); ++k) {
            stop.check();
            ensure(ids[k], stop);
        }
    });
}

void SignalStore::drop(uint64_t id) {
    if (lazy_ && id < lazy_->count) std::call_once(lazy_->once[id], [] {});
    if (id < columns_.size()) columns_[id] = Column{};
}

void SignalStore::fill_all(const StopToken& stop) const {
    if (!lazy_) return;
    std::vector<uint64_t> ids(lazy_->count);
    for (uint64_t id = 0; id < ids.size(); ++id) ids[id] = id;
    fill(ids, stop);
}

SignalValue SignalStore::get(uint64_t id, uint64_t index) const {
    const Column* c = column(id);
    if (!c || index >= length_) return Missing{};
    size_t k = c->points_through(index);
    if (k == 0) return Missing{};
    return c->value(k - 1);
}

std::optional<SignalValue> SignalStore::given(uint64_t id, uint64_t index) const {
    ensure(id, {});
    if (id >= columns_.size() || index >= length_) return std::nullopt;
    const Column& c = columns_[id];
    size_t k = c.points_through(index);
    if (k) return c.value(k - 1);
    if (index >= c.missing_from) return Missing{};
    return std::nullopt;
}

void Column::shrink() {
    times.shrink_to_fit();
    words.shrink_to_fit();
    tags.shrink_to_fit();
    heap.shrink_to_fit();
}

void SignalStore::shrink() {
    for (Column& c : columns_) c.shrink();
}

size_t SignalStore::change_count() const {
    size_t n = 0;
    for (const Column& c : columns_) n += c.size();
    return n;
}

size_t SignalStore::size_in_memory() const {
    size_t n = sizeof(*this) + (columns_.capacity() - columns_.size()) * sizeof(Column);
    for (const Column& c : columns_) n += c.size_in_memory();
    return n;
}

}  // namespace wq
