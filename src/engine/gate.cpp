#include "engine/gate.h"

namespace brindlemoor::engine {

Refusal refusal_for(const stack::PacketView& syn, const stack::TcpHeader& tcp) {
  const stack::IpAddr source = stack::IpAddr::from_bytes(syn.dst);
  const stack::IpAddr destination = stack::IpAddr::from_bytes(syn.src);
  const stack::TcpSegment reset{
      .src_port = tcp.dst_port,
      .dst_port = tcp.src_port,
      .seq = 0,
      .ack = static_cast<std::uint32_t>(tcp.seq + tcp.payload.size() + 1),
      .flags = stack::tcp_flags::rst | stack::tcp_flags::ack,
      .window = 0,
  };
  Refusal out{};
  stack::write_tcp_packet(out, source, destination, reset);
  return out;
}

Gate::Gate(std::unique_ptr<stack::PacketDevice> device, std::shared_ptr<net::Router> router,
           std::function<Clock::time_point()> now)
    : device_(std::move(device)), router_(std::move(router)), now_(std::move(now)) {}

asio::awaitable<Result<stack::Received>> Gate::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (pending_) co_await write_pending();
    Result<stack::Received> read = co_await device_->read(buffer);
    if (!read || read->length == 0) co_return read;
    // A refused packet is overwritten by the next read: nothing is copied or moved.
    if (admit(buffer.first(read->length))) co_return read;
  }
}

std::optional<Result<stack::Received>> Gate::try_read(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::optional<Result<stack::Received>> read = device_->try_read(buffer);
    if (!read || !*read || (*read)->length == 0) return read;
    if (admit(buffer.first((*read)->length))) return read;
  }
}

asio::awaitable<Result<void>> Gate::write(std::span<const std::uint8_t> packet, stack::Offload offload) {
  std::optional<rt::AsyncMutex::Guard> guard = write_lock_.try_lock();
  if (!guard) guard.emplace(co_await write_lock_.lock());
  Result<void> written = co_await device_->write(packet, offload);
  if (pending_) {
    const Refusal reset = *std::exchange(pending_, std::nullopt);
    (void)co_await device_->write(reset);
  }
  co_return written;
}

template <class Write>
std::optional<Result<void>> Gate::try_write_now(Write write) {
  std::optional<rt::AsyncMutex::Guard> guard = write_lock_.try_lock();
  if (!guard) return std::nullopt;
  std::optional<Result<void>> written = write();
  // A reset the device can't take now stays for the next read or write.
  if (written && pending_ && device_->try_write(*pending_)) pending_.reset();
  return written;
}

std::optional<Result<void>> Gate::try_write(std::span<const std::uint8_t> packet, stack::Offload offload) {
  return try_write_now([&] { return device_->try_write(packet, offload); });
}

std::optional<Result<void>> Gate::try_write_parts(stack::PacketParts parts, stack::Offload offload) {
  return try_write_now([&] { return device_->try_write_parts(parts, offload); });
}

asio::awaitable<void> Gate::write_pending() {
  // The device's write side busy with one of the stack's packets is "not ready": the reset stays pending and
  // follows that packet.
  std::optional<rt::AsyncMutex::Guard> guard = write_lock_.try_lock();
  if (!guard) co_return;
  const Refusal reset = *std::exchange(pending_, std::nullopt);
  // A refused write loses the reset; the application's next SYN is refused again.
  if (device_->try_write(reset)) co_return;
  (void)co_await device_->write(reset);
}

bool Gate::admit(std::span<const std::uint8_t> packet) {
  const auto view = stack::parse_packet(packet);
  if (!view || view->version != 6 || view->fragment) return true;
  const stack::TcpHeader* tcp = view->tcp();
  const bool new_connection =
      tcp != nullptr &&
      (tcp->flags & (stack::tcp_flags::syn | stack::tcp_flags::ack)) == stack::tcp_flags::syn;
  if (!new_connection && view->udp() == nullptr) return true;
  if (ipv6_carried()) return true;
  if (new_connection) pending_ = refusal_for(*view, *tcp);
  return false;
}

bool Gate::ipv6_carried() {
  const Clock::time_point now = now_();
  if (!checked_at_ || now - *checked_at_ >= std::chrono::seconds(1)) {
    has_link_ = router_->can_carry(net::IpFamily::v6);
    checked_at_ = now;
  }
  return has_link_;
}

}  // namespace brindlemoor::engine
