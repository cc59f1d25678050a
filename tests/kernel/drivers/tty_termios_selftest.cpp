// The termios record's bytes and the speed codes of its flags.
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/tty.h>

SELFTEST(tty_termios, default_settings_golden_bytes) {
  // Big-endian o32 layout: four flag words, the line, 23 control
  // characters, then the two speeds.
  static const u8 golden[48] = {
      0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x04, 0xbf, 0x00, 0x00, 0x0b, 0x3b,
      0x00, 0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00, 0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17,
      0x16, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00, 0x00, 0x00, 0x96, 0x00,
  };
  EXPECT_EQ(memcmp(&tty_std_termios, golden, sizeof golden), 0);
  tty_termios t = tty_std_termios;
  EXPECT_EQ(tty_termios_baud_rate(&t), 38400u);
  EXPECT_EQ(tty_termios_input_baud_rate(&t), 38400u);
}

SELFTEST(tty_termios, speed_encoding) {
  struct {
    u32 cflag_in;  // speed bits before the call
    u32 ibaud, obaud;
    u32 want_cbaud;  // CBAUD | CIBAUD after
    u32 want_ispeed, want_ospeed, want_out;
  } cases[] = {
      {0, 115200, 115200, 0x1002, 115200, 115200, 115200},
      {0, 100000, 100000, BOTHER, 100000, 100000, 100000},
      {0, 9600, 0, 0, 0, 0, 0},
      {BOTHER, 37000, 37000, BOTHER, 37000, 37000, 37000},
      // 38000 is within 2% (760) of 38400.
      {B38400, 38000, 38000, B38400, 38000, 38000, 38400},
      // An input speed of its own gets its own code.
      {0xd << IBSHIFT, 9600, 115200, 0x1002 | (0xd << IBSHIFT), 9600, 115200, 115200},
  };
  for (auto &c : cases) {
    tty_termios t = tty_std_termios;
    t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | c.cflag_in;
    tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
    EXPECT_EQ(t.c_cflag & (CBAUD | CIBAUD), c.want_cbaud);
    EXPECT_EQ(t.c_ispeed, c.want_ispeed);
    EXPECT_EQ(t.c_ospeed, c.want_ospeed);
    EXPECT_EQ(tty_termios_baud_rate(&t), c.want_out);
  }
  // Input code 0 means the output speed; the last extended code is the
  // table's last speed.
  tty_termios t = tty_std_termios;
  t.c_cflag = (t.c_cflag & ~CBAUD) | 0x1002;
  EXPECT_EQ(tty_termios_input_baud_rate(&t), 115200u);
  t.c_cflag = (t.c_cflag & ~CBAUD) | 0x100f;
  EXPECT_EQ(tty_termios_baud_rate(&t), 4000000u);
}

SELFTEST(tty_termios, hardware_change_and_copy) {
  tty_termios a = tty_std_termios, b = tty_std_termios;
  b.c_cflag ^= HUPCL | CLOCAL | CREAD;
  EXPECT_EQ(tty_termios_hw_change(&a, &b), 0);
  b.c_cflag ^= 0x10;  // CS7 instead of CS8
  EXPECT_EQ(tty_termios_hw_change(&a, &b), 1);
  b = tty_std_termios;
  b.c_ospeed = 9600;
  EXPECT_EQ(tty_termios_hw_change(&a, &b), 1);
  // Copying keeps the new HUPCL, CREAD and CLOCAL and everything else old.
  tty_termios n = tty_std_termios;
  n.c_cflag = CLOCAL | 0x20 | 0xd;
  n.c_ospeed = 1;
  tty_termios_copy_hw(&n, &a);
  EXPECT_EQ(n.c_cflag, (a.c_cflag & ~(HUPCL | CREAD | CLOCAL)) | CLOCAL);
  EXPECT_EQ(n.c_ospeed, 38400u);
}
