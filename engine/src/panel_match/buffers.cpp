#include "panel_match/buffers.hpp"

#include <fftw3.h>

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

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

// Buffers of a huge page and more get a mapping of their own, in huge pages where the system grants them on
// request. The largest buffers of a run (a template's column transforms are tens of megabytes) are taken and
// dropped hundreds of times, more than the kept ones can hold; faulted in 4 KiB at a time they made four
// fifths of a long run's page faults and a seventh of its CPU time.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Without huge pages a mapping per buffer would only add system calls, so buffers then come from the heap.
bool huge_pages_on_request() {
    static const bool on = [] {
        std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(f, modes);
        return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
    }();
    return on;
}

struct Pool {
    std::mutex m;
    int scopes = 0;
    std::size_t idle = 0;
    std::multimap<std::size_t, void*> kept;         // class size → buffer
    std::unordered_map<void*, std::size_t> mapped;  // buffer → length of its own mapping
};

Pool& pool() {
    static Pool p;
    return p;
}

// `bytes` rounded up to whole huge pages, at an address aligned to one, so that every page of it can be huge.
void* map_huge(std::size_t bytes) {
    const std::size_t length = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* raw = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + length + HUGE_PAGE - (aligned + length); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(p, length, MADV_HUGEPAGE);
#endif
    try {
        Pool& pl = pool();
        std::lock_guard lock(pl.m);
        pl.mapped.emplace(p, length);
    } catch (...) {
        ::munmap(p, length);
        throw;
    }
    return p;
}

void* allocate(std::size_t bytes) {
    if (bytes >= HUGE_PAGE && huge_pages_on_request()) return map_huge(bytes);
    void* p = fftw_malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* ptr) noexcept {
    std::size_t length = 0;
    {
        Pool& p = pool();
        std::lock_guard lock(p.m);
        if (const auto it = p.mapped.find(ptr); it != p.mapped.end()) {
            length = it->second;
            p.mapped.erase(it);
        }
    }
    if (length > 0) ::munmap(ptr, length);
    else fftw_free(ptr);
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
    // Small requests are never served from the kept buffers, so this one came from fftw_malloc.
    if (bytes < POOLED_FROM) return fftw_free(ptr);
    {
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
    release(ptr);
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
    for (const auto& [size, ptr] : freed) release(ptr);
}

}  // namespace kelvo::panel_match
