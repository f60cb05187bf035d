#include "sys/tun.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "rt/asio_tokens.h"
#include "sys/fd.h"

namespace brindlemoor::sys {
namespace {

ifreq request_for(std::string_view name) {
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  return req;
}

// The header that precedes every packet on a device with offloads (struct virtio_net_hdr, native byte order).
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t needs_checksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t data_valid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
constexpr std::uint8_t gso_tcpv4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t gso_tcpv6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6

Result<TunReceived> finish_read(bool offload, const std::error_code& ec, std::size_t n,
                                const VnetHeader& header) {
  if (ec) return fail(Error::from(ec));
  if (!offload) return TunReceived{n, false};
  if (n < sizeof(VnetHeader)) return TunReceived{};
  // A packet of this machine's own making (NEEDS_CSUM: the field holds only the pseudo-header sum) or one
  // the kernel checked (DATA_VALID) needs no check of ours: the reader is told so rather than the sum being
  // completed and then verified over the whole packet.
  return TunReceived{n - sizeof(VnetHeader), (header.flags & (needs_checksum | data_valid)) != 0};
}

// The flags of TUNSETIFF for one queue of a layer-3 device without the packet information prefix.
short queue_flags(bool offload, bool multi_queue, bool exclusive) {
  unsigned flags = IFF_TUN | IFF_NO_PI;
  if (offload) flags |= IFF_VNET_HDR;
  if (multi_queue) flags |= IFF_MULTI_QUEUE;
  if (exclusive) flags |= IFF_TUN_EXCL;
  // The field is 16 bits wide; IFF_TUN_EXCL is its top bit.
  return static_cast<short>(static_cast<std::uint16_t>(flags));
}

void set_offloads(const Fd& tun) {
  (void)::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
}

// Hands a TUN descriptor to `executor`, non-blocking.
Result<asio::posix::stream_descriptor> serve(const asio::any_io_executor& executor, Fd tun) {
  std::error_code ec;
  asio::posix::stream_descriptor descriptor(executor);
  descriptor.assign(tun.get(), ec);
  if (ec) return fail(Error::from(ec).context("serving the TUN device"));
  tun.release();
  descriptor.non_blocking(true, ec);
  return descriptor;
}

VnetHeader header_for(const TunOffload& o) {
  VnetHeader h{};
  if (o.checksum_start != 0) {
    h.flags = needs_checksum;
    h.csum_start = o.checksum_start;
    h.csum_offset = o.checksum_offset;
  }
  if (o.segment_size != 0) {
    h.gso_type = o.ipv6 ? gso_tcpv6 : gso_tcpv4;
    h.gso_size = o.segment_size;
    h.hdr_len = o.header_len;
  }
  return h;
}
}  // namespace

Result<TunDevice> TunDevice::open(const asio::any_io_executor& executor, std::string_view name, unsigned mtu,
                                  TunOptions options) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(ErrorKind::invalid_input, fmt::format("{} is not a valid interface name", name));
  }
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return fail(Error::last_os().context("opening /dev/net/tun"));

  ifreq req = request_for(name);
  const bool offload = options.offload;
  bool multi_queue = options.multi_queue;
  // A multi-queue device that still exists is joined, not refused, by a new queue: the previous engine run's
  // device, which its stack lets go of a moment after that run stopped, would take a share of the new flows
  // and, once it let go, the kernel would move flows between queues. So the first queue asks for a device of
  // its own, and waits for that moment as for a single-queue device, which refuses a second owner with EBUSY
  // until then. A device that stays (made persistent by someone else) is then opened as it is. This runs as a
  // blocking job.
  bool exclusive = multi_queue;
  constexpr int busy_retries = 100;
  constexpr auto busy_pause = std::chrono::milliseconds(20);
  int attempt = 0;
  for (;;) {
    req.ifr_flags = queue_flags(offload, multi_queue, exclusive);
    if (::ioctl(tun.get(), TUNSETIFF, &req) == 0) break;
    const int error = errno;
    if (error == EINVAL && multi_queue) {
      // A single-queue device of that name exists, or the kernel has no multi-queue devices.
      multi_queue = exclusive = false;
      continue;
    }
    if (error == EBUSY && ++attempt <= busy_retries) {
      std::this_thread::sleep_for(busy_pause);
      continue;
    }
    if (error == EBUSY && exclusive) {
      exclusive = false;
      continue;
    }
    return fail(Error::os(error).context(fmt::format("creating the TUN device {}", name)));
  }
  // With offloads the kernel may hand over TCP segments of up to 64 KiB with the checksum left to us: far
  // fewer packets per byte. A kernel that refuses them still puts the (then empty) header on every packet.
  if (offload) set_offloads(tun);
  // The kernel may have completed a name pattern; keep what it chose.
  std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));

  // Interface settings go through an ordinary socket of the same namespace.
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return fail(Error::last_os().context("opening a control socket"));

  ifreq mtu_req = request_for(actual);
  mtu_req.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(control.get(), SIOCSIFMTU, &mtu_req) < 0) {
    return fail(Error::last_os().context(fmt::format("setting the MTU of {}", actual)));
  }
  ifreq flags_req = request_for(actual);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &flags_req) < 0) {
    return fail(Error::last_os().context(fmt::format("reading the flags of {}", actual)));
  }
  flags_req.ifr_flags |= IFF_UP;
  if (::ioctl(control.get(), SIOCSIFFLAGS, &flags_req) < 0) {
    return fail(Error::last_os().context(fmt::format("bringing {} up", actual)));
  }
  ifreq index_req = request_for(actual);
  if (::ioctl(control.get(), SIOCGIFINDEX, &index_req) < 0) {
    return fail(Error::last_os().context(fmt::format("reading the index of {}", actual)));
  }

  Result<asio::posix::stream_descriptor> descriptor = serve(executor, std::move(tun));
  if (!descriptor) return fail(descriptor.error());
  return TunDevice(std::move(*descriptor), std::move(actual), index_req.ifr_ifindex, mtu, offload,
                   multi_queue);
}

