#pragma once
// Relay buffers: a relay direction takes its buffer only while bytes move and gives it back when it waits, so
// an idle flow holds none. Given-back buffers are kept, a few of each size, by a pool of the execution
// context the flows run on, so that busy flows that keep going idle for a moment do not go to the heap for
// each burst; once no flow of the context holds one, the pool keeps none either.

#include <array>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace brindlemoor::engine {

// Sizes of a relay direction's buffer: it starts here and doubles after every read that fills it, up to the
// top.
inline constexpr std::size_t relay_buffer_start = 4096;
inline constexpr std::size_t relay_buffer_top = 65536;

// Buffers kept for reuse, per size and execution context.
inline constexpr std::size_t relay_buffers_kept = 8;

// The buffers given back on one execution context. Not zero-filled: a relay reads into a buffer before it
// passes anything on.
class RelayBufferPool : public asio::execution_context::service {
 public:
  using Storage = std::unique_ptr<std::uint8_t[]>;
  inline static asio::execution_context::id id;

  explicit RelayBufferPool(asio::execution_context& context) : service(context) {
    for (auto& kept : kept_) kept.reserve(relay_buffers_kept);
  }

  Storage take(std::size_t size) {
    {
      const std::lock_guard lock(mutex_);
      ++out_;
      auto& kept = kept_[size_class(size)];
      if (!kept.empty()) {
        Storage storage = std::move(kept.back());
        kept.pop_back();
        return storage;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  }

  // Once no relay of the context holds a buffer (every flow idle or gone), the kept ones go back to the heap
  // too: they serve bursts, not an idle engine.
  void give_back(Storage storage, std::size_t size) {
    const std::lock_guard lock(mutex_);
    if (out_ > 0) --out_;
    if (out_ == 0) {
      for (auto& kept : kept_) kept.clear();
      return;
    }
    auto& kept = kept_[size_class(size)];
    if (kept.size() < relay_buffers_kept) kept.push_back(std::move(storage));
  }

  // Buffers taken and not given back.
  std::size_t out() {
    const std::lock_guard lock(mutex_);
    return out_;
  }

  // Buffers kept for reuse, of every size.
  std::size_t kept() {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& kept : kept_) n += kept.size();
    return n;
  }

 private:
  static constexpr std::size_t classes = std::countr_zero(relay_buffer_top / relay_buffer_start) + 1;
  static std::size_t size_class(std::size_t size) {
    return static_cast<std::size_t>(std::countr_zero(size / relay_buffer_start));
  }
  void shutdown() override {}

  // Uncontended where flows run on one thread; it keeps a context of several threads sound too.
  std::mutex mutex_;
  // Buffers taken and not given back.
  std::size_t out_ = 0;
  std::array<std::vector<Storage>, classes> kept_;
};

// The buffers of a relay's two directions, by index: each its size, and its storage while it holds one. Both
// come from the pool of the relay's execution context.
class RelayBuffers {
 public:
  template <class Executor>
  explicit RelayBuffers(const Executor& executor)
      : pool_(&asio::use_service<RelayBufferPool>(asio::query(executor, asio::execution::context))) {}
  RelayBuffers(const RelayBuffers&) = delete;
  RelayBuffers& operator=(const RelayBuffers&) = delete;
  ~RelayBuffers() {
    give_back(0);
    give_back(1);
  }

  std::span<std::uint8_t> get(std::size_t way) {
    if (!storage_[way]) storage_[way] = pool_->take(size(way));
    return {storage_[way].get(), size(way)};
  }
  // The storage held now (empty when none) and the size the next get() gives.
  std::uint8_t* held(std::size_t way) const { return storage_[way].get(); }
  std::size_t size(std::size_t way) const { return relay_buffer_start << growth_[way]; }
  // After a read of n bytes has been passed on: a read that filled the buffer makes it grow.
  void passed_on(std::size_t way, std::size_t n) {
    if (n == size(way) && size(way) < relay_buffer_top) {
      give_back(way);
      ++growth_[way];
    }
  }
  void give_back(std::size_t way) {
    if (storage_[way]) pool_->give_back(std::move(storage_[way]), size(way));
  }

 private:
  RelayBufferPool* pool_;
  std::array<RelayBufferPool::Storage, 2> storage_;
  // How often each buffer doubled from relay_buffer_start.
  std::array<std::uint8_t, 2> growth_{};
};

}  // namespace brindlemoor::engine
