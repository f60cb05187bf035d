#pragma once
// The system's IP configuration as the capture changes it: interface addresses and on-link routes in the main
// table. The Linux form speaks rtnetlink over one socket opened in the network namespace of the thread that
// made it, so every later call, from any thread, changes that same namespace.
// Errors are the system's own (an existing object reports ErrorKind::already_exists); callers decide what an
// existing object means to them.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::sys {

// A destination prefix: address and length.
struct RouteSpec {
  asio::ip::address prefix;
  std::uint8_t prefix_len = 0;

  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

// "{prefix}/{length}", e.g. "0.0.0.0/1" or "8000::/1".
std::string to_string(const RouteSpec& spec);

// One on-link route of the main table, exactly as it was added, so that the same route can be deleted again.
struct RouteRow {
  std::uint32_t if_index = 0;
  RouteSpec destination;
  std::uint32_t metric = 0;

  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

class NetConfig {
 public:
  virtual ~NetConfig() = default;

  // Adds `address`/`prefix_len` to the interface (IPv6 addresses without duplicate address detection).
  virtual Result<void> add_address(std::uint32_t if_index, const asio::ip::address& address,
                                   std::uint8_t prefix_len) = 0;
  virtual Result<void> add_route(const RouteRow& row) = 0;
  virtual Result<void> delete_route(const RouteRow& row) = 0;
  // Sets how many packets the interface queues for its reader before it drops new ones.
  virtual Result<void> set_queue_length(std::uint32_t if_index, std::uint32_t packets) = 0;
};

// The system's configuration, in the network namespace of the calling thread.
Result<std::shared_ptr<NetConfig>> open_net_config();

}  // namespace brindlemoor::sys
