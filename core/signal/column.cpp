#include "column.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>

namespace wq {

namespace {

// Whole tails (a block and the points kept, the most a tail holds) are cut
// from runs of memory that the kernel is asked to back with huge pages. A
// trace of thousands of busy signals visits thousands of tails for each
// chunk of its input; on pages of 4 KB, each visit would miss the TLB. The
// runs are given back once no tail is left in them, as after a load.
class TailSlots {
public:
    static constexpr size_t kSlotBytes = (Column::kBlockPoints + Column::kTailKeep) * sizeof(Point);

    void* take() {
        std::lock_guard lock(mutex_);
        if (free_.empty() && left_ < kSlotBytes) add_run();
        ++live_;
        if (!free_.empty()) {
            void* p = free_.back();
            free_.pop_back();
            return p;
        }
        void* p = next_;
        next_ += kSlotBytes;
        left_ -= kSlotBytes;
        return p;
    }

    void give(void* p) noexcept {
        std::lock_guard lock(mutex_);
        if (--live_ > 0) {
            free_.push_back(p);
            return;
        }
        for (void* run : runs_) ::munmap(run, kRunBytes + kHugePage);
        runs_.clear();
        free_.clear();
        next_ = nullptr;
        left_ = 0;
    }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kRunBytes = size_t{32} << 20;

    void add_run() {
        // Room first, so that neither a run's mapping nor give() can fail to be kept.
        runs_.reserve(runs_.size() + 1);
        free_.reserve((runs_.size() + 1) * (kRunBytes / kSlotBytes));
        // One page more than the run, so that the run can start on a huge page.
        void* run = ::mmap(nullptr, kRunBytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (run == MAP_FAILED) throw std::bad_alloc();
        runs_.push_back(run);
        const auto at = (reinterpret_cast<uintptr_t>(run) + kHugePage - 1) & ~(kHugePage - 1);
        next_ = reinterpret_cast<char*>(at);
        left_ = kRunBytes;
#if defined(MADV_HUGEPAGE)
        ::madvise(next_, kRunBytes, MADV_HUGEPAGE);
#endif
    }

    std::mutex mutex_;
    std::vector<void*> runs_;
    std::vector<void*> free_;
    char* next_ = nullptr;
    size_t left_ = 0;
    size_t live_ = 0;
};

// Never destroyed: a trace may outlive the statics of the library.
TailSlots& tail_slots() {
    static TailSlots* slots = new TailSlots;
    return *slots;
}

// Zero bytes kept after the encoded blocks, so that bit fields and plane
// words can be read 8 bytes at a time up to their very end.
constexpr size_t kSlack = 16;
// The most stamps one plane block covers.
constexpr uint64_t kMaxPlaneSpan = uint64_t{1} << 22;

enum : uint8_t { kPointsLayout = 0, kPlaneLayout = 1 };
enum : uint8_t { kAlternating = 1, kExceptions = 2, kValueDeltas = 4 };

uint64_t low_mask(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// `width` bits (up to 64) at bit offset `bit` of `base`; reads 9 bytes from
// base + bit / 8 at most.
uint64_t load_bits(const uint8_t* base, uint64_t bit, unsigned width) {
    if (width == 0) return 0;
    const uint8_t* p = base + bit / 8;
    unsigned shift = bit % 8;
    uint64_t v = load_u64(p) >> shift;
    if (shift + width > 64) v |= uint64_t{p[8]} << (64 - shift);
    return v & low_mask(width);
}

// ORs `width` bits of v into zero bits at bit offset `bit` of `base`.
void store_bits(uint8_t* base, uint64_t bit, unsigned width, uint64_t v) {
    if (width == 0) return;
    v &= low_mask(width);
    uint8_t* p = base + bit / 8;
    unsigned shift = bit % 8;
    uint64_t w = load_u64(p) | v << shift;
    std::memcpy(p, &w, 8);
    if (shift + width > 64) p[8] |= static_cast<uint8_t>(v >> (64 - shift));
}

// Writes bit fields one after another from bit 0 of `out`, whose bytes are
// zero, a word at a time: a field ORed into memory right after the last one
// would wait on that store. The last word may reach 7 bytes past the fields;
// it is ORed in too, so two writers may fill neighbouring fields at once.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    ~BitWriter() {
        if (fill_) flush();
    }
    // The low `width` bits of v (up to 64).
    void put(uint64_t v, unsigned width) {
        if (width == 0) return;
        v &= low_mask(width);
        acc_ |= v << fill_;
        if (fill_ + width < 64) {
            fill_ += width;
            return;
        }
        flush();
        acc_ = fill_ ? v >> (64 - fill_) : 0;
        fill_ = fill_ + width - 64;
    }
    // Sets the bit at `bit`, at or past every bit written before.
    void set(uint64_t bit) {
        while (bit >= 64 * (word_ + 1)) {
            flush();
            acc_ = 0;
        }
        acc_ |= uint64_t{1} << (bit % 64);
        fill_ = 1;  // the word holds something to write
    }

private:
    void flush() {
        uint64_t word;
        std::memcpy(&word, out_ + 8 * word_, 8);
        word |= acc_;
        std::memcpy(out_ + 8 * word_++, &word, 8);
    }
    uint8_t* out_;
    uint64_t acc_ = 0;
    uint64_t word_ = 0;
    unsigned fill_ = 0;
};

// Sets bits [a, b) of a word array.
[[gnu::always_inline]] inline void set_bits(uint64_t* words, uint64_t a, uint64_t b) {
    if (a >= b) return;
    uint64_t first = a / 64, last = (b - 1) / 64;
    uint64_t head = ~uint64_t{0} << (a % 64), tail = low_mask(static_cast<unsigned>((b - 1) % 64 + 1));
    if (first == last) {
        words[first] |= head & tail;
        return;
    }
    words[first] |= head;
    for (uint64_t w = first + 1; w < last; ++w) words[w] = ~uint64_t{0};  // mostly a word or two
    words[last] |= tail;
}

bool by_time(const Point& p, uint64_t t) { return p.time < t; }

// Byte i of kSpreadBits[b] is bit i of b.
constexpr std::array<uint64_t, 256> kSpreadBits = [] {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i) table[b] |= uint64_t{(b >> i) & 1u} << (8 * i);
    return table;
}();

// Times in a points block are Elias-Fano coded: for point k >= 1 the rise
// u = t[k] - t[0] - k * min_delta (never falling) is split into its low
// `low_bits` bits, packed, and its high part h, marked by a one at bit
// h + k - 1 of a bit array. That costs about 2 + low_bits bits a point, as
// little as coding the deltas, and decodes without a chain from one point
// to the next. The low width that makes the high array about one bit per
// point:
unsigned elias_fano_low_bits(uint64_t rise, size_t count) {
    uint64_t per = rise / count;
    return per ? static_cast<unsigned>(std::bit_width(per)) - 1 : 0;
}

}  // namespace

