#include "stack/device.h"

#include "sys/tun.h"

namespace brindlemoor::stack {
namespace {

class TunPacketDevice final : public PacketDevice {
 public:
  explicit TunPacketDevice(sys::TunDevice device) : device_(std::move(device)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    return device_.read(buffer);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override {
    return device_.write(packet);
  }
  std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
    return device_.try_read(buffer);
  }
  std::optional<Result<void>> try_write(std::span<const std::uint8_t> packet) override {
    return device_.try_write(packet);
  }
  void cancel() override { device_.cancel(); }

 private:
  sys::TunDevice device_;
};

}  // namespace

std::unique_ptr<PacketDevice> make_tun_device(sys::TunDevice device) {
  return std::make_unique<TunPacketDevice>(std::move(device));
}

}  // namespace brindlemoor::stack
