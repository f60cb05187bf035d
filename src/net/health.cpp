/*
 * Probes link health by timing TCP connects made through each link, and writes the outcome into
 * the link's health with `mark_probe_ok`, `mark_probe_failed` and `set_ipv6_ok`. `health_loop`
 * spawns one `check_link` per present link and waits for all of them through `PassTasks`. It then
 * sleeps for the pause or wakes on the stop signal. `check_link` runs the primary and IPv6 probes
 * at once and re-probes after a first failure. Each probe walks its targets through `probe`, which
 * stops at the first connect that succeeds.
 */
#include "net/health.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <limits>
#include <tuple>
#include <variant>

#include "log/log.h"
#include "net/dial.h"
#include "rt/task.h"
#include "rt/time.h"

namespace brindlemoor::net {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view log_target = "brindlemoor_lib::net::health";

const std::vector<asio::ip::tcp::endpoint>& primary_targets(const LinkInfo& info,
                                                            const HealthSettings& settings) {
  // A link with an IPv4 address is probed over IPv4 even when it also has IPv6; the IPv6 leg is
  // left to `probe_ipv6`.
  return info.ipv4 ? settings.ipv4_targets : settings.ipv6_targets;
}

// The checks of one pass. Whatever ends the pass, including an abort of the loop, ends them too.
class PassTasks {
 public:
  PassTasks() = default;
  PassTasks(const PassTasks&) = delete;
  PassTasks& operator=(const PassTasks&) = delete;
  // Runs both after `join_all` and when the awaiting coroutine is torn down mid-pass; in the
  // second case it is what stops the checks still running.
  ~PassTasks() {
    for (const auto& task : tasks_) task.abort();
  }

  void add(rt::Task<void> task) { tasks_.push_back(std::move(task)); }

  // Waits for every check; one that ended abnormally is simply over.
  asio::awaitable<void> join_all() {
    for (const auto& task : tasks_) (void)co_await task.join();
  }

 private:
  std::vector<rt::Task<void>> tasks_;
};

}  // namespace

std::vector<asio::ip::tcp::endpoint> HealthSettings::default_ipv4_targets(std::uint16_t port) {
  return {{asio::ip::make_address_v4("1.1.1.1"), port}, {asio::ip::make_address_v4("8.8.8.8"), port}};
}

std::vector<asio::ip::tcp::endpoint> HealthSettings::default_ipv6_targets(std::uint16_t port) {
  return {{asio::ip::make_address_v6("2606:4700:4700::1111"), port},
          {asio::ip::make_address_v6("2001:4860:4860::8888"), port}};
}

asio::awaitable<ProbeResult> probe(LinkInfo info, std::vector<asio::ip::tcp::endpoint> targets,
                                   std::chrono::steady_clock::duration limit) {
  for (const auto& target : targets) {
    // Timed per target, so the wait on a target that failed earlier is not counted in the latency.
    const auto started = std::chrono::steady_clock::now();
    auto stream = co_await dial_tcp(info, target, limit);
    if (!stream) {
      // Every other target would fail alike, and none of it is the link's doing.
      if (local_shortage(stream.error())) co_return fail(std::move(stream.error()));
      continue;
    }
    std::error_code ignored;
    stream->close(ignored);
    // Truncated to whole milliseconds: a connect of 2.9 ms is reported as 2.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    co_return static_cast<std::uint32_t>(
        std::min<std::int64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
  }
  co_return std::nullopt;
}

asio::awaitable<ProbeResult> probe_primary(const Link& link, const HealthSettings& settings) {
  const LinkInfo info = link_info(link);
  co_return co_await probe(info, primary_targets(info, settings), settings.connect_limit);
}

asio::awaitable<Ipv6Probe> probe_ipv6(const Link& link, const HealthSettings& settings) {
  const LinkInfo info = link_info(link);
  if (!info.ipv6) co_return Ipv6Probe::failed;
  if (!info.ipv4) co_return Ipv6Probe::same_as_primary;
  const ProbeResult latency = co_await probe(info, settings.ipv6_targets, settings.connect_limit);
  if (!latency) co_return Ipv6Probe::not_tried;
  co_return *latency ? Ipv6Probe::passed : Ipv6Probe::failed;
}

namespace {

// A probe the program could not make is logged, not counted against the link.
void warn_not_probed(const Link& link, const Error& error) {
  BM_WARN(log_target, "couldn't check {}: the program has run out of {} ({})", link.id,
          local_shortage(error).value_or("resources"), error.message());
}

}  // namespace

asio::awaitable<void> check_link(std::shared_ptr<Link> link, std::shared_ptr<const HealthSettings> settings) {
  // Both probes run concurrently and both finish before either outcome is used, so a check lasts
  // about as long as its slower probe.
  const auto [primary, ipv6] = co_await (probe_primary(*link, *settings) && probe_ipv6(*link, *settings));
  if (ipv6 == Ipv6Probe::passed || ipv6 == Ipv6Probe::failed) {
    set_ipv6_ok(*link, ipv6 == Ipv6Probe::passed);
  } else if (ipv6 == Ipv6Probe::same_as_primary && primary) {
    set_ipv6_ok(*link, primary->has_value());
  }
  if (!primary) {
    warn_not_probed(*link, primary.error());
    co_return;
  }
  if (*primary) {
    mark_probe_ok(*link, **primary);
    co_return;
  }

  // The first failure in a row leaves the state as it was (Unknown or Up), since
  // `mark_probe_failed` sets Down only from the second.
  mark_probe_failed(*link);
  // Still usable means this was the first failure in a row: one more try at once before calling the link
  // down.
  if (!is_usable(*link)) co_return;
  const LinkInfo info = link_info(*link);
  // The info is read again because a refresh may have changed the addresses during the first
  // probe; `ipv6_ok`, set above, is not revisited here.
  const ProbeResult again = co_await probe(info, primary_targets(info, *settings), settings->connect_limit);
  if (!again) {
    warn_not_probed(*link, again.error());
  } else if (*again) {
    mark_probe_ok(*link, **again);
  } else {
    mark_probe_failed(*link);
  }
}

asio::awaitable<void> health_loop(std::shared_ptr<LinkRegistry> registry, rt::WatchReceiver<bool> stop,
                                  HealthSettings settings) {
  const auto shared_settings = std::make_shared<const HealthSettings>(std::move(settings));
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      PassTasks pass;
      for (auto& link : present_links(*registry)) {
        // Each check holds its own references to the link and the settings, so it needs nothing
        // from this frame.
        pass.add(rt::spawn(executor, [link, shared_settings] { return check_link(link, shared_settings); }));
      }
      co_await pass.join_all();
    }

    // Whichever finishes first ends the wait and the other is cancelled; a stop value that changed
    // to false just starts the next pass early.
    const auto woke = co_await (rt::sleep(shared_settings->pause) || stop.changed());
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;  // the sender is gone
    if (stop.borrow_and_update()) co_return;
  }
}

}  // namespace brindlemoor::net