// A points block starts with this header. Then, when some points carry
// another tag than the block's own (exceptions): a u16 count of them, their
// positions (u8), tags (u8; bit 7: the value of the Int point after it, in
// an alternating block), a u8 width and a u64 base, and the words of those
// that are not Missing packed at that width above the base. Then, with kValueDeltas, the u64 least
// delta. Then the words of the block's own points, value_bits each: above
// base_value, or, with kValueDeltas, the wrapping difference from the point
// before above the least delta. Then the times' low bits, (count - 1) x
// low_bits bits; from the next byte, their high array (see
// elias_fano_low_bits).
struct Column::PointsHeader {
    uint8_t layout = kPointsLayout;  // the block's tag in the high four bits
    uint8_t low_bits = 0, value_bits = 0, flags = 0;
    uint32_t min_delta = 0;
    uint64_t base_value = 0;  // the least word, or the first one
    ValueTag tag() const { return static_cast<ValueTag>(layout >> 4); }
};

// A plane block: an 8-byte header (layout, planes, 2 spare bytes, span),
// then for each group of 64 stamps one word per bit of the value.
struct Column::PlaneView {
    static constexpr size_t kHeader = 8;
    const uint8_t* words;
    unsigned planes;
    uint32_t span;  // stamps covered from the block's first time; the last one is its last point

    uint64_t word(uint64_t group, unsigned j) const { return load_u64(words + (group * planes + j) * 8); }
    uint64_t groups() const { return (uint64_t{span} + 63) / 64; }
    uint64_t value(uint64_t pos) const {
        uint64_t g = pos / 64, v = 0;
        unsigned s = pos % 64;
        for (unsigned j = 0; j < planes; ++j) v |= ((word(g, j) >> s) & 1) << j;
        return v;
    }
    // Bit k set where stamp 64 g + k holds a point: its value differs from
    // the stamp before, or it is the first.
    uint64_t changes(uint64_t g) const {
        uint64_t c = g == 0;
        for (unsigned j = 0; j < planes; ++j) {
            uint64_t w = word(g, j);
            uint64_t before = g ? word(g - 1, j) >> 63 : 0;
            c |= w ^ (w << 1 | before);
        }
        uint64_t valid = uint64_t{span} - g * 64;
        return valid < 64 ? c & low_mask(static_cast<unsigned>(valid)) : c;
    }
    // 64 bits of plane j from stamp pos on; stamps past the span read as 0.
    uint64_t bits_from(uint64_t pos, unsigned j) const {
        uint64_t g = pos / 64;
        unsigned s = pos % 64;
        uint64_t w = word(g, j) >> s;
        if (s && g + 1 < groups()) w |= word(g + 1, j) << (64 - s);
        return w;
    }
    // Whether the stamps pos.. pass the test, 64 at a time: for a
    // comparison, the planes from the highest down, as a comparator does.
    uint64_t test_from(uint64_t pos, const BitTest& test) const {
        if (test.kind == BitTest::Bit) return test.constant < planes ? bits_from(pos, static_cast<unsigned>(test.constant)) : 0;
        if (test.kind == BitTest::NonZero) {
            uint64_t any = 0;
            for (unsigned j = 0; j < planes; ++j) any |= bits_from(pos, j);
            return any;
        }
        uint64_t greater = 0, equal = ~uint64_t{0};
        if (planes < 64 && test.constant >> planes) {
            equal = 0;  // the constant is wider than any value here
        } else {
            for (unsigned j = planes; j-- > 0;) {
                uint64_t w = bits_from(pos, j);
                if (test.constant >> j & 1) {
                    equal &= w;
                } else {
                    greater |= equal & w;
                    equal &= ~w;
                }
            }
        }
        switch (test.kind) {
            case BitTest::Equal: return equal;
            case BitTest::Greater: return greater;
            case BitTest::GreaterEqual: return greater | equal;
            case BitTest::Less: return ~(greater | equal);
            case BitTest::LessEqual: return ~greater;
            case BitTest::NonZero:
            case BitTest::Bit: break;  // not comparisons
        }
        return 0;
    }
    // out[t] = the value at stamp 64 group + skip + t, for t < take.
    void values_of_group(uint64_t group, unsigned skip, uint64_t take, uint64_t* out) const {
        uint64_t t = 0;
        if (planes <= 8) {
            // Eight stamps at a time: each plane's byte spread to one bit a
            // byte, the planes' bytes ORed into the values' bytes.
            std::array<uint64_t, 8> w{};
            for (unsigned j = 0; j < planes; ++j) w[j] = word(group, j) >> skip;
            for (; t + 8 <= take; t += 8) {
                uint64_t bytes = 0;
                for (unsigned j = 0; j < planes; ++j) bytes |= kSpreadBits[w[j] >> t & 255] << j;
                for (unsigned i = 0; i < 8; ++i) out[t + i] = bytes >> (8 * i) & 255;
            }
        }
        for (; t < take; ++t) {
            uint64_t value = 0;
            for (unsigned j = 0; j < planes; ++j) value |= (word(group, j) >> (skip + t) & 1) << j;
            out[t] = value;
        }
    }
    // ORs into dst, from bit dbit on, whether n stamps from pos pass the
    // test: a destination word at a time.
    void or_test(uint64_t* dst, uint64_t dbit, uint64_t pos, uint64_t n, const BitTest& test) const {
        while (n) {
            unsigned offset = dbit % 64;
            uint64_t take = std::min<uint64_t>(n, 64 - offset);
            dst[dbit / 64] |= (test_from(pos, test) & low_mask(static_cast<unsigned>(take))) << offset;
            dbit += take;
            pos += take;
            n -= take;
        }
    }
};

