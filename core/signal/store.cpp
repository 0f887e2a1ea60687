#include "store.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace wq {

namespace {

// Appends a heap payload of `length` elements of this tag and returns its
// word; the body is copied from `bytes` when given.
uint64_t put_payload(std::vector<uint8_t>& heap, ValueTag tag, uint32_t length, const void* bytes) {
    const uint64_t offset = heap.size();
    const size_t body = payload_body_size(tag, length);
    if (length >= 255) {
        const auto* head = reinterpret_cast<const uint8_t*>(&length);
        heap.insert(heap.end(), head, head + 4);
    }
    // Copied straight to the end, not zeroed first.
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (b) heap.insert(heap.end(), b, b + body);
    else heap.resize(heap.size() + body);
    return payload_word(offset, length);
}

// A payload's fingerprint, from its length and first bytes: payloads that
// differ in it differ, and telling so reads no older payload out of the cache.
uint32_t fingerprint(const std::vector<uint8_t>& heap, ValueTag tag, uint64_t word) {
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    const Payload x = read_payload(heap.data(), word);
    const size_t size = std::min<size_t>(payload_body_size(tag, x.length), 64);
    uint64_t h = (x.length + uint64_t{1}) * kMix;
    size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        uint64_t u;
        std::memcpy(&u, x.bytes + k, 8);
        h = (h ^ u) * kMix;
    }
    // The last bytes a byte at a time: a copy of a length known only now
    // would be a call.
    uint64_t rest = 0;
    for (unsigned shift = 0; k < size; ++k, shift += 8) rest |= uint64_t{x.bytes[k]} << shift;
    h = (h ^ rest) * kMix;
    return static_cast<uint32_t>(h >> 32);
}

// A cleared scratch vector for a payload body; values are recorded from
// several threads at once.
std::vector<uint8_t>& body_scratch() {
    thread_local std::vector<uint8_t> body;
    body.clear();
    return body;
}

bool has_payload(ValueTag tag) { return tag == kWide || tag == kLogic || tag == kText; }

bool same_payload(const std::vector<uint8_t>& heap, ValueTag tag, uint64_t a, uint64_t b) {
    Payload x = read_payload(heap.data(), a), y = read_payload(heap.data(), b);
    if (x.length != y.length) return false;
    // An empty body may sit in a heap that holds no bytes at all.
    const size_t size = payload_body_size(tag, x.length);
    // Most bodies are a few bytes: compared inline, a word at a time.
    size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        uint64_t u, v;
        std::memcpy(&u, x.bytes + k, 8);
        std::memcpy(&v, y.bytes + k, 8);
        if (u != v) return false;
    }
    for (; k < size; ++k)
        if (x.bytes[k] != y.bytes[k]) return false;
    return true;
}

// Whether the payload of `word`, a recent one, has another fingerprint than `print`.
bool recent_differs(const Column& c, ValueTag tag, uint64_t word, uint32_t print) {
    for (const auto& r : c.recent)
        if (r.word == word && r.tag == tag) return r.print != print;
    return false;
}

// The payload just written for `word` (at the heap's end), or an identical
// one written a little earlier, whose word is returned and the new bytes freed.
uint64_t share_payload(Column& c, ValueTag tag, uint64_t word, uint32_t print) {
    for (const auto& r : c.recent) {
        if (r.tag != tag || r.print != print || payload_offset(r.word) >= payload_offset(word) ||
            !same_payload(c.heap, tag, r.word, word))
            continue;
        c.heap.resize(payload_offset(word));
        c.last_payload_own = false;
        return r.word;
    }
    c.recent[c.recent_next] = {word, tag, print};
    c.recent_next = static_cast<uint8_t>((c.recent_next + 1) % c.recent.size());
    c.last_payload_own = true;
    return word;
}

}  // namespace

uint32_t pack_logic(const uint8_t* codes, size_t n, std::vector<uint8_t>& body) {
    const size_t lead = redundant_lead(codes, n), count = n - lead;
    const bool nibbles = std::any_of(codes + lead, codes + n, [](uint8_t c) { return c > kLogicZ; });
    const uint32_t length = static_cast<uint32_t>(count) | (nibbles ? kNibbleCodes : 0);
    const size_t at = body.size();
    body.resize(at + payload_body_size(kLogic, length), 0);
    uint8_t* packed = body.data() + at;
    codes += lead;
    if (nibbles)
        for (size_t i = 0; i < count; ++i) packed[i / 2] |= static_cast<uint8_t>((codes[i] & 15u) << (4 * (i % 2)));
    else
        for (size_t i = 0; i < count; ++i) packed[i / 4] |= static_cast<uint8_t>((codes[i] & 3u) << (2 * (i % 4)));
    return length;
}

uint32_t pack_logic_digits(std::string_view digits, const DigitRules& rules, std::vector<uint8_t>& body) {
    uint8_t small[256];
    std::vector<uint8_t> large;
    uint8_t* codes = small;
    if (digits.size() > sizeof small) {
        large.resize(digits.size());
        codes = large.data();
    }
    size_t n = 0;
    for (char ch : digits) {
        const uint8_t cls = rules.classes[static_cast<uint8_t>(ch)];
        if (cls != kDigitCont) codes[n++] = logic_code(cls);
    }
    return pack_logic(codes, n, body);
}

namespace {

// How many bytes from p on, at most n (1 or more), equal p[0]: 16 at a time
// where the target has SSE2, for values of all x or all z.
size_t run_length(const char* p, size_t n) {
    size_t k = 1;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(p[0]);
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, first)));
        if (same != 0xFFFF) return k + static_cast<size_t>(std::countr_one(same));
    }
#endif
    while (k < n && p[k] == p[0]) ++k;
    return k;
}

}  // namespace

