#include "sys/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

namespace brindlemoor::sys {
namespace {

// Closes a descriptor unless it was handed on.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

ifreq request_for(std::string_view name) {
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  return req;
}

}  // namespace

Result<TunDevice> TunDevice::open(const asio::any_io_executor& executor, std::string_view name, unsigned mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(ErrorKind::invalid_input, fmt::format("{} is not a valid interface name", name));
  }
  FdGuard tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return fail(Error::last_os().context("opening /dev/net/tun"));

  ifreq req = request_for(name);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(tun.get(), TUNSETIFF, &req) < 0) {
    return fail(Error::last_os().context(fmt::format("creating the TUN device {}", name)));
  }
  // The kernel may have completed a name pattern; keep what it chose.
  std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));

  // Interface settings go through an ordinary socket of the same namespace.
  FdGuard control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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

  std::error_code ec;
  asio::posix::stream_descriptor descriptor(executor);
  descriptor.assign(tun.get(), ec);
  if (ec) return fail(Error::from(ec).context("serving the TUN device"));
  tun.release();
  descriptor.non_blocking(true, ec);
  return TunDevice(std::move(descriptor), std::move(actual), index_req.ifr_ifindex, mtu);
}

asio::awaitable<Result<std::size_t>> TunDevice::read(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from(ec));
  co_return n;
}

asio::awaitable<Result<void>> TunDevice::write(std::span<const std::uint8_t> packet) {
  auto [ec, n] = co_await descriptor_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from(ec));
  if (n != packet.size()) co_return fail(ErrorKind::other, "the TUN device took part of a packet");
  co_return Result<void>{};
}

std::optional<Result<std::size_t>> TunDevice::try_read(std::span<std::uint8_t> buffer) {
  std::error_code ec;
  std::size_t n = descriptor_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return Result<std::size_t>(fail(Error::from(ec)));
  return Result<std::size_t>(n);
}

std::optional<Result<void>> TunDevice::try_write(std::span<const std::uint8_t> packet) {
  std::error_code ec;
  std::size_t n = descriptor_.write_some(asio::buffer(packet.data(), packet.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return Result<void>(fail(Error::from(ec)));
  if (n != packet.size()) return Result<void>(fail(ErrorKind::other, "the TUN device took part of a packet"));
  return Result<void>{};
}

void TunDevice::cancel() {
  std::error_code ec;
  descriptor_.cancel(ec);
}

}  // namespace brindlemoor::sys
