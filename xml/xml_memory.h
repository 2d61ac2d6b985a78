// Small blocks for elements, attributes and their texts. A document of
// thousands of keys is tens of thousands of such blocks, made and freed
// together, so each thread keeps the blocks it frees (up to a bound) in
// lists by size and hands them out again before asking the heap. Callers
// wipe what a block held before releasing it.
#pragma once

#include <cstddef>

// A block of at least size bytes, aligned for any object of the model.
// Throws std::bad_alloc.
void* WQXML_allocate(size_t size);
// Gives back a block from WQXML_allocate of that same size.
void WQXML_release(void* block, size_t size) noexcept;
// Gives the blocks this thread keeps back to the heap (after a very large
// document, or before counting allocations).
void WQXML_release_kept_blocks() noexcept;