Column::PlaneView Column::plane(size_t b) const {
    const uint8_t* p = data_.data() + blocks_[b].data;
    uint32_t span;
    std::memcpy(&span, p + 4, 4);
    return {p + PlaneView::kHeader, p[1], span};
}

uint32_t Column::first_time() const { return blocks_.empty() ? tail_.front().time : blocks_.front().first_time; }

Point Column::last_sealed() const { return point_at(blocks_.size() - 1, blocks_.back().last_time); }

void Column::push(const Point& p) {
    non_int_ += p.tag != kInt;
    tail_non_ints_ += p.tag != kInt;
    not_bits_ += p.tag == kReal || p.tag == kText;
    if (p.tag == kInt) max_int_ = std::max(max_int_, p.word);
    grow_tail(tail_.size() + 1);
    tail_.push_back(p);
    if (tail_.size() >= kBlockPoints + kTailKeep) seal_front(kBlockPoints);
}

void Column::pop() {
    if (tail_.empty()) unseal_last();
    non_int_ -= tail_.back().tag != kInt;
    tail_non_ints_ -= tail_.back().tag != kInt;
    not_bits_ -= tail_.back().tag == kReal || tail_.back().tag == kText;
    tail_.pop_back();
}

void GrowingBytes::reallocate(size_t n) {
    if (n == 0) {
        std::free(data_);
        data_ = nullptr;
    } else {
        void* p = std::realloc(data_, n);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
    }
    capacity_ = n;
}

// Under AddressSanitizer every tail stays a heap block of its own, so that
// an access past its end is caught rather than landing in the next slot.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTailsInSlots = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kTailsInSlots = false;
#else
constexpr bool kTailsInSlots = true;
#endif
#else
constexpr bool kTailsInSlots = true;
#endif

void* take_tail_memory(size_t bytes) {
    return kTailsInSlots && bytes == TailSlots::kSlotBytes ? tail_slots().take() : ::operator new(bytes);
}

void give_tail_memory(void* p, size_t bytes) noexcept {
    if (kTailsInSlots && bytes == TailSlots::kSlotBytes) tail_slots().give(p);
    else ::operator delete(p);
}

void Column::seal() {
    while (!tail_.empty()) seal_front(std::min(tail_.size(), kBlockPoints));
    decltype(tail_)().swap(tail_);
    blocks_.shrink_to_fit();
    data_.shrink_to_fit();
    heap.shrink_to_fit();
}

void Column::seal_front(size_t n) {
    const Point* p = tail_.data();
    // With thousands of busy columns the front of a tail has long left the
    // cache: ask for all its lines at once rather than one after another.
#if defined(__GNUC__)
    for (size_t k = 0; k < n; k += 64 / sizeof(Point)) __builtin_prefetch(p + k);
#endif
    // Where some points of the tail are not Ints, a front that holds any is
    // surveyed by the encoding, by tag: here it needs only their count and
    // the least time step.
    size_t non_ints = 0;
    uint32_t dmin = UINT32_MAX;
    if (tail_non_ints_ != 0) {
        non_ints = p[0].tag != kInt;
        for (size_t k = 1; k < n; ++k) {
            non_ints += p[k].tag != kInt;
            dmin = std::min(dmin, p[k].time - p[k - 1].time);
        }
    }
    if (non_ints != 0) {
        tail_non_ints_ -= non_ints;
        Survey s;
        s.non_ints = non_ints;
        s.dmin = dmin;
        encode_points(p, n, s);
    } else {
        seal_ints(p, n);
    }
    sealed_points_ += n;
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(n));
}

void Column::seal_ints(const Point* p, size_t n) {
    // In locals, not in `s`, whose address escapes: the loop then keeps
    // them in registers.
    bool distinct = true;
    uint64_t lo = p[0].word, hi = p[0].word, dlo = UINT64_MAX, dhi = 0;
    uint32_t dmin = UINT32_MAX;
    for (size_t k = 1; k < n; ++k) {
        const uint64_t word = p[k].word;
        lo = std::min(lo, word);
        hi = std::max(hi, word);
        const uint64_t d = word - p[k - 1].word;
        dlo = std::min(dlo, d);
        dhi = std::max(dhi, d);
        distinct &= d != 0;
        dmin = std::min(dmin, p[k].time - p[k - 1].time);
    }
    const Survey s{0, distinct, lo, hi, dlo, dhi, dmin};
    // A plane costs a bit per stamp and value bit; take it where that is
    // no dearer than the packed points, or than a byte per point.
    uint64_t rise = n > 1 ? uint64_t{p[n - 1].time} - p[0].time - (n - 1) * uint64_t{dmin} : 0;
    unsigned low_bits = n > 1 ? elias_fano_low_bits(rise, n - 1) : 0;
    uint64_t time_bits = n > 1 ? (n - 1) * low_bits + (rise >> low_bits) + n - 1 : 0;
    uint64_t value_bits = hi <= 1 ? 0 : std::bit_width(hi - lo);
    unsigned planes = std::max(1, static_cast<int>(std::bit_width(hi)));
    uint64_t span = uint64_t{p[n - 1].time} - p[0].time + 1;
    uint64_t packed = time_bits + n * value_bits + 8 * sizeof(PointsHeader);
    if (s.distinct && planes * span <= std::max<uint64_t>(packed, (planes == 1 ? 16 : 8) * n))
        encode_plane(p, n, planes);
    else
        encode_points(p, n, s);
}

namespace {

// Room for `bytes` more bytes of zeros before the slack; returns their offset.
size_t grow(GrowingBytes& data, size_t bytes) {
    size_t at = data.empty() ? 0 : data.size() - kSlack;
    size_t need = at + bytes + kSlack;
    // Twice the room each time: few reallocations while a busy column
    // grows, and seal() gives the spare room back.
    if (need > data.capacity()) data.reserve(std::max(need, 2 * data.capacity() + 64));
    data.resize(need);
    return at;
}

}  // namespace

