#pragma once
// Network-interface enumeration: every interface of the machine with the fields link discovery reads (names,
// description, IANA type, index, operational state, speeds, addresses with prefix lengths, default-route
// gateways), the interface of the machine's default route, and whether an interface has a physical connector.
// `InterfaceSource` is the seam: the platform implementation comes from `os_interface_source`, tests use
// fakes.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"

namespace brindlemoor::sys {

struct InterfaceAddressV4 {
  asio::ip::address_v4 address;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const InterfaceAddressV4&, const InterfaceAddressV4&) = default;
};

struct InterfaceAddressV6 {
  asio::ip::address_v6 address;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const InterfaceAddressV6&, const InterfaceAddressV6&) = default;
};

// The interface's default gateways, best (lowest metric) first.
struct InterfaceGateways {
  std::vector<asio::ip::address_v4> ipv4;
  std::vector<asio::ip::address_v6> ipv6;
  friend bool operator==(const InterfaceGateways&, const InterfaceGateways&) = default;
};

// IANA ifType numbers the platform layers produce. They are the one kind word every platform already has
// (Windows reports them as they are; Linux's sysfs facts map onto them), so the link kinds read them alone.
namespace if_type {
inline constexpr std::uint32_t other = 1;
inline constexpr std::uint32_t ethernet_csmacd = 6;
inline constexpr std::uint32_t ieee80211 = 71;
inline constexpr std::uint32_t wwan_pp = 243;
}  // namespace if_type

struct InterfaceRecord {
  bool loopback = false;
  // The OS's own name of the interface.
  std::string adapter_name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  // In the OS's order.
  std::vector<InterfaceAddressV4> ipv4_addresses;
  std::vector<InterfaceAddressV6> ipv6_addresses;
  // Absent when the interface has no default gateway.
  std::optional<InterfaceGateways> gateway;
  // IANA ifType.
  std::uint32_t if_type = if_type::other;
  std::uint32_t if_index = 0;
  // Operationally up.
  bool oper_up = false;
  // Bits per second; absent when unknown.
  std::optional<std::uint64_t> receive_speed_bps;
  std::optional<std::uint64_t> transmit_speed_bps;

  friend bool operator==(const InterfaceRecord&, const InterfaceRecord&) = default;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every interface, in the OS's order.
  virtual Result<std::vector<InterfaceRecord>> list_interfaces() = 0;
  // Index of the interface that carries the machine's default route.
  virtual Result<std::uint32_t> default_interface_index() = 0;
  // Whether the interface has a physical connector (a cable socket, a radio), whatever its state.
  virtual Result<bool> connector_present(std::uint32_t if_index) = 0;
};

// The platform's interfaces as seen from the calling thread's network namespace (on Linux).
std::unique_ptr<InterfaceSource> os_interface_source();

}  // namespace brindlemoor::sys
