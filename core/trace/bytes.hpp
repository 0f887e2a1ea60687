// Bounds-checked reads of binary files, shared by every binary reader: a
// cursor that moves through a range of bytes, and reads at positions of a
// range. No read can pass the end of its range: one that would throws
// BytesEnd, and a LEB128 number of more than ten bytes throws LongVarint.
// Each reader says what these mean to it (an I/O error for FST; for the
// scanning readers the end of what can be made of one piece of the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wq {

struct BytesEnd {};
struct LongVarint {};

struct ByteCursor {
    const uint8_t* p;
    const uint8_t* end;

    size_t left() const { return static_cast<size_t>(end - p); }
    const uint8_t* take(uint64_t n) {
        if (n > left()) throw BytesEnd{};
        const uint8_t* q = p;
        p += n;
        return q;
    }
    uint8_t u8() { return *take(1); }
    uint64_t u64be() {
        const uint8_t* q = take(8);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | q[i];
        return v;
    }
    // The 7-bit groups of a LEB128 number, least significant first; `filled`
    // gets the number of bits read and `last` the final byte.
    uint64_t leb128(unsigned& filled, uint8_t& last) {
        uint64_t v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            last = u8();
            v |= uint64_t{last & 0x7Fu} << (7 * i);
            if (!(last & 0x80)) {
                filled = 7 * (i + 1);
                return v;
            }
        }
        throw LongVarint{};
    }
    uint64_t varint() {
        unsigned filled;
        uint8_t last;
        return leb128(filled, last);
    }
    int64_t svarint() {
        unsigned filled;
        uint8_t last;
        uint64_t v = leb128(filled, last);
        if (filled < 64 && (last & 0x40)) v |= ~uint64_t{0} << filled;  // sign-extend
        return static_cast<int64_t>(v);
    }
    // Bytes up to the next 0, which is passed.
    std::string_view cstr() {
        const void* zero = std::memchr(p, 0, left());
        if (!zero) throw BytesEnd{};
        std::string_view s(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(zero) - p);
        p = static_cast<const uint8_t*>(zero) + 1;
        return s;
    }
};

// Reads at positions of [data, data + size).
class ByteView {
public:
    ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <class Bytes>
    explicit ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    size_t size() const { return size_; }
    // Whether `n` bytes from `pos` lie inside, written so that no sum can wrap.
    bool has(uint64_t pos, uint64_t n) const { return pos <= size_ && n <= size_ - pos; }
    const uint8_t* at(uint64_t pos, uint64_t n) const {
        if (!has(pos, n)) throw BytesEnd{};
        return data_ + pos;
    }
    uint8_t u8(uint64_t pos) const { return *at(pos, 1); }
    uint16_t be16(uint64_t pos) const { return static_cast<uint16_t>(number(pos, 2, true)); }
    uint32_t be32(uint64_t pos) const { return static_cast<uint32_t>(number(pos, 4, true)); }
    uint32_t le32(uint64_t pos) const { return static_cast<uint32_t>(number(pos, 4, false)); }
    uint64_t le64(uint64_t pos) const { return number(pos, 8, false); }
    // The bytes [pos, pos + n) as a view of their own.
    ByteView sub(uint64_t pos, uint64_t n) const { return ByteView(at(pos, n), n); }
    ByteCursor cursor(uint64_t pos = 0) const { return ByteCursor{at(pos, 0), data_ + size_}; }

private:
    uint64_t number(uint64_t pos, unsigned n, bool big_endian) const {
        const uint8_t* q = at(pos, n);
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint64_t{q[i]} << (8 * (big_endian ? n - 1 - i : i));
        return v;
    }

    const uint8_t* data_;
    size_t size_;
};

}  // namespace wq