void Column::encode_points(const Point* p, size_t n, const Survey& survey) {
    PointsHeader h;
    // The block's tag is its most common one; the other points are listed apart.
    std::array<size_t, 16> tags{};
    if (2 * survey.non_ints < n) {
        // Ints are most of the points: no need to count the other tags.
        tags[kInt] = n - survey.non_ints;
    } else {
        // Counted in four tables in turn: a run of one tag then adds to a
        // counter every fourth point, not waiting on the one it just wrote.
        static_assert(kBlockPoints <= UINT16_MAX, "a block's tag counts fit 16 bits");
        std::array<std::array<uint16_t, 16>, 4> counts{};
        for (size_t k = 0; k < n; ++k) ++counts[k & 3][p[k].tag & 15];
        for (const auto& part : counts)
            for (size_t t = 0; t < tags.size(); ++t) tags[t] += part[t];
    }
    const ValueTag tag = static_cast<ValueTag>(std::max_element(tags.begin(), tags.end()) - tags.begin());
    h.layout = static_cast<uint8_t>(kPointsLayout | tag << 4);
    const size_t exceptions = n - tags[tag];
    if (exceptions) h.flags |= kExceptions;

    // The block's own words, in order, and how best to pack them: a block
    // of Ints alone has them all, surveyed already.
    std::array<uint64_t, kBlockPoints> own;  // the first m are written before they are read
    size_t m = 0;
    bool alternating = tag == kInt;
    // The exceptions' words, but for Missing ones (always 0), are packed.
    uint64_t ex_lo = UINT64_MAX, ex_hi = 0;
    size_t worded = 0;
    std::array<uint8_t, kBlockPoints> ex_at;  // where the exceptions are, the first `exceptions` set
    uint64_t lo = survey.lo, hi = survey.hi, dlo = survey.dlo, dhi = survey.dhi;
    if (survey.non_ints == 0) {
        alternating = hi <= 1 && survey.distinct;
        for (; m < n; ++m) own[m] = p[m].word;
    } else {
        // One pass gathers the words of the block's tag and surveys them.
        // `before` is the word of the point before when that has the
        // block's tag, else 2, which no word of an alternating block equals:
        // the block alternates when its words are bits and none repeats.
        lo = UINT64_MAX, hi = 0, dlo = UINT64_MAX, dhi = 0;
        uint64_t before = 2;
        bool repeats = false;
        for (size_t k = 0, i = 0; k < n; ++k) {
            const uint64_t word = p[k].word;
            if (p[k].tag != tag) {
                before = 2;
                ex_at[i++] = static_cast<uint8_t>(k);
                if (p[k].tag == kMissing) continue;
                ex_lo = std::min(ex_lo, word);
                ex_hi = std::max(ex_hi, word);
                ++worded;
                continue;
            }
            repeats |= word == before;
            before = word;
            lo = std::min(lo, word);
            hi = std::max(hi, word);
            if (m) {
                const uint64_t d = word - own[m - 1];
                dlo = std::min(dlo, d);
                dhi = std::max(dhi, d);
            }
            own[m++] = word;
        }
        alternating &= hi <= 1 && !repeats;
        // m >= 1: the block's tag is that of most of its points.
    }
    const unsigned plain_bits = std::bit_width(hi - lo), delta_bits = m > 1 ? std::bit_width(dhi - dlo) : 0;
    if (alternating) {
        h.flags |= kAlternating;
        h.base_value = own[0];
    } else if (m > 1 && delta_bits < plain_bits) {  // a counter, or a heap offset stepping evenly
        h.flags |= kValueDeltas;
        h.value_bits = static_cast<uint8_t>(delta_bits);
        h.base_value = own[0];
    } else {
        h.value_bits = static_cast<uint8_t>(plain_bits);
        h.base_value = lo;
    }

    // Times: the least delta, and the rises above it, Elias-Fano coded.
    h.min_delta = n > 1 ? survey.dmin : 0;
    auto rise = [&](size_t k) { return uint64_t{p[k].time} - p[0].time - k * uint64_t{h.min_delta}; };
    const uint64_t top = n > 1 ? rise(n - 1) : 0;
    h.low_bits = static_cast<uint8_t>(n > 1 ? elias_fano_low_bits(top, n - 1) : 0);
    const uint64_t low_bytes = ((n - 1) * h.low_bits + 7) / 8;
    const uint64_t high_bytes = n > 1 ? ((top >> h.low_bits) + n - 1 + 7) / 8 : 0;
    const unsigned ex_bits = worded ? std::bit_width(ex_hi - ex_lo) : 0;
    const size_t listed = exceptions ? 2 + exceptions * 2 + 9 + (worded * ex_bits + 7) / 8 : 0;
    const size_t extra = h.flags & kValueDeltas ? 8 : 0;
    const uint64_t value_bits = m * h.value_bits;
    const uint64_t value_bytes = (value_bits + 7) / 8;
    size_t at = grow(data_, sizeof h + listed + extra + value_bytes + low_bytes + high_bytes);
    uint8_t* q = data_.data() + at;
    std::memcpy(q, &h, sizeof h);
    q += sizeof h;
    if (exceptions) {
        uint16_t e = static_cast<uint16_t>(exceptions);
        std::memcpy(q, &e, 2);
        uint8_t* pos = q + 2;
        uint8_t* ex_tags = pos + exceptions;
        ex_tags[exceptions] = static_cast<uint8_t>(ex_bits);
        std::memcpy(ex_tags + exceptions + 1, &ex_lo, 8);
        uint8_t* words = ex_tags + exceptions + 9;
        for (size_t i = 0, wi = 0; i < exceptions; ++i) {
            const size_t k = ex_at[i];
            pos[i] = static_cast<uint8_t>(k);
            // In an alternating block, the value the next Int point resumes with.
            uint8_t resume = alternating && k + 1 < n && p[k + 1].tag == tag ? static_cast<uint8_t>(p[k + 1].word << 7) : 0;
            ex_tags[i] = static_cast<uint8_t>(p[k].tag | resume);
            if (p[k].tag != kMissing) store_bits(words, wi++ * ex_bits, ex_bits, p[k].word - ex_lo);
        }
        q += listed;
    }
    if (h.flags & kValueDeltas) {
        std::memcpy(q, &dlo, 8);
        q += 8;
    }
    if (h.value_bits) {
        BitWriter values(q);
        if (h.flags & kValueDeltas) {
            values.put(0, h.value_bits);  // the first point's value is base_value
            for (size_t j = 1; j < m; ++j) values.put(own[j] - own[j - 1] - dlo, h.value_bits);
        } else
            for (size_t j = 0; j < m; ++j) values.put(own[j] - lo, h.value_bits);
    }
    uint8_t* lows = q + value_bytes;
    uint8_t* highs = lows + low_bytes;
    {
        BitWriter low_writer(lows), high_writer(highs);
        // rise(k), with k times the least delta added as k goes.
        const unsigned low_bits = h.low_bits;
        uint64_t floor = p[0].time;
        for (size_t k = 1; k < n; ++k) {
            floor += h.min_delta;
            const uint64_t r = p[k].time - floor;
            if (low_bits) low_writer.put(r, low_bits);
            high_writer.set((r >> low_bits) + k - 1);
        }
    }
    blocks_.push_back({at, p[0].time, p[n - 1].time, static_cast<uint32_t>(n)});
}

