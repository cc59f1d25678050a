// Terminal settings: the kernel's termios record with its MIPS flag and
// control-character numbering, the default settings and the speed helpers
// serial drivers use.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

constexpr unsigned NCCS = 23;

// Control characters, MIPS numbering.
enum : unsigned {
  VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6, VSWTC = 7,
  VSTART = 8, VSTOP = 9, VSUSP = 10, VREPRINT = 12, VDISCARD = 13, VWERASE = 14, VLNEXT = 15,
  VEOF = 16, VEOL = 17,
};

// Flag bits, MIPS values.
constexpr u32 ICRNL = 0x100, IXON = 0x400;
constexpr u32 OPOST = 0x1, ONLCR = 0x4;
constexpr u32 CBAUD = 0x100f, CBAUDEX = 0x1000, BOTHER = 0x1000, B38400 = 0xf, CS8 = 0x30,
              CREAD = 0x80, HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = CBAUD << 16;
constexpr unsigned IBSHIFT = 16;
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, IEXTEN = 0x100,
              ECHOCTL = 0x200, ECHOKE = 0x800;

struct tty_termios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};
static_assert(sizeof(tty_termios) == 48);
static_assert(__builtin_offsetof(tty_termios, c_cc) == 17);
static_assert(__builtin_offsetof(tty_termios, c_ispeed) == 40);

extern const tty_termios tty_std_termios;

// Speeds in bits per second from the flags (or the exact speed fields with
// BOTHER).
[[nodiscard]] u32 tty_termios_baud_rate(tty_termios *t);
[[nodiscard]] u32 tty_termios_input_baud_rate(tty_termios *t);
// Stores the speeds and the nearest standard codes (BOTHER when none is
// within 2%).
void tty_termios_encode_baud_rate(tty_termios *t, u32 ibaud, u32 obaud);
// For drivers without their own settings hook: the hardware keeps the
// old line settings except HUPCL, CREAD and CLOCAL.
void tty_termios_copy_hw(tty_termios *new_t, const tty_termios *old);
// 1 when the speeds or the line settings outside HUPCL, CREAD and CLOCAL
// differ.
[[nodiscard]] int tty_termios_hw_change(const tty_termios *a, const tty_termios *b);
