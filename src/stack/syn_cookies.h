#pragma once
// SYN cookies: when the backlog of half-open connections is full, a SYN is answered without keeping anything.
// The SYN-ACK's initial sequence number carries a keyed hash of the connection's addresses, the
// application's initial sequence number and a coarse clock, plus the MSS agreed; the application's ACK
// gives it back (its acknowledgement number less one), and a cookie that checks out opens the connection
// as if it had been half-open all along. A flood of spoofed SYNs then costs nothing to hold and cannot keep
// real connections out. What a cookie cannot carry (window scaling) is left off the connections it opens.
// Internal to the stack.

#include <chrono>
#include <cstdint>
#include <optional>

#include "rt/siphash.h"
#include "stack/flow_key.h"

namespace brindlemoor::stack::detail {

class SynCookies {
 public:
  using Clock = std::chrono::steady_clock;
  // A cookie stays valid for one to two periods of this length.
  static constexpr std::chrono::seconds period{64};

  explicit SynCookies(const rt::SipKey& key) : key_(key) {}

  // The cookie for a SYN with sequence number `client_isn` that agreed on `mss` (rounded down to one of the
  // few sizes a cookie can carry).
  std::uint32_t make(const FlowKey& key, std::uint32_t client_isn, std::uint16_t mss,
                     Clock::time_point now) const;
  // The MSS of a connection whose ACK gave `cookie` back for a SYN with `client_isn`; nothing when the
  // cookie was not made here for these addresses, or is too old.
  std::optional<std::uint16_t> check(const FlowKey& key, std::uint32_t client_isn, std::uint32_t cookie,
                                     Clock::time_point now) const;

 private:
  std::uint32_t hash(const FlowKey& key, std::uint32_t client_isn, std::uint64_t count,
                     std::uint32_t mss_index) const;

  rt::SipKey key_;
};

}  // namespace brindlemoor::stack::detail
