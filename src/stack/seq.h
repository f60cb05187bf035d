#pragma once
// TCP sequence numbers: 32-bit counters that wrap, so that "before" and "after" only mean something between
// numbers less than half the space apart. Lengths are added and taken away; two numbers give the distance
// from one to the other. Internal to the stack.

#include <cstdint>

namespace brindlemoor::stack::detail {

class Seq {
 public:
  constexpr Seq() = default;
  constexpr explicit Seq(std::uint32_t value) : value_(value) {}

  constexpr std::uint32_t value() const { return value_; }

  friend constexpr Seq operator+(Seq s, std::uint32_t n) { return Seq(s.value_ + n); }
  friend constexpr Seq operator-(Seq s, std::uint32_t n) { return Seq(s.value_ - n); }
  constexpr Seq& operator+=(std::uint32_t n) {
    value_ += n;
    return *this;
  }
  // How far `a` lies after `b`, modulo 2^32 (so a - b for a at or after b).
  friend constexpr std::uint32_t operator-(Seq a, Seq b) { return a.value_ - b.value_; }

  friend constexpr bool operator==(Seq a, Seq b) = default;
  friend constexpr bool operator<(Seq a, Seq b) { return static_cast<std::int32_t>(a.value_ - b.value_) < 0; }
  friend constexpr bool operator<=(Seq a, Seq b) { return !(b < a); }
  friend constexpr bool operator>(Seq a, Seq b) { return b < a; }
  friend constexpr bool operator>=(Seq a, Seq b) { return !(a < b); }

  // Whether `this` lies in [from, from + length).
  constexpr bool in_window(Seq from, std::uint32_t length) const { return *this - from < length; }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace brindlemoor::stack::detail
