#pragma once
// The stack's table of connections by flow key: open addressing with linear probing over two flat arrays,
// one of hash tags and one of owning pointers, so that a connection costs its slots alone (no node per entry,
// no bucket list) and a lookup on the packet path scans adjacent tags before it touches a connection. The
// keys live in the connections themselves (`key()`). Removal shifts the entries after it back, so the table
// holds no tombstones; it grows at three quarters full and shrinks again once an eighth full. Internal; used
// on the stack's strand only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "stack/flow_key.h"

namespace brindlemoor::stack::detail {

template <class Conn, class Hash = FlowKeyHash>
class ConnTable {
 public:
  explicit ConnTable(Hash hash) : hash_(hash) {}
  ConnTable(ConnTable&& other) noexcept { *this = std::move(other); }
  ConnTable& operator=(ConnTable&& other) noexcept {
    if (this != &other) {
      hash_ = other.hash_;
      tags_ = std::move(other.tags_);
      conns_ = std::move(other.conns_);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;
  ~ConnTable() = default;

  std::size_t size() const { return size_; }

  // The connection of `key`, or null.
  const std::shared_ptr<Conn>* find(const FlowKey& key) const {
    if (size_ == 0) return nullptr;
    const std::uint32_t tag = tag_of(key);
    for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
      if (tags_[i] == empty) return nullptr;
      if (tags_[i] == tag && conns_[i]->key() == key) return &conns_[i];
    }
  }

  // Enters `conn` under its key, which must not be in the table.
  void insert(std::shared_ptr<Conn> conn) {
    if ((size_ + 1) * 4 > capacity_ * 3) resize(capacity_ == 0 ? min_capacity : capacity_ * 2);
    const std::uint32_t tag = tag_of(conn->key());
    place(tag, std::move(conn));
    ++size_;
  }

  // Takes `conn` out, if the table holds it under its key.
  void erase(const Conn& conn) {
    if (size_ == 0) return;
    const std::uint32_t tag = tag_of(conn.key());
    std::size_t i = tag & mask();
    for (;; i = (i + 1) & mask()) {
      if (tags_[i] == empty) return;
      if (conns_[i].get() == &conn) break;
    }
    remove_at(i);
    --size_;
    if (capacity_ > min_capacity && size_ * 8 < capacity_) resize(capacity_ / 2);
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] != empty) f(conns_[i]);
    }
  }

  void clear() { *this = ConnTable(hash_); }

 private:
  static constexpr std::uint32_t empty = 0;
  static constexpr std::size_t min_capacity = 64;

  std::size_t mask() const { return capacity_ - 1; }
  // The hash's low 32 bits, never the empty tag; its low bits also give the home slot.
  std::uint32_t tag_of(const FlowKey& key) const {
    const auto tag = static_cast<std::uint32_t>(hash_(key));
    return tag == empty ? 1 : tag;
  }

  void place(std::uint32_t tag, std::shared_ptr<Conn> conn) {
    std::size_t i = tag & mask();
    while (tags_[i] != empty) i = (i + 1) & mask();
    tags_[i] = tag;
    conns_[i] = std::move(conn);
  }

  // Empties slot `hole` and moves back every later entry of its run that may sit there: one whose home slot
  // does not lie cyclically after the hole (up to its present slot).
  void remove_at(std::size_t hole) {
    conns_[hole].reset();
    tags_[hole] = empty;
    for (std::size_t i = (hole + 1) & mask(); tags_[i] != empty; i = (i + 1) & mask()) {
      const std::size_t home = tags_[i] & mask();
      const bool stays = hole < i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      tags_[hole] = std::exchange(tags_[i], empty);
      conns_[hole] = std::move(conns_[i]);
      hole = i;
    }
  }

  void resize(std::size_t capacity) {
    auto tags = std::exchange(tags_, std::make_unique<std::uint32_t[]>(capacity));
    auto conns = std::exchange(conns_, std::make_unique<std::shared_ptr<Conn>[]>(capacity));
    const std::size_t old = std::exchange(capacity_, capacity);
    for (std::size_t i = 0; i < old; ++i) {
      if (tags[i] != empty) place(tags[i], std::move(conns[i]));
    }
  }

  Hash hash_;
  std::unique_ptr<std::uint32_t[]> tags_;
  std::unique_ptr<std::shared_ptr<Conn>[]> conns_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brindlemoor::stack::detail
