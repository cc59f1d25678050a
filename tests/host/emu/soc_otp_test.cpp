// The AR933x/AR934x OTP model: a read in the word window fetches the word,
// the status reads done and the data word holds the bytes little end
// first; contents come from a file, a status other than done from the
// option, and bad settings are refused with a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "soc/otp.h"

namespace emu::test {
namespace {

std::string write_file(const char *name, const std::string &bytes) {
  std::string path = std::string(::testing::TempDir()) + "/" + name + "-" + std::to_string(getpid());
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

uint32_t rd(Otp &otp, uint32_t off) {
  uint32_t v = 0xdeadbeef;
  EXPECT_TRUE(otp.read(off, 4, v));
  return v;
}

TEST(Otp, FetchStatusAndData) {
  std::string contents(512, '\0');
  for (int i = 0; i < 8; i++) contents[504 + i] = static_cast<char>(0xa0 + i);
  Otp otp;
  ASSERT_EQ(otp.load(write_file("otp", contents)), "");
  EXPECT_EQ(rd(otp, 4 * (509 / 4)), 0u);  // the fetch itself reads 0
  EXPECT_EQ(rd(otp, Otp::kStatus), 4u);
  EXPECT_EQ(rd(otp, Otp::kData), 0xa7a6a5a4u);  // bytes 508-511
  rd(otp, 4 * (505 / 4));
  EXPECT_EQ(rd(otp, Otp::kData), 0xa3a2a1a0u);
  uint32_t v;
  EXPECT_FALSE(otp.read(Otp::kData, 2, v));
  EXPECT_FALSE(otp.read(0x1000, 4, v));  // not a register of the block
  EXPECT_FALSE(otp.write(0, 4, 0));
}

TEST(Otp, SettingsAndErrors) {
  const std::string short_file = write_file("otp-short", std::string(16, '\x11'));
  Otp stuck;
  ASSERT_EQ(stuck.load(short_file + ",status=1"), "");
  EXPECT_EQ(rd(stuck, Otp::kStatus), 1u);
  rd(stuck, 508);
  EXPECT_EQ(rd(stuck, Otp::kData), 0u);  // past the file's end: zero
  rd(stuck, 12);
  EXPECT_EQ(rd(stuck, Otp::kData), 0x11111111u);
  Otp bad;
  EXPECT_NE(bad.load(short_file + ",speed=1").find("unknown setting"), std::string::npos);
  EXPECT_NE(bad.load(short_file + ",status=x").find("bad status"), std::string::npos);
  EXPECT_NE(bad.load("/nonexistent/otp").find("cannot open"), std::string::npos);
  EXPECT_NE(bad.load(write_file("otp-long", std::string(513, '\0'))).find("longer than 512"), std::string::npos);
}

TEST(Otp, AddressRecord) {
  // "mac=": a code-0 header of length 8 at 511-508, the address from 505
  // down, zeros below (the end of the records).
  Otp otp;
  ASSERT_EQ(otp.load("mac=00:0a:0b:88:00:24"), "");
  rd(otp, 508);
  EXPECT_EQ(rd(otp, Otp::kData), 0x00008000u);
  rd(otp, 504);
  EXPECT_EQ(rd(otp, Otp::kData), 0x0000000au);  // bytes 504-507: address bytes 1 and 0
  rd(otp, 500);
  EXPECT_EQ(rd(otp, Otp::kData), 0x0b880024u);  // bytes 500-503: address bytes 5 to 2
  rd(otp, 496);
  EXPECT_EQ(rd(otp, Otp::kData), 0u);
  Otp bad;
  EXPECT_NE(bad.load("mac=00:0a:0b:88:00").find("bad address"), std::string::npos);
  EXPECT_NE(bad.load("mac=00:0a:0b:88:00:24:55").find("bad address"), std::string::npos);
}

}  // namespace
}  // namespace emu::test
