#pragma once
// Giving freed heap memory back to the system. After many flows end at once, their memory sits in free chunks
// spread over the allocator's arenas, which it returns to the system only when asked.

namespace brindlemoor::sys {

// Returns the pages of free heap memory, in every arena, to the system. It walks the whole heap: for after a
// burst of frees, never for a hot path.
void release_free_memory();

}  // namespace brindlemoor::sys
