// Per-second link accounting: rates, the decaying peak and the count of flows moving data.

#include <chrono>

#include "net/links.h"

namespace brindlemoor::net {
namespace {

// Counts the flows that moved enough data since the previous tick, or are young.
std::uint32_t count_active_flows(Link& link, Instant now) {
  // Counts the flows that moved more than the activity threshold since the previous tick, or are
  // still younger than the grace period.
  std::uint32_t active = 0;
  auto records = link.flow_activity.lock();
  for (FlowActivity* flow : *records) {
    const std::uint64_t bytes = flow->bytes.load(std::memory_order_relaxed);
    // The exchange stores the current count as the baseline for the next tick and returns the
    // previous baseline, so bytes - seen is the data moved since the previous tick.
    const std::uint64_t seen = flow->seen_bytes.exchange(bytes, std::memory_order_relaxed);
    // A created time not before now gives an age of zero instead of a negative duration.
    const auto age = now > flow->created
                         ? std::chrono::duration_cast<std::chrono::seconds>(now - flow->created)
                         : std::chrono::seconds::zero();
    if (bytes - seen > activity_threshold_bytes || age < activity_grace) ++active;
  }
  return active;
}

}  // namespace

void tick_links(const LinkRegistry& registry, Instant now) {
  for (const auto& link : links_snapshot(registry)) {
    // The router adds new_flows to active_flows, so resetting it here makes each flow count once:
    // as new until this tick, then as active.
    link->new_flows.store(0, std::memory_order_relaxed);
    link->active_flows.store(count_active_flows(*link, now), std::memory_order_relaxed);

    const std::uint64_t rx = link->rx_bytes.load(std::memory_order_relaxed);
    const std::uint64_t tx = link->tx_bytes.load(std::memory_order_relaxed);
    auto rates = link->rates.lock();
    // A counter at or below its last value gives a rate of 0 instead of an unsigned wraparound.
    rates->rx_rate = rx > rates->last_rx ? rx - rates->last_rx : 0;
    rates->tx_rate = tx > rates->last_tx ? tx - rates->last_tx : 0;
    rates->last_rx = rx;
    rates->last_tx = tx;
    const std::uint64_t peak = link->peak_rx_rate.load(std::memory_order_relaxed);
    // The peak loses 1/divisor of itself per tick unless the current rate is higher; a divisor of
    // 10 would turn a peak of 1000 at rate 0 into 900. Integer division means a peak below the
    // divisor no longer decays.
    link->peak_rx_rate.store(std::max(peak - peak / peak_decay_divisor, rates->rx_rate),
                             std::memory_order_relaxed);
  }
}

}  // namespace brindlemoor::net
