// Wiping memory that held secrets: a wipe the optimiser cannot drop, an
// allocator that wipes every block it gives back, and the byte buffer built on
// it that every temporary copy of key material in the system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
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

// Key material of up to N bytes held in place, longer material on the heap;
// wiped whenever it is released or replaced. For records made by the
// thousand at once (a store's keys), where a heap block per secret costs
// more than the rest of the record.
template <std::size_t N>
class WQ_secure_small_bytes {
 public:
    WQ_secure_small_bytes() noexcept = default;
    WQ_secure_small_bytes(const WQ_secure_small_bytes& other) { assign(other.data(), other.size()); }
    WQ_secure_small_bytes(WQ_secure_small_bytes&& other) noexcept { take(other); }
    WQ_secure_small_bytes& operator=(const WQ_secure_small_bytes& other)
    {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    WQ_secure_small_bytes& operator=(WQ_secure_small_bytes&& other) noexcept
    {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    ~WQ_secure_small_bytes() { clear(); }

    // Null while empty, as an empty std::vector's.
    uint8_t* data() noexcept { return heap_ ? heap_ : size_ ? inline_ : nullptr; }
    const uint8_t* data() const noexcept { return heap_ ? heap_ : size_ ? inline_ : nullptr; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Replaces the bytes with a copy of length bytes at bytes, which may lie
    // within these. Throws std::bad_alloc with the old bytes kept.
    void assign(const uint8_t* bytes, std::size_t length)
    {
        if (!bytes) length = 0;
        if (length > N) {
            uint8_t* block = new uint8_t[length];
            std::memcpy(block, bytes, length);
            clear();
            heap_ = block;
            size_ = length;
            return;
        }
        if (length) std::memmove(inline_, bytes, length);
        if (heap_) {
            WQ_secure_wipe(heap_, size_);
            delete[] heap_;
            heap_ = nullptr;
        } else if (size_ > length) {
            WQ_secure_wipe(inline_ + length, size_ - length);
        }
        size_ = length;
    }
    void clear() noexcept
    {
        if (heap_) {
            WQ_secure_wipe(heap_, size_);
            delete[] heap_;
            heap_ = nullptr;
        } else {
            WQ_secure_wipe(inline_, size_);
        }
        size_ = 0;
    }

 private:
    // Takes other's bytes and leaves other empty and wiped; this is empty.
    void take(WQ_secure_small_bytes& other) noexcept
    {
        if (other.heap_) {
            heap_ = std::exchange(other.heap_, nullptr);
        } else if (other.size_) {
            std::memcpy(inline_, other.inline_, other.size_);
            WQ_secure_wipe(other.inline_, other.size_);
        }
        size_ = std::exchange(other.size_, 0);
    }

    uint8_t* heap_ = nullptr;
    std::size_t size_ = 0;
    uint8_t inline_[N] = {};
};
