#pragma once
// Reassembly of fragmented IPv4 and IPv6 datagrams, bounded in memory (incomplete datagrams beyond the limit
// are dropped, oldest first) and in time (an incomplete datagram is dropped after the time-out). Overlapping
// fragments drop the datagram, as RFC 5722 asks for IPv6; exact duplicates are ignored. Internal; used on the
// stack's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "stack/packet.h"

namespace brindlemoor::stack::detail {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  Reassembler(std::size_t memory_limit, std::chrono::milliseconds timeout)
      : memory_limit_(memory_limit), timeout_(timeout) {}

  struct Datagram {
    IpAddr source;
    IpAddr destination;
    std::uint8_t protocol = 0;  // for IPv6: the next header after the fragment header
    std::vector<std::uint8_t> payload;
  };

  // Adds one fragment (a parsed packet with fragment state); gives the whole datagram once every byte is
  // there.
  std::optional<Datagram> add(const PacketView& fragment, Clock::time_point now);

  std::size_t memory() const { return memory_; }
  std::size_t pending() const { return entries_.size(); }

 private:
  struct Entry {
    IpAddr source;
    IpAddr destination;
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;
    Clock::time_point started;
    std::vector<std::uint8_t> data;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // received [begin, end), sorted
    std::optional<std::uint32_t> total;                           // known once the last fragment came
  };

  void expire(Clock::time_point now);
  void erase(std::size_t index);

  std::size_t memory_limit_;
  std::chrono::milliseconds timeout_;
  std::size_t memory_ = 0;
  std::vector<Entry> entries_;  // oldest first; few at a time
};

}  // namespace brindlemoor::stack::detail