namespace {

// Sets stamps [a, b) of a plane block's words to v.
void fill_plane(uint8_t* words, unsigned planes, uint64_t a, uint64_t b, uint64_t v) {
    for (; v; v &= v - 1) {
        unsigned j = static_cast<unsigned>(std::countr_zero(v));
        for (uint64_t g = a / 64; g * 64 < b; ++g) {
            uint64_t from = std::max(a, g * 64) - g * 64, to = std::min(b, g * 64 + 64) - g * 64;
            uint64_t mask = (~uint64_t{0} << from) & low_mask(static_cast<unsigned>(to));
            uint8_t* w = words + (g * planes + j) * 8;
            uint64_t x = load_u64(w) | mask;
            std::memcpy(w, &x, 8);
        }
    }
}

}  // namespace

void Column::encode_plane(const Point* p, size_t n, unsigned planes) {
    const uint64_t first = p[0].time, last = p[n - 1].time;
    size_t b = blocks_.size();
    uint64_t base = first, old_span = 0;
    if (b && is_plane(b - 1)) {
        PlaneView v = plane(b - 1);
        uint64_t start = blocks_[b - 1].first_time, covered = start + v.span;
        // Join the plane before when it has this width and ends close
        // before these points: the stamps between hold its last value.
        if (v.planes == planes && first - covered <= last - first + 1 && last + 1 - start <= kMaxPlaneSpan) {
            base = start;
            old_span = v.span;
        }
    }
    const uint64_t span = last + 1 - base;
    const uint64_t old_groups = (old_span + 63) / 64, groups = (span + 63) / 64;
    size_t at;
    if (old_span) {
        grow(data_, (groups - old_groups) * planes * 8);
        at = blocks_.back().data;
    } else {
        at = grow(data_, PlaneView::kHeader + groups * planes * 8);
        data_[at] = kPlaneLayout;
        data_[at + 1] = static_cast<uint8_t>(planes);
        blocks_.push_back({at, p[0].time, p[n - 1].time, 0});
    }
    uint32_t span32 = static_cast<uint32_t>(span);
    std::memcpy(data_.data() + at + 4, &span32, 4);
    uint8_t* words = data_.data() + at + PlaneView::kHeader;
    if (old_span) {
        uint64_t held = PlaneView{words, planes, static_cast<uint32_t>(old_span)}.value(old_span - 1);
        fill_plane(words, planes, old_span, first - base, held);
    }
    for (size_t k = 0; k < n; ++k) {
        uint64_t to = k + 1 < n ? p[k + 1].time - base : span;
        fill_plane(words, planes, p[k].time - base, to, p[k].word);
    }
    Block& blk = blocks_.back();
    blk.last_time = static_cast<uint32_t>(last);
    blk.count += static_cast<uint32_t>(n);
}

void Column::unseal_last() {
    Block blk = blocks_.back();
    std::vector<Point> points;
    points.reserve(blk.count);
    PointReader r(*this);
    r.seek(blk.first_time);
    for (Point p; r.next(p);) points.push_back(p);
    blocks_.pop_back();
    data_.resize(blk.data);
    data_.resize(blk.data + kSlack);
    sealed_points_ -= blk.count;
    for (const Point& p : points) tail_non_ints_ += p.tag != kInt;
    tail_.insert(tail_.begin(), points.begin(), points.end());
}

std::optional<size_t> Column::block_at(uint64_t index) const {
    if (empty() || index < first_time()) return std::nullopt;
    if (!tail_.empty() && index >= tail_.front().time) return blocks_.size();
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                               [](uint64_t t, const Block& b) { return t < b.first_time; });
    return static_cast<size_t>(it - blocks_.begin()) - 1;
}

uint64_t Column::block_end(size_t b) const {
    if (b + 1 < blocks_.size()) return blocks_[b + 1].first_time;
    return tail_.empty() ? UINT64_MAX : tail_.front().time;
}

size_t Column::decode_points(size_t b, Point* out) const {
    const Block& blk = blocks_[b];
    const uint8_t* q = data_.data() + blk.data;
    PointsHeader h;
    std::memcpy(&h, q, sizeof h);
    q += sizeof h;
    const uint8_t *pos = nullptr, *ex_tags = nullptr, *ex_words = nullptr;
    size_t exceptions = 0;
    unsigned ex_bits = 0;
    uint64_t ex_lo = 0;
    if (h.flags & kExceptions) {
        uint16_t e;
        std::memcpy(&e, q, 2);
        exceptions = e;
        pos = q + 2;
        ex_tags = pos + e;
        ex_bits = ex_tags[e];
        ex_lo = load_u64(ex_tags + e + 1);
        ex_words = ex_tags + e + 9;
        size_t worded = 0;
        for (size_t i = 0; i < exceptions; ++i) worded += (ex_tags[i] & 15) != kMissing;
        q = ex_words + (worded * ex_bits + 7) / 8;
    }
    uint64_t dlo = 0;
    if (h.flags & kValueDeltas) {
        dlo = load_u64(q);
        q += 8;
    }
    const size_t n = blk.count;
    const ValueTag tag = h.tag();
    const unsigned vb = h.value_bits;
    if (exceptions == 0) {
        // The common case, one loop per packing; fields of up to 56 bits
        // need one load each.
        const uint64_t mask = low_mask(vb);
        auto field = [&](size_t k) {
            uint64_t bit = k * vb;
            return vb <= 56 ? load_u64(q + bit / 8) >> (bit % 8) & mask : load_bits(q, bit, vb);
        };
        if (h.flags & kAlternating) {
            for (size_t k = 0; k < n; ++k) out[k].word = h.base_value ^ (k & 1);
        } else if (h.flags & kValueDeltas) {
            uint64_t word = h.base_value;
            out[0].word = word;
            for (size_t k = 1; k < n; ++k) out[k].word = word += dlo + field(k);
        } else {
            for (size_t k = 0; k < n; ++k) out[k].word = h.base_value + field(k);
        }
        for (size_t k = 0; k < n; ++k) out[k].tag = tag;
    } else {
        uint64_t word = h.base_value, resume = 0;
        bool after_own = false;
        for (size_t k = 0, i = 0, j = 0, wi = 0; k < n; ++k) {
            if (i < exceptions && pos[i] == k) {
                out[k].tag = static_cast<ValueTag>(ex_tags[i] & 15);
                out[k].word = out[k].tag == kMissing ? 0 : ex_lo + load_bits(ex_words, wi++ * ex_bits, ex_bits);
                resume = ex_tags[i] >> 7;
                after_own = false;
                ++i;
                continue;
            }
            if (h.flags & kAlternating)
                word = k == 0 ? h.base_value : after_own ? word ^ 1 : resume;
            else if (h.flags & kValueDeltas)
                word = j == 0 ? h.base_value : word + dlo + load_bits(q, j * vb, vb);
            else
                word = h.base_value + load_bits(q, j * vb, vb);
            out[k].tag = tag;
            out[k].word = word;
            after_own = true;
            ++j;
        }
    }
    const uint8_t* lows = q + ((n - exceptions) * vb + 7) / 8;
    decode_times(blk, h, lows, [out](size_t k, uint32_t t) { out[k].time = t; });
    return n;
}

