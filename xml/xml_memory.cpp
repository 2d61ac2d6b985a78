// The per-thread lists of free small blocks behind WQXML_allocate. Blocks
// come from the global operator new and go back to it beyond the bound and
// when the thread ends. Under AddressSanitizer a listed block is poisoned,
// so that a use after release is still reported.
#include "xml/xml_memory.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define WQXML_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define WQXML_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define WQXML_POISON(p, n) ((void)(p), (void)(n))
#define WQXML_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t granule = 16;
constexpr size_t classes = 32;  // blocks up to 512 bytes
constexpr size_t largest = granule * classes;
// What one thread keeps at most: a large key store's worth of blocks, and
// little enough that a host with many threads does not hoard memory.
constexpr size_t kept_bytes_limit = size_t(16) << 20;

struct free_block {
    free_block* next;
};

// Trivially destructible, so it stays usable while the thread's other
// objects are destroyed; the drain below empties it first.
struct block_lists {
    free_block* head[classes];
    size_t kept_bytes;
    bool draining_registered;
    bool closed;
};

thread_local block_lists lists;

void drain() noexcept
{
    for (size_t c = 0; c < classes; ++c) {
        free_block* b = lists.head[c];
        while (b) {
            WQXML_UNPOISON(b, (c + 1) * granule);
            free_block* next = b->next;
            ::operator delete(b);
            b = next;
        }
        lists.head[c] = nullptr;
    }
    lists.kept_bytes = 0;
}

struct drain_at_exit {
    ~drain_at_exit()
    {
        drain();
        lists.closed = true;
    }
};

thread_local drain_at_exit drainer;

size_t class_of(size_t size) noexcept
{
    return size == 0 ? 0 : (size - 1) / granule;
}

}  // namespace

void* WQXML_allocate(size_t size)
{
    if (size > largest) return ::operator new(size);
    const size_t c = class_of(size);
    if (free_block* b = lists.head[c]) {
        const size_t bytes = (c + 1) * granule;
        WQXML_UNPOISON(b, bytes);
        lists.head[c] = b->next;
        lists.kept_bytes -= bytes;
        // The next block of this size is wanted soon, while a document is
        // being built: fetching it now hides most of the wait for it.
        if (b->next) __builtin_prefetch(b->next, 1);
        return b;
    }
    return ::operator new((c + 1) * granule);
}

void WQXML_release(void* block, size_t size) noexcept
{
    if (!block) return;
    if (size > largest || lists.closed) {
        ::operator delete(block);
        return;
    }
    const size_t c = class_of(size);
    const size_t bytes = (c + 1) * granule;
    if (lists.kept_bytes + bytes > kept_bytes_limit) {
        ::operator delete(block);
        return;
    }
    if (!lists.draining_registered) {
        // Touching the drainer makes this thread give its lists back at exit.
        static_cast<void>(&drainer);
        lists.draining_registered = true;
    }
    auto* b = static_cast<free_block*>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    lists.kept_bytes += bytes;
    WQXML_POISON(b, bytes);
}

void WQXML_release_kept_blocks() noexcept
{
    drain();
}
