// Wiping memory that held secrets: a wipe the optimiser cannot drop, an
// allocator that wipes every block it gives back, and the byte buffer built on
// it that every temporary copy of key material in the system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// Overwrites size bytes at p with zeros. The empty asm statement tells the
// compiler the zeros may be read, so the stores survive even just before free.
inline void WQ_secure_wipe(void* p, std::size_t size) noexcept
{
    if (!p || size == 0) return;
    std::memset(p, 0, size);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// An allocator that zero-fills each block before returning it to the heap.
// A std::vector with it wipes the old block on every reallocation as well.
template <class T>
struct WQ_wiping_allocator {
    using value_type = T;

    WQ_wiping_allocator() noexcept = default;
    template <class U>
    WQ_wiping_allocator(const WQ_wiping_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        WQ_secure_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WQ_wiping_allocator<U>&) const noexcept { return true; }
};

// The buffer for key material, passwords and derived keys held as bytes.
using WQ_secure_bytes = std::vector<uint8_t, WQ_wiping_allocator<uint8_t>>;
