#pragma once
// The stack's timer queue: at most one deadline per timed object (a TCP connection, a UDP flow), in a binary
// heap that knows where each object sits. Moving a deadline either way or dropping it costs O(log n), and an
// object whose deadline is dropped leaves nothing behind: the queue holds no stale entries, so memory follows
// the live connections, not every deadline ever set. The queue keeps each queued object alive until its
// deadline is taken or dropped. Internal; used on the stack's strand only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brindlemoor::stack::detail {

using Clock = std::chrono::steady_clock;

class TimerQueue;

// A deadline that may be unset, kept in the size of one time point: a connection holds several.
class Deadline {
 public:
  Deadline() = default;
  Deadline& operator=(Clock::time_point at) {
    at_ = at;
    return *this;
  }
  void reset() { at_ = unset; }
  explicit operator bool() const { return at_ != unset; }
  Clock::time_point operator*() const { return at_; }
  // Whether it is set and at or before `now`.
  bool due(Clock::time_point now) const { return at_ != unset && at_ <= now; }

 private:
  static constexpr Clock::time_point unset = Clock::time_point::max();
  Clock::time_point at_ = unset;
};

// Something with deadlines on the queue.
class Timed {
 public:
  virtual ~Timed() = default;
  // The earliest deadline, or nothing.
  virtual std::optional<Clock::time_point> next_deadline() const = 0;
  virtual void on_timer(Clock::time_point now) = 0;

 private:
  friend class TimerQueue;
  static constexpr std::size_t not_queued = static_cast<std::size_t>(-1);
  std::size_t slot_ = not_queued;  // index in the queue's heap
  Clock::time_point at_;
};

class TimerQueue {
 public:
  // Gives `timed` the deadline `at` (moving an earlier one either way), or takes it off the queue for none.
  void set(const std::shared_ptr<Timed>& timed, std::optional<Clock::time_point> at) {
    if (!at) return remove(*timed);
    if (timed->slot_ == Timed::not_queued) {
      timed->at_ = *at;
      timed->slot_ = heap_.size();
      heap_.push_back(timed);
      sift_up(timed->slot_);
      return;
    }
    const bool earlier = *at < timed->at_;
    timed->at_ = *at;
    if (earlier) {
      sift_up(timed->slot_);
    } else {
      sift_down(timed->slot_);
    }
  }

  void remove(Timed& timed) {
    const std::size_t slot = timed.slot_;
    if (slot == Timed::not_queued) return;
    timed.slot_ = Timed::not_queued;
    std::shared_ptr<Timed> last = std::move(heap_.back());
    heap_.pop_back();
    if (slot == heap_.size()) return;  // it was the last one
    Timed& moved = *last;
    place(slot, std::move(last));
    sift_up(slot);
    sift_down(moved.slot_);
  }

  // The earliest deadline on the queue.
  std::optional<Clock::time_point> earliest() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front()->at_;
  }

  // Takes the earliest object off the queue when its deadline is at or before `now`; null otherwise.
  std::shared_ptr<Timed> take_due(Clock::time_point now) {
    if (heap_.empty() || heap_.front()->at_ > now) return nullptr;
    std::shared_ptr<Timed> due = heap_.front();
    remove(*due);
    return due;
  }

  std::size_t size() const { return heap_.size(); }

  void clear() {
    for (auto& timed : heap_) timed->slot_ = Timed::not_queued;
    heap_.clear();
  }

 private:
  void place(std::size_t slot, std::shared_ptr<Timed> timed) {
    timed->slot_ = slot;
    heap_[slot] = std::move(timed);
  }

  void sift_up(std::size_t slot) {
    while (slot > 0) {
      const std::size_t parent = (slot - 1) / 2;
      if (!(heap_[slot]->at_ < heap_[parent]->at_)) break;
      swap_slots(slot, parent);
      slot = parent;
    }
  }

  void sift_down(std::size_t slot) {
    for (;;) {
      const std::size_t left = 2 * slot + 1;
      if (left >= heap_.size()) return;
      std::size_t child = left;
      if (left + 1 < heap_.size() && heap_[left + 1]->at_ < heap_[left]->at_) child = left + 1;
      if (!(heap_[child]->at_ < heap_[slot]->at_)) return;
      swap_slots(slot, child);
      slot = child;
    }
  }

  void swap_slots(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->slot_ = a;
    heap_[b]->slot_ = b;
  }

  std::vector<std::shared_ptr<Timed>> heap_;
};

}  // namespace brindlemoor::stack::detail
