#pragma once
// The packet device under the stack: reads and writes one whole IP packet per call. A TUN device serves
// directly; the engine's packet gate wraps one.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "rt/error.h"

namespace brindlemoor::sys {
class TunDevice;
}

namespace brindlemoor::stack {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads one packet into `buffer` (mtu bytes at least) and gives its length. Only one read is outstanding.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Writes one packet. Only one write is outstanding; reads and writes overlap.
  virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) = 0;
  // A packet that is ready now, without waiting, or nothing; lets the stack take a burst in one go. The
  // default never has one.
  virtual std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> /*buffer*/) {
    return std::nullopt;
  }
  // Writes a packet at once if the device can take it without waiting; nothing when it cannot (the stack then
  // queues it for write()). A failed write is reported like a completed one: the packet is lost either way.
  virtual std::optional<Result<void>> try_write(std::span<const std::uint8_t> /*packet*/) {
    return std::nullopt;
  }
  // Ends the outstanding read and write (they fail); called when the stack stops.
  virtual void cancel() = 0;
};

// The stack's device over a TUN device.
std::unique_ptr<PacketDevice> make_tun_device(sys::TunDevice device);

}  // namespace brindlemoor::stack
