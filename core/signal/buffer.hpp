// U64Buffer: a flat array of unsigned 64-bit numbers that large results are
// written into, from several threads at once. Its memory is not cleared at
// birth, and past a few megabytes it is asked for in huge pages: a result of
// tens of megabytes otherwise spends more time in page faults than in being
// computed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wq {

class U64Buffer {
public:
    U64Buffer() = default;
    explicit U64Buffer(size_t count);
    U64Buffer(U64Buffer&& other) noexcept;
    U64Buffer& operator=(U64Buffer&& other) noexcept;
    U64Buffer(const U64Buffer&) = delete;
    U64Buffer& operator=(const U64Buffer&) = delete;
    ~U64Buffer();

    uint64_t* data() { return data_; }
    const uint64_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint64_t& operator[](size_t k) { return data_[k]; }

private:
    void release();

    uint64_t* data_ = nullptr;
    size_t size_ = 0;
    void* map_ = nullptr;  // the mapping huge buffers live in, else nullptr
    size_t map_bytes_ = 0;
};

}  // namespace wq
