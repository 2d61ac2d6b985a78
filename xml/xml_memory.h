// Where the XML model keeps its trees. Every document has memory of its
// own: its elements, attributes and short texts are carved one after the
// other from large pages that the memory owns, so a tree lies compact
// whatever the thread did before, and a document frees its whole tree at
// once, wiping the pages, without visiting a node. Blocks freed one by one
// (a removed attribute, a replaced text, a destroyed element) are wiped and
// kept in lists by size for the memory's next blocks of that size. Long
// texts get blocks of their own from the heap, owned and freed by the
// memory just the same.
//
// Elements may move between documents: an element keeps its memory, which
// then lives on until its last element is freed. So that a document still
// frees its tree at once, each memory counts its elements that hang nowhere
// or under another memory's element and the other memories' elements that
// hang under its own. Two documents that came to share memory that way,
// or a document and an element taken out of it, may still be used on two
// threads at once, each by one thread as documents are: from then on every
// use of such a memory takes one lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Small blocks from the heap for the model's scratch texts. Throws
// std::bad_alloc.
void* WQXML_allocate(size_t size);
// Gives back a block from WQXML_allocate of that same size.
void WQXML_release(void* block, size_t size) noexcept;
// Kept for callers that want no block held back between documents before
// counting allocations: nothing is kept per thread any more, every block
// belongs to its document's memory.
void WQXML_release_kept_blocks() noexcept;

class WQXML_memory {
 public:
    // A new memory with no elements yet. Throws std::bad_alloc.
    static WQXML_memory* create();
    // Frees every page and block of the memory at once, wiping them, and
    // the memory itself. Whatever was carved from it is gone.
    static void destroy(WQXML_memory* memory) noexcept;

    WQXML_memory(const WQXML_memory&) = delete;
    WQXML_memory& operator=(const WQXML_memory&) = delete;

    // A block of at least bytes bytes, aligned for any object of the model.
    // Throws std::bad_alloc.
    void* allocate(size_t bytes);
    // Wipes a block from allocate of that same size and keeps it for reuse.
    void release(void* block, size_t bytes) noexcept;
    // Gives back the end of the block allocated last, which then holds
    // smaller bytes; false (nothing changes) for any other block.
    bool shrink_last(void* block, size_t bytes, size_t smaller) noexcept;
    // Whether p lies in one of the memory's pages or blocks.
    bool holds(const void* p) const noexcept;

    // Extra state of an element (see xml_model.cpp), freed with the memory
    // when it is freed at once.
    struct extras_link {
        extras_link* previous = nullptr;
        extras_link* next = nullptr;
        virtual ~extras_link() = default;
    };
    void keep(extras_link* extras) noexcept;
    void forget(extras_link* extras) noexcept;

    // Holds the lock of shared memories while it lives when the memory is
    // shared; no lock for the memory of a single document.
    class guard {
     public:
        explicit guard(const WQXML_memory& memory) noexcept;
        ~guard();
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

     private:
        bool locked_;
    };
    // Marks both memories as shared by elements of either (once for good).
    static void share(WQXML_memory& a, WQXML_memory& b) noexcept;
    // Marks the memory as shared with whoever holds an element taken out of
    // its tree (once for good).
    void share() noexcept;

    // Elements carved from this memory and not yet freed.
    size_t live = 0;
    // Of those, the ones with no parent or a parent of another memory.
    size_t outside = 0;
    // Elements of other memories whose parent is one of this memory's.
    size_t foreign = 0;

 private:
    struct page;
    struct large_block;
    struct free_block;

    WQXML_memory() = default;
    ~WQXML_memory() = default;
    void* allocate_from_new_page(size_t bytes);
    void* allocate_large(size_t bytes);

    page* pages_ = nullptr;
    char* cursor_ = nullptr;
    char* limit_ = nullptr;
    large_block* large_ = nullptr;
    free_block** free_lists_ = nullptr;
    extras_link* extras_ = nullptr;
    size_t next_page_bytes_;
    // Set before an element of the memory can reach another thread, and
    // never cleared; other threads may mark it again while one reads it.
    std::atomic<bool> shared_ = false;
};
