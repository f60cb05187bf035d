#pragma once
// A fair share of the engine's flows for each local user. Every flow holds descriptors of the engine's, so
// one user of the machine (any local account, with or without a session) could otherwise open flows until
// the engine has none left and the other users' connections fail. No user may hold more than `share` flows:
// once the engine holds that many flows in all, each new flow's user (the owner of the application's socket
// on the tunnel side) is looked up, and a user at the share has its new flows refused (reset) while every
// other user's go on. One warning is logged per episode: from the first refusal until a count shows the user
// below the share again.
//
// Below `share` flows in all nothing is looked up. Above, a census of the tunnel's sockets (`Census`) gives
// each flow's user, taken again every `census_interval`; a user's count is its flows at the last census plus
// those let in since. A new flow's socket is looked up by itself (`Lookup`) and let in when it can't be
// found (the application closed it already). A flow let in enters the table a moment later, on its own
// shard: until a count finds it there it counts for its user by itself, so that a count taken in between on
// another shard cannot let the user past the share.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engine/flows.h"
#include "sys/socket_owners.h"

namespace brindlemoor::engine {

class UserShare {
 public:
  using Clock = std::chrono::steady_clock;
  // The users of the sockets bound to the tunnel's addresses, by (transport, local port). Blocking.
  using Census = std::function<sys::OwnerMap()>;
  // The user of the one application socket of a new flow (its client and destination). Blocking.
  using Lookup =
      std::function<std::optional<std::uint32_t>(FlowProto, const SocketAddress&, const SocketAddress&)>;

  static constexpr std::chrono::seconds census_interval{1};

  UserShare(std::size_t share, Census census, Lookup lookup)
      : share_(share), census_(std::move(census)), lookup_(std::move(lookup)) {}

  // The share of an engine that may hold `descriptors` open files: half of them, less what the engine needs
  // for itself, and never fewer than a few hundred flows.
  static std::size_t share_of(std::uint64_t descriptors);

  std::size_t share() const { return share_; }

  // Whether a new flow from the application's socket `client` to `destination` over `proto` may open, with
  // `flows` as the engine's table before it enters. Called from every shard.
  bool admit(FlowProto proto, const SocketAddress& client, const SocketAddress& destination,
             const FlowTable& flows, Clock::time_point now = Clock::now());

 private:
  // Takes the census again and counts the table's flows by user; ends the episodes of users now below the
  // share. Under the mutex.
  void count(const FlowTable& flows, Clock::time_point now);

  const std::size_t share_;
  const Census census_;
  const Lookup lookup_;

  std::mutex mutex_;
  sys::OwnerMap users_;                                  // the last census
  std::unordered_map<std::uint32_t, std::size_t> held_;  // flows by user: the last count plus those let in
  std::unordered_set<std::uint32_t> refused_;            // users whose new flows are being refused
  Clock::time_point counted_{};
  // Flows let in at the share's edge that no count has found in the table yet, by their socket: their user
  // and the count they were let in after. One that no count has found by the second count since went again
  // before it was seen.
  struct Entering {
    std::uint32_t user = 0;
    std::uint64_t after_count = 0;
  };
  std::unordered_map<sys::PortKey, Entering, sys::PortKeyHash> entering_;
  std::uint64_t counts_ = 0;
  std::atomic<bool> pressed_{false};  // the engine held `share_` flows at the last call
};

}  // namespace brindlemoor::engine
