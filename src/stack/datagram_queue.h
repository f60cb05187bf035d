#pragma once
// The datagrams that wait on a UDP stream for its reader, oldest first: a ring that takes storage only while
// datagrams wait (most are handed to a waiting reader at once) and gives it back once it drains, so an idle
// flow holds nothing here. Internal; used on the stack's strand only.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brindlemoor::stack::detail {

class DatagramQueue {
 public:
  using Datagram = std::vector<std::uint8_t>;

  DatagramQueue() = default;
  DatagramQueue(DatagramQueue&& other) noexcept
      : ring_(std::move(other.ring_)),
        head_(std::exchange(other.head_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  DatagramQueue& operator=(DatagramQueue&& other) noexcept {
    ring_ = std::move(other.ring_);
    head_ = std::exchange(other.head_, 0);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;
  ~DatagramQueue() = default;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void push(Datagram datagram) {
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(datagram);
    ++count_;
  }

  // Puts a datagram taken from the queue back in front of the others.
  void push_front(Datagram datagram) {
    if (count_ == ring_.size()) grow();
    head_ = static_cast<std::uint32_t>((head_ + ring_.size() - 1) & (ring_.size() - 1));
    ring_[head_] = std::move(datagram);
    ++count_;
  }

  // The oldest datagram; the queue must not be empty.
  Datagram pop() {
    Datagram datagram = std::move(ring_[head_]);
    head_ = static_cast<std::uint32_t>((head_ + 1) & (ring_.size() - 1));
    if (--count_ == 0) clear();
    return datagram;
  }

  void clear() {
    std::vector<Datagram>().swap(ring_);
    head_ = 0;
    count_ = 0;
  }

 private:
  // Doubles the ring (a power of two), oldest first at the start.
  void grow() {
    std::vector<Datagram> bigger(ring_.empty() ? 1 : ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_.swap(bigger);
    head_ = 0;
  }

  std::vector<Datagram> ring_;
  std::uint32_t head_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace brindlemoor::stack::detail