template <class Out>
void Column::decode_times(const Block& blk, const PointsHeader& h, const uint8_t* lows, Out&& out) {
    // The k-th one of the high array at bit i has high part i - k; the
    // low part is the k-th field.
    const size_t n = blk.count;
    const unsigned lb = h.low_bits;
    const uint8_t* highs = lows + ((n - 1) * lb + 7) / 8;
    const uint64_t low_mask_lb = low_mask(lb), min_delta = h.min_delta;
    out(0, blk.first_time);
    // The high array ends with the last point's one, at its high part plus
    // n - 2: words past it are not read, and the last is cut there, so the
    // inner loop needs no count of its own.
    const uint64_t base = blk.first_time;
    const uint64_t total = ((uint64_t{blk.last_time} - base - (n - 1) * min_delta) >> lb) + n - 1;
    uint64_t ones = 0, low_bit = 0, time = base + min_delta;
    for (uint64_t w = 0; w * 64 < total && ones + 1 < n; ++w) {
        uint64_t x = load_u64(highs + 8 * w);
        if ((w + 1) * 64 > total) x &= low_mask(static_cast<unsigned>(total - w * 64));
        for (; x; x &= x - 1) {
            const uint64_t high = w * 64 + static_cast<uint64_t>(std::countr_zero(x)) - ones;
            const uint64_t low = load_u64(lows + low_bit / 8) >> (low_bit % 8) & low_mask_lb;
            out(++ones, static_cast<uint32_t>(time + (high << lb | low)));
            low_bit += lb;
            time += min_delta;
        }
    }
}

std::optional<uint64_t> Column::alternating_times(size_t b, uint32_t* out) const {
    const Block& blk = blocks_[b];
    const uint8_t* q = data_.data() + blk.data;
    PointsHeader h;
    std::memcpy(&h, q, sizeof h);
    if ((h.flags & (kAlternating | kExceptions)) != kAlternating || h.tag() != kInt) return std::nullopt;
    decode_times(blk, h, q + sizeof h, [out](size_t k, uint32_t t) { out[k] = t; });
    return h.base_value;
}

Point Column::point_at(size_t b, uint64_t index) const {
    const Block& blk = blocks_[b];
    if (!is_plane(b)) {
        std::array<Point, kBlockPoints> points;
        size_t n = decode_points(b, points.data());
        auto it = std::upper_bound(points.begin(), points.begin() + n, index,
                                   [](uint64_t t, const Point& p) { return t < p.time; });
        return *(it - 1);
    }
    PlaneView v = plane(b);
    uint64_t pos = std::min<uint64_t>(index - blk.first_time, v.span - 1);
    // The point in force is the last change at or before pos; stamp 0 is one.
    uint64_t g = pos / 64;
    uint64_t c = v.changes(g) & low_mask(static_cast<unsigned>(pos % 64 + 1));
    while (!c) c = v.changes(--g);
    uint64_t at = g * 64 + 63 - static_cast<uint64_t>(std::countl_zero(c));
    return {v.value(pos), static_cast<uint32_t>(blk.first_time + at), kInt};
}

std::optional<Point> Column::at(uint64_t index) const {
    auto b = block_at(index);
    if (!b) return std::nullopt;
    if (*b < blocks_.size()) return point_at(*b, index);
    auto it = std::upper_bound(tail_.begin(), tail_.end(), index,
                               [](uint64_t t, const Point& p) { return t < p.time; });
    return *(it - 1);
}

size_t Column::estimate_points(uint64_t lo, uint64_t hi) const {
    if (empty() || hi <= lo) return 0;
    size_t n = static_cast<size_t>(std::lower_bound(tail_.begin(), tail_.end(), hi, by_time) -
                                   std::lower_bound(tail_.begin(), tail_.end(), lo, by_time));
    auto b = block_at(lo);
    for (size_t i = b ? *b : 0; i < blocks_.size() && blocks_[i].first_time < hi; ++i) {
        const Block& blk = blocks_[i];
        uint64_t from = std::max<uint64_t>(lo, blk.first_time), to = std::min<uint64_t>(hi, uint64_t{blk.last_time} + 1);
        if (from < to) n += static_cast<size_t>(blk.count * (to - from) / (uint64_t{blk.last_time} + 1 - blk.first_time));
    }
    return n;
}

// Calls out(a, b) for the runs of [pos, stop) where the points pts[k - 1],
// pts[k], ... in force there pass `holds`. The times where the outcome
// flips are gathered a block's worth at a time without branches (the
// outcome is random to a branch predictor); they alternate ends and starts.
namespace {

template <class Holds, class Out>
void passing_runs(const Point* pts, size_t n, size_t k, uint64_t pos, uint64_t stop, Holds&& holds, Out&& out) {
    const size_t last = static_cast<size_t>(std::lower_bound(pts + k, pts + n, stop, by_time) - pts);
    std::array<uint64_t, Column::kBlockPoints> flips;
    bool passing = holds(pts[k - 1].word);
    uint64_t run = pos;  // where the passing run in force began
    while (k < last) {
        const size_t piece = std::min(last, k + Column::kBlockPoints);
        const bool was_passing = passing;
        size_t m = 0;
        for (; k < piece; ++k) {
            const bool now = holds(pts[k].word);
            flips[m] = pts[k].time;
            m += now != passing;
            passing = now;
        }
        size_t j = 0;
        if (was_passing && m) out(run, flips[j++]);
        for (; j + 1 < m; j += 2) out(flips[j], flips[j + 1]);
        if (j < m) run = flips[j];
    }
    if (passing) out(run, stop);
}

}  // namespace

