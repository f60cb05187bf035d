#include "stack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace brindlemoor::stack::detail {
namespace {
constexpr std::uint32_t max_datagram = 65535;
}

void Reassembler::erase(std::size_t index) {
  memory_ -= entries_[index].data.capacity();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Reassembler::expire(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().started >= timeout_) erase(0);
}

std::optional<Reassembler::Datagram> Reassembler::add(const PacketView& packet, Clock::time_point now) {
  expire(now);
  const Fragment& frag = *packet.fragment;
  IpAddr source = IpAddr::from_bytes(packet.src);
  IpAddr destination = IpAddr::from_bytes(packet.dst);
  std::uint32_t begin = frag.offset;
  std::uint32_t end = begin + static_cast<std::uint32_t>(packet.payload.size());
  // Every fragment but the last carries a multiple of 8 bytes; nothing may reach past the largest datagram.
  if (end > max_datagram || (frag.more && (packet.payload.size() % 8 != 0 || packet.payload.empty()))) {
    return std::nullopt;
  }

  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.id == frag.id && e.protocol == packet.protocol && e.source == source &&
           e.destination == destination;
  });
  if (it == entries_.end()) {
    if (entries_.size() >= 256) erase(0);
    entries_.push_back(Entry{source, destination, frag.id, packet.protocol, now, {}, {}, {}});
    it = entries_.end() - 1;
  }
  std::size_t index = static_cast<std::size_t>(it - entries_.begin());
  Entry& e = *it;

  // The last fragment fixes the length; a second, different end or bytes past it spoil the datagram.
  if (!frag.more) {
    if ((e.total && *e.total != end) || (!e.ranges.empty() && e.ranges.back().second > end)) {
      erase(index);
      return std::nullopt;
    }
    e.total = end;
  } else if (e.total && end > *e.total) {
    erase(index);
    return std::nullopt;
  }

  // Exact duplicates are dropped quietly; any other overlap drops the datagram.
  auto pos = std::lower_bound(e.ranges.begin(), e.ranges.end(), std::pair{begin, end});
  if (pos != e.ranges.end() && pos->first == begin && pos->second == end) return std::nullopt;
  bool overlaps =
      (pos != e.ranges.end() && pos->first < end) || (pos != e.ranges.begin() && (pos - 1)->second > begin);
  if (overlaps) {
    erase(index);
    return std::nullopt;
  }

  if (e.data.size() < end) {
    std::size_t before = e.data.capacity();
    // Grow to the final size when it is known, so the buffer is allocated once in the common in-order case.
    if (e.data.capacity() < end) e.data.reserve(std::max<std::size_t>(end, e.total.value_or(end)));
    e.data.resize(end);
    memory_ += e.data.capacity() - before;
  }
  std::memcpy(e.data.data() + begin, packet.payload.data(), packet.payload.size());
  e.ranges.insert(pos, {begin, end});

  // Keep within the memory bound: drop the oldest other datagrams first, then this one.
  while (memory_ > memory_limit_ && entries_.size() > 1 && index > 0) {
    erase(0);
    --index;
  }
  if (memory_ > memory_limit_) {
    erase(index);
    return std::nullopt;
  }

  Entry& done = entries_[index];
  if (!done.total) return std::nullopt;
  std::uint32_t covered = 0;
  for (const auto& [b, en] : done.ranges) {
    if (b != covered) return std::nullopt;
    covered = en;
  }
  if (covered != *done.total) return std::nullopt;
  memory_ -= done.data.capacity();  // the buffer leaves with the datagram
  Datagram result{done.source, done.destination, done.protocol, std::move(done.data)};
  done.data = {};
  erase(index);
  return result;
}

}  // namespace brindlemoor::stack::detail
