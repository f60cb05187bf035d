#pragma once
// A scripted interface source for discovery tests.

#include <map>

#include "sys/interfaces.h"

namespace brindlemoor::net::testing {

struct FakeInterfaces final : sys::InterfaceSource {
  Result<std::vector<sys::InterfaceRecord>> list = std::vector<sys::InterfaceRecord>{};
  Result<std::uint32_t> default_index = fail(ErrorKind::not_found, "no default route");
  // Interfaces not listed here fail the connector query.
  std::map<std::uint32_t, bool> connectors;
  int connector_queries = 0;

  Result<std::vector<sys::InterfaceRecord>> list_interfaces() override { return list; }
  Result<std::uint32_t> default_interface_index() override { return default_index; }
  Result<bool> connector_present(std::uint32_t if_index) override {
    ++connector_queries;
    auto it = connectors.find(if_index);
    if (it == connectors.end()) return fail(ErrorKind::not_found, "no such interface");
    return it->second;
  }
};

// An Ethernet interface that is up with 192.0.2.{index}/24 behind the gateway 192.0.2.1.
inline sys::InterfaceRecord ethernet(std::string name, std::uint32_t index) {
  sys::InterfaceRecord r;
  r.adapter_name = std::move(name);
  r.if_index = index;
  r.if_type = 6;
  r.oper_up = true;
  r.ipv4_addresses = {{asio::ip::make_address_v4("192.0.2." + std::to_string(index)), 24}};
  r.gateway = sys::InterfaceGateways{{asio::ip::make_address_v4("192.0.2.1")}, {}};
  return r;
}

}  // namespace brindlemoor::net::testing