template <class Plane, class Points, class Alternating>
void Column::walk(uint64_t pos, uint64_t end, Plane&& on_plane, Points&& on_points, Alternating&& on_alternating) const {
    std::array<Point, kBlockPoints> scratch;
    const size_t nb = blocks_.size();
    for (size_t i = *block_at(pos); pos < end; ++i) {
        const uint64_t stop = i < nb ? std::min(block_end(i), end) : end;
        if constexpr (!std::is_same_v<std::decay_t<Alternating>, std::nullptr_t>) {
            std::array<uint32_t, kBlockPoints> times;
            std::optional<uint64_t> first;
            if (i < nb && !is_plane(i) && (first = alternating_times(i, times.data()))) {
                const uint32_t* t = times.data();
                const size_t n = blocks_[i].count;
                const size_t k = static_cast<size_t>(std::upper_bound(t, t + n, pos) - t);
                on_alternating(t, n, k, *first, pos, stop);
                pos = stop;
                continue;
            }
        }
        if (i < nb && is_plane(i)) {
            PlaneView v = plane(i);
            const uint64_t start = blocks_[i].first_time;
            on_plane(v, start, pos, std::clamp<uint64_t>(start + v.span, pos, stop), stop);
        } else {
            const Point* pts = tail_.data();
            size_t n = tail_.size();
            if (i < nb) {
                n = decode_points(i, scratch.data());
                pts = scratch.data();
            }
            size_t k = static_cast<size_t>(std::upper_bound(pts, pts + n, pos, [](uint64_t t, const Point& p) {
                                               return t < p.time;
                                           }) - pts);
            on_points(pts, n, k, pos, stop);
        }
        pos = stop;
    }
}

void Column::read_bits(uint64_t from, uint64_t count, uint64_t* value, uint64_t* missing, uint64_t bit,
                       const BitTest& test) const {
    const uint64_t end = from + count;
    const uint64_t first = empty() ? end : std::max<uint64_t>(from, first_time());
    set_bits(missing, bit, bit + std::min(first, end) - from);
    if (first >= end) return;
    auto out = [&](uint64_t a, uint64_t b) { set_bits(value, bit + a - from, bit + b - from); };
    walk(
        first, end,
        [&](const PlaneView& v, uint64_t start, uint64_t pos, uint64_t covered, uint64_t stop) {
            if (pos < covered) v.or_test(value, bit + pos - from, pos - start, covered - pos, test);
            if (covered < stop && test.holds(v.value(v.span - 1))) out(covered, stop);
        },
        [&](const Point* pts, size_t n, size_t k, uint64_t pos, uint64_t stop) {
            passing_runs(pts, n, k, pos, stop, [&](uint64_t word) { return test.holds(word); }, out);
        },
        [&](const uint32_t* times, size_t n, size_t k, uint64_t first_word, uint64_t pos, uint64_t stop) {
            // Point j holds first_word ^ (j & 1): the test passes at every
            // other point, and each point in [pos, stop) flips it.
            const bool even = test.holds(first_word), odd = test.holds(first_word ^ 1);
            const size_t last = static_cast<size_t>(std::lower_bound(times + k, times + n, stop) - times);
            bool passing = (k - 1) % 2 ? odd : even;
            if (even == odd || last == k) {
                if (passing) out(pos, stop);
                return;
            }
            const uint64_t a = bit + pos - from, b = bit + stop - from;
            if ((b - a) / 64 > 2 * (last - k)) {
                // Sparse: each passing run set on its own.
                uint64_t run = pos;
                for (size_t j = k; j < last; ++j, passing = !passing) {
                    if (passing) out(run, times[j]);
                    run = times[j];
                }
                if (passing) out(run, stop);
                return;
            }
            // Dense: a one where the outcome flips (at pos when it passes
            // there), then a running parity over the words, which turns
            // those ones into the runs. The words' bits outside [a, b) are
            // kept aside meanwhile.
            const uint64_t first = a / 64, end_word = (b - 1) / 64;
            const uint64_t below = value[first] & low_mask(static_cast<unsigned>(a % 64));
            const uint64_t inside_last = low_mask(static_cast<unsigned>((b - 1) % 64 + 1));
            const uint64_t above = value[end_word] & ~inside_last;
            value[first] &= ~below;
            value[end_word] &= inside_last;
            // Copies the loop can keep in registers: `value` is not seen to alias them.
            uint64_t* const words = value;
            const uint64_t offset = bit - from;
            auto flip = [words](uint64_t i) { words[i / 64] ^= uint64_t{1} << (i % 64); };
            if (passing) flip(a);
            for (size_t j = k; j < last; ++j) flip(offset + times[j]);
            uint64_t carry = 0;
            for (uint64_t w = first; w <= end_word; ++w) {
                uint64_t x = value[w];
                x ^= x << 1;
                x ^= x << 2;
                x ^= x << 4;
                x ^= x << 8;
                x ^= x << 16;
                x ^= x << 32;
                x ^= carry;
                carry = 0 - (x >> 63);
                value[w] = x;
            }
            value[first] |= below;
            value[end_word] = (value[end_word] & inside_last) | above;
        });
}

