// A document's memory: pages carved from front to back, lists by size of
// the blocks given back one by one, long texts in heap blocks of their own.
// Under AddressSanitizer the parts of a page that hold nothing (its unused
// end, listed free blocks) are poisoned, so that a use after release or a
// read past a block is still reported.
#include "xml/xml_memory.h"

#include <mutex>
#include <new>

#include "foundation/secure_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define WQXML_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define WQXML_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define WQXML_POISON(p, n) ((void)(p), (void)(n))
#define WQXML_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

void* WQXML_allocate(size_t size)
{
    return ::operator new(size);
}

void WQXML_release(void* block, size_t) noexcept
{
    ::operator delete(block);
}

void WQXML_release_kept_blocks() noexcept {}

namespace {

constexpr size_t granule = 8;
// Longer blocks (texts of more than about a thousand characters) come from
// the heap one by one: few documents have them, and a page is not left
// half empty for one.
constexpr size_t largest_carved = 2048;
constexpr size_t classes = largest_carved / granule + 1;
// Pages grow from a size that suits the many small documents of the system
// (requests, answers, single keys) to one where the heap's own cost per
// page no longer counts, and no further, so a tree wastes little at its end.
constexpr size_t first_page_bytes = 1024;
constexpr size_t largest_page_bytes = size_t(64) << 10;

constexpr size_t rounded(size_t bytes) noexcept
{
    return bytes == 0 ? granule : (bytes + granule - 1) & ~(granule - 1);
}

}  // namespace

