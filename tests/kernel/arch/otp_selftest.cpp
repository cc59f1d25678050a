// The MAC address in the AR933x/AR934x OTP memory, as the board helpers
// find it: records are walked down from the top byte; a code-0 record
// holds the address after its header, a code-3 record in offset/size
// pieces; a later record wins, and a status that never reads done gives
// nothing. The boot test fills the OTP with `-otp` and names the content
// with "otp_test=" (code0, code3, both, stuck); without it the OTP is
// blank.
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth.h>

SELFTEST(ath79_otp, mac_address_records) {
  if (!soc_is_ar933x() && !soc_is_ar934x()) SELFTEST_SKIP("only the AR933x and AR934x have OTP memory");
  static const u8 code0_mac[6] = {0x00, 0x03, 0x7f, 0xaa, 0xbb, 0x01};
  static const u8 code3_mac[6] = {0x00, 0x03, 0x7f, 0xaa, 0xbb, 0x03};
  u8 mac[6] = {};
  const int found = ath79_otp_find_mac(mac);
  if (selftest_boot_option("otp_test=code0")) {
    EXPECT_EQ(found, 1);
    EXPECT_EQ(memcmp(mac, code0_mac, 6), 0);
  } else if (selftest_boot_option("otp_test=code3") || selftest_boot_option("otp_test=both")) {
    EXPECT_EQ(found, 1);
    EXPECT_EQ(memcmp(mac, code3_mac, 6), 0);
  } else {
    // Blank, or a status that never reads done: nothing, the buffer kept.
    EXPECT_EQ(found, 0);
    static const u8 zero[6] = {};
    EXPECT_EQ(memcmp(mac, zero, 6), 0);
  }
}
