#pragma once
// Giving freed heap memory back to the system. After many flows end at once, their memory sits in free chunks
// spread over the allocator's arenas, which it returns to the system only when asked; and pages taken from
// the system directly, for memory that is to go back the moment it is free.

#include <cstddef>

namespace brindlemoor::sys {

// Returns the pages of free heap memory, in every arena, to the system. It walks the whole heap: for after a
// burst of frees, never for a hot path.
void release_free_memory();

// `bytes` (a power of two, at least a page) of zeroed memory aligned to `bytes`, straight from the system;
// null when it has none.
void* map_aligned_pages(std::size_t bytes);
// Gives pages from map_aligned_pages back.
void unmap_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace brindlemoor::sys
