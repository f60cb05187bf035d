// Interface discovery and classification: turning the platform's interface list into link candidates and
// merging them into the registry.

#include <algorithm>
#include <array>
#include <cctype>

#include "log/log.h"
#include "net/adapter_identity.h"
#include "net/dial.h"
#include "net/ip_text.h"
#include "net/links.h"

namespace brindlemoor::net {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::net::links";

// Words in a description that mark a tethered phone, tested in this order.
constexpr std::array<std::string_view, 6> phone_words = {
    "remote ndis", "rndis", "apple mobile device", "iphone", "android", "usb ethernet/rndis",
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

LinkKind kind_of_type(std::uint32_t if_type) {
  switch (if_type) {
    case 6:    // ethernetCsmacd
    case 62:   // fastEther
    case 69:   // fastEtherFX
    case 117:  // gigabitEthernet
      return LinkKind::ethernet;
    case 71:  // ieee80211
      return LinkKind::wifi;
    case 237:  // ieee80216WMAN
    case 243:  // wwanPP
    case 244:  // wwanPP2
      return LinkKind::cellular;
    default:
      return LinkKind::other;
  }
}

// The program's own adapter is never a link: recognised by its adapter or friendly name, or by its IPv4
// address.
bool is_own_adapter(const sys::InterfaceRecord& record) {
  if (record.adapter_name == adapter_name) return true;
  if (record.friendly_name && *record.friendly_name == adapter_name) return true;
  return std::any_of(record.ipv4_addresses.begin(), record.ipv4_addresses.end(),
                     [](const sys::InterfaceAddressV4& a) { return a.address == adapter_ipv4.to_v4(); });
}

bool is_link_local_v4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

bool is_global_v6(const asio::ip::address_v6& address) {
  return (address.to_bytes()[0] & 0xe0) == 0x20;
}

// Whether some address of `before` is not in `after`.
bool lost_any(const std::vector<asio::ip::address>& before, const std::vector<asio::ip::address>& after) {
  return std::any_of(before.begin(), before.end(), [&](const asio::ip::address& a) {
    return std::find(after.begin(), after.end(), a) == after.end();
  });
}

}  // namespace

std::optional<LinkCandidate> classify_interface(const sys::InterfaceRecord& record,
                                                sys::InterfaceSource& source) {
  if (record.loopback || is_own_adapter(record)) return std::nullopt;

  std::optional<asio::ip::address_v4> gateway_v4;
  std::optional<asio::ip::address_v6> gateway_v6;
  if (record.gateway) {
    for (const auto& gw : record.gateway->ipv4) {
      if (!gw.is_unspecified()) {
        gateway_v4 = gw;
        break;
      }
    }
    for (const auto& gw : record.gateway->ipv6) {
      if (!gw.is_unspecified()) {
        gateway_v6 = gw;
        break;
      }
    }
  }

  LinkInfo info;
  if (gateway_v4) {
    for (const auto& a : record.ipv4_addresses) {
      if (!is_link_local_v4(a.address) && !a.address.is_unspecified()) {
        info.ipv4 = a.address;
        break;
      }
    }
  }
  if (gateway_v6) {
    for (const auto& a : record.ipv6_addresses) {
      if (is_global_v6(a.address)) {
        info.ipv6 = a.address;
        break;
      }
    }
  }
  info.present = record.oper_up && (info.ipv4 || info.ipv6);

  const std::string description = lowercase(record.description.value_or(""));
  const bool phone = std::any_of(phone_words.begin(), phone_words.end(),
                                 [&](std::string_view word) { return contains(description, word); });
  info.kind = phone ? LinkKind::phone : kind_of_type(record.if_type);

  if (info.kind == LinkKind::other || contains(description, "bluetooth")) {
    if (!info.present) return std::nullopt;
  } else if (!info.present) {
    // A physical adapter that is down (cable out, radio off) stays listed; a failed query means no connector.
    const auto connector = source.connector_present(record.if_index);
    if (!connector || !*connector) return std::nullopt;
  }

  info.name = record.friendly_name.value_or(record.adapter_name);
  info.description = record.description.value_or("");
  if (gateway_v4) {
    info.gateway = ipv4_text(*gateway_v4);
  } else if (gateway_v6) {
    info.gateway = ipv6_text(*gateway_v6);
  }
  info.speed_bps = record.receive_speed_bps ? record.receive_speed_bps : record.transmit_speed_bps;
  info.if_index = record.if_index;
  std::vector<asio::ip::address> addresses;
  addresses.reserve(record.ipv4_addresses.size() + record.ipv6_addresses.size());
  for (const auto& a : record.ipv4_addresses) addresses.emplace_back(a.address);
  for (const auto& a : record.ipv6_addresses) addresses.emplace_back(a.address);
  return LinkCandidate{record.adapter_name, std::move(info), std::move(addresses)};
}

std::optional<sys::InterfaceRecord> find_own_adapter(std::vector<sys::InterfaceRecord> interfaces) {
  for (auto& record : interfaces) {
    if (is_own_adapter(record)) return std::move(record);
  }
  return std::nullopt;
}

void refresh_links(LinkRegistry& registry, sys::InterfaceSource& source) {
  auto interfaces = source.list_interfaces();
  if (!interfaces) {
    // A failed listing says nothing about the links; marking them all gone would close every flow.
    if (const auto what = local_shortage(interfaces.error())) {
      BM_WARN(log_target, "links not refreshed: the program has run out of {} ({})", *what,
              interfaces.error().message());
    } else {
      BM_WARN(log_target, "links not refreshed: {}", interfaces.error().message());
    }
    return;
  }
  std::vector<LinkCandidate> candidates;
  for (const auto& record : *interfaces) {
    if (auto candidate = classify_interface(record, source)) candidates.push_back(std::move(*candidate));
  }

  if (auto index = source.default_interface_index()) {
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const LinkCandidate& c) { return c.info.if_index == *index; });
    if (known) registry.default_index.store(*index);
  }

  auto links = registry.links.write();
  for (const auto& link : *links) {
    auto info = link->info.write();
    const auto match = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const LinkCandidate& c) { return c.id == link->id; });
    if (match == candidates.end()) {
      // A link that is not there shows no health it had before it went: it has to be probed again anyway
      // once it is back, and until then "up" would be a claim nobody checked (nor would a probe that was
      // under way when it went).
      *link->health.lock() = LinkHealth{};
      info->present = false;
      continue;
    }
    if (info->ipv4 != match->info.ipv4 || info->ipv6 != match->info.ipv6 ||
        info->present != match->info.present) {
      *link->health.lock() = LinkHealth{};
    }
    *info = match->info;
    auto addresses = link->addresses.lock();
    if (lost_any(*addresses, match->addresses)) link->address_losses.fetch_add(1, std::memory_order_relaxed);
    *addresses = match->addresses;
  }
  for (auto& candidate : candidates) {
    const bool known = std::any_of(links->begin(), links->end(), [&](const std::shared_ptr<Link>& link) {
      return link->id == candidate.id;
    });
    if (!known) {
      auto link = std::make_shared<Link>(candidate.id, candidate.info);
      *link->addresses.lock() = candidate.addresses;
      links->push_back(std::move(link));
    }
  }
}

void refresh_links(LinkRegistry& registry) {
  refresh_links(registry, *sys::os_interface_source());
}

}  // namespace brindlemoor::net
