#pragma once
// Links for router, dial and health tests, described by what the code under test looks at.

#include <memory>
#include <optional>
#include <string>

#include "net/links.h"

namespace brindlemoor::net::testing {

struct LinkSpec {
  std::string id;
  std::optional<std::string> ipv4 = "192.0.2.10";
  std::optional<std::string> ipv6 = std::nullopt;
  bool present = true;
  net::HealthState state = net::HealthState::Unknown;
  bool ipv6_ok = false;
  std::uint32_t if_index = 0;
};

inline net::LinkInfo info_of(const LinkSpec& spec) {
  net::LinkInfo info;
  info.name = spec.id;
  info.if_index = spec.if_index;
  if (spec.ipv4) info.ipv4 = asio::ip::make_address_v4(*spec.ipv4);
  if (spec.ipv6) info.ipv6 = asio::ip::make_address_v6(*spec.ipv6);
  info.present = spec.present;
  return info;
}

inline std::shared_ptr<net::Link> add_link(net::LinkRegistry& registry, const LinkSpec& spec) {
  auto link = std::make_shared<net::Link>(spec.id, info_of(spec));
  {
    auto health = link->health.lock();
    health->state = spec.state;
    health->ipv6_ok = spec.ipv6_ok;
  }
  {
    // The interface's addresses, as a refresh would list them.
    auto addresses = link->addresses.lock();
    if (spec.ipv4) addresses->push_back(asio::ip::make_address(*spec.ipv4));
    if (spec.ipv6) addresses->push_back(asio::ip::make_address(*spec.ipv6));
  }
  registry.links.write()->push_back(link);
  return link;
}

}  // namespace brindlemoor::net::testing
