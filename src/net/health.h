#pragma once
// Health probing: every present link is checked in passes by TCP connects through it to well-known public
// endpoints, and the outcome goes into the link's health. A link counts as down only after a failed probe and
// a failed immediate re-probe. Passes never overlap; the next one starts a pause after the slowest check of
// the previous one finished.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/links.h"
#include "rt/error.h"
#include "rt/watch.h"

namespace brindlemoor::net {

// Where and how the links are probed. The defaults are the public resolvers on port 443; tests point the
// targets at hosts of their own.
struct HealthSettings {
  // Tried in order; the first successful connect counts.
  std::vector<asio::ip::tcp::endpoint> ipv4_targets = default_ipv4_targets();
  std::vector<asio::ip::tcp::endpoint> ipv6_targets = default_ipv6_targets();
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(3);
  // From the end of one pass to the start of the next.
  std::chrono::steady_clock::duration pause = std::chrono::seconds(5);

  // 1.1.1.1 and 8.8.8.8, and 2606:4700:4700::1111 and 2001:4860:4860::8888, on `port`.
  static std::vector<asio::ip::tcp::endpoint> default_ipv4_targets(std::uint16_t port = 443);
  static std::vector<asio::ip::tcp::endpoint> default_ipv6_targets(std::uint16_t port = 443);
};

// The IPv6 leg of a check: the link has no IPv6 address (no), was probed over IPv6 (its answer), has only
// an IPv6 address, so that the primary probe already tested IPv6, or could not be probed because the program
// ran short of something of its own (which says nothing about the link).
enum class Ipv6Probe : std::uint8_t { failed, passed, same_as_primary, not_tried };

// How a probe went: the connect time in ms, none when every target failed, or an error when the program could
// not try for want of a resource of its own (`local_shortage`): not the link's fault, so not counted.
using ProbeResult = Result<std::optional<std::uint32_t>>;

// Probe passes over the registry's present links until the stop signal turns true or its sender goes.
asio::awaitable<void> health_loop(std::shared_ptr<LinkRegistry> registry, rt::WatchReceiver<bool> stop,
                                  HealthSettings settings = {});

// One link's check: primary and IPv6 probes side by side, then a re-probe at once after a first failure. A
// probe that could not be made for want of the program's own resources leaves the health as it was and logs
// a warning that says what ran out.
asio::awaitable<void> check_link(std::shared_ptr<Link> link, std::shared_ptr<const HealthSettings> settings);

// The IPv4 targets when the link has an IPv4 address, else the IPv6 ones.
asio::awaitable<ProbeResult> probe_primary(const Link& link, const HealthSettings& settings);
asio::awaitable<Ipv6Probe> probe_ipv6(const Link& link, const HealthSettings& settings);

// Connects through the link to each target in turn and closes the first connection that succeeds: its connect
// time in whole milliseconds (capped at the largest u32), or none when every target failed. A local shortage
// ends the probe at once with its error.
asio::awaitable<ProbeResult> probe(LinkInfo info, std::vector<asio::ip::tcp::endpoint> targets,
                                   std::chrono::steady_clock::duration limit);

}  // namespace brindlemoor::net
