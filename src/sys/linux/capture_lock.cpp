#include "sys/capture_lock.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace brindlemoor::sys {

Result<std::optional<CaptureLock>> try_capture_lock(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from(ec));
  // Closed on exec, so that no tool the engine starts keeps the capture after the program has gone.
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(Error::last_os());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<CaptureLock>();
    return fail(Error::last_os());
  }
  return std::optional<CaptureLock>(std::in_place, std::move(file));
}

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a descriptor of this process is a TUN device attached to `if_name` (its fdinfo names the device).
bool held_here(std::string_view if_name) {
  std::error_code ec;
  const std::string attached = "iff:\t" + std::string(if_name) + "\n";
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (target != "/dev/net/tun") continue;
    const std::optional<std::string> info =
        read_small_file(std::filesystem::path("/proc/self/fdinfo") / it->path().filename());
    if (info && info->find(attached) != std::string::npos) return true;
  }
  return false;
}

// What sysfs shows of the device, when that sysfs is of this namespace (it names the same index): its TUN
// flags, none for a device that is no TUN device.
struct SysfsView {
  std::optional<unsigned> tun_flags;
};
std::optional<SysfsView> sysfs_view(std::string_view if_name, unsigned if_index) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / std::string(if_name);
  const std::optional<std::string> index = read_small_file(dir / "ifindex");
  unsigned shown = 0;
  if (!index || std::from_chars(index->data(), index->data() + index->size(), shown).ec != std::errc{} ||
      shown != if_index) {
    return std::nullopt;
  }
  SysfsView view;
  const std::optional<std::string> flags = read_small_file(dir / "tun_flags");
  unsigned value = 0;
  if (flags && flags->starts_with("0x") &&
      std::from_chars(flags->data() + 2, flags->data() + flags->size(), value, 16).ec == std::errc{}) {
    view.tun_flags = value;
  }
  return view;
}

}  // namespace

Result<bool> tun_held_elsewhere(std::string_view if_name) {
  const unsigned index = ::if_nametoindex(std::string(if_name).c_str());
  if (index == 0) {
    if (errno == ENODEV || errno == ENXIO) return false;
    return fail(Error::last_os());
  }
  if (held_here(if_name)) return false;
  // Where this namespace's sysfs is not to be seen, a device of the adapter's name counts as held. Another
  // kind of device of that name is no engine (starting fails on it with its own reason).
  const std::optional<SysfsView> view = sysfs_view(if_name, index);
  if (!view) return true;
  return view->tun_flags && (*view->tun_flags & IFF_PERSIST) == 0;
}

Result<std::optional<CaptureLock>> try_capture(const std::filesystem::path& lock_path,
                                               std::string_view adapter_name) {
  Result<std::optional<CaptureLock>> lock = try_capture_lock(lock_path);
  if (!lock || !*lock) return lock;
  Result<bool> held = tun_held_elsewhere(adapter_name);
  if (!held) return fail(held.error());
  if (*held) return std::optional<CaptureLock>();
  return lock;
}

}  // namespace brindlemoor::sys