Result<TunDevice> TunDevice::open_queue(const asio::any_io_executor& executor) const {
  if (!multi_queue_) {
    return fail(ErrorKind::unsupported, fmt::format("{} has a single queue", name_));
  }
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return fail(Error::last_os().context("opening /dev/net/tun"));
  ifreq req = request_for(name_);
  req.ifr_flags = queue_flags(offload_, /*multi_queue=*/true, /*exclusive=*/false);
  if (::ioctl(tun.get(), TUNSETIFF, &req) < 0) {
    return fail(Error::last_os().context(fmt::format("adding a queue to {}", name_)));
  }
  if (offload_) set_offloads(tun);
  Result<asio::posix::stream_descriptor> descriptor = serve(executor, std::move(tun));
  if (!descriptor) return fail(descriptor.error());
  return TunDevice(std::move(*descriptor), name_, index_, mtu_, offload_, multi_queue_);
}

Result<void> TunDevice::move_to(const asio::any_io_executor& executor) {
  asio::any_io_executor current = descriptor_.get_executor();
  if (&asio::query(executor, asio::execution::context) == &asio::query(current, asio::execution::context)) {
    return {};  // served there already
  }
  // The descriptor is taken up by the new executor before the old one lets go of it, so a failure leaves this
  // queue as it was.
  std::error_code ec;
  asio::posix::stream_descriptor moved(executor);
  moved.assign(descriptor_.native_handle(), ec);
  if (ec) return fail(Error::from(ec).context("serving the TUN device"));
  (void)descriptor_.release();
  descriptor_ = std::move(moved);
  descriptor_.non_blocking(true, ec);
  return {};
}

asio::awaitable<Result<TunReceived>> TunDevice::read(std::span<std::uint8_t> buffer) {
  if (single_threaded_ && drained_) {
    auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from(ec));
    if (std::optional<Result<TunReceived>> ready = try_read(buffer)) co_return std::move(*ready);
  }
  VnetHeader header{};
  std::array<asio::mutable_buffer, 2> parts{asio::buffer(&header, sizeof header),
                                            asio::buffer(buffer.data(), buffer.size())};
  auto [ec, n] =
      offload_
          ? co_await descriptor_.async_read_some(parts, asio::experimental::as_tuple(asio::use_awaitable))
          : co_await descriptor_.async_read_some(parts[1], asio::experimental::as_tuple(asio::use_awaitable));
  co_return finish_read(offload_, ec, n, header);
}

asio::awaitable<Result<void>> TunDevice::write(std::span<const std::uint8_t> packet, TunOffload offload) {
  const VnetHeader header = header_for(offload);
  std::array<asio::const_buffer, 2> parts{asio::buffer(&header, sizeof header),
                                          asio::buffer(packet.data(), packet.size())};
  auto [ec, n] = offload_ ? co_await descriptor_.async_write_some(
                                parts, asio::experimental::as_tuple(asio::use_awaitable))
                          : co_await descriptor_.async_write_some(
                                parts[1], asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from(ec));
  if (n != packet.size() + (offload_ ? sizeof header : 0)) {
    co_return fail(ErrorKind::other, "the TUN device took part of a packet");
  }
  co_return Result<void>{};
}

std::optional<Result<TunReceived>> TunDevice::try_read(std::span<std::uint8_t> buffer) {
  VnetHeader header{};
  std::array<asio::mutable_buffer, 2> parts{asio::buffer(&header, sizeof header),
                                            asio::buffer(buffer.data(), buffer.size())};
  std::error_code ec;
  std::size_t n = offload_ ? descriptor_.read_some(parts, ec) : descriptor_.read_some(parts[1], ec);
  drained_ = ec == asio::error::would_block || ec == asio::error::try_again;
  if (drained_) return std::nullopt;
  return finish_read(offload_, ec, n, header);
}

std::optional<Result<void>> TunDevice::try_write(std::span<const std::uint8_t> packet, TunOffload offload) {
  const std::span<const std::uint8_t> whole[] = {packet};
  return try_write_parts(whole, offload);
}

std::optional<Result<void>> TunDevice::try_write_parts(std::span<const std::span<const std::uint8_t>> parts,
                                                       TunOffload offload) {
  if (parts.size() > max_write_parts) return std::nullopt;
  const VnetHeader header = header_for(offload);
  // The offload header first, on a device that takes one.
  std::array<asio::const_buffer, max_write_parts + 1> buffers;
  std::size_t count = 0;
  std::size_t expected = 0;
  if (offload_) {
    buffers[count++] = asio::buffer(&header, sizeof header);
    expected += sizeof header;
  }
  for (const auto& part : parts) {
    buffers[count++] = asio::buffer(part.data(), part.size());
    expected += part.size();
  }
  std::error_code ec;
  const std::size_t n =
      descriptor_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return Result<void>(fail(Error::from(ec)));
  if (n != expected) return Result<void>(fail(ErrorKind::other, "the TUN device took part of a packet"));
  return Result<void>{};
}

void TunDevice::cancel() {
  std::error_code ec;
  descriptor_.cancel(ec);
}

void TunDevice::close() {
  std::error_code ec;
  descriptor_.close(ec);
}

}  // namespace brindlemoor::sys
