#pragma once
// Values that can only be reached through their lock: `Guarded<T>` (a mutex) and `SharedGuarded<T>` (a
// read-write lock). The accessor objects hold the lock for as long as they live, so keep them short-lived and
// never hold one across a suspension point.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brindlemoor::rt {

template <class T, class Lock>
class LockedRef {
 public:
  LockedRef(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Lock lock_;
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  LockedRef<T, std::unique_lock<std::mutex>> lock() { return {value_, std::unique_lock(mutex_)}; }
  LockedRef<const T, std::unique_lock<std::mutex>> lock() const { return {value_, std::unique_lock(mutex_)}; }
  // A copy taken under the lock.
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  LockedRef<const T, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  LockedRef<T, std::unique_lock<std::shared_mutex>> write() { return {value_, std::unique_lock(mutex_)}; }
  // A copy taken under the read lock.
  T get() const {
    std::shared_lock guard(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace brindlemoor::rt
