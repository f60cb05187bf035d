/*
 * Returns freed heap memory to the system and hands out anonymous read-write mappings aligned to
 * their own size; unmap_pages releases what map_aligned_pages returned.
 */
#include "sys/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace brindlemoor::sys {

void release_free_memory() {
  ::malloc_trim(0);
}

void* map_aligned_pages(std::size_t bytes) {
  // Twice the size, then the parts outside the aligned middle go back.
  void* mapped = ::mmap(nullptr, bytes * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  // Rounds start up to a multiple of bytes, which must be a power of two: bytes 0x200000 and start
  // 0x7f0000100000 give 0x7f0000200000.
  const std::uintptr_t aligned = (start + bytes - 1) & ~(static_cast<std::uintptr_t>(bytes) - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + bytes * 2;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  return reinterpret_cast<void*>(aligned);
}

void unmap_pages(void* pages, std::size_t bytes) noexcept {
  ::munmap(pages, bytes);
}

}  // namespace brindlemoor::sys
