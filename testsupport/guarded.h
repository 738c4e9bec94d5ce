// Memory that ends at a page no one may touch: a block of exactly the size
// asked for whose last byte is the last of a page, followed by a page that
// cannot be read or written. Code that reads or writes past the block faults
// at once, with or without a sanitizer, also inside a library that is not
// instrumented.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace testsupport {

class GuardedBytes {
public:
    GuardedBytes() = default;
    // `size` bytes, zero-filled; ok() false when the pages cannot be had.
    explicit GuardedBytes(size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size + page - 1) / page * page + page;
        void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            mapped_ = 0;
            return;
        }
        base_ = static_cast<uint8_t*>(m);
        if (mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) return;
        data_ = base_ + mapped_ - page - size;
    }
    ~GuardedBytes()
    {
        if (base_) munmap(base_, mapped_);
    }
    GuardedBytes(GuardedBytes&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)), mapped_(std::exchange(other.mapped_, 0))
    {
    }
    GuardedBytes& operator=(GuardedBytes&& other) noexcept
    {
        if (this != &other) {
            if (base_) munmap(base_, mapped_);
            base_ = std::exchange(other.base_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool ok() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;  // size_ bytes before the guard page
    size_t size_ = 0;
    size_t mapped_ = 0;
};

}  // namespace testsupport
