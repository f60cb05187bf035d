#pragma once
// Blocks of one size carved from slabs that come from the system directly, for the objects every open flow
// holds. The general heap keeps a page for as long as any small object on it lives, and the objects that
// outlive a flow (the I/O runtime keeps a record per socket it ever watched) sit beside each flow's own:
// after a mass close nearly every page that held a flow would stay. A slab holds these objects alone and goes
// back to the system as soon as its last block is freed.
//
// Thread-safe; each pool has its own lock, taken for one allocation or release (a flow's setup and end, never
// per packet).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace brindlemoor::sys {

// Under the address sanitizer the objects come from the heap as any other, so that it still sees their
// misuse.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool slabs_in_use = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool slabs_in_use = false;
#else
inline constexpr bool slabs_in_use = true;
#endif
#else
inline constexpr bool slabs_in_use = true;
#endif

class SlabPool {
 public:
  explicit SlabPool(std::size_t block_size);
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  // Slabs still in use stay (their blocks may be released by objects that outlive the pool's owner).
  ~SlabPool() = default;

  // A block of the pool's size, aligned for any fundamental type; throws std::bad_alloc when the system has
  // no memory, as operator new does.
  void* allocate();
  void deallocate(void* block) noexcept;

  // Slabs taken from the system and not given back (for tests and benchmarks).
  std::size_t slabs() const;

  static constexpr std::size_t slab_bytes = std::size_t{64} * 1024;
  // Each slab starts with its record; blocks fill the rest.
  static constexpr std::size_t header_bytes = 64;
  static constexpr std::size_t max_block_bytes = slab_bytes - header_bytes;
  struct Slab;

 private:
  void unlink(Slab* slab);
  void link(Slab* slab);

  const std::size_t block_size_;
  mutable std::mutex mutex_;
  // Slabs with a free block; full ones are in no list.
  Slab* partial_ = nullptr;
  std::size_t slabs_ = 0;
};

// The pool for blocks of `Size` bytes: one per size for the whole program, as the heap is, made on first use
// and never destroyed (objects in it may be freed while the program's statics go).
template <std::size_t Size>
SlabPool& slab_pool() {
  // A slab with no room for one block would hand out memory past its end.
  static_assert(Size <= SlabPool::max_block_bytes, "a block this large does not fit in a slab");
  static SlabPool* const pool = new SlabPool(Size);
  return *pool;
}

// An allocator over the pools, for std::allocate_shared: single objects come from the pool of their size.
template <class T>
struct SlabAllocator {
  using value_type = T;

  SlabAllocator() = default;
  template <class U>
  explicit SlabAllocator(const SlabAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n != 1 || !slabs_in_use) return std::allocator<T>().allocate(n);
    return static_cast<T*>(slab_pool<block_size()>().allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1 || !slabs_in_use) return std::allocator<T>().deallocate(p, n);
    slab_pool<block_size()>().deallocate(p);
  }

  template <class U>
  friend bool operator==(const SlabAllocator& /*a*/, const SlabAllocator<U>& /*b*/) noexcept {
    return true;
  }

 private:
  static constexpr std::size_t block_size() {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return (sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
  }
};

}  // namespace brindlemoor::sys
