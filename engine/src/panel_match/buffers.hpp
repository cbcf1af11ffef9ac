#pragma once
// Large buffers of a matching run, kept and handed out again while the run lasts. A run makes and drops
// thousands of picture-sized arrays and transform buffers; fresh memory for each costs a page fault per 4 KiB
// on first touch, and with every thread wanting its own at once those faults, not the arithmetic, became
// most of the extra CPU time of a run spread over several threads. Every buffer comes from fftw_malloc or,
// from 2 MiB up, is a mapping of its own aligned to 2 MiB, so FFTW sees the same alignment whichever buffer
// it is given.

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

namespace kelvo::panel_match {

namespace buffers {
/// Requests below this many bytes go to the ordinary allocator.
inline constexpr std::size_t POOLED_FROM = 64 * 1024;
/// A buffer of at least `bytes` bytes, aligned for FFTW; a kept one when one fits.
void* take(std::size_t bytes);
/// Hands back what take(bytes) gave: kept while a BufferScope lives (up to a bound), freed otherwise.
void give(void* p, std::size_t bytes) noexcept;
/// Bytes kept and not handed out, for tests.
std::size_t idle_bytes();
}  // namespace buffers

/// While at least one exists, large buffers handed back are kept for reuse; when the last one ends they are
/// all freed, so a finished run gives its memory back.
class BufferScope {
public:
    BufferScope();
    ~BufferScope();
    BufferScope(const BufferScope&) = delete;
    BufferScope& operator=(const BufferScope&) = delete;
};

/// An allocator for std::vector that takes large arrays from the run's kept buffers.
template <class T>
struct Pooled {
    using value_type = T;
    Pooled() = default;
    template <class U>
    Pooled(const Pooled<U>&) noexcept {}
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < buffers::POOLED_FROM) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(buffers::take(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < buffers::POOLED_FROM) ::operator delete(p);
        else buffers::give(p, bytes);
    }
    template <class U>
    bool operator==(const Pooled<U>&) const noexcept {
        return true;
    }
};

/// A fixed-size uninitialised array of T from the kept buffers.
template <class T>
class Block {
public:
    Block() = default;
    explicit Block(std::size_t n)
        : p_(static_cast<T*>(buffers::take(std::max<std::size_t>(n, 1) * sizeof(T)))),
          n_(std::max<std::size_t>(n, 1)) {}
    Block(Block&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Block& operator=(Block&& o) noexcept {
        if (this != &o) {
            release();
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~Block() { release(); }
    T* get() const noexcept { return p_; }
    T& operator[](std::size_t i) const noexcept { return p_[i]; }

private:
    void release() noexcept {
        if (p_) buffers::give(p_, n_ * sizeof(T));
        p_ = nullptr;
    }
    T* p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace kelvo::panel_match
