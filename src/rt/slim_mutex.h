#pragma once
// A mutex of four bytes, for objects that come in thousands and whose lock is rarely contended (one per
// flow): a waiter sleeps in the kernel until the holder wakes it, and an unlock with nobody waiting makes no
// system call. Usable with std::lock_guard and std::unique_lock.

#include <atomic>
#include <cstdint>

namespace brindlemoor::rt {

class SlimMutex {
 public:
  SlimMutex() = default;
  SlimMutex(const SlimMutex&) = delete;
  SlimMutex& operator=(const SlimMutex&) = delete;
  ~SlimMutex() = default;

  void lock() {
    if (try_lock()) return;
    // Contended: mark it so, so that the holder's unlock wakes a waiter, and sleep while someone holds it.
    while (state_.exchange(contended, std::memory_order_acquire) != unlocked)
      state_.wait(contended, std::memory_order_relaxed);
  }

  bool try_lock() {
    std::uint32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == contended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t unlocked = 0;
  static constexpr std::uint32_t locked = 1;
  // Locked, and someone may be waiting.
  static constexpr std::uint32_t contended = 2;

  std::atomic<std::uint32_t> state_{unlocked};
};

}  // namespace brindlemoor::rt
