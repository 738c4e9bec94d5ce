// Guards for what a test takes from a C interface (a handle, a frame, a
// block): given back when the guard leaves its scope, so that an ASSERT that
// returns early stays one failure instead of a leak report that ends the
// whole test program. The guard converts to the plain pointer, so calls and
// comparisons read as they do with the pointer.
#pragma once

#include <utility>

namespace testsupport {

template <class T, auto Release>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept
    {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~Owned() { reset(); }

    operator T*() const { return p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // Gives the current one back (if any) and holds `p`.
    void reset(T* p = nullptr)
    {
        if (p_) Release(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace testsupport