void Column::read_planes(uint64_t from, uint64_t count, uint64_t* const* planes, unsigned n, uint64_t* missing,
                         uint64_t bit) const {
    const uint64_t end = from + count;
    const uint64_t first = empty() ? end : std::max<uint64_t>(from, first_time());
    set_bits(missing, bit, bit + std::min(first, end) - from);
    if (first >= end) return;
    // A value over [a, b) past a plane block: its set bits set the run in their planes.
    auto out = [&](uint64_t value, uint64_t a, uint64_t b) {
        for (uint64_t v = value & low_mask(n); v; v &= v - 1)
            set_bits(planes[std::countr_zero(v)], bit + a - from, bit + b - from);
    };
    walk(
        first, end,
        [&](const PlaneView& v, uint64_t start, uint64_t pos, uint64_t covered, uint64_t stop) {
            for (unsigned j = 0; pos < covered && j < std::min(n, v.planes); ++j)
                v.or_test(planes[j], bit + pos - from, pos - start, covered - pos, BitTest{BitTest::Bit, j});
            if (covered < stop) out(v.value(v.span - 1), covered, stop);
        },
        [&](const Point* pts, size_t np, size_t k, uint64_t pos, uint64_t stop) {
            for (unsigned j = 0; j < n; ++j)
                passing_runs(
                    pts, np, k, pos, stop, [j](uint64_t word) { return (word >> j & 1) != 0; },
                    [&](uint64_t a, uint64_t b) { set_bits(planes[j], bit + a - from, bit + b - from); });
        });
}

void Column::read_values(uint64_t from, uint64_t count, uint64_t* val, uint8_t* miss) const {
    const uint64_t end = from + count;
    const uint64_t first = empty() ? end : std::clamp<uint64_t>(first_time(), from, end);
    std::fill(val, val + (first - from), 0);
    std::fill(miss, miss + (first - from), 1);
    std::fill(miss + (first - from), miss + count, 0);
    if (first >= end) return;
    walk(
        first, end,
        [&](const PlaneView& v, uint64_t start, uint64_t pos, uint64_t covered, uint64_t stop) {
            for (uint64_t p = pos; p < covered;) {
                const uint64_t rel = p - start, group = rel / 64;
                const unsigned skip = rel % 64;
                const uint64_t take = std::min<uint64_t>(64 - skip, covered - p);
                v.values_of_group(group, skip, take, val + (p - from));
                p += take;
            }
            if (covered < stop) std::fill(val + (covered - from), val + (stop - from), v.value(v.span - 1));
        },
        [&](const Point* pts, size_t n, size_t k, uint64_t pos, uint64_t stop) {
            for (uint64_t at = pos; at < stop; ++k) {
                uint64_t next = k < n ? std::min<uint64_t>(pts[k].time, stop) : stop;
                std::fill(val + (at - from), val + (next - from), pts[k - 1].word);
                at = next;
            }
        });
}

SignalValue Column::value(const Point& p) const {
    switch (p.tag) {
        case kInt:
            return p.word;
        case kReal: {
            double d;
            std::memcpy(&d, &p.word, 8);
            return d;
        }
        case kMissing:
            return Missing{};
        case kWide:
        case kLogic:
        case kText:
            break;  // in the heap
    }
    const auto [q, length] = read_payload(heap.data(), p.word);
    if (p.tag == kWide) {
        Wide v;
        v.words.resize(length);
        if (length) std::memcpy(v.words.data(), q, size_t{length} * 8);
        return v;
    }
    if (p.tag == kLogic) {
        Logic v;
        const bool nibbles = length & kNibbleCodes;
        v.codes.resize(length & ~kNibbleCodes);
        for (uint32_t i = 0; i < v.codes.size(); ++i)
            v.codes[i] = nibbles ? (q[i / 2] >> (4 * (i % 2))) & 15 : (q[i / 4] >> (2 * (i % 4))) & 3;
        return v;
    }
    return Text{std::string(reinterpret_cast<const char*>(q), length)};
}

size_t Column::size_in_memory() const {
    return sizeof(Column) + blocks_.capacity() * sizeof(Block) + data_.capacity() + tail_.capacity() * sizeof(Point) +
           heap.capacity();
}

void PointReader::seek(uint64_t time) {
    if (!c_) return;
    before_ = false;
    skip_below_ = time;
    at_ = len_ = 0;
    group_ = 0;
    auto b = c_->block_at(time);
    block_ = b ? *b : 0;
    if (b && block_ < c_->blocks_.size() && c_->is_plane(block_)) group_ = (time - c_->blocks_[block_].first_time) / 64;
}

void PointReader::seek_before(uint64_t time) {
    seek(time);
    auto b = c_ ? c_->block_at(time) : std::nullopt;
    if (!b) return;  // no point at or before it: the first one comes next
    if (*b < c_->blocks_.size() && c_->is_plane(*b)) {
        uint64_t at = c_->point_at(*b, time).time;
        skip_below_ = at;
        group_ = (at - c_->blocks_[*b].first_time) / 64;
    } else {
        before_ = true;
    }
}

void PointReader::refill_plane() {
    Column::PlaneView v = c_->plane(block_);
    const uint64_t start = c_->blocks_[block_].first_time, groups = v.groups();
    len_ = at_ = 0;
    buf_ = own_.data();
    for (; group_ < groups && len_ + 64 <= own_.size(); ++group_) {
        for (uint64_t c = v.changes(group_); c; c &= c - 1) {
            uint64_t pos = group_ * 64 + static_cast<uint64_t>(std::countr_zero(c));
            if (start + pos < skip_below_) continue;
            own_[len_++] = {v.value(pos), static_cast<uint32_t>(start + pos), kInt};
        }
    }
    if (group_ >= groups) {
        ++block_;
        group_ = 0;
    }
}

void PointReader::read_until(uint64_t until, std::vector<Point>& out) {
    while (peek_time() < until) {
        const Point* end = std::lower_bound(buf_ + at_, buf_ + len_, until, by_time);
        out.insert(out.end(), buf_ + at_, end);
        at_ = static_cast<size_t>(end - buf_);
    }
}

bool PointReader::refill() {
    if (!c_) return false;
    const size_t nb = c_->blocks_.size();
    while (block_ <= nb) {
        if (block_ == nb) {
            ++block_;
            buf_ = c_->tail_.data();
            len_ = c_->tail_.size();
        } else if (c_->is_plane(block_)) {
            refill_plane();
            if (len_) return true;
            continue;
        } else {
            len_ = c_->decode_points(block_++, own_.data());
            buf_ = own_.data();
        }
        at_ = static_cast<size_t>(std::lower_bound(buf_, buf_ + len_, skip_below_, by_time) - buf_);
        if (before_ && at_ > 0 && (at_ == len_ || buf_[at_].time > skip_below_)) --at_;
        before_ = false;
        if (at_ < len_) return true;
    }
    at_ = len_ = 0;
    return false;
}

}  // namespace wq
