#pragma once
// The packet gate between the adapter's packet device and the user-space stack. Its one job: while no link
// can carry IPv6, a new IPv6 TCP connection is refused at once with a reset of the gate's own making, and an
// IPv6 UDP datagram is dropped before the stack sees it, so applications fall back to IPv4 without waiting
// for a time-out. Every other packet passes unchanged and uncopied. Whether IPv6 can be carried is asked of
// the router at most once a second, and only when such a packet arrives.
//
// The stack calls `read`, `try_read` and `write` from its one processing strand; the gate's state needs no
// lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "net/router.h"
#include "rt/async_mutex.h"
#include "stack/device.h"
#include "stack/packet.h"

namespace brindlemoor::engine {

// An IPv6 header and a TCP header without options.
inline constexpr std::size_t refusal_len = stack::ipv6_header_len + stack::tcp_header_len;
using Refusal = std::array<std::uint8_t, refusal_len>;

// The reset that refuses `syn` (an IPv6 TCP segment with SYN and without ACK) as a closed port would: from
// its destination to its source, sequence 0, acknowledging its sequence number, its payload and the SYN,
// RST|ACK, window 0, hop limit 64.
Refusal refusal_for(const stack::PacketView& syn, const stack::TcpHeader& tcp);

class Gate final : public stack::PacketDevice {
 public:
  using Clock = std::chrono::steady_clock;

  Gate(std::unique_ptr<stack::PacketDevice> device, std::shared_ptr<net::Router> router,
       std::function<Clock::time_point()> now = &Clock::now);

  // The next packet that passes the gate. A refused SYN's reset goes out first, whenever the device's write
  // side is free; a read error is passed up unchanged.
  asio::awaitable<Result<stack::Received>> read(std::span<std::uint8_t> buffer) override;
  // The next passing packet that is ready now, or nothing.
  std::optional<Result<stack::Received>> try_read(std::span<std::uint8_t> buffer) override;
  // The stack's packets go to the device unchanged (with their offload); a reset still waiting follows right
  // after.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet,
                                      stack::Offload offload = {}) override;
  // The same without waiting; nothing while another write is in progress or the device can't take it now.
  std::optional<Result<void>> try_write(std::span<const std::uint8_t> packet,
                                        stack::Offload offload = {}) override;
  std::optional<Result<void>> try_write_parts(stack::PacketParts parts, stack::Offload offload = {}) override;
  bool offloads() const override { return device_->offloads(); }
  void cancel() override { device_->cancel(); }

 private:
  // Whether the packet may reach the stack; a refused SYN leaves its reset in `pending_`.
  bool admit(std::span<const std::uint8_t> packet);
  // The router's answer to "can a link carry IPv6?", worked out again once a full second has passed.
  bool ipv6_carried();
  asio::awaitable<void> write_pending();
  // A write without waiting, under the write lock, with a reset still waiting right after it.
  template <class Write>
  std::optional<Result<void>> try_write_now(Write write);

  std::unique_ptr<stack::PacketDevice> device_;
  // One reset not yet written; a newer one replaces it.
  std::optional<Refusal> pending_;
  bool has_link_ = false;
  std::optional<Clock::time_point> checked_at_;
  std::shared_ptr<net::Router> router_;
  std::function<Clock::time_point()> now_;
  // The device takes one write at a time: the stack's, or the gate's own reset.
  rt::AsyncMutex write_lock_;
};

}  // namespace brindlemoor::engine