namespace {

// The one lock of all shared memories; taken again by the thread holding it
// when freeing an element gives back its blocks.
std::recursive_mutex& shared_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

WQXML_memory::guard::guard(const WQXML_memory& memory) noexcept
    : locked_(memory.shared_.load(std::memory_order_relaxed))
{
    if (locked_) shared_lock().lock();
}

WQXML_memory::guard::~guard()
{
    if (locked_) shared_lock().unlock();
}

void WQXML_memory::share(WQXML_memory& a, WQXML_memory& b) noexcept
{
    a.share();
    b.share();
}

void WQXML_memory::share() noexcept
{
    shared_.store(true, std::memory_order_relaxed);
}

struct WQXML_memory::page {
    page* next;
    size_t bytes;  // of data
    size_t used;   // of data, set once the page is no longer the current one
    size_t pad;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
};

struct WQXML_memory::large_block {
    large_block* previous;
    large_block* next;
    size_t bytes;  // of data
    size_t pad;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
};

struct WQXML_memory::free_block {
    free_block* next;
};

WQXML_memory* WQXML_memory::create()
{
    auto* memory = new WQXML_memory();
    memory->next_page_bytes_ = first_page_bytes;
    return memory;
}

void WQXML_memory::destroy(WQXML_memory* memory) noexcept
{
    if (!memory) return;
    for (extras_link* e = memory->extras_; e;) {
        extras_link* next = e->next;
        delete e;
        e = next;
    }
    if (memory->pages_) memory->pages_->used = static_cast<size_t>(memory->cursor_ - memory->pages_->data());
    for (page* p = memory->pages_; p;) {
        page* next = p->next;
        WQXML_UNPOISON(p->data(), p->bytes);
        WQ_secure_wipe(p->data(), p->used);
        ::operator delete(p);
        p = next;
    }
    for (large_block* b = memory->large_; b;) {
        large_block* next = b->next;
        WQ_secure_wipe(b->data(), b->bytes);
        ::operator delete(b);
        b = next;
    }
    delete[] memory->free_lists_;
    delete memory;
}

void* WQXML_memory::allocate(size_t bytes)
{
    guard g(*this);
    bytes = rounded(bytes);
    if (bytes > largest_carved) return allocate_large(bytes);
    if (free_lists_) {
        if (free_block* b = free_lists_[bytes / granule]) {
            WQXML_UNPOISON(b, bytes);
            free_lists_[bytes / granule] = b->next;
            return b;
        }
    }
    if (static_cast<size_t>(limit_ - cursor_) < bytes) return allocate_from_new_page(bytes);
    char* p = cursor_;
    cursor_ += bytes;
    WQXML_UNPOISON(p, bytes);
    return p;
}

void* WQXML_memory::allocate_from_new_page(size_t bytes)
{
    size_t size = next_page_bytes_;
    while (size < bytes) size *= 2;
    auto* p = static_cast<page*>(::operator new(sizeof(page) + size));
    p->bytes = size;
    p->used = 0;
    if (pages_) pages_->used = static_cast<size_t>(cursor_ - pages_->data());
    p->next = pages_;
    pages_ = p;
    cursor_ = p->data();
    limit_ = cursor_ + size;
    WQXML_POISON(cursor_, size);
    if (next_page_bytes_ < largest_page_bytes) next_page_bytes_ *= 2;
    char* block = cursor_;
    cursor_ += bytes;
    WQXML_UNPOISON(block, bytes);
    return block;
}

void* WQXML_memory::allocate_large(size_t bytes)
{
    if (bytes > SIZE_MAX - sizeof(large_block)) throw std::bad_alloc();
    auto* b = static_cast<large_block*>(::operator new(sizeof(large_block) + bytes));
    b->bytes = bytes;
    b->previous = nullptr;
    b->next = large_;
    if (large_) large_->previous = b;
    large_ = b;
    return b->data();
}

void WQXML_memory::release(void* block, size_t bytes) noexcept
{
    guard g(*this);
    if (!block) return;
    bytes = rounded(bytes);
    WQ_secure_wipe(block, bytes);
    if (bytes > largest_carved) {
        auto* b = reinterpret_cast<large_block*>(static_cast<char*>(block)) - 1;
        if (b->previous)
            b->previous->next = b->next;
        else
            large_ = b->next;
        if (b->next) b->next->previous = b->previous;
        ::operator delete(b);
        return;
    }
    if (static_cast<char*>(block) + bytes == cursor_) {
        // The block allocated last goes back to the page itself.
        cursor_ = static_cast<char*>(block);
        WQXML_POISON(block, bytes);
        return;
    }
    if (!free_lists_) {
        free_lists_ = new (std::nothrow) free_block*[classes]();
        // Without room for the lists the block stays unused until the
        // memory goes; it is wiped all the same.
        if (!free_lists_) return;
    }
    auto* b = static_cast<free_block*>(block);
    b->next = free_lists_[bytes / granule];
    free_lists_[bytes / granule] = b;
    WQXML_POISON(block, bytes);
}

bool WQXML_memory::shrink_last(void* block, size_t bytes, size_t smaller) noexcept
{
    guard g(*this);
    bytes = rounded(bytes);
    smaller = rounded(smaller);
    if (bytes > largest_carved || static_cast<char*>(block) + bytes != cursor_) return false;
    cursor_ = static_cast<char*>(block) + smaller;
    WQ_secure_wipe(cursor_, bytes - smaller);
    WQXML_POISON(cursor_, bytes - smaller);
    return true;
}

bool WQXML_memory::holds(const void* p) const noexcept
{
    guard g(*this);
    // Compared as numbers: p may lie in no block of this memory at all.
    const auto at = reinterpret_cast<uintptr_t>(p);
    auto inside = [at](char* data, size_t bytes) {
        const auto from = reinterpret_cast<uintptr_t>(data);
        return at >= from && at - from < bytes;
    };
    for (page* q = pages_; q; q = q->next)
        if (inside(q->data(), q->bytes)) return true;
    for (large_block* b = large_; b; b = b->next)
        if (inside(b->data(), b->bytes)) return true;
    return false;
}

void WQXML_memory::keep(extras_link* extras) noexcept
{
    guard g(*this);
    extras->previous = nullptr;
    extras->next = extras_;
    if (extras_) extras_->previous = extras;
    extras_ = extras;
}

void WQXML_memory::forget(extras_link* extras) noexcept
{
    guard g(*this);
    if (extras->previous)
        extras->previous->next = extras->next;
    else
        extras_ = extras->next;
    if (extras->next) extras->next->previous = extras->previous;
    extras->previous = extras->next = nullptr;
}
