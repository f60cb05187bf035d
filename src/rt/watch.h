#pragma once
// A watch channel: one sender, any number of receivers, the latest value only. Receivers wait for a change;
// the channel closes when the sender goes.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "rt/wait_queue.h"

namespace brindlemoor::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WaitQueue queue;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(current_version()) {}

  // The latest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }

  // The latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value this receiver has not seen: true when there is one, false once the sender is gone.
  asio::awaitable<bool> changed() {
    bool fresh = false;
    co_await state_->queue.wait([this, &fresh] {
      fresh = state_->version != seen_;
      return fresh || state_->closed;
    });
    if (!fresh) co_return false;
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
    co_return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->closed;
  }

 private:
  std::uint64_t current_version() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lock(state_->queue.mutex());
    state_->value = std::move(value);
    ++state_->version;
    state_->queue.notify();
  }

  T borrow() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->queue.mutex());
    state_->closed = true;
    state_->queue.notify();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace brindlemoor::rt
