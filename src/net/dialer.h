#pragma once
// The dialer: places each new flow on a link and makes the flow's outbound socket there. It describes the
// flow to the router in a `DialRequest`, makes the socket through the link it gets and, when that fails for a
// reason of the link, asks once more with that link left out: two attempts at most. A failure for want of
// the program's own resources ends the attempts, since another link would fail alike, and is told in a
// warning at most once every 10 s, however many flows fail. A connection that fails on every link it tried is
// told at Info, once a minute at most for each destination address: a user who finds a site unreachable
// learns why without a debug log, and a program that retries all the time does not fill the log.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "net/dial.h"
#include "net/dial_request.h"
#include "net/links.h"
#include "net/router.h"
#include "rt/error.h"

namespace brindlemoor::net {

// Time limit of each connect attempt of a flow.
inline constexpr std::chrono::seconds flow_connect_limit{5};
// Links a flow tries at most.
inline constexpr std::size_t dial_attempts = 2;

// A flow's connected outbound TCP stream and its hold on the link it leaves through.
struct LeasedTcpStream {
  LinkLease lease;
  TcpSocket stream;
};

// A flow's UDP socket (bound to its link, not connected) and its hold on that link.
struct LeasedUdpSocket {
  LinkLease lease;
  asio::ip::udp::socket socket;
};

// The error of a flow for which no link qualified: "no network is available".
Error no_network_error();

// The destinations told about, each told at most once per period. Thread-safe.
class QuietPeriods {
 public:
  explicit QuietPeriods(Clock::duration period) : period_(period) {}

  // True when `destination` was not told about within the period before `now`; it counts as told at `now`
  // then.
  bool tell(const asio::ip::address& destination, Clock::time_point now);

 private:
  // Past this many destinations, those whose period is over are forgotten.
  static constexpr std::size_t forget_above = 1024;

  const Clock::duration period_;
  std::mutex mutex_;
  std::unordered_map<asio::ip::address, Clock::time_point> told_;
};

// How often one destination's failed connections are told at Info, at most.
inline constexpr std::chrono::minutes give_up_quiet{1};

class Dialer {
 public:
  explicit Dialer(std::shared_ptr<Router> router);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // A TCP connection to `destination` through up to two links, 5 s each, with a lease that counts the
  // attempt as an open and a new flow of its link while it connects. Each failed attempt is logged at Debug,
  // the failure of all of them at Info (once a minute per destination address).
  // The caller keeps the dialer and the key's text alive until the returned awaitable completes.
  asio::awaitable<Result<LeasedTcpStream>> connect_tcp(asio::ip::tcp::endpoint destination, RoutingKey key);

  // The UDP socket of a flow to `destination`, registered with `executor`, through up to two links. The
  // lease is made only once a socket exists.
  Result<LeasedUdpSocket> open_udp(const asio::ip::udp::endpoint& destination, RoutingKey key,
                                   const asio::any_io_executor& executor);

  // The link for what makes its own socket through it and holds no lease (an echo): one choice, no second
  // attempt; null when no link qualifies.
  std::shared_ptr<Link> pick(const DialRequest& request);

  Router& router() const { return *router_; }

 private:
  class Attempts;

  void warn_local_shortage(std::string_view what, const Error& error);
  void tell_gave_up(const asio::ip::tcp::endpoint& destination, RoutingKey key, const Error& error);

  std::shared_ptr<Router> router_;
  QuietPeriods gave_up_{give_up_quiet};
  // When the next shortage warning may be written, as a count of the clock's ticks.
  std::atomic<Clock::rep> next_shortage_warning_{0};
};

}  // namespace brindlemoor::net
