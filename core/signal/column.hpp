// Column: one signal's change points, kept compact.
//
// Points arrive in ascending time order into a short raw tail. Whenever the
// tail holds a block's worth, its front is sealed into a block, one of two
// layouts chosen for what the stretch holds:
//   points  up to kBlockPoints points: times Elias-Fano coded above the
//           least delta (about two bits a point plus the bits of the typical
//           gap; one bit when the gaps are all equal), words bit-packed above
//           their least or as deltas (0 bits for a 1-bit 2-state signal:
//           consecutive points differ, so its values alternate), and the few
//           points of another tag than the block's listed apart.
//   plane   a signal whose Int values change on many stamps: one bit per
//           time stamp for each bit of the value, covering every stamp from
//           the block's first point on. Neighbouring planes of one width
//           join into one, so a clock costs one bit per stamp, searched 64
//           stamps at a time.
// A block index (first time, point count, where its bytes are) makes every
// read a binary search over blocks and a short scan inside one.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "value.hpp"

namespace wq {

// One change point: from `time` on the value is `word` read as `tag`: an
// Int's number, a Real's IEEE bits, Missing's 0, or the heap offset of a
// Wide, Logic or Text payload.
struct Point {
    uint64_t word;
    uint32_t time;
    ValueTag tag;
};

// A Wide, Logic or Text point's word: the offset of its payload in the
// column's heap, with its length (Wide words, Logic codes or Text bytes) in
// the top 8 bits, where packed words of one length do not see it. A length
// of 255 or more reads 255 there and is written in the four bytes before
// the payload, so short payloads carry no length at all.
inline uint64_t payload_word(uint64_t offset, uint32_t length) {
    return uint64_t{length < 255 ? length : 255u} << 56 | offset;
}
inline uint64_t payload_offset(uint64_t word) { return word & ((uint64_t{1} << 56) - 1); }
// A Logic payload whose length has this bit set holds its codes four bits
// each (a value with std_logic letters beyond 0 1 x z); else two bits each.
inline constexpr uint32_t kNibbleCodes = uint32_t{1} << 30;
inline size_t payload_body_size(ValueTag tag, uint32_t length) {
    if (tag == kLogic)
        return length & kNibbleCodes ? ((length & ~kNibbleCodes) + size_t{1}) / 2 : (size_t{length} + 3) / 4;
    return tag == kWide ? size_t{length} * 8 : length;
}
struct Payload {
    const uint8_t* bytes;
    uint32_t length;
};
inline Payload read_payload(const uint8_t* heap, uint64_t word) {
    const uint8_t* p = heap + payload_offset(word);
    uint32_t length = static_cast<uint32_t>(word >> 56);
    if (length == 255) {
        std::memcpy(&length, p, 4);
        p += 4;
    }
    return {p, length};
}

// What read_bits asks of each value: not 0, how it compares with a
// constant, or whether its bit number `constant` is set.
struct BitTest {
    enum Kind : uint8_t { NonZero, Equal, Greater, Less, GreaterEqual, LessEqual, Bit };
    Kind kind = NonZero;
    uint64_t constant = 0;
    bool holds(uint64_t v) const {
        switch (kind) {
            case Equal: return v == constant;
            case Greater: return v > constant;
            case Less: return v < constant;
            case GreaterEqual: return v >= constant;
            case LessEqual: return v <= constant;
            case Bit: return constant < 64 && (v >> constant & 1);
            case NonZero: return v != 0;
        }
        return false;
    }
};

// A growable array of bytes on malloc's realloc: a large one grows by
// remapping its pages rather than copying them into fresh ones (which the
// kernel would first have to fault in and clear), and shrink_to_fit gives
// spare room back in place.
class GrowingBytes {
public:
    GrowingBytes() = default;
    GrowingBytes(GrowingBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GrowingBytes& operator=(GrowingBytes&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~GrowingBytes() { std::free(data_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t k) { return data_[k]; }
    uint8_t operator[](size_t k) const { return data_[k]; }
    void reserve(size_t n) {
        if (n > capacity_) reallocate(n);
    }
    // Shrinks, or grows by zero bytes.
    void resize(size_t n) {
        if (n > size_) {
            reserve(n);
            std::memset(data_ + size_, 0, n - size_);
        }
        size_ = n;
    }
    void shrink_to_fit() {
        if (capacity_ > size_) reallocate(size_);
    }

private:
    void reallocate(size_t n);
    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// Memory for a column's tail: a tail of a block's worth of points (see
// Column) comes from large runs that the kernel may back with huge pages.
void* take_tail_memory(size_t bytes);
void give_tail_memory(void* p, size_t bytes) noexcept;
template <class T>
struct TailAllocator {
    using value_type = T;
    TailAllocator() = default;
    template <class U>
    TailAllocator(const TailAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(take_tail_memory(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { give_tail_memory(p, n * sizeof(T)); }
    // Room made by resize is left unset: it is written right after.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(TailAllocator, TailAllocator) { return true; }
};

class Column {
public:
    // Points per sealed points block.
    static constexpr size_t kBlockPoints = 256;
    // Points left raw in the tail when its front is sealed: the last point
    // can always be replaced without decoding a block.
    static constexpr size_t kTailKeep = 16;

    // Payloads of the values that do not fit a word (see payload_word).
    std::vector<uint8_t> heap;
    // The last few distinct payloads written, so that a value that comes
    // back (a word of x bits, say) shares their bytes; and whether the last
    // point's payload was written for it, so that dropping it may free them.
    // A fingerprint of each spares reading the bytes of one that differs.
    struct RecentPayload {
        uint64_t word;
        ValueTag tag;
        uint32_t print;
    };
    std::array<RecentPayload, 4> recent{};
    uint8_t recent_next = 0;
    bool last_payload_own = false;
    // Where a Missing was written before the first point (an x given before
    // any value): reads are Missing either way, but text shows an x there.
    uint32_t missing_from = UINT32_MAX;

    size_t size() const { return sealed_points_ + tail_.size(); }
    bool empty() const { return size() == 0; }
    // The first point's time and the last point; the column is not empty.
    uint32_t first_time() const;
    Point last() const { return tail_.empty() ? last_sealed() : tail_.back(); }
    // Every point an Int; every point an Int of 0 or 1 (bit planes can be read).
    bool all_int() const { return non_int_ == 0; }
    // Whether some point holds a Real or a Text rather than bits.
    bool holds_numbers_or_text() const { return not_bits_ != 0; }
    bool one_bit() const { return all_int() && max_int_ <= 1; }
    // The bits every Int value fits in.
    unsigned int_bits() const { return static_cast<unsigned>(std::bit_width(max_int_)); }

    // Adds a point after the last one (a later time).
    void push(const Point& p);
    // The same for an Int point, inline: most points a reader gives are.
    void push_int(uint64_t word, uint32_t time) {
        if (word > max_int_) max_int_ = word;
        grow_tail(tail_.size() + 1);
        tail_.push_back({word, time, kInt});
        if (tail_.size() >= kBlockPoints + kTailKeep) seal_front(kBlockPoints);
    }
    // Int points for up to n values at ascending indices, value(k) at
    // index(k), each added only where it differs from the value before.
    // `last` holds that value, an Int, and its index: at first the column's
    // last point, then the last value taken, kept or not. Half the values
    // of a busy bit repeat the one before: the point is written either way
    // and kept by moving the tail's end or not, with no branch to
    // mispredict. Returns how many values it took: it stops where a tail's
    // block is full, or before a second value at one index.
    template <class Index, class Value>
    size_t push_int_run(size_t n, Index&& index, Value&& value, Point& last) {
        const size_t size = tail_.size();
        const size_t m = std::min(n, kBlockPoints + kTailKeep - size);
        grow_tail(size + m);
        tail_.resize(size + m);
        Point* const start = tail_.data() + size;
        Point* out = start;
        uint64_t top = max_int_;
        size_t k = 0;
        for (; k < m; ++k) {
            const uint32_t at = index(k);
            const uint64_t word = value(k);
            if (at == last.time) [[unlikely]]
                break;
            *out = {word, at, kInt};
            out += word != last.word;
            last = {word, at, kInt};
            top = std::max(top, word);
        }
        max_int_ = top;
        tail_.resize(size + static_cast<size_t>(out - start));
        if (tail_.size() >= kBlockPoints + kTailKeep) seal_front(kBlockPoints);
        return k;
    }
    // Room for `need` points, doubling while the tail is small. A tail that
    // has outgrown a few points gets room for the most it holds (a block and
    // the points kept), no more: a trace with thousands of busy signals
    // keeps thousands of tails in the cache at once.
    void grow_tail(size_t need) {
        if (need <= tail_.capacity()) return;
        tail_.reserve(need > 64 ? kBlockPoints + kTailKeep : std::max(std::bit_ceil(need), 2 * tail_.capacity()));
    }
    // Ask the cache for the memory a push touches: the column's own fields,
    // then, once they have come, the end of its tail.
    void prefetch_fields() const {
#if defined(__GNUC__)
        __builtin_prefetch(&tail_, 1);
        __builtin_prefetch(&max_int_, 1);
#endif
    }
    void prefetch_tail() const {
#if defined(__GNUC__)
        __builtin_prefetch(tail_.data() + tail_.size(), 1);
#endif
    }
    // Removes the last point.
    void pop();
    // Encodes the points still raw and releases spare capacity: loading is done.
    void seal();

    // The value of a point.
    SignalValue value(const Point& p) const;
    // The point in force at `index`: the last one at or before it.
    std::optional<Point> at(uint64_t index) const;
    // About how many points lie in [lo, hi): exact in the raw tail, by
    // proportion inside a block. Searches use it to choose a method.
    size_t estimate_points(uint64_t lo, uint64_t hi) const;
    // For a column of Ints: sets bit k of `value` where the value at index
    // from + k passes `test`, and bit k of `missing` where there is none yet
    // (before the first point), for k < count, starting at bit `bit` of both
    // arrays, whose bits there are 0. Reads past the store's length are the
    // caller's. Bit planes are read 64 stamps at a time.
    void read_bits(uint64_t from, uint64_t count, uint64_t* value, uint64_t* missing, uint64_t bit,
                   const BitTest& test) const;
    // The same for the values' bits 0 .. n - 1 at once: sets bit k of
    // planes[j] where bit j of the value at index from + k is set.
    void read_planes(uint64_t from, uint64_t count, uint64_t* const* planes, unsigned n, uint64_t* missing,
                     uint64_t bit) const;

    // Sets val[k] to the word in force at index from + k and miss[k] to
    // whether there is none (before the first point), for k < count: the
    // dense read of every index of a stretch. Bit planes are read a group
    // of 64 stamps at a time.
    void read_values(uint64_t from, uint64_t count, uint64_t* val, uint8_t* miss) const;

    size_t size_in_memory() const;

private:
    friend class PointReader;
    struct Block {
        uint64_t data;        // offset of its bytes in data_
        uint32_t first_time;  // time of its first point
        uint32_t last_time;   // and of its last
        uint32_t count;       // its points
    };
    // The points block's header, or a plane's.
    struct PointsHeader;
    struct PlaneView;

    // The last point when the tail is empty: decoded from the last block.
    Point last_sealed() const;
    // The block holding the last point at or before `index`, or blocks_.size()
    // when that point is in the tail; nothing before the first point.
    std::optional<size_t> block_at(uint64_t index) const;
    // Where block b's stamps end: the next block's (or the tail's) first time.
    uint64_t block_end(size_t b) const;
    bool is_plane(size_t b) const { return (data_[blocks_[b].data] & 15) == 1; }
    PlaneView plane(size_t b) const;
    // Decodes points block b into out (kBlockPoints entries); returns the count.
    size_t decode_points(size_t b, Point* out) const;
    // Calls out(k, time) for the block's points in order, its times' low
    // bits at `lows`.
    template <class Out>
    static void decode_times(const Block& blk, const PointsHeader& h, const uint8_t* lows, Out&& out);
    // For a block of Ints that alternate between 0 and 1 (a 1-bit 2-state
    // signal), its times into out and its first word; otherwise nothing.
    std::optional<uint64_t> alternating_times(size_t b, uint32_t* out) const;
    // The last point at or before `index` in block b (which holds one).
    Point point_at(size_t b, uint64_t index) const;
    // Walks the blocks over [pos, end), pos at or past the first point:
    // plane(view, start, pos, covered, stop) where a plane from `start` holds
    // [pos, covered) and its last value [covered, stop); points(pts, n, k,
    // pos, stop) where the n points pts hold [pos, stop), pts[k - 1] the
    // one in force at pos. Given `alternating`, points blocks of 0/1 that
    // alternate go there instead, as alternating(times, n, k, first word,
    // pos, stop): their values need no decoding.
    template <class Plane, class Points, class Alternating = std::nullptr_t>
    void walk(uint64_t pos, uint64_t end, Plane&& plane, Points&& points, Alternating&& alternating = nullptr) const;

    // Seals the first n points of the tail into blocks.
    void seal_front(size_t n);
    // The same for n points that are all Ints: a points block or a plane.
    void seal_ints(const Point* p, size_t n);
    // What one pass over n points finds: how many are not Ints, their least
    // and greatest words and steps from one word to the next (wrapping), the
    // least time step, and whether no two neighbours share a word.
    struct Survey {
        size_t non_ints = 0;
        bool distinct = true;
        uint64_t lo = UINT64_MAX, hi = 0, dlo = UINT64_MAX, dhi = 0;
        uint32_t dmin = UINT32_MAX;
    };
    void encode_points(const Point* p, size_t n, const Survey& survey);
    // Appends the n points as a plane: a new block, or the last block grown
    // when it is a plane of `planes` bits that ends close before them.
    void encode_plane(const Point* p, size_t n, unsigned planes);
    // Moves the last block's points back into the empty tail, so the last
    // point can be replaced again after seal().
    void unseal_last();

    std::vector<Block> blocks_;
    GrowingBytes data_;  // encoded blocks, then kSlack zero bytes for wide loads
    std::vector<Point, TailAllocator<Point>> tail_;
    size_t sealed_points_ = 0;
    size_t non_int_ = 0;   // points whose tag is not Int
    size_t tail_non_ints_ = 0;  // those of them in the tail
    size_t not_bits_ = 0;  // points holding a Real or a Text
    uint64_t max_int_ = 0; // the largest Int ever pushed
};

// Reads a column's points in ascending order from any time on, a few
// hundred at a time: O(1) amortised per point, at most a block decoded per seek.
class PointReader {
public:
    PointReader() = default;
    explicit PointReader(const Column& c) : c_(&c) { seek(0); }
    // The next point read is the first at or after `time`.
    void seek(uint64_t time);
    // The next point read is the one in force at `time` (the last at or
    // before it), or the first after it when there is none.
    void seek_before(uint64_t time);
    // Reads the next point into p; false past the last.
    bool next(Point& p) {
        if (at_ == len_ && !refill()) return false;
        p = buf_[at_++];
        return true;
    }
    // Appends the points before `until` to out, a decoded block at a time.
    void read_until(uint64_t until, std::vector<Point>& out);
    // The time of the point next() reads, or UINT64_MAX past the last.
    uint64_t peek_time() {
        if (at_ == len_ && !refill()) return UINT64_MAX;
        return buf_[at_].time;
    }

private:
    bool refill();
    // Decodes the changes of plane block `block_` from stamp group `group_` on.
    void refill_plane();

    const Column* c_ = nullptr;
    size_t block_ = 0;      // the block being read; blocks_.size(): the tail; more: done
    uint64_t group_ = 0;    // in a plane: the next group of 64 stamps to look at
    uint64_t skip_below_ = 0;  // points before this time are not returned
    bool before_ = false;      // but the one just before it is, on the next refill
    std::array<Point, Column::kBlockPoints> own_;
    const Point* buf_ = nullptr;
    size_t at_ = 0, len_ = 0;
};

// Reads one column at ascending indices in O(1) amortised per read; a read
// below the previous one, or far past it, seeks instead.
class ValueCursor {
public:
    ValueCursor() = default;
    ValueCursor(const Column* column, uint64_t length) : column_(column), length_(length) {}
    // The point in force at `index`, or nothing (Missing).
    const Point* point_at(uint64_t index) {
        if (!column_ || index >= length_) return nullptr;
        if (!started_ || index < last_ || index - last_ > kFar) {
            reader_ = PointReader(*column_);
            reader_.seek_before(index);
            has_ = false;
            started_ = true;
        }
        while (reader_.peek_time() <= index) {
            reader_.next(current_);
            has_ = true;
        }
        last_ = index;
        return has_ ? &current_ : nullptr;
    }
    SignalValue value_at(uint64_t index) {
        const Point* p = point_at(index);
        return p ? column_->value(*p) : SignalValue{Missing{}};
    }
    const Column* column() const { return column_; }

private:
    static constexpr uint64_t kFar = 1024;
    const Column* column_ = nullptr;
    uint64_t length_ = 0;
    PointReader reader_;
    Point current_{};
    bool has_ = false, started_ = false;
    uint64_t last_ = 0;
};

}  // namespace wq
