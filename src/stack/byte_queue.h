#pragma once
// Byte buffers of the stack's connections: a FIFO of bytes kept in fixed-size chunks taken from a pool shared
// by every connection of one stack, so an idle connection holds no buffer memory and a busy one never
// reallocates. Internal; used on the stack's strand only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace brindlemoor::stack::detail {

inline constexpr std::size_t chunk_size = std::size_t{16} * 1024;
static_assert(chunk_size <= 0xffff, "offsets within a chunk are kept in 16 bits");

struct Chunk {
  std::uint8_t bytes[chunk_size];
};

// Keeps up to `keep` given-back chunks for the next queue that grows. Once no queue holds a chunk (the
// traffic paused, or every connection closed) the pool is idle: its owner then lets the kept chunks go with
// `release_kept`, after a while rather than at once, since a busy connection's queue drains to empty after
// every acknowledgement and handing its chunks to the heap each time would cost more than the copying.
class ChunkPool {
 public:
  explicit ChunkPool(std::size_t keep) : keep_(keep) {}
  std::unique_ptr<Chunk> take() {
    ++in_use_;
    if (free_.empty()) return std::make_unique_for_overwrite<Chunk>();
    auto c = std::move(free_.back());
    free_.pop_back();
    return c;
  }
  void give(std::unique_ptr<Chunk> c) {
    if (in_use_ > 0) --in_use_;
    if (free_.size() < keep_) free_.push_back(std::move(c));
    if (in_use_ == 0 && on_idle_) on_idle_();
  }
  // Called whenever the last chunk out comes back.
  void on_idle(std::function<void()> f) { on_idle_ = std::move(f); }
  bool idle() const { return in_use_ == 0; }
  void release_kept() {
    free_.clear();
    if (free_.capacity() > keep_room_when_idle) free_.shrink_to_fit();
  }
  std::size_t kept() const { return free_.size(); }

 private:
  static constexpr std::size_t keep_room_when_idle = 64;
  std::size_t keep_;
  std::size_t in_use_ = 0;
  std::vector<std::unique_ptr<Chunk>> free_;
  std::function<void()> on_idle_;
};

class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(ChunkPool& pool, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (chunks_.empty() || tail_ == chunk_size) {
        chunks_.push_back(pool.take());
        tail_ = 0;
      }
      std::size_t n = std::min(bytes.size(), chunk_size - tail_);
      std::memcpy(chunks_.back()->bytes + tail_, bytes.data(), n);
      tail_ = static_cast<std::uint16_t>(tail_ + n);
      size_ += static_cast<std::uint32_t>(n);
      bytes = bytes.subspan(n);
    }
  }

  // Room for up to `max` more bytes at the end, for a source to write into before commit(): the rest of the
  // last chunk, then fresh chunks, one span each, as many as `out` holds. Nothing may touch the queue between
  // the two calls.
  struct Room {
    std::size_t spans = 0;  // filled into `out`
    std::size_t added = 0;  // fresh chunks taken for it
  };
  Room prepare(ChunkPool& pool, std::size_t max, std::span<std::span<std::uint8_t>> out) {
    Room room;
    std::size_t bytes = 0;
    if (!chunks_.empty() && tail_ < chunk_size && max > 0 && !out.empty()) {
      const std::size_t n = std::min(max, chunk_size - tail_);
      out[room.spans++] = {chunks_.back()->bytes + tail_, n};
      bytes += n;
    }
    while (bytes < max && room.spans < out.size()) {
      chunks_.push_back(pool.take());
      ++room.added;
      const std::size_t n = std::min(max - bytes, chunk_size);
      out[room.spans++] = {chunks_.back()->bytes, n};
      bytes += n;
    }
    return room;
  }
  // The first `n` bytes of the room given by prepare() hold bytes now: they join the queue, and the fresh
  // chunks they did not reach go back to the pool.
  void commit(ChunkPool& pool, const Room& room, std::size_t n) {
    size_ += static_cast<std::uint32_t>(n);
    // The room in the chunk that was last before prepare(), if there was one.
    const bool had_last = chunks_.size() > room.added;
    const std::size_t first = had_last ? chunk_size - tail_ : 0;
    std::size_t used = 0;
    if (n <= first) {
      tail_ = static_cast<std::uint16_t>(tail_ + n);
    } else {
      n -= first;
      used = (n + chunk_size - 1) / chunk_size;
      tail_ = static_cast<std::uint16_t>(n - (used - 1) * chunk_size);
    }
    for (std::size_t unused = room.added - used; unused > 0; --unused) {
      pool.give(std::move(chunks_.back()));
      chunks_.pop_back();
    }
    if (chunks_.empty()) {
      head_ = 0;
      tail_ = 0;
      let_list_go();
    }
  }

  // Copies bytes starting `offset` bytes into the queue; gives how many were copied.
  std::size_t copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    std::size_t want = std::min(out.size(), size_ - offset);
    std::size_t pos = head_ + offset;
    std::size_t index = pos / chunk_size;
    pos %= chunk_size;
    std::size_t done = 0;
    while (done < want) {
      std::size_t n = std::min(want - done, chunk_size - pos);
      std::memcpy(out.data() + done, chunks_[index]->bytes + pos, n);
      done += n;
      pos = 0;
      ++index;
    }
    return done;
  }

  // Where `length` bytes starting `offset` bytes into the queue lie, as one span per chunk they touch, for a
  // write that gathers them; gives how many spans it filled, 0 when they need more than `out` holds.
  std::size_t pieces(std::size_t offset, std::size_t length,
                     std::span<std::span<const std::uint8_t>> out) const {
    if (offset >= size_) return 0;
    length = std::min(length, size_ - offset);
    std::size_t pos = head_ + offset;
    std::size_t index = pos / chunk_size;
    pos %= chunk_size;
    std::size_t count = 0;
    while (length > 0) {
      if (count == out.size()) return 0;
      const std::size_t n = std::min(length, chunk_size - pos);
      out[count++] = {chunks_[index]->bytes + pos, n};
      length -= n;
      pos = 0;
      ++index;
    }
    return count;
  }

  void consume(ChunkPool& pool, std::size_t n) {
    n = std::min<std::size_t>(n, size_);
    size_ -= static_cast<std::uint32_t>(n);
    std::size_t head = head_ + n;
    while (!chunks_.empty() && (head >= chunk_size || (chunks_.size() == 1 && head >= tail_))) {
      if (chunks_.size() == 1) {
        head = 0;
        tail_ = 0;
      } else {
        head -= chunk_size;
      }
      pool.give(std::move(chunks_.front()));
      chunks_.erase(chunks_.begin());
    }
    head_ = static_cast<std::uint16_t>(head);
    if (chunks_.empty()) let_list_go();
  }

  void clear(ChunkPool& pool) { consume(pool, size_); }

 private:
  // An empty queue holds no memory at all, not even its list's room: an idle connection keeps two queues.
  void let_list_go() {
    if (chunks_.capacity() > 0) std::vector<std::unique_ptr<Chunk>>().swap(chunks_);
  }

  // Every idle connection holds two queues, so the counts are as small as their ranges allow: offsets within
  // a chunk, and a size bounded by the connection's limits (a few hundred KiB).
  std::vector<std::unique_ptr<Chunk>> chunks_;  // few entries
  std::uint16_t head_ = 0;                      // offset of the first byte in the first chunk
  std::uint16_t tail_ = 0;                      // fill of the last chunk
  std::uint32_t size_ = 0;
};

}  // namespace brindlemoor::stack::detail
