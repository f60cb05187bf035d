#pragma once
// Links of the program made from a test topology's uplinks, and a way to run the program's coroutines on a
// thread inside the client namespace (sockets belong to the namespace of the thread that makes them).

#include <net/if.h>

#include <memory>

#include "net/links.h"
#include "support/netns.h"
#include "support/run_to_end.h"

namespace brindlemoor::testing {

inline std::shared_ptr<net::Link> add_uplink_link(net::LinkRegistry& registry, const Netns& client,
                                                  const Uplink& uplink) {
  net::LinkInfo info;
  info.name = uplink.name;
  info.kind = net::LinkKind::ethernet;
  info.if_index = client.run([&] { return ::if_nametoindex(uplink.name.c_str()); });
  info.gateway = uplink.gateway4;
  info.ipv4 = asio::ip::make_address_v4(uplink.ipv4);
  if (!uplink.ipv6.empty()) info.ipv6 = asio::ip::make_address_v6(uplink.ipv6);
  info.present = true;
  auto link = std::make_shared<net::Link>(uplink.name, std::move(info));
  registry.links.write()->push_back(link);
  return link;
}

// Runs `operation` on the namespace thread and waits for its result.
template <class T>
T run_inside(NetnsThread& thread, asio::awaitable<T> operation) {
  return run_to_end(thread.executor(), std::move(operation));
}

}  // namespace brindlemoor::testing
