// The board helpers for Ethernet: MAC-address arithmetic and parsing, the
// boot options, the search of a boot loader's environment in flash, and the
// checks that keep a MAC with a bad id, mode or gigabit claim unregistered.
#include <veska/errno.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>

#include "log_search.h"

namespace {

// Compares all six bytes in transmission order, so a check also covers the bytes that an operation
// should have left alone.
bool mac_is(const u8 *m, u8 a, u8 b, u8 c, u8 d, u8 e, u8 f) {
  const u8 want[6] = {a, b, c, d, e, f};
  return memcmp(m, want, 6) == 0;
}

}  // namespace

// The offset works on the low three bytes only: ff:ff:ff plus 1 wraps to 00:00:00 and the 0x22
// before it stays, and 00:00:00 minus 1 wraps the other way.
SELFTEST(ath79_eth, mac_arithmetic_and_parsing) {
  u8 out[6];
  const u8 top[6] = {0x00, 0x11, 0x22, 0xff, 0xff, 0xff}, bottom[6] = {0x00, 0x11, 0x22, 0, 0, 0};
  ath79_mac_with_offset(out, top, 1);
  EXPECT_TRUE(mac_is(out, 0x00, 0x11, 0x22, 0, 0, 0));
  ath79_mac_with_offset(out, bottom, -1);
  EXPECT_TRUE(mac_is(out, 0x00, 0x11, 0x22, 0xff, 0xff, 0xff));

  struct {
    const char *text;
    bool valid;
  } cases[] = {{"00:11:22:33:44:55", true}, {"00.11.22.33.44.55", true}, {"01:11:22:33:44:55", false},
               {"00:00:00:00:00:00", false}, {"00:11:22:33:44", false},   {"00-11-22-33-44-55", false},
               {"00:11:22:33:44:55x", false}};
  for (auto &c : cases) {
    // The 0xee filling shows that the parser itself writes the zeros for refused text, rather than
    // leaving the buffer as it was.
    memset(out, 0xee, 6);
    ath79_mac_parse(c.text, out);
    if (c.valid)
      EXPECT_TRUE(mac_is(out, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55));
    else
      EXPECT_TRUE(mac_is(out, 0, 0, 0, 0, 0, 0));
  }
  // Both option handlers store into the one ath79_cmdline_mac, so the second value replaces the
  // first, and the address from the real command line has to be put back afterwards.
  u8 saved[6];
  memcpy(saved, ath79_cmdline_mac, 6);
  char v1[] = "02:aa:bb:cc:dd:ee", v2[] = "02.01.02.03.04.05";
  EXPECT_EQ(ath79_ethaddr_option(v1), 1);
  EXPECT_TRUE(mac_is(ath79_cmdline_mac, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee));
  EXPECT_EQ(ath79_kmac_option(v2), 1);
  EXPECT_TRUE(mac_is(ath79_cmdline_mac, 0x02, 1, 2, 3, 4, 5));
  memcpy(ath79_cmdline_mac, saved, 6);
}

SELFTEST(ath79_eth, environment_search) {
  static char env[256];
  memset(env, 0, sizeof env);
  const char text[] = "bootdelay=3\0ethaddr=\"00:03:7f:11:22:33\"\0kmac=00:03:7f:aa:bb:cc\0bad=zz:03\0";
  // The size must come from sizeof: strlen would stop at the first embedded NUL and copy only
  // "bootdelay=3". The zeroed rest of env follows the last entry.
  memcpy(env, text, sizeof text);
  u8 out[6] = {};
  // The quotation marks around the value are accepted; the kmac entry below has none.
  EXPECT_EQ(ath79_eth_find_mac_in_flash(env, sizeof env, "ethaddr=", out), 0);
  EXPECT_TRUE(mac_is(out, 0x00, 0x03, 0x7f, 0x11, 0x22, 0x33));
  EXPECT_EQ(ath79_eth_find_mac_in_flash(env, sizeof env, "kmac=", out), 0);
  EXPECT_TRUE(mac_is(out, 0x00, 0x03, 0x7f, 0xaa, 0xbb, 0xcc));
  // A missing key and a value that does not parse give the same error, so a caller cannot tell
  // them apart.
  EXPECT_EQ(ath79_eth_find_mac_in_flash(env, sizeof env, "wanaddr=", out), -EINVAL);
  EXPECT_EQ(ath79_eth_find_mac_in_flash(env, sizeof env, "bad=", out), -EINVAL);
}

// The checks work on the live SoC type and port records, which are saved here and restored at the
// end. They use EXPECT rather than ASSERT, so a failed check still reaches the restoring code.
SELFTEST(ath79_eth, registration_checks) {
  u32 saved_type = ath79_soc_type;
  ag71xx_platform_data saved0 = ath79_eth0_data;
  ath79_eth_pll_data saved_pll = ath79_eth0_pll_data;
  unsigned registered = ath79_eth_registered;
  // Messages are counted from this point, so earlier boot messages do not disturb the expected
  // count of 1.
  u64 seq = log_seq_now();
  ath79_add_eth_device(2);
  EXPECT_EQ(logged_since(seq, "ar71xx: invalid ethernet id 2"), 1);
  // AR7130 has no gigabit MAC: GMII is refused.
  ath79_soc_type = ATH79_SOC_AR7130;
  ath79_eth0_data = {};
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_add_eth_device(0);
  EXPECT_EQ(logged_since(seq, "ar71xx: no gbit available on eth0"), 1);
  // A mode the family does not take.
  ath79_eth0_data = {};
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_add_eth_device(0);
  EXPECT_EQ(logged_since(seq, "ar71xx: invalid PHY interface mode for GE0"), 1);
  // A board-set PLL word is kept, the others get the family's defaults.
  ath79_eth0_pll_data = {0, 0, 0x12345678};
  ath79_eth0_data = {};
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  // This set-up is the one refused above for lack of gigabit, so the PLL words are filled in even
  // for a refused port. The earlier message count has to be read before this call, which can log
  // the refusal again.
  ath79_add_eth_device(0);
  EXPECT_EQ(ath79_eth0_pll_data.pll_1000, 0x12345678u);
  EXPECT_EQ(ath79_eth0_pll_data.pll_100, 0x00001099u);
  EXPECT_EQ(ath79_eth0_pll_data.pll_10, 0x00991099u);
  ath79_soc_type = ATH79_SOC_AR7161;
  ath79_add_mdio_bus(1, 0);
  EXPECT_EQ(logged_since(seq, "ar71xx: invalid MDIO id 1"), 1);
  ath79_soc_type = saved_type;
  ath79_eth0_data = saved0;
  ath79_eth0_pll_data = saved_pll;
  // An unchanged value shows that none of the refused calls registered a MAC.
  EXPECT_EQ(ath79_eth_registered, registered);
}
