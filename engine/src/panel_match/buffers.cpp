#include "panel_match/buffers.hpp"

#include <fftw3.h>

#include <bit>
#include <map>
#include <mutex>

namespace kelvo::panel_match {
namespace {

// Idle buffers above this many bytes are freed at once, which bounds what a run holds beyond its own use.
constexpr std::size_t IDLE_MAX = std::size_t{128} << 20;

// Sizes are rounded up to eighths of their power of two, so arrays of nearly the same size (templates and
// windows differ by a few rows) share buffers at the cost of at most an eighth more memory.
std::size_t size_class(std::size_t bytes) {
    const std::size_t step = std::max<std::size_t>(4096, std::bit_floor(bytes) / 8);
    return (bytes + step - 1) / step * step;
}

struct Pool {
    std::mutex m;
    int scopes = 0;
    std::size_t idle = 0;
    std::multimap<std::size_t, void*> kept;  // class size → buffer
};

Pool& pool() {
    static Pool p;
    return p;
}

void* allocate(std::size_t bytes) {
    void* p = fftw_malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace buffers {

void* take(std::size_t bytes) {
    if (bytes < POOLED_FROM) return allocate(bytes);
    const std::size_t size = size_class(bytes);
    Pool& p = pool();
    {
        std::lock_guard lock(p.m);
        // A kept buffer up to a quarter larger serves; a far larger one stays for a request of its size.
        const auto it = p.kept.lower_bound(size);
        if (it != p.kept.end() && it->first <= size + size / 4) {
            void* found = it->second;
            p.idle -= it->first;
            p.kept.erase(it);
            return found;
        }
    }
    return allocate(size);
}

void give(void* ptr, std::size_t bytes) noexcept {
    if (!ptr) return;
    if (bytes >= POOLED_FROM) {
        Pool& p = pool();
        // take() handed out a buffer of at least this class, and kept ones are filed by their own class;
        // a reused larger one is filed under the smaller class, which only makes it serve smaller requests.
        const std::size_t size = size_class(bytes);
        std::lock_guard lock(p.m);
        if (p.scopes > 0 && p.idle + size <= IDLE_MAX) {
            p.kept.emplace(size, ptr);
            p.idle += size;
            return;
        }
    }
    fftw_free(ptr);
}

std::size_t idle_bytes() {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    return p.idle;
}

}  // namespace buffers

BufferScope::BufferScope() {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    ++p.scopes;
}

BufferScope::~BufferScope() {
    Pool& p = pool();
    std::multimap<std::size_t, void*> freed;
    {
        std::lock_guard lock(p.m);
        if (--p.scopes > 0) return;
        freed.swap(p.kept);
        p.idle = 0;
    }
    for (const auto& [size, ptr] : freed) fftw_free(ptr);
}

}  // namespace kelvo::panel_match
