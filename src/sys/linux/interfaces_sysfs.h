#pragma once
// What Linux interface enumeration reads from sysfs (/sys/class/net/<name>/...) and how it turns that into
// the IANA type and the description. Kept apart from the netlink code so that it can be tested on a fake
// tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemoor::sys::sysfs {

struct SysfsFacts {
  // The sysfs entry belongs to the interface asked for (its ifindex matches). sysfs shows the interfaces of
  // the network namespace it was mounted in, which need not be the caller's; without a match nothing else is
  // set.
  bool found = false;
  // A wireless extension or cfg80211 phy is attached, or DEVTYPE is wlan.
  bool wireless = false;
  // DEVTYPE is wwan.
  bool wwan = false;
  // The interface sits on a physical device (its `device` link exists).
  bool has_device = false;
  std::optional<std::string> driver;
  std::optional<std::string> product;
  // Megabits per second as the driver reports it; absent when unknown.
  std::optional<std::uint64_t> speed_mbps;
};

inline const std::filesystem::path default_root = "/sys/class/net";

SysfsFacts read_facts(std::string_view ifname, std::uint32_t if_index,
                      const std::filesystem::path& root = default_root);

// Drivers of mobile-broadband modems that expose their data channel as an Ethernet-like or raw-IP interface.
bool is_wwan_driver(std::string_view driver);

// IANA ifType from the kernel's ARPHRD type and the sysfs facts: mobile broadband (wwanPP) for a WWAN device,
// a modem driver, a PPP or a raw-IP interface; Wi-Fi and Ethernet for the Ethernet type; other otherwise.
std::uint32_t iana_if_type(unsigned arphrd, const SysfsFacts& facts);

// "{product} ({driver})" when both are known, else whichever is known, else none.
std::optional<std::string> description(const SysfsFacts& facts);

}  // namespace brindlemoor::sys::sysfs
