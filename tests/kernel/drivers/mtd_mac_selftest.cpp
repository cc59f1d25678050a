// "mtd-mac-address" over a board tree that names a flash partition: the
// boot test gives the tree (nodes /mac-test and /mac-test-12) and the chip.
#include <veska/of.h>
#include <veska/of_net.h>
#include <veska/selftest.h>
#include <veska/string.h>

SELFTEST(mtd_mac, address_from_the_art_partition) {
  device_node *np = of_find_node_by_path("/mac-test");
  device_node *np12 = of_find_node_by_path("/mac-test-12");
  if (!np || !np12) SELFTEST_SKIP("the boot's tree names no flash MAC address");
  const u8 *mac = static_cast<const u8 *>(of_get_mac_address(np));
  ASSERT_TRUE(mac != nullptr);
  // The six bytes at 0x1002 of "art", the last one plus the increment
  // (0xff wraps to 0x00; the fifth byte keeps its value).
  static const u8 want[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x00};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  int len = 0;
  const void *prop = of_get_property(np, "mac-address", &len);
  EXPECT_TRUE(prop == mac);
  EXPECT_EQ(len, 6);
  // A second call finds the property and writes the same bytes into it.
  EXPECT_TRUE(of_get_mac_address(np) == mac);
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  // Twelve bytes are no flash reference: the properties alone count.
  EXPECT_TRUE(of_get_mac_address(np12) == nullptr);
  EXPECT_TRUE(of_get_property(np12, "mac-address", nullptr) == nullptr);
}
