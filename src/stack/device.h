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

// One packet taken from the device.
struct Received {
  std::size_t length = 0;
  // The device vouches for the transport checksum: the kernel checked it, or the packet was made on this
  // machine and its checksum was never filled in. The stack then does not verify it.
  bool checksum_valid = false;
};

// What a device that offloads is to finish on a packet the stack writes. Empty: the packet is complete.
struct Offload {
  // The transport checksum field, `checksum_offset` bytes into the transport header at `checksum_start`,
  // holds the pseudo-header sum only; the device completes it over the transport header and payload.
  std::uint16_t checksum_start = 0;  // 0: the checksum is complete
  std::uint16_t checksum_offset = 0;
  // A TCP packet with more payload than one segment: the device cuts it into segments of `segment_size`
  // payload bytes behind copies of its `header_len` bytes of IP and TCP headers. 0: written as it is.
  std::uint16_t segment_size = 0;
  std::uint16_t header_len = 0;
  bool ipv6 = false;
};

// One packet in pieces: its headers, then its payload where it lies, so that nothing gathers it first.
using PacketParts = std::span<const std::span<const std::uint8_t>>;

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads one packet into `buffer` (mtu bytes at least; max_offload_packet when the device offloads).
  // Only one read is outstanding.
  virtual asio::awaitable<Result<Received>> read(std::span<std::uint8_t> buffer) = 0;
  // Writes one packet, finished as `offload` says (never asked of a device that does not offload). Only one
  // write is outstanding; reads and writes overlap.
  virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, Offload offload = {}) = 0;
  // A packet that is ready now, without waiting, or nothing; lets the stack take a burst in one go. The
  // default never has one.
  virtual std::optional<Result<Received>> try_read(std::span<std::uint8_t> /*buffer*/) {
    return std::nullopt;
  }
  // Writes a packet at once if the device can take it without waiting; nothing when it cannot (the stack then
  // queues it for write()). A failed write is reported like a completed one: the packet is lost either way.
  virtual std::optional<Result<void>> try_write(std::span<const std::uint8_t> /*packet*/,
                                                Offload /*offload*/ = {}) {
    return std::nullopt;
  }
  // try_write of a packet in parts, written as one. Nothing when the device cannot take it now or cannot
  // take parts at all (the default): the stack then gathers the packet and writes it whole.
  virtual std::optional<Result<void>> try_write_parts(PacketParts /*parts*/, Offload /*offload*/ = {}) {
    return std::nullopt;
  }
  // Whether writes may carry an Offload: TCP packets of up to max_offload_packet bytes cut by the device, and
  // transport checksums it completes.
  virtual bool offloads() const { return false; }
  // Ends the outstanding read and write (they fail); called when the stack stops, which uses the device no
  // more: a device may let its system resource go here rather than with the last reference to the stack.
  virtual void cancel() = 0;
};

// The largest packet a device that offloads may give or take: 65535 bytes of IPv6 payload and the header.
inline constexpr std::size_t max_offload_packet = 65535 + 40;

// The stack's device over a TUN device.
std::unique_ptr<PacketDevice> make_tun_device(sys::TunDevice device);

}  // namespace brindlemoor::stack
