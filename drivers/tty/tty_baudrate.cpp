// Speed codes of the termios flags and the default settings.
#include <veska/tty.h>

// Translates between speeds in baud and the codes packed into c_cflag, and holds the default
// terminal settings. Decoding turns a code into an index into one speed table; encoding searches
// that table for a speed near the requested one. Where none fits, the code is BOTHER and c_ospeed
// or c_ispeed carries the number itself.
const tty_termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00, 0x00, 0x11, 0x13, 0x1a, 0x00,
             0x12, 0x0f, 0x17, 0x16, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

constexpr u32 baud_table[] = {
    0,      50,     75,      110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
constexpr unsigned n_baud_table = sizeof baud_table / sizeof baud_table[0];
static_assert(n_baud_table == 31);

// Indexes 0 to 15 are their own codes; index 16 (57600) becomes CBAUDEX + 1 and index 30 (4000000)
// CBAUDEX + 15. The decoders add the 15 back.
constexpr u32 baud_code(unsigned i) { return i <= 15 ? i : CBAUDEX + (i - 15); }

}  // namespace

// May alter the caller's termios: an extended code outside the table loses its CBAUDEX bit, and
// the remaining low bits are looked up as a plain code.
u32 tty_termios_baud_rate(tty_termios *t) {
  u32 cbaud = t->c_cflag & CBAUD;
  if (cbaud == BOTHER) return t->c_ospeed;
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 >= n_baud_table)
      t->c_cflag &= ~CBAUDEX;
    else
      cbaud += 15;
  }
  return cbaud < n_baud_table ? baud_table[cbaud] : 0;
}

u32 tty_termios_input_baud_rate(tty_termios *t) {
  u32 cbaud = (t->c_cflag >> IBSHIFT) & CBAUD;
  // An input code of 0 means the input runs at the output speed.
  if (cbaud == 0) return tty_termios_baud_rate(t);
  if (cbaud == BOTHER) return t->c_ispeed;
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 >= n_baud_table)
      t->c_cflag &= ~(CBAUDEX << IBSHIFT);
    else
      cbaud += 15;
  }
  return cbaud < n_baud_table ? baud_table[cbaud] : 0;
}

void tty_termios_encode_baud_rate(tty_termios *t, u32 ibaud, u32 obaud) {
  int ifound = -1, ofound = -1;
  // The tolerance is two percent: 9500 gives 190, so 9310 to 9690 is searched and 9600 matches,
  // while 10000 matches nothing.
  u32 iclose = ibaud / 50, oclose = obaud / 50;
  bool ibinput = false;
  if (obaud == 0) ibaud = 0;
  t->c_ispeed = ibaud;
  t->c_ospeed = obaud;
  // An exact speed asked for is kept exactly.
  if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
  if ((t->c_cflag & CBAUD) == BOTHER) oclose = 0;
  if ((t->c_cflag >> IBSHIFT) & CBAUD) ibinput = true;
  t->c_cflag &= ~CBAUD;
  for (unsigned i = 0; i < n_baud_table; i++) {
    if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
      t->c_cflag |= baud_code(i);
      ofound = (int)i;
    }
    if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
      // The input code stays 0 ("same as output") unless an input speed
      // was asked for.
      if (ofound == (int)i && !ibinput) {
        ifound = (int)i;
      } else {
        ifound = (int)i;
        t->c_cflag |= baud_code(i) << IBSHIFT;
      }
    }
  }
  if (ofound == -1) t->c_cflag |= BOTHER;
  if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}

// HUPCL, CREAD and CLOCAL stay as new_t has them; the other flag bits and both speeds come from
// old.
void tty_termios_copy_hw(tty_termios *new_t, const tty_termios *old) {
  new_t->c_cflag &= HUPCL | CREAD | CLOCAL;
  new_t->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  new_t->c_ispeed = old->c_ispeed;
  new_t->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(const tty_termios *a, const tty_termios *b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return 1;
  return (a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL) ? 1 : 0;
}
