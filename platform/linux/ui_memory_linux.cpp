// Locked blocks for typed text (platform/ui.h): whole pages from mmap, locked
// with mlock, zero-filled before they are unlocked and unmapped.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>

#include "platform/ui.h"

namespace wq::platform {

namespace {

struct block_table {
    std::mutex lock;
    std::map<uintptr_t, std::pair<size_t, bool>> blocks;  // guarded by lock: start -> length, locked
};

block_table& blocks()
{
    static block_table* instance = new block_table;
    return *instance;
}

size_t page_rounded(size_t bytes)
{
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes == 0) bytes = 1;
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

void wipe(void* p, size_t n)
{
    volatile auto* bytes = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

}  // namespace

void* locked_allocate(size_t bytes)
{
    size_t length = page_rounded(bytes);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Keep the pages out of core dumps and of a child's copy as well.
    ::madvise(p, length, MADV_DONTDUMP);
    ::madvise(p, length, MADV_WIPEONFORK);
    bool locked = ::mlock(p, length) == 0;
    std::lock_guard<std::mutex> guard(blocks().lock);
    blocks().blocks[reinterpret_cast<uintptr_t>(p)] = {length, locked};
    return p;
}

void locked_release(void* block, size_t) noexcept
{
    if (!block) return;
    size_t length = 0;
    bool locked = false;
    {
        std::lock_guard<std::mutex> guard(blocks().lock);
        auto it = blocks().blocks.find(reinterpret_cast<uintptr_t>(block));
        if (it == blocks().blocks.end()) return;
        length = it->second.first;
        locked = it->second.second;
        blocks().blocks.erase(it);
    }
    wipe(block, length);
    if (locked) ::munlock(block, length);
    ::munmap(block, length);
}

bool is_locked(const void* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(blocks().lock);
    auto it = blocks().blocks.upper_bound(a);
    if (it == blocks().blocks.begin()) return false;
    --it;
    return a < it->first + it->second.first && it->second.second;
}

}  // namespace wq::platform
