#include "sys/linux/interfaces_sysfs.h"

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "sys/interfaces.h"

// After the C library's network headers (through sys/interfaces.h), so that the kernel's agree with them.
#include <linux/if_arp.h>

namespace brindlemoor::sys::sysfs {
namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file, without its newline.
std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> read_integer(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (ec != std::errc{} || end != line->data() + line->size()) return std::nullopt;
  return value;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<std::string> uevent_value(const fs::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

SysfsFacts read_facts(std::string_view ifname, std::uint32_t if_index, const fs::path& root) {
  SysfsFacts facts;
  // A name with a slash or a dot-only name cannot be an interface; never let it walk the tree.
  if (ifname.empty() || ifname == "." || ifname == ".." || ifname.find('/') != std::string_view::npos) {
    return facts;
  }
  const fs::path dir = root / ifname;
  const auto index = read_integer(dir / "ifindex");
  if (!index || *index != static_cast<std::int64_t>(if_index)) return facts;
  facts.found = true;

  const auto devtype = uevent_value(dir / "uevent", "DEVTYPE");
  facts.wireless = path_exists(dir / "wireless") || path_exists(dir / "phy80211") || devtype == "wlan";
  facts.wwan = devtype == "wwan";
  facts.has_device = path_exists(dir / "device");
  if (facts.has_device) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
    if (!ec && !driver.filename().empty()) facts.driver = driver.filename().string();
    // USB network functions live on an interface of the USB device, which carries the product string.
    facts.product = non_empty(read_line(dir / "device" / "product"));
    if (!facts.product) facts.product = non_empty(read_line(dir / "device" / ".." / "product"));
  }
  if (auto speed = read_integer(dir / "speed"); speed && *speed > 0) {
    facts.speed_mbps = static_cast<std::uint64_t>(*speed);
  }
  return facts;
}

bool is_wwan_driver(std::string_view driver) {
  static constexpr std::array<std::string_view, 7> drivers = {
      "qmi_wwan", "cdc_mbim", "huawei_cdc_ncm", "sierra_net", "mhi_net", "ipa", "rmnet",
  };
  for (auto d : drivers) {
    if (driver == d) return true;
  }
  return false;
}

std::uint32_t iana_if_type(unsigned arphrd, const SysfsFacts& facts) {
  if (facts.wwan || (facts.driver && is_wwan_driver(*facts.driver))) return if_type::wwan_pp;
  // A point-to-point link to a modem (pppd over a serial or USB modem) or a raw-IP modem interface: mobile
  // broadband, as far as the interface can tell.
  if (arphrd == ARPHRD_PPP || arphrd == ARPHRD_RAWIP) return if_type::wwan_pp;
  if (arphrd == ARPHRD_ETHER) return facts.wireless ? if_type::ieee80211 : if_type::ethernet_csmacd;
  return if_type::other;
}

std::optional<std::string> description(const SysfsFacts& facts) {
  if (facts.product && facts.driver) return *facts.product + " (" + *facts.driver + ")";
  if (facts.driver) return facts.driver;
  return facts.product;
}

}  // namespace brindlemoor::sys::sysfs
