#include "net/dialer.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/ip_text.h"

namespace brindlemoor::net {
namespace {

// A flow's link choice is logged under one target, its dialling included.
constexpr std::string_view log_target = "brindlemoor_lib::net::router";

// A UDP socket of the family bound to the link, registered with `executor`.
Result<asio::ip::udp::socket> udp_socket_through(const Link& link, IpFamily family,
                                                 const asio::any_io_executor& executor) {
  const bool ipv6 = family == IpFamily::v6;
  auto bound = bind_to_link(link_info(link), ipv6, sys::SocketType::datagram);
  if (!bound) return fail(std::move(bound.error()));
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.assign(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), bound->get(), ec);
  if (ec) return fail(Error::from(ec));
  bound->release();
  return socket;
}

}  // namespace

Error no_network_error() {
  return Error(ErrorKind::network_unreachable, "no network is available");
}

// The links one flow tries in turn and the error it ends with: no link that failed is asked for again, and
// a local shortage ends the attempts at once.
class Dialer::Attempts {
 public:
  Attempts(Dialer& dialer, const DialRequest& request) : dialer_(dialer), request_(request) {}

  // The link to try next, or null when the attempts are over.
  std::shared_ptr<Link> next() {
    if (over_ || made_ == dial_attempts) return nullptr;
    ++made_;
    return dialer_.router_->pick_link(request_, tried_);
  }

  // The attempt through `link` failed with `error`.
  void failed(const Link& link, Error error) {
    if (const auto what = local_shortage(error)) {
      // Another link would fail alike: this is the program's shortage, not the link's.
      dialer_.warn_local_shortage(*what, error);
      over_ = true;
    } else {
      tried_.push_back(link.id);
    }
    error_ = std::move(error);
  }

  // The last attempt's error, or "no network is available" when no link qualified.
  Error take_error() { return std::move(error_); }
  // Whether the attempts ended for want of the program's own resources (told already).
  bool short_locally() const { return over_; }

 private:
  Dialer& dialer_;
  const DialRequest& request_;
  std::vector<std::string> tried_;
  Error error_ = no_network_error();
  std::size_t made_ = 0;
  bool over_ = false;
};

Dialer::Dialer(std::shared_ptr<Router> router) : router_(std::move(router)) {}

asio::awaitable<Result<LeasedTcpStream>> Dialer::connect_tcp(asio::ip::tcp::endpoint destination,
                                                             RoutingKey key) {
  const DialRequest request{.transport = Transport::tcp,
                            .family = family_of(destination.address()),
                            .port = destination.port(),
                            .key = key};
  Attempts attempts(*this, request);
  while (const std::shared_ptr<Link> link = attempts.next()) {
    LinkLease lease(link, FlowProto::tcp);
    auto stream = co_await dial_tcp(link_info(*link), destination, flow_connect_limit);
    if (stream) co_return LeasedTcpStream{std::move(lease), std::move(*stream)};

    BM_DEBUG(log_target, "{} via {}: {}", socket_address_text(destination.address(), destination.port()),
             link->id, stream.error().message());
    attempts.failed(*link, std::move(stream.error()));
  }
  Error error = attempts.take_error();
  if (!attempts.short_locally()) tell_gave_up(destination, key, error);
  co_return fail(std::move(error));
}

Result<LeasedUdpSocket> Dialer::open_udp(const asio::ip::udp::endpoint& destination, RoutingKey key,
                                         const asio::any_io_executor& executor) {
  const DialRequest request{.transport = Transport::udp,
                            .family = family_of(destination.address()),
                            .port = destination.port(),
                            .key = key};
  Attempts attempts(*this, request);
  while (const std::shared_ptr<Link> link = attempts.next()) {
    auto socket = udp_socket_through(*link, request.family, executor);
    if (socket) return LeasedUdpSocket{LinkLease(link, FlowProto::udp), std::move(*socket)};
    attempts.failed(*link, std::move(socket.error()));
  }
  return fail(attempts.take_error());
}

std::shared_ptr<Link> Dialer::pick(const DialRequest& request) {
  return router_->pick_link(request);
}

void Dialer::tell_gave_up(const asio::ip::tcp::endpoint& destination, RoutingKey key, const Error& error) {
  if (!gave_up_.tell(destination.address(), Clock::now())) return;
  BM_INFO(log_target, "gave up connecting to {} ({}): {}",
          socket_address_text(destination.address(), destination.port()), key, error.message());
}

bool QuietPeriods::tell(const asio::ip::address& destination, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (const auto it = told_.find(destination); it != told_.end()) {
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  if (told_.size() >= forget_above)
    std::erase_if(told_, [&](const auto& entry) { return now - entry.second >= period_; });
  told_.emplace(destination, now);
  return true;
}

void Dialer::warn_local_shortage(std::string_view what, const Error& error) {
  constexpr Clock::duration quiet = std::chrono::seconds(10);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = next_shortage_warning_.load(std::memory_order_relaxed);
  do {
    if (now < next) return;
  } while (
      !next_shortage_warning_.compare_exchange_weak(next, now + quiet.count(), std::memory_order_relaxed));
  BM_WARN(log_target, "new connections fail: the program has run out of {} ({})", what, error.message());
}

}  // namespace brindlemoor::net
