#include "sys/slab.h"

#include "sys/memory.h"

namespace brindlemoor::sys {

// At the start of every slab (slabs are aligned to their size, so a block finds its slab by its address).
struct SlabPool::Slab {
  Slab* prev = nullptr;
  Slab* next = nullptr;
  void* free = nullptr;    // freed blocks, each holding the next
  std::size_t carved = 0;  // blocks handed out at least once, from the start
  std::size_t live = 0;    // blocks in use
  bool linked = false;     // in the list of slabs with a free block
};

namespace {

// The slab's record fits before the first block, which is aligned as every block is.
static_assert(sizeof(SlabPool::Slab) <= SlabPool::header_bytes &&
              SlabPool::header_bytes % alignof(std::max_align_t) == 0);

}  // namespace

SlabPool::SlabPool(std::size_t block_size)
    : block_size_(block_size < sizeof(void*) ? sizeof(void*) : block_size) {}

void SlabPool::unlink(Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (partial_ == slab) partial_ = slab->next;
  slab->prev = slab->next = nullptr;
  slab->linked = false;
}

void SlabPool::link(Slab* slab) {
  slab->prev = nullptr;
  slab->next = partial_;
  if (partial_ != nullptr) partial_->prev = slab;
  partial_ = slab;
  slab->linked = true;
}

void* SlabPool::allocate() {
  const std::size_t capacity = (slab_bytes - header_bytes) / block_size_;
  std::lock_guard lock(mutex_);
  if (partial_ == nullptr) {
    void* pages = map_aligned_pages(slab_bytes);
    if (pages == nullptr) throw std::bad_alloc();
    ++slabs_;
    link(::new (pages) Slab);
  }
  Slab* slab = partial_;
  void* block = nullptr;
  if (slab->free != nullptr) {
    block = slab->free;
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<std::byte*>(slab) + header_bytes + slab->carved * block_size_;
    ++slab->carved;
  }
  ++slab->live;
  if (slab->free == nullptr && slab->carved == capacity) unlink(slab);
  return block;
}

void SlabPool::deallocate(void* block) noexcept {
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slab_bytes - 1));
  std::lock_guard lock(mutex_);
  *static_cast<void**>(block) = slab->free;
  slab->free = block;
  --slab->live;
  if (slab->live == 0 && (slab->linked ? partial_ != slab || slab->next != nullptr : partial_ != nullptr)) {
    // Empty, and another slab has room: this one goes back. The last one stays, so that a lone flow that
    // comes and goes does not map and unmap a slab each time.
    if (slab->linked) unlink(slab);
    slab->~Slab();
    unmap_pages(slab, slab_bytes);
    --slabs_;
    return;
  }
  if (!slab->linked) link(slab);
}

std::size_t SlabPool::slabs() const {
  std::lock_guard lock(mutex_);
  return slabs_;
}

}  // namespace brindlemoor::sys