uint32_t pack_four_state(const char* digits, size_t n, std::vector<uint8_t>& body) {
    // 'x' and 'z' have bit 6 set, '0' and '1' not; the code is then the
    // digit's lowest bit, or 2 plus its second lowest.
    auto code = [](char c) { return static_cast<uint8_t>(c & 0x40 ? 2 | (c >> 1 & 1) : c & 1); };
    // The leading digits extension gives back, as redundant_lead finds them.
    size_t lead = 0;
    if (digits[0] & 0x40)
        lead = run_length(digits, n) - 1;
    else
        while (lead + 1 < n && digits[lead] == '0' && !(digits[lead + 1] & 0x40)) ++lead;
    const size_t count = n - lead, at = body.size();
    body.resize(at + (count + 3) / 4);
    uint8_t* packed = body.data() + at;
    const char* d = digits + lead;
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        *packed++ = static_cast<uint8_t>(code(d[i]) | code(d[i + 1]) << 2 | code(d[i + 2]) << 4 | code(d[i + 3]) << 6);
    if (i < count) {
        uint8_t last = 0;
        for (unsigned k = 0; i + k < count; ++k) last |= static_cast<uint8_t>(code(d[i + k]) << (2 * k));
        *packed = last;
    }
    return static_cast<uint32_t>(count);
}

void SignalStore::drop_last(Column& c) {
    Point last = c.last();
    // A payload written for the last point is the last one appended; one it
    // shares with earlier points stays.
    if (has_payload(last.tag) && c.last_payload_own) {
        c.heap.resize(payload_offset(last.word));
        for (auto& r : c.recent)
            if (payload_offset(r.word) >= c.heap.size()) r = {};
    }
    c.last_payload_own = false;
    c.pop();
}

// Appends the point whose word (and heap payload, already written) is given,
// unless it is identical in representation to the value in force; Missing
// before the first point is already in force.
void SignalStore::finish_point(Column& c, size_t n, uint32_t index, ValueTag tag, uint64_t word) {
    bool same;
    const uint32_t print = has_payload(tag) ? fingerprint(c.heap, tag, word) : 0;
    if (n == 0) {
        same = tag == kMissing;
        if (same) c.missing_from = std::min(c.missing_from, index);
    } else if (Point last = c.last(); last.tag != tag) {
        same = false;
    } else if (has_payload(tag)) {
        same = !recent_differs(c, tag, last.word, print) && same_payload(c.heap, tag, last.word, word);
    } else {
        same = last.word == word;
    }
    if (same) {
        if (has_payload(tag)) c.heap.resize(payload_offset(word));
        return;
    }
    if (has_payload(tag)) word = share_payload(c, tag, word, print);
    c.push({word, index, tag});
}

void SignalStore::record(uint64_t id, uint32_t index, const SignalValue& value) {
    switch (tag_of(value)) {
        case kInt:
            return record_int(id, index, std::get<uint64_t>(value));
        case kLogic: {
            const std::vector<uint8_t>& codes = std::get<Logic>(value).codes;
            std::vector<uint8_t>& body = body_scratch();
            const uint32_t length = pack_logic(codes.data(), codes.size(), body);
            return record_logic_payload(id, index, length, body.data());
        }
        case kText:
            return record_text(id, index, std::get<Text>(value).text);
        case kWide: {
            const auto& words = std::get<Wide>(value).words;
            return record_words(id, index, words.data(), words.size());
        }
        case kReal:
        case kMissing:
            break;  // a word of their own
    }
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = 0;
    if (tag_of(value) == kReal) std::memcpy(&word, &std::get<double>(value), 8);
    finish_point(c, n, index, tag_of(value), word);
}

void SignalStore::record_logic(uint64_t id, uint32_t index, std::string_view digits, const DigitRules& rules) {
    std::vector<uint8_t>& body = body_scratch();
    const uint32_t length = pack_logic_digits(digits, rules, body);
    record_logic_payload(id, index, length, body.data());
}

void SignalStore::record_logic_payload(uint64_t id, uint32_t index, uint32_t length, const uint8_t* body) {
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = put_payload(c.heap, kLogic, length, body);
    finish_point(c, n, index, kLogic, word);
}

void SignalStore::record_words(uint64_t id, uint32_t index, const uint64_t* words, size_t count) {
    while (count && words[count - 1] == 0) --count;
    if (count <= 1) return record_int(id, index, count ? words[0] : 0);
    Column& c = column_for(id);
    size_t n = replace_last_at(c, index);
    uint64_t word = put_payload(c.heap, kWide, static_cast<uint32_t>(count), words);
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
    uint64_t word = put_payload(c.heap, kText, static_cast<uint32_t>(text.size()), text.data());
    finish_point(c, n, index, kText, word);
}

void SignalStore::set_source(std::shared_ptr<const ColumnSource> source, size_t count) {
    add_columns(count);
    lazy_ = std::make_unique<Lazy>(Lazy{std::move(source), count, std::make_unique<std::once_flag[]>(count),
                                        std::make_unique<std::atomic<bool>[]>(count)});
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
    if (lazy_ && id < lazy_->count) std::call_once(lazy_->once[id], [&] { lazy_->done[id] = true; });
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
    auto p = c->at(index);
    return p ? c->value(*p) : SignalValue{Missing{}};
}

std::optional<SignalValue> SignalStore::given(uint64_t id, uint64_t index) const {
    ensure(id, {});
    if (id >= columns_.size() || index >= length_) return std::nullopt;
    const Column& c = columns_[id];
    if (auto p = c.at(index)) return c.value(*p);
    if (index >= c.missing_from) return Missing{};
    return std::nullopt;
}

void SignalStore::seal() {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, columns_.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t id = r.begin(); id < r.end(); ++id) columns_[id].seal();
    });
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
