#pragma once
// What link choice knows of a new flow: its transport, address family, destination port and routing key. The
// dialer builds one for every flow it places and the router chooses by it, so a rule that depends on the flow
// (a port, a transport) reads it from here.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

namespace brindlemoor::net {

enum class IpFamily : std::uint8_t { v4, v6 };

inline IpFamily family_of(const asio::ip::address& address) {
  return address.is_v6() ? IpFamily::v6 : IpFamily::v4;
}

// What a link is chosen for. TCP and UDP flows hold a lease on their link; an echo does not.
enum class Transport : std::uint8_t { tcp, udp, icmp };

// The name under which sticky routing keeps one site's flows on one link: the routing domain of a flow's
// host name, else the text of its destination address. Borrowed: whoever builds a request keeps the text
// alive while the request is in use.
using RoutingKey = std::string_view;

struct DialRequest {
  Transport transport = Transport::tcp;
  IpFamily family = IpFamily::v4;
  // The destination port; 0 for an echo.
  std::uint16_t port = 0;
  RoutingKey key;
};

}  // namespace brindlemoor::net
