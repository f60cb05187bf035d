#pragma once
// A flow's transport protocol. Its value doubles as the index of a link's two open-flow counters, so the
// numbering is fixed: 0 TCP, 1 UDP.

#include <cstddef>
#include <cstdint>

namespace brindlemoor::net {

enum class FlowProto : std::uint8_t { tcp = 0, udp = 1 };

inline constexpr std::size_t flow_proto_count = 2;

constexpr std::size_t proto_index(FlowProto proto) {
  return static_cast<std::size_t>(proto);
}

}  // namespace brindlemoor::net
