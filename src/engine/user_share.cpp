#include "engine/user_share.h"

#include <algorithm>

#include "log/log.h"

namespace brindlemoor::engine {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::engine";
// Descriptors the engine keeps for itself: the adapter's queues, its event queues, netlink, the probes.
constexpr std::uint64_t engine_reserve = 256;
constexpr std::size_t least_share = 256;

sys::PortKey key_of(FlowProto proto, const SocketAddress& client) {
  return {proto == FlowProto::tcp ? sys::Transport::tcp : sys::Transport::udp, client.port};
}

}  // namespace

std::size_t UserShare::share_of(std::uint64_t descriptors) {
  const std::uint64_t budget = descriptors > engine_reserve ? descriptors - engine_reserve : 0;
  return std::max<std::size_t>(static_cast<std::size_t>(budget / 2), least_share);
}

bool UserShare::decide(FlowProto proto, const SocketAddress& client, const SocketAddress& destination,
                       const FlowTable& flows, Clock::time_point now) {
  const bool below = flows.len() < share_;
  if (below && !pressed_) return true;
  if (now - counted_ >= census_interval) {
    if (below) {
      // Nobody can be at the share: the episodes are over.
      pressed_ = false;
      refused_.clear();
      held_.clear();
      users_.clear();
      return true;
    }
    count(flows, now);
  }
  // A pressed engine that dipped below the share keeps counting its users until the next count is due: let
  // in uncounted, a dip's flows would take their users past the share once it is reached again, and a
  // census taken at every dip would cost the engine one for each flow that comes and goes at the edge.
  pressed_ = true;
  const sys::PortKey key = key_of(proto, client);
  std::optional<std::uint32_t> found;
  if (const auto known = users_.find(key); known != users_.end()) {
    found = known->second;
  } else {
    found = lookup_(proto, client, destination);
  }
  if (!found) return true;
  const std::uint32_t user = *found;
  std::size_t& held = held_[user];
  if (held < share_) {
    ++held;
    return true;
  }
  if (refused_.insert(user).second) {
    BM_WARN(log_target, "local user {} holds {} flows, as many as one user may: its new flows are reset",
            user, held);
  }
  return false;
}

void UserShare::count(const FlowTable& flows, Clock::time_point now) {
  users_ = census_();
  counted_ = now;
  held_.clear();
  for (const std::shared_ptr<Flow>& flow : flows.snapshot()) {
    const auto user = users_.find(key_of(flow->proto, flow->client));
    if (user != users_.end()) ++held_[user->second];
  }
  std::erase_if(refused_, [this](std::uint32_t user) { return held_[user] < share_; });
}

}  // namespace brindlemoor::engine
