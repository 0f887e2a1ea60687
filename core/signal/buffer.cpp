/*
 * Provides an uncleared array of 64-bit words: under 8 MB it comes from malloc, from 8 MB up from
 * an anonymous mapping whose data starts on a 2 MB boundary and is advised for huge pages. map_
 * tells release() whether munmap or free gives the memory back. Moves hand over all four fields
 * and leave the source empty, so its destructor frees nothing.
 */
#include "buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace wq {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{8} << 20;  // bytes from which a buffer asks for huge pages
}  // namespace

U64Buffer::U64Buffer(size_t count) : size_(count) {
    // Stops count * 8 from wrapping.
    if (count > SIZE_MAX / 8) throw std::bad_alloc();
    size_t bytes = count * 8;
    if (bytes >= kHugeFrom) {
        // A mapping one huge page longer than needed holds an aligned run of them.
        map_bytes_ = (bytes + 2 * kHugePage - 1) & ~(kHugePage - 1);
        // For 9 MB, map_bytes_ is 12 MB; skipping up to 2 MB to align still leaves the 10 MB
        // advised.
        map_ = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            throw std::bad_alloc();
        }
        auto aligned = (reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1);
        data_ = reinterpret_cast<uint64_t*>(aligned);
        madvise(data_, (bytes + kHugePage - 1) & ~(kHugePage - 1), MADV_HUGEPAGE);  // a hint: fine if refused
        return;
    }
    // A zero count still asks for 8 bytes, so a null result means only failure.
    data_ = static_cast<uint64_t*>(std::malloc(bytes ? bytes : 8));
    if (!data_) throw std::bad_alloc();
}

U64Buffer::U64Buffer(U64Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)), map_bytes_(std::exchange(other.map_bytes_, 0)) {}

U64Buffer& U64Buffer::operator=(U64Buffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        map_ = std::exchange(other.map_, nullptr);
        map_bytes_ = std::exchange(other.map_bytes_, 0);
    }
    return *this;
}

U64Buffer::~U64Buffer() { release(); }

void U64Buffer::release() {
    if (map_)
        munmap(map_, map_bytes_);
    else
        std::free(data_);
    data_ = nullptr;
    map_ = nullptr;
}

}  // namespace wq
