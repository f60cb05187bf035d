/*
 * Checks how facts about a network interface are read from a folder laid out like /sys/class/net,
 * and how those facts map to a description and an IANA interface type. The fixture builds files
 * and symlinks under a temporary folder and passes it to read_facts as the root. The mapping tests
 * fill SysfsFacts by hand.
 */
#include "sys/linux/interfaces_sysfs.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/temp_folder.h"

namespace brindlemoor::sys::sysfs {
namespace {
namespace fs = std::filesystem;

// A throwaway /sys/class/net look-alike.
class SysfsTree : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& text) {
    brindlemoor::testing::write_text(root_ / relative, text);
  }

  brindlemoor::testing::TempFolder folder_;
  // Refers into folder_, which is declared first and so exists before this member binds to its
  // path.
  const fs::path& root_ = folder_.path();
};

TEST_F(SysfsTree, UsbModemWithProductAndDriver) {
  fs::create_directories(root_ / "usbdev/1-1/1-1:1.0");
  fs::create_directories(root_ / "drivers/qmi_wwan");
  write("usbdev/1-1/product", "Sierra Wireless EM7455\n");
  // The driver comes from the link on the USB interface that the interface's device link points
  // to. The product file sits one folder above that interface.
  fs::create_directory_symlink(root_ / "drivers/qmi_wwan", root_ / "usbdev/1-1/1-1:1.0/driver");
  write("wwan0/ifindex", "7\n");
  write("wwan0/uevent", "INTERFACE=wwan0\nIFINDEX=7\nDEVTYPE=wwan\n");
  // A speed of -1 gives no speed value, as the check below expects.
  write("wwan0/speed", "-1\n");
  fs::create_directory_symlink(root_ / "usbdev/1-1/1-1:1.0", root_ / "wwan0/device");

  const auto facts = read_facts("wwan0", 7, root_);
  EXPECT_TRUE(facts.found);
  EXPECT_TRUE(facts.wwan);
  EXPECT_FALSE(facts.wireless);
  EXPECT_TRUE(facts.has_device);
  EXPECT_EQ(facts.driver, "qmi_wwan");
  EXPECT_EQ(facts.product, "Sierra Wireless EM7455");
  EXPECT_FALSE(facts.speed_mbps);
  EXPECT_EQ(description(facts), "Sierra Wireless EM7455 (qmi_wwan)");
  // DEVTYPE=wwan in uevent sets the wwan flag, and that gives type 243 (wwanPP) even though the
  // hardware type is ARPHRD_NONE.
  EXPECT_EQ(iana_if_type(ARPHRD_NONE, facts), 243u);
}

TEST_F(SysfsTree, WirelessVirtualAndForeignEntries) {
  write("wlan0/ifindex", "3");
  fs::create_directories(root_ / "wlan0/phy80211");
  write("veth1/ifindex", "12\n");
  write("veth1/speed", "10000\n");

  const auto wlan = read_facts("wlan0", 3, root_);
  EXPECT_TRUE(wlan.wireless);
  EXPECT_FALSE(wlan.has_device);
  EXPECT_EQ(iana_if_type(ARPHRD_ETHER, wlan), 71u);

  const auto veth = read_facts("veth1", 12, root_);
  EXPECT_EQ(veth.speed_mbps, 10000u);
  // With neither a driver nor a product there is no description.
  EXPECT_FALSE(description(veth));
  EXPECT_EQ(iana_if_type(ARPHRD_ETHER, veth), 6u);

  // An entry with another index belongs to another network namespace: nothing of it is used.
  const auto foreign = read_facts("veth1", 13, root_);
  EXPECT_FALSE(foreign.found);
  EXPECT_FALSE(foreign.speed_mbps);
  EXPECT_FALSE(read_facts("missing", 1, root_).found);
  // A name containing .. under a root given as a subfolder yields no facts.
  EXPECT_FALSE(read_facts("../veth1", 12, root_ / "sub").found);
}

TEST(SysfsMappingTest, InterfaceTypes) {
  SysfsFacts wwan;
  wwan.wwan = true;
  SysfsFacts modem_driver;
  modem_driver.driver = "cdc_mbim";
  SysfsFacts wireless;
  wireless.wireless = true;
  SysfsFacts wired;
  wired.driver = "e1000e";
  struct Case {
    const char* name;
    unsigned arphrd;
    SysfsFacts facts;
    std::uint32_t if_type;
  };
  // Modem links (wwan flag, a modem driver, PPP, raw IP) map to 243, Wi-Fi to 71, wired Ethernet
  // to 6, and anything else to 1. The modem-driver case shows that the driver outranks
  // ARPHRD_ETHER.
  const std::vector<Case> cases{
      {"WWAN device", ARPHRD_NONE, wwan, 243},
      {"modem driver on an Ethernet-type interface", ARPHRD_ETHER, modem_driver, 243},
      {"PPP to a modem", ARPHRD_PPP, {}, 243},
      {"raw-IP modem interface", ARPHRD_RAWIP, {}, 243},
      {"Wi-Fi", ARPHRD_ETHER, wireless, 71},
      {"Ethernet", ARPHRD_ETHER, wired, 6},
      {"tunnel", ARPHRD_NONE, {}, 1},
      {"loopback", ARPHRD_LOOPBACK, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iana_if_type(c.arphrd, c.facts), c.if_type);
  }
}

TEST(SysfsMappingTest, Description) {
  SysfsFacts facts;
  facts.driver = "cdc_mbim";
  // When only one of driver and product is known, it is the whole description. When both are known
  // it reads as product (driver).
  EXPECT_EQ(description(facts), "cdc_mbim");
  facts.driver.reset();
  facts.product = "Gadget";
  EXPECT_EQ(description(facts), "Gadget");
}

}  // namespace
}  // namespace brindlemoor::sys::sysfs
