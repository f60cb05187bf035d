#pragma once
// The key of a TCP connection or UDP flow in the stack's tables: both ends as the application sent them.
// Internal to the stack.

#include <cstddef>
#include <cstdint>

#include "stack/packet.h"

namespace brindlemoor::stack::detail {

struct FlowKey {
  IpAddr client;
  IpAddr destination;
  std::uint16_t client_port = 0;
  std::uint16_t destination_port = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// Keyed with a random seed per stack: flow tables are keyed by outside input.
struct FlowKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const FlowKey& k) const;
};

}  // namespace brindlemoor::stack::detail
