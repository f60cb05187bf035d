#include "stack/device.h"

#include "sys/tun.h"

namespace brindlemoor::stack {
namespace {

Received received(const sys::TunReceived& r) {
  return Received{r.length, r.checksum_valid};
}

sys::TunOffload tun_offload(const Offload& o) {
  return sys::TunOffload{o.checksum_start, o.checksum_offset, o.segment_size, o.header_len, o.ipv6};
}

class TunPacketDevice final : public PacketDevice {
 public:
  explicit TunPacketDevice(sys::TunDevice device) : device_(std::move(device)) {}
  asio::awaitable<Result<Received>> read(std::span<std::uint8_t> buffer) override {
    auto r = co_await device_.read(buffer);
    if (!r) co_return fail(r.error());
    co_return received(*r);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, Offload offload) override {
    return device_.write(packet, tun_offload(offload));
  }
  std::optional<Result<Received>> try_read(std::span<std::uint8_t> buffer) override {
    auto r = device_.try_read(buffer);
    if (!r) return std::nullopt;
    if (!*r) return Result<Received>(fail(r->error()));
    return Result<Received>(received(**r));
  }
  std::optional<Result<void>> try_write(std::span<const std::uint8_t> packet, Offload offload) override {
    return device_.try_write(packet, tun_offload(offload));
  }
  std::optional<Result<void>> try_write_parts(PacketParts parts, Offload offload) override {
    return device_.try_write_parts(parts, tun_offload(offload));
  }
  bool offloads() const override { return device_.offloads(); }
  // The adapter goes with the stack's stop, not once the last stream of a flow has let go of the stack: an
  // engine started right after this one must not find it still there.
  void cancel() override { device_.close(); }

 private:
  sys::TunDevice device_;
};

}  // namespace

std::unique_ptr<PacketDevice> make_tun_device(sys::TunDevice device) {
  return std::make_unique<TunPacketDevice>(std::move(device));
}

}  // namespace brindlemoor::stack
