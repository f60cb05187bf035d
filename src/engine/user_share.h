#pragma once
// A fair share of the engine's flows for each local user. Every flow holds descriptors of the engine's, so
// one user of the machine (any local account, with or without a session) could otherwise open flows until
// the engine has none left and the other users' connections fail. No user may hold more than `share` flows:
// once the engine holds that many flows in all, each new flow's user (the owner of the application's socket
// on the tunnel side) is looked up, and a user at the share has its new flows refused (reset) while every
// other user's go on. One warning is logged per episode: from the first refusal until a count shows the user
// below the share again.
//
// Below `share` flows in all nothing is looked up, once a count is due since the share was last reached.
// Above, a census of the tunnel's sockets (`Census`) gives each flow's user, taken again every
// `census_interval`; a user's count is its flows at the last census plus those let in since. A new flow's
// socket is looked up by itself (`Lookup`) and let in when it can't be found (the application closed it
// already).
//
// Every shard admits into the one table, so a flow is let in and entered in one step: a decision on another
// shard waits until the flow is in the table, where the count and the table's size see it. Were the two
// apart, two shards at the share's edge could both let their user's flow in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
  // `flows` as the engine's table before it enters. A flow let in is entered into `flows` by `enter` before
  // any other admission is decided. Called from every shard.
  template <class Enter>
  bool admit(FlowProto proto, const SocketAddress& client, const SocketAddress& destination,
             const FlowTable& flows, Enter&& enter, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (!decide(proto, client, destination, flows, now)) return false;
    std::forward<Enter>(enter)();
    return true;
  }

 private:
  // `admit`'s decision. Under the mutex.
  bool decide(FlowProto proto, const SocketAddress& client, const SocketAddress& destination,
              const FlowTable& flows, Clock::time_point now);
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
  bool pressed_ = false;  // the share was reached, and no count due since found the engine below it
};

}  // namespace brindlemoor::engine
