/*
 * Implements the show event as two flags under a mutex with a condition variable: `set` wakes one
 * waiter, `close` wakes every waiter for good.
 */
#include "sys/instance.h"

namespace brindlemoor::sys {

bool ShowEvent::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return signalled_ || closed_; });
  // A set still pending after `close` is taken first; only once it is gone do waits return false.
  if (!signalled_) return false;
  signalled_ = false;
  return true;
}

void ShowEvent::set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void ShowEvent::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace brindlemoor::sys
