#pragma once
// The virtual adapter's packet device: a layer-3 TUN interface opened by name in the calling thread's network
// namespace, with its MTU set and brought up, read and written one whole IP packet per call.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "sys/stream_handle.h"

namespace brindlemoor::sys {

struct TunOptions {
  // Let the kernel hand over TCP segments larger than the MTU (up to 64 KiB, one IP packet each) with their
  // checksum completed here: far fewer packets per byte. Reads and writes still carry whole IP packets.
  bool offload = true;
  // Make the device so that more queues can be attached to it (open_queue), each read and written on its own:
  // the kernel spreads flows over the queues by their addresses and ports, and sends a flow's packets to the
  // queue that last wrote one of them. Where the device can't be made so, it has one queue.
  bool multi_queue = false;
};

// One packet read: its length, and whether the kernel vouches for its transport checksum (checked it, or the
// packet was made on this machine and the checksum was left to the device).
struct TunReceived {
  std::size_t length = 0;
  bool checksum_valid = false;
};

// What the kernel is to finish on a written packet (devices opened with offloads only); empty: nothing.
struct TunOffload {
  std::uint16_t checksum_start = 0;   // 0: the checksum is complete; else the transport header's offset
  std::uint16_t checksum_offset = 0;  // of the checksum field within the transport header
  std::uint16_t segment_size = 0;     // a TCP packet to cut into segments of this payload size; 0: none
  std::uint16_t header_len = 0;       // IP and TCP headers, copied in front of every segment
  bool ipv6 = false;
};

class TunDevice {
 public:
  static constexpr std::size_t max_packet = 65535 + 40;

  // Opens (or creates) the TUN interface `name` (at most 15 characters) in the network namespace of the
  // calling thread, sets its MTU and brings it up. The descriptor is then served by `executor`.
  static Result<TunDevice> open(const asio::any_io_executor& executor, std::string_view name, unsigned mtu,
                                TunOptions options = {});

  // Attaches one more queue to a device opened with multi_queue (see multi_queue()), served by `executor`.
  // The calling thread must be in the device's network namespace.
  Result<TunDevice> open_queue(const asio::any_io_executor& executor) const;
  // Serves this queue from `executor` from now on. Nothing may be outstanding on it.
  Result<void> move_to(const asio::any_io_executor& executor);

  TunDevice(TunDevice&&) noexcept = default;
  TunDevice& operator=(TunDevice&&) noexcept = default;
  ~TunDevice() = default;

  const std::string& name() const { return name_; }
  // The interface index inside its namespace.
  int index() const { return index_; }
  unsigned mtu() const { return mtu_; }

  // Reads one packet into `buffer`; the result is its length (a packet longer than the buffer is cut). With
  // offloads a TCP packet may be up to 65535 bytes plus its IPv6 header whatever the MTU: give a buffer of
  // max_packet bytes. At most one read may be outstanding at a time.
  asio::awaitable<Result<TunReceived>> read(std::span<std::uint8_t> buffer);
  // Writes one whole packet, finished by the kernel as `offload` says (ignored without offloads). At most one
  // write may be outstanding at a time.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, TunOffload offload = {});

  // Non-blocking variants for batching: nothing available (or no room) is reported as an empty optional.
  std::optional<Result<TunReceived>> try_read(std::span<std::uint8_t> buffer);
  std::optional<Result<void>> try_write(std::span<const std::uint8_t> packet, TunOffload offload = {});
  // try_write of one packet given in parts (at most max_write_parts), written in one call. Nothing also when
  // there are more parts.
  static constexpr std::size_t max_write_parts = 8;
  std::optional<Result<void>> try_write_parts(std::span<const std::span<const std::uint8_t>> parts,
                                              TunOffload offload = {});

  // Whether packets carry the kernel's offload header (reads may then be large; writes may be offloaded).
  bool offloads() const { return offload_; }
  // Whether more queues can be attached.
  bool multi_queue() const { return multi_queue_; }

  // Tells the queue whether its executor's context runs on one thread alone. There, once a read found the
  // queue empty, the next read waits until the device is readable before it reads, rather than starting with
  // a read that can only fail: no other thread can take the readiness in between. Off by default.
  void set_single_threaded(bool single) { single_threaded_ = single; }

  // Cancels the outstanding read and write; they complete with ErrorKind::cancelled.
  void cancel();
  // Cancels as `cancel` does and lets the queue go at once: a device that is not persistent is gone with its
  // last queue. Nothing reads or writes the queue after this.
  void close();
  asio::any_io_executor get_executor() { return descriptor_.get_executor(); }

 private:
  TunDevice(StreamHandle descriptor, std::string name, int index, unsigned mtu, bool offload,
            bool multi_queue)
      : descriptor_(std::move(descriptor)),
        name_(std::move(name)),
        index_(index),
        mtu_(mtu),
        offload_(offload),
        multi_queue_(multi_queue) {}

  StreamHandle descriptor_;
  std::string name_;
  int index_ = 0;
  unsigned mtu_ = 0;
  bool offload_ = false;  // every packet is preceded by the kernel's offload header
  bool multi_queue_ = false;
  bool single_threaded_ = false;
  // The last non-blocking read found the queue empty.
  bool drained_ = false;
};

}  // namespace brindlemoor::sys
