// N_TTY, the line discipline of every terminal: input editing into a
// 4 KiB read buffer with echo, canonical and counted reads, and output
// processing on the way to the driver.
//
// Counters into the read and echo buffers run freely; an index is the
// counter modulo 4096. The receive path (the input work, with
// termios_rwsem held for reading) owns the heads, readers own the tail and
// publish it after copying. Output and echo processing share output_lock.
//
// Signal characters reach the terminal's foreground group; START and STOP
// act on the terminal's output flow.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <veska/tty.h>
#include <veska/vmalloc.h>
#include <veska/wait.h>
#include <mips/uaccess.h>

namespace {

// Turns received bytes into readable input and echo, and written bytes into driver output.
// n_tty_receive_counted limits input to the free room and receive_buf edits, stores and echoes it;
// canonical input becomes readable at a line end through canon_head, other input through
// commit_head. n_tty_read copies from read_tail and lets a held-back sender go on. Echoes are
// queued as small operations, marked by commit_echoes and written by process_echoes_locked, which
// shares the column state with n_tty_write. n_tty_open must set up the state before the other
// operations run.
constexpr unsigned N_TTY_BUF_SIZE = 4096;
// 0xff in the echo buffer starts an operation and the byte after it says which one. A literal 0xff
// is stored twice.
constexpr unsigned ECHO_OP_START = 0xff, ECHO_OP_MOVE_BACK_COL = 0x80, ECHO_OP_SET_CANON_COL = 0x81,
                   ECHO_OP_ERASE_TAB = 0x82;
// 3808 bytes: from this many pending echo bytes on, the oldest are thrown away.
constexpr unsigned ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - 256 - 32;
constexpr u32 IGNCR = 0x80, INLCR = 0x40, ISTRIP = 0x20, IUCLC = 0x200, IUTF8 = 0x4000;
constexpr u32 OLCUC = 0x2, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20, TABDLY = 0x1800, XTABS = 0x1800;
constexpr u8 TIOCPKT_FLUSHREAD = 0x01;

bool tty_is_pty(const tty *t) { return t->driver && t->driver->type == 4; }

// One per open terminal, allocated zeroed by n_tty_open and freed by n_tty_close.
struct n_tty_state {
  // read_head is where the next byte goes, commit_head ends what a counted read may take, and
  // canon_head lies just past the last finished line. Bytes from canon_head to read_head are the
  // line still being edited.
  unsigned read_head, commit_head, canon_head;
  // Going from echo_tail to echo_head, echo_commit ends what may be written now and echo_mark ends
  // the last complete group of echoes.
  unsigned echo_head, echo_commit, echo_mark;
  // One bit per byte value; a set bit sends that byte to receive_special.
  unsigned long char_map[256 / 32];
  unsigned long overrun_time;
  int num_overrun;
  // Set when input had to be left with the sender; n_tty_kick_worker clears it and restarts the
  // input work.
  bool no_room;
  // lnext makes the next byte literal, and erasing means an ECHOPRT sequence has printed its
  // opening backslash but not yet the closing slash.
  bool lnext, erasing, raw, real_raw, icanon, push;
  u8 read_buf[N_TTY_BUF_SIZE];
  // One bit per slot of read_buf, set where a line ends. A zero byte under a set bit is an
  // end-of-file mark and not data.
  unsigned long read_flags[N_TTY_BUF_SIZE / 32];
  u8 echo_buf[N_TTY_BUF_SIZE];
  // Number of unread bytes at which receive_buf wakes readers in non-canonical mode.
  int minimum_to_wake;
  unsigned read_tail, line_start;
  // column is the cursor's place as far as output tells, and canon_column the place where the
  // current input line began. Tab erasing needs both.
  unsigned column, canon_column;
  unsigned echo_tail;
  // Held for a whole read, so that concurrent readers don't split the data between them.
  mutex atomic_read_lock;
  mutex output_lock;
};

n_tty_state *ldata_of(tty *t) { return static_cast<n_tty_state *>(t->disc_data); }
// Unsigned subtraction stays right when the counters wrap: head 5 and tail 0xfffffffb give 10.
// Indexes stay continuous as well, since 4096 divides 2^32.
unsigned read_cnt(const n_tty_state *l) { return l->read_head - l->read_tail; }
u8 read_buf(const n_tty_state *l, unsigned i) { return l->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
// Doesn't check for room; n_tty_receive_counted limits the input beforehand.
void put_tty_queue(n_tty_state *l, u8 c) {
  l->read_buf[l->read_head & (N_TTY_BUF_SIZE - 1)] = c;
  l->read_head++;
}
void add_echo_byte(n_tty_state *l, u8 c) {
  l->echo_buf[l->echo_head & (N_TTY_BUF_SIZE - 1)] = c;
  l->echo_head++;
}
u8 echo_buf(const n_tty_state *l, unsigned i) { return l->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }

// Without IUTF8 nothing counts as a continuation byte, so each byte is a character of its own.
bool is_continuation(u8 c, const tty *t) { return (t->termios.c_iflag & IUTF8) && (c & 0xc0) == 0x80; }
bool is_cntrl(u8 c) { return c < 0x20 || c == 0x7f; }
bool in_map(const n_tty_state *l, u8 c) { return test_bit(c, l->char_map); }

// Forgets unread input and pending echoes. Callers on a live terminal hold termios_rwsem for
// writing, which keeps readers away from the moving counters.
void n_tty_reset_buffer(n_tty_state *l) {
  l->read_head = l->commit_head = l->canon_head = l->read_tail = l->line_start = 0;
  l->echo_head = l->echo_commit = l->echo_mark = l->echo_tail = 0;
  l->erasing = l->push = false;
  memset(l->read_flags, 0, sizeof l->read_flags);
}

int driver_write_room(tty *t) { return t->ops->write_room ? t->ops->write_room(t) : 2048; }
void driver_flush_chars(tty *t) {
  if (t->ops->flush_chars) t->ops->flush_chars(t);
}
// The room check is the caller's job, as the result is dropped where this is called.
int driver_put_char(tty *t, u8 c) { return t->ops->put_char ? t->ops->put_char(t, c) : t->ops->write(t, &c, 1); }

// One character through output processing: positions used, or -1 when
// it does not fit in `space`.
int do_output_char(u8 c, tty *t, int space) {
  n_tty_state *l = ldata_of(t);
  if (!space) return -1;
  u32 o = t->termios.c_oflag;
  switch (c) {
    case '\n':
      if (o & ONLRET) l->column = 0;
      if (o & ONLCR) {
        // Both bytes or none: a lone carriage return now would be sent a second time when the
        // caller retries the newline.
        if (space < 2) return -1;
        l->canon_column = l->column = 0;
        (void)t->ops->write(t, reinterpret_cast<const u8 *>("\r\n"), 2);
        return 2;
      }
      l->canon_column = l->column;
      break;
    case '\r':
      // Returns 0, which means consumed without output, unlike -1, which asks the caller to retry
      // later.
      if ((o & ONOCR) && l->column == 0) return 0;
      if (o & OCRNL) {
        c = '\n';
        if (o & ONLRET) l->canon_column = l->column = 0;
        break;
      }
      l->canon_column = l->column = 0;
      break;
    case '\t': {
      // Columns to the next stop: at column 10 that is 8 - 2 = 6.
      unsigned spaces = 8 - (l->column & 7);
      if ((o & TABDLY) == XTABS) {
        if (space < (int)spaces) return -1;
        l->column += spaces;
        (void)t->ops->write(t, reinterpret_cast<const u8 *>("        "), (int)spaces);
        return (int)spaces;
      }
      l->column += spaces;
      break;
    }
    case '\b':
      if (l->column > 0) l->column--;
      break;
    default:
      if (!is_cntrl(c)) {
        if ((o & OLCUC) && c >= 'a' && c <= 'z') c = (u8)(c - 'a' + 'A');
        // Only the first byte of a UTF-8 sequence moves the cursor.
        if (!is_continuation(c, t)) l->column++;
      }
      break;
  }
  (void)driver_put_char(t, c);
  return 1;
}

// The first byte in [p, end) that is a control character, or end. Whole
// aligned words are tested four bytes at a time: a word holds one exactly
// when some byte is below 0x20 or equals 0x7f.
const u8 *scan_printable(const u8 *p, const u8 *end) {
  typedef u32 __attribute__((may_alias)) aliased_u32;
  // Byte steps up to a 4-byte boundary, so the word loads below are aligned.
  while (p != end && ((uintptr_t)p & 3)) {
    if (is_cntrl(*p)) return p;
    p++;
  }
  constexpr u32 ONES = 0x01010101u, HIGHS = 0x80808080u;
  for (; end - p >= 4; p += 4) {
    u32 w = *(const aliased_u32 *)p, d = w ^ (0x7f * ONES);
    // A byte below 0x20 borrows in the subtraction and sets its top bit, while ~w rules out bytes
    // that had it set already; the xor turns 0x7f into 0 for the same kind of test. For 0x41410a41
    // the result is 0x8000, the 0x0a byte. A borrow can also flag the byte above, but only when a
    // real hit lies below, and the byte loop then finds the exact place.
    if ((((w - 0x20 * ONES) & ~w) | ((d - ONES) & ~d)) & HIGHS) break;
  }
  while (p != end && !is_cntrl(*p)) p++;
  return p;
}

// Writes the longest run that needs no translation with one driver write.
ssize_t process_output_block(tty *t, const u8 *buf, size_t nr) {
  n_tty_state *l = ldata_of(t);
  mutex_lock(&l->output_lock);
  int space = driver_write_room(t);
  // Returning 0 makes n_tty_write try a single character, which fails for lack of room and puts
  // the writer to sleep.
  if (space <= 0) {
    mutex_unlock(&l->output_lock);
    return 0;
  }
  if (nr > (size_t)space) nr = (size_t)space;
  u32 o = t->termios.c_oflag;
  // The column lives in a register for the scan: stores through the
  // state would make the compiler reload everything after each byte.
  unsigned column = l->column;
  const bool utf8 = t->termios.c_iflag & IUTF8;
  size_t i = 0;
  for (; i < nr; i++) {
    u8 c = buf[i];
    if (likely(!is_cntrl(c))) {
      // Upper-casing changes bytes, so with OLCUC printable text goes through do_output_char one
      // character at a time.
      if (o & OLCUC) break;
      if (!utf8) {
        // From the byte just tested: it passes again, and the scan starts
        // on the buffer's own alignment.
        const u8 *p = scan_printable(buf + i, buf + nr);
        column += (unsigned)(p - (buf + i));
        // One short of the stop, because the loop adds 1. In "abc\n" the scan stops at 3, i
        // becomes 2 and the next round looks at the newline. The tested byte itself passed, so the
        // value can't go below 0.
        i = (size_t)(p - buf) - 1;
        continue;
      }
      if ((c & 0xc0) != 0x80) column++;
      continue;
    }
    // stop leaves the byte for do_output_char: it needs translating, dropping or, for a tab,
    // column handling.
    bool stop = false;
    switch (c) {
      case '\n':
        if (o & ONLRET) column = 0;
        if (o & ONLCR) stop = true;
        else l->canon_column = column;
        break;
      case '\r':
        if (((o & ONOCR) && column == 0) || (o & OCRNL)) stop = true;
        else l->canon_column = column = 0;
        break;
      case '\t':
        stop = true;
        break;
      case '\b':
        if (column > 0) column--;
        break;
      default:
        break;
    }
    if (stop) break;
  }
  l->column = column;
  ssize_t n = i ? t->ops->write(t, buf, (int)i) : 0;
  mutex_unlock(&l->output_lock);
  return n;
}

// Echo output, from the echo tail to the echo commit: the space used.
int process_echoes_locked(tty *t) {
  n_tty_state *l = ldata_of(t);
  int space = driver_write_room(t), old_space = space;
  unsigned tail = l->echo_tail;
  // An operation that doesn't fit breaks the loop with tail still at its first byte, so it is
  // retried whole when there is room.
  while (tail != l->echo_commit) {
    u8 c = echo_buf(l, tail);
    if (c == ECHO_OP_START) {
      u8 op = echo_buf(l, tail + 1);
      if (op == ECHO_OP_ERASE_TAB) {
        unsigned cols = echo_buf(l, tail + 2);
        // Without the top bit the count starts at the beginning of the input line, so that line's
        // own column is added. After a 2-column prompt and "abc", 3 + 2 = 5 and the tab had moved
        // 8 - 5 = 3 columns, hence 3 backspaces.
        if (!(cols & 0x80)) cols += l->canon_column;
        int bs = 8 - (int)(cols & 7);
        if (bs > space) break;
        space -= bs;
        while (bs--) {
          (void)driver_put_char(t, '\b');
          if (l->column > 0) l->column--;
        }
        tail += 3;
      } else if (op == ECHO_OP_SET_CANON_COL) {
        l->canon_column = l->column;
        tail += 2;
      } else if (op == ECHO_OP_MOVE_BACK_COL) {
        if (l->column > 0) l->column--;
        tail += 2;
      } else if (op == ECHO_OP_START) {
        if (space < 1) break;
        (void)driver_put_char(t, ECHO_OP_START);
        l->column++;
        space--;
        tail += 2;
      } else {
        if (space < 2) break;
        (void)driver_put_char(t, '^');
        (void)driver_put_char(t, (u8)(op ^ 0x40));
        l->column += 2;
        space -= 2;
        tail += 2;
      }
    } else if (t->termios.c_oflag & OPOST) {
      int r = do_output_char(c, t, space);
      if (r < 0) break;
      space -= r;
      tail++;
    } else {
      if (!space) break;
      (void)driver_put_char(t, c);
      space--;
      tail++;
    }
  }
  // Keep the unwritten part from filling the buffer.
  while (l->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
    // Steps over whole operations, 3 bytes for a tab erase and 2 for the others, so tail can't
    // land in the middle of one.
    if (echo_buf(l, tail) == ECHO_OP_START) tail += echo_buf(l, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
    else tail++;
  }
  l->echo_tail = tail;
  return old_space - space;
}

// Marks the queued echoes as complete, but writes them only when the pending count has passed
// another multiple of 256. With nothing committed, 255 bytes wait and 256 are written. Smaller
// remainders go out through n_tty_process_echoes at the end of the received block.
void commit_echoes(tty *t) {
  n_tty_state *l = ldata_of(t);
  unsigned head = l->echo_head;
  l->echo_mark = head;
  unsigned old = l->echo_commit - l->echo_tail, nr = head - l->echo_tail;
  if (nr < 256 || (nr % 256) > (old % 256)) return;
  mutex_lock(&l->output_lock);
  l->echo_commit = head;
  int n = process_echoes_locked(t);
  mutex_unlock(&l->output_lock);
  if (n) driver_flush_chars(t);
}

void n_tty_process_echoes(tty *t) {
  n_tty_state *l = ldata_of(t);
  if (l->echo_mark == l->echo_tail) return;
  mutex_lock(&l->output_lock);
  // Commits up to the mark and not to the head, so echoes still being put together are not written
  // half done.
  l->echo_commit = l->echo_mark;
  int n = process_echoes_locked(t);
  mutex_unlock(&l->output_lock);
  if (n) driver_flush_chars(t);
}

void echo_char_raw(u8 c, n_tty_state *l) {
  if (c == ECHO_OP_START) add_echo_byte(l, ECHO_OP_START);
  add_echo_byte(l, c);
}
void echo_char(u8 c, tty *t) {
  n_tty_state *l = ldata_of(t);
  if (c == ECHO_OP_START) {
    add_echo_byte(l, ECHO_OP_START);
    add_echo_byte(l, ECHO_OP_START);
  } else {
    // The prefix makes the echo writer print the byte in caret form. Tabs are kept as they are, so
    // they move the cursor.
    if ((t->termios.c_lflag & ECHOCTL) && is_cntrl(c) && c != '\t') add_echo_byte(l, ECHO_OP_START);
    add_echo_byte(l, c);
  }
}
void echo_set_canon_col(n_tty_state *l) {
  add_echo_byte(l, ECHO_OP_START);
  add_echo_byte(l, ECHO_OP_SET_CANON_COL);
}
void echo_erase_tab(unsigned cols, bool after_tab, n_tty_state *l) {
  add_echo_byte(l, ECHO_OP_START);
  add_echo_byte(l, ECHO_OP_ERASE_TAB);
  // Only the column modulo 8 matters for a tab, which leaves the top bit free to say that the
  // count starts at an earlier tab.
  add_echo_byte(l, (u8)((cols & 7) | (after_tab ? 0x80 : 0)));
}
void finish_erasing(n_tty_state *l) {
  if (l->erasing) {
    echo_char_raw('/', l);
    l->erasing = false;
  }
}

bool is_word_char(u8 c) { return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Handles the erase, word-erase and kill keys by moving read_head back and queueing echoes that
// remove the text from the screen.
void eraser(u8 c, tty *t) {
  n_tty_state *l = ldata_of(t);
  const tty_termios &tm = t->termios;
  // Finished lines are out of reach: editing stops at canon_head.
  if (l->read_head == l->canon_head) return;
  enum { ERASE, WERASE, KILL } kind = c == tm.c_cc[VERASE] ? ERASE : c == tm.c_cc[VWERASE] ? WERASE : KILL;
  if (kind == KILL) {
    if (!(tm.c_lflag & ECHO)) {
      l->read_head = l->canon_head;
      return;
    }
    // Without all three flags the line isn't wiped from the screen; it is dropped in one step and
    // the kill character is echoed, with a newline if ECHOK is set.
    if (!(tm.c_lflag & ECHOK) || !(tm.c_lflag & ECHOKE) || !(tm.c_lflag & ECHOE)) {
      l->read_head = l->canon_head;
      finish_erasing(l);
      echo_char(c, t);
      if (tm.c_lflag & ECHOK) echo_char_raw('\n', l);
      return;
    }
  }
  bool seen_alnums = false;
  while (l->read_head != l->canon_head) {
    unsigned head = l->read_head;
    u8 ch;
    do {
      head--;
      ch = read_buf(l, head);
    } while (is_continuation(ch, t) && head != l->canon_head);
    if (is_continuation(ch, t)) break;  // a character cut at the line start
    // Trailing non-word characters go first, then the word, and the character before the word
    // stays: "foo bar  " becomes "foo ".
    if (kind == WERASE) {
      if (is_word_char(ch)) seen_alnums = true;
      else if (seen_alnums) break;
    }
    unsigned cnt = l->read_head - head;
    l->read_head = head;
    if (tm.c_lflag & ECHO) {
      if (tm.c_lflag & 0x400 /* ECHOPRT */) {
        if (!l->erasing) {
          echo_char_raw('\\', l);
          l->erasing = true;
        }
        echo_char(ch, t);
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(l, head), l);
          add_echo_byte(l, ECHO_OP_START);
          add_echo_byte(l, ECHO_OP_MOVE_BACK_COL);
        }
      } else if (kind == ERASE && !(tm.c_lflag & ECHOE)) {
        echo_char(tm.c_cc[VERASE], t);
      } else if (ch == '\t') {
        unsigned cols = 0;
        bool after_tab = false;
        // Measures the columns between the erased tab and the previous tab, or the line start if
        // there is none. read_head already points at the tab, so the tab itself isn't counted.
        for (unsigned tail = l->read_head; tail != l->canon_head;) {
          tail--;
          u8 p = read_buf(l, tail);
          if (p == '\t') {
            after_tab = true;
            break;
          }
          if (is_cntrl(p)) {
            if (tm.c_lflag & ECHOCTL) cols += 2;
          } else if (!is_continuation(p, t)) {
            cols++;
          }
        }
        echo_erase_tab(cols, after_tab, l);
      } else {
        // A control character echoed in caret form covers two columns and needs two rounds;
        // without ECHOCTL none are wiped for it.
        int times = is_cntrl(ch) ? ((tm.c_lflag & ECHOCTL) ? 2 : 0) : 1;
        while (times-- > 0) {
          echo_char_raw('\b', l);
          echo_char_raw(' ', l);
          echo_char_raw('\b', l);
        }
      }
    }
    if (kind == ERASE) break;
  }
  if (l->read_head == l->canon_head && (tm.c_lflag & ECHO)) finish_erasing(l);
}

void wake_readers(tty *t) { wake_up_poll(&t->read_wait, POLLIN); }

// Stores the line's last byte and marks its slot. canon_head moves only after both, since that is
// what makes the line visible to readers.
void line_end(tty *t, u8 c) {
  n_tty_state *l = ldata_of(t);
  set_bit(l->read_head & (N_TTY_BUF_SIZE - 1), l->read_flags);
  put_tty_queue(l, c);
  l->canon_head = l->read_head;
  kill_fasync(&t->fasync, SIGIO, POLL_IN);
  wake_readers(t);
}

// The partner in packet mode learns that this side's input was dropped.
void n_tty_notify_flush(tty *t) {
  tty *link = t->link;
  if (link && link->packet) {
    {
      irq_save_guard g;
      // The other side's n_tty_read hands this status out and clears it, also with interrupts off.
      t->ctrl_status |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible_poll(&link->read_wait, POLLIN);
  }
}

// The signal keys: with NOFLSH only the signal; otherwise pending input
// and output go too. Called with termios_rwsem held for reading.
void n_tty_signal(tty *t, int sig) {
  n_tty_state *l = ldata_of(t);
  if (t->termios.c_lflag & NOFLSH) {
    tty_signal_pgrp(t, sig);
    return;
  }
  // The read hold can't be turned into a write hold, so it is given up first. The write hold keeps
  // readers and writers out while the buffers are reset, and the read hold is back on return.
  // Callers must therefore look at the counters afresh.
  up_read(&t->termios_rwsem);
  down_write(&t->termios_rwsem);
  tty_signal_pgrp(t, sig);
  {
    mutex_guard g(&l->output_lock);
    l->echo_head = l->echo_tail = l->echo_commit = l->echo_mark = 0;
  }
  tty_driver_flush_buffer(t);
  n_tty_reset_buffer(l);
  n_tty_notify_flush(t);
  up_write(&t->termios_rwsem);
  down_read(&t->termios_rwsem);
}

// With IXANY any ordinary input resumes output stopped from the keyboard, but not output held
// through flow_stopped.
void restart_if_any(tty *t) {
  if (t->stopped && !t->flow_stopped && (t->termios.c_iflag & IXON) && (t->termios.c_iflag & IXANY)) {
    start_tty(t);
    n_tty_process_echoes(t);
  }
}

void receive_ordinary(tty *t, u8 c) {
  n_tty_state *l = ldata_of(t);
  restart_if_any(t);
  if (t->termios.c_lflag & ECHO) {
    finish_erasing(l);
    // At the first byte of a line the cursor's column is recorded, so a later tab erase knows
    // where the line began.
    if (l->canon_head == l->read_head) echo_set_canon_col(l);
    echo_char(c, t);
    commit_echoes(t);
  }
  // With PARMRK 0xff introduces error marks, so a real 0xff is doubled to keep the two apart.
  if (c == 0xff && (t->termios.c_iflag & PARMRK)) put_tty_queue(l, c);
  put_tty_queue(l, c);
}

// A byte of the character map; true when literal-next was entered.
bool receive_special(tty *t, u8 c) {
  n_tty_state *l = ldata_of(t);
  const tty_termios &tm = t->termios;
  // The order of the checks decides which meaning wins when one byte is assigned twice: flow
  // control, then signals, then newline mapping, then line editing.
  if (tm.c_iflag & IXON) {
    if (c == tm.c_cc[VSTART]) {
      start_tty(t);
      n_tty_process_echoes(t);
      return false;
    }
    if (c == tm.c_cc[VSTOP]) {
      stop_tty(t);
      return false;
    }
  }
  if (tm.c_lflag & ISIG) {
    int sig = c == tm.c_cc[VINTR] ? SIGINT : c == tm.c_cc[VQUIT] ? SIGQUIT : c == tm.c_cc[VSUSP] ? SIGTSTP : 0;
    if (sig) {
      // The echo comes after this call because the call may empty the echo buffer; the signal key
      // stays visible that way.
      n_tty_signal(t, sig);
      if (tm.c_iflag & IXON) start_tty(t);
      if (tm.c_lflag & ECHO) {
        echo_char(c, t);
        commit_echoes(t);
      } else {
        n_tty_process_echoes(t);
      }
      return false;
    }
  }
  restart_if_any(t);
  if (c == '\r') {
    if (tm.c_iflag & IGNCR) return false;
    // Carries on as a newline, so in canonical mode the return key ends the line further down.
    if (tm.c_iflag & ICRNL) c = '\n';
  } else if (c == '\n' && (tm.c_iflag & INLCR)) {
    c = '\r';
  }
  if (l->icanon) {
    if (c == tm.c_cc[VERASE] || c == tm.c_cc[VKILL] || (c == tm.c_cc[VWERASE] && (tm.c_lflag & IEXTEN))) {
      eraser(c, t);
      commit_echoes(t);
      return false;
    }
    if (c == tm.c_cc[VLNEXT] && (tm.c_lflag & IEXTEN)) {
      l->lnext = true;
      if (tm.c_lflag & ECHO) {
        finish_erasing(l);
        if (tm.c_lflag & ECHOCTL) {
          // Shows a caret and steps back onto it, so the echo of the literal byte covers it.
          echo_char_raw('^', l);
          echo_char_raw('\b', l);
          commit_echoes(t);
        }
      }
      return true;
    }
    if (c == tm.c_cc[VREPRINT] && (tm.c_lflag & ECHO) && (tm.c_lflag & IEXTEN)) {
      finish_erasing(l);
      echo_char(c, t);
      echo_char_raw('\n', l);
      for (unsigned tail = l->canon_head; tail != l->read_head; tail++) echo_char(read_buf(l, tail), t);
      commit_echoes(t);
      return false;
    }
    if (c == '\n') {
      if (tm.c_lflag & (ECHO | ECHONL)) {
        echo_char_raw('\n', l);
        commit_echoes(t);
      }
      line_end(t, c);
      return false;
    }
    if (c == tm.c_cc[VEOF]) {
      // Stored as a marked zero byte, which canon_copy takes out without copying. On an empty line
      // the read then returns 0.
      line_end(t, 0);
      return false;
    }
    if (c == tm.c_cc[VEOL] || (c == tm.c_cc[VEOL2] && (tm.c_lflag & IEXTEN))) {
      if (tm.c_lflag & ECHO) {
        if (l->canon_head == l->read_head) echo_set_canon_col(l);
        echo_char(c, t);
        commit_echoes(t);
      }
      if (c == 0xff && (tm.c_iflag & PARMRK)) put_tty_queue(l, c);
      line_end(t, c);
      return false;
    }
  }
  if (tm.c_lflag & ECHO) {
    finish_erasing(l);
    if (c == '\n') {
      echo_char_raw('\n', l);
    } else {
      if (l->canon_head == l->read_head) echo_set_canon_col(l);
      echo_char(c, t);
    }
    commit_echoes(t);
  }
  if (c == 0xff && (tm.c_iflag & PARMRK)) put_tty_queue(l, c);
  put_tty_queue(l, c);
  return false;
}

u8 input_fold(tty *t, u8 c) {
  if (t->termios.c_iflag & ISTRIP) c &= 0x7f;
  if ((t->termios.c_iflag & IUCLC) && (t->termios.c_lflag & IEXTEN) && c >= 'A' && c <= 'Z') c = (u8)(c + 32);
  return c;
}

// Stores a byte that came with an error. With PARMRK a parity error on 0x41 is queued as 0xff 0x00
// 0x41 and a break as 0xff 0x00 0x00; otherwise a single zero byte stands in.
void receive_flagged(tty *t, u8 c, u8 flag) {
  n_tty_state *l = ldata_of(t);
  const tty_termios &tm = t->termios;
  switch (flag) {
    case TTY_BREAK:
      if (tm.c_iflag & 0x1 /* IGNBRK */) return;
      if (tm.c_iflag & PARMRK) {
        put_tty_queue(l, 0xff);
        put_tty_queue(l, 0);
      }
      put_tty_queue(l, 0);
      return;
    case TTY_FRAME:
    case TTY_PARITY:
      if (tm.c_iflag & 0x10 /* INPCK */) {
        if (tm.c_iflag & 0x4 /* IGNPAR */) return;
        if (tm.c_iflag & PARMRK) {
          put_tty_queue(l, 0xff);
          put_tty_queue(l, 0);
          put_tty_queue(l, c);
        } else {
          put_tty_queue(l, 0);
        }
      } else {
        // Parity checking is off, so the byte counts as good.
        put_tty_queue(l, c);
      }
      return;
    case TTY_OVERRUN: {
      l->num_overrun++;
      // At most one message a second, with the number of overruns since the last. The second test
      // covers a stored time that appears to lie in the future after jiffies moved far on.
      if (time_after(jiffies, l->overrun_time + HZ) || time_after(l->overrun_time, jiffies)) {
        printk(KERN_WARNING "%s: %d input overrun(s)\n", tty_name(t), l->num_overrun);
        l->overrun_time = jiffies;
        l->num_overrun = 0;
      }
      return;
    }
    default:
      printk(KERN_ERR "%s: unknown flag %d\n", tty_name(t), flag);
  }
}

void receive_buf(tty *t, const u8 *cp, const u8 *fp, int count) {
  n_tty_state *l = ldata_of(t);
  // Three paths, from cheapest to fullest: real_raw ignores error flags, raw handles only those,
  // and the last one also folds, edits and echoes.
  if (l->real_raw) {
    for (int i = 0; i < count; i++) put_tty_queue(l, cp[i]);
  } else if (l->raw) {
    for (int i = 0; i < count; i++) {
      if (fp && fp[i] != TTY_NORMAL) receive_flagged(t, cp[i], fp[i]);
      else put_tty_queue(l, cp[i]);
    }
  } else {
    for (int i = 0; i < count; i++) {
      u8 c = cp[i];
      u8 flag = fp ? fp[i] : TTY_NORMAL;
      if (flag != TTY_NORMAL) {
        l->lnext = false;
        // With BRKINT a break becomes an interrupt signal and nothing is stored, unless breaks are
        // ignored altogether.
        if (flag == TTY_BREAK && !(t->termios.c_iflag & 0x1) && (t->termios.c_iflag & 0x2 /* BRKINT */)) {
          n_tty_signal(t, SIGINT);
          continue;
        }
        receive_flagged(t, c, flag);
        continue;
      }
      c = input_fold(t, c);
      if (l->lnext) {
        l->lnext = false;
        receive_ordinary(t, c);
      } else if (!in_map(l, c)) {
        receive_ordinary(t, c);
      } else {
        (void)receive_special(t, c);
      }
    }
    n_tty_process_echoes(t);
    driver_flush_chars(t);
  }
  if (!l->icanon) {
    // Published after the whole block is stored. In canonical mode line_end does the publishing
    // and waking instead.
    l->commit_head = l->read_head;
    if ((int)read_cnt(l) >= l->minimum_to_wake) {
      kill_fasync(&t->fasync, SIGIO, POLL_IN);
      wake_readers(t);
    }
  }
}

int n_tty_receive_counted(tty *t, const u8 *cp, const u8 *fp, int count) {
  n_tty_state *l = ldata_of(t);
  down_read(&t->termios_rwsem);
  int done = 0;
  bool overflowed = false;
  while (done < count) {
    int room = (int)(N_TTY_BUF_SIZE - read_cnt(l));
    // With PARMRK one input byte can take three slots, so only a third of the room is offered,
    // rounded up: 10 free slots give (10 + 2) / 3 = 4, less the one held back below.
    if (t->termios.c_iflag & PARMRK) room = (room + 2) / 3;
    room--;
    bool overflow = false;
    if (room <= 0) {
      // A full buffer without a finished line can't be emptied by a canonical reader. Input is
      // then taken a byte at a time, each replacing the last one stored, so that a line end can
      // still get in.
      overflow = l->icanon && l->canon_head == l->read_tail;
      if (overflow && room < 0) l->read_head--;
      room = overflow;
      overflowed |= overflow;
      l->no_room = room == 0;
    }
    int n = count - done < room ? count - done : room;
    if (!n) break;
    // In overflow a byte with a parity error is dropped, so it doesn't take the last slot.
    if (!(overflow && fp && fp[done] == TTY_PARITY)) receive_buf(t, cp + done, fp ? fp + done : nullptr, n);
    done += n;
  }
  t->receive_room = (int)(N_TTY_BUF_SIZE - read_cnt(l));
  if (tty_is_pty(t)) {
    // A pseudo-terminal's writer is the other side: when a line overflowed,
    // let it write on (the bytes are taken and dropped).
    if (overflowed) {
      t->flow_change = TTY_UNTHROTTLE_SAFE;
      (void)tty_unthrottle_safe(t);
      t->flow_change = 0;
    }
  } else if (!(l->icanon && l->canon_head == l->read_tail)) {
    // Little room left: ask the driver to hold back.
    for (;;) {
      t->flow_change = TTY_THROTTLE_SAFE;
      // At least 128 free slots are enough to leave the driver alone.
      if (N_TTY_BUF_SIZE - read_cnt(l) >= 128) break;
      if (!tty_throttle_safe(t)) break;
    }
    t->flow_change = 0;
  }
  up_read(&t->termios_rwsem);
  return done;
}

void n_tty_receive(tty *t, const u8 *cp, const u8 *fp, int count) { (void)n_tty_receive_counted(t, cp, fp, count); }

// Called after room was made. It acts only if input was left behind earlier, and restarts the
// port's input work to deliver it.
void n_tty_kick_worker(tty *t) {
  n_tty_state *l = ldata_of(t);
  if (!l->no_room) return;
  l->no_room = false;
  if (t->port) tty_flip_restart(t->port);
}

void n_tty_set_termios(tty *t, tty_termios *old) {
  n_tty_state *l = ldata_of(t);
  const tty_termios &tm = t->termios;
  // Only at open or when ICANON changes do the marks need rebuilding; other changes leave unread
  // lines as they are.
  if (!old || ((old->c_lflag ^ tm.c_lflag) & ICANON)) {
    memset(l->read_flags, 0, sizeof l->read_flags);
    l->line_start = l->read_tail;
    if ((tm.c_lflag & ICANON) && read_cnt(l)) {
      // Input that is pending on entering canonical mode is made one finished line by marking its
      // last byte; otherwise it would stay hidden until the next newline.
      set_bit((l->read_head - 1) & (N_TTY_BUF_SIZE - 1), l->read_flags);
      l->canon_head = l->read_head;
      l->push = true;
    } else {
      l->canon_head = l->read_tail;
      l->push = false;
    }
    // On leaving canonical mode the unfinished line becomes readable too.
    l->commit_head = l->read_head;
    l->erasing = l->lnext = false;
  }
  l->icanon = (tm.c_lflag & ICANON) != 0;
  u32 i = tm.c_iflag, lf = tm.c_lflag;
  if ((i & (ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK)) || (lf & (ICANON | ISIG | ECHO))) {
    memset(l->char_map, 0, sizeof l->char_map);
    if (i & (IGNCR | ICRNL)) set_bit('\r', l->char_map);
    if (i & INLCR) set_bit('\n', l->char_map);
    if (i & IXON) {
      set_bit(tm.c_cc[VSTART], l->char_map);
      set_bit(tm.c_cc[VSTOP], l->char_map);
    }
    if (lf & ISIG) {
      set_bit(tm.c_cc[VINTR], l->char_map);
      set_bit(tm.c_cc[VQUIT], l->char_map);
      set_bit(tm.c_cc[VSUSP], l->char_map);
    }
    if (lf & ICANON) {
      set_bit(tm.c_cc[VERASE], l->char_map);
      set_bit(tm.c_cc[VKILL], l->char_map);
      set_bit(tm.c_cc[VEOF], l->char_map);
      set_bit('\n', l->char_map);
      set_bit(tm.c_cc[VEOL], l->char_map);
      if (lf & IEXTEN) {
        set_bit(tm.c_cc[VWERASE], l->char_map);
        set_bit(tm.c_cc[VLNEXT], l->char_map);
        set_bit(tm.c_cc[VEOL2], l->char_map);
        if (lf & ECHO) set_bit(tm.c_cc[VREPRINT], l->char_map);
      }
    }
    // A control character set to 0 is disabled. Clearing the bit after all the others keeps a
    // received zero byte from matching such an entry.
    clear_bit(0, l->char_map);
    l->raw = l->real_raw = false;
  } else {
    l->raw = true;
    // Error flags can be ignored altogether only if breaks and parity errors need no action under
    // these settings and the driver declares TTY_DRIVER_REAL_RAW.
    l->real_raw = ((i & 0x1) || !(i & (0x2 | PARMRK))) && ((i & 0x4) || !(i & 0x10)) &&
                  (t->driver->flags & TTY_DRIVER_REAL_RAW);
  }
  // Once IXON is off a START character no longer resumes output, so a terminal stopped from the
  // keyboard is restarted here.
  if (!(i & IXON) && old && (old->c_iflag & IXON) && !t->flow_stopped) {
    start_tty(t);
    n_tty_process_echoes(t);
  }
  // Sleepers on both queues look again, as the new settings may change what counts as readable or
  // writable.
  wake_up_poll(&t->write_wait, POLLOUT);
  wake_up_poll(&t->read_wait, POLLIN);
}

int n_tty_open(tty *t) {
  auto *l = static_cast<n_tty_state *>(vzalloc(sizeof(n_tty_state)));
  if (!l) return -ENOMEM;
  l->overrun_time = jiffies;
  mutex_init(&l->atomic_read_lock);
  mutex_init(&l->output_lock);
  t->disc_data = l;
  n_tty_reset_buffer(l);
  l->minimum_to_wake = 1;
  clear_bit(TTY_LDISC_HALTED, &t->flags);
  // With no old settings everything is built afresh. disc_data must be set before, since the call
  // reads the state through it.
  n_tty_set_termios(t, nullptr);
  tty_unthrottle(t);
  return 0;
}

void n_tty_close(tty *t) {
  if (t->link) n_tty_notify_flush(t);
  vfree(t->disc_data);
  t->disc_data = nullptr;
}

void n_tty_flush_buffer(tty *t) {
  down_write(&t->termios_rwsem);
  n_tty_reset_buffer(ldata_of(t));
  // The buffer is empty now, so input that was left behind for lack of room can be delivered.
  n_tty_kick_worker(t);
  if (t->link) n_tty_notify_flush(t);
  up_write(&t->termios_rwsem);
}

ssize_t n_tty_chars_in_buffer(tty *t) {
  n_tty_state *l = ldata_of(t);
  down_read(&t->termios_rwsem);
  // In canonical mode the unfinished line isn't counted.
  ssize_t n = l->icanon ? l->canon_head - l->read_tail : l->commit_head - l->read_tail;
  up_read(&t->termios_rwsem);
  return n;
}

bool input_available(tty *t, int amount) {
  n_tty_state *l = ldata_of(t);
  // amount plays no part in canonical mode: one finished line, or an end-of-file mark alone, is
  // enough.
  if (l->icanon && !(t->termios.c_lflag & EXTPROC)) return l->canon_head != l->read_tail;
  return (int)(l->commit_head - l->read_tail) >= amount;
}

// Up to one line, a line end beyond the count staying unread; an EOF mark
// is consumed and not copied.
int canon_copy(tty *t, u32 *ubuf, size_t *nr) {
  n_tty_state *l = ldata_of(t);
  size_t n = l->canon_head - l->read_tail;
  // Looks one byte past the count, so an end-of-file mark right behind the data goes with it. For
  // "hello" plus a mark and a count of 5, five bytes are copied and six consumed; left behind, the
  // mark would make the next read return 0.
  if (*nr + 1 < n) n = *nr + 1;
  if (!n) return 0;
  size_t dist = 0;
  bool found = false;
  for (; dist < n; dist++)
    if (test_bit((l->read_tail + dist) & (N_TTY_BUF_SIZE - 1), l->read_flags)) {
      found = true;
      break;
    }
  size_t c = dist + found;
  bool eof_mark = found && read_buf(l, l->read_tail + (unsigned)dist) == 0;
  if (!eof_mark) {
    // A line end beyond the caller's count stays unread, with its mark.
    if (c > *nr) {
      c = *nr;
      found = false;
    }
    dist = c;
  }
  for (size_t i = 0; i < dist; i++) {
    u8 ch = read_buf(l, l->read_tail + (unsigned)i);
    if (copy_to_user(*ubuf, &ch, 1)) return -EFAULT;
    (*ubuf)++;
  }
  *nr -= dist;
  // Cleared so the slot doesn't show a stale line end when the ring comes round to it again.
  if (found) clear_bit((l->read_tail + (unsigned)(c - 1)) & (N_TTY_BUF_SIZE - 1), l->read_flags);
  // Moved only after the copy, since it gives the slots back to the receive path.
  l->read_tail += (unsigned)c;
  if (found) {
    if (l->push) l->push = false;
    else l->line_start = l->read_tail;
  }
  return 0;
}

// Lets the writer on: for a pseudo-terminal the other side's writers,
// else the driver once enough room is back.
void n_tty_check_unthrottle(tty *t) {
  n_tty_state *l = ldata_of(t);
  if (tty_is_pty(t)) {
    // A mostly drained buffer, 128 bytes or fewer, lets the other side write again.
    if (read_cnt(l) <= 128 && t->count) {
      n_tty_kick_worker(t);
      if (t->link) tty_wakeup(t->link);
    }
    return;
  }
  for (;;) {
    t->flow_change = TTY_UNTHROTTLE_SAFE;
    if (read_cnt(l) > 128 || !t->count) break;
    n_tty_kick_worker(t);
    if (!tty_unthrottle_safe(t)) break;
  }
  t->flow_change = 0;
}

ssize_t n_tty_read(tty *t, file *f, u32 ubuf, size_t nr) {
  n_tty_state *l = ldata_of(t);
  // A background process is turned away or signalled before it can take input.
  if (!tty_is_redirect(f)) {
    int ret = __tty_check_change(t, SIGTTIN);
    if (ret < 0) return ret;
  }
  if (f->f_flags & O_NONBLOCK) {
    if (!mutex_trylock(&l->atomic_read_lock)) return -EAGAIN;
  } else if (mutex_lock_interruptible(&l->atomic_read_lock)) {
    return -ERESTARTSYS;
  }
  down_read(&t->termios_rwsem);
  int minimum = 0;
  long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
  if (!l->icanon) {
    // VMIN and VTIME decide the wait. With VMIN set the first byte is awaited without limit, and a
    // nonzero VTIME then limits each gap after it. With VMIN 0, VTIME limits the wait for the
    // first byte, and 0 for both returns at once. VTIME counts tenths of a second, so 5 gives HZ /
    // 2.
    minimum = t->termios.c_cc[VMIN];
    time = (long)t->termios.c_cc[VTIME] * HZ / 10;
    if (minimum) {
      if (time) l->minimum_to_wake = 1;
      else if (!waitqueue_active(&t->read_wait) || l->minimum_to_wake > minimum) l->minimum_to_wake = minimum;
    } else {
      timeout = time;
      time = 0;
      minimum = 1;
      l->minimum_to_wake = 1;
    }
  }
  unsigned tail = l->read_tail;
  u32 b = ubuf;
  ssize_t ret = 0;
  bool packet = t->packet;
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&t->read_wait, &wait);
  while (nr) {
    if (packet && t->link && t->link->ctrl_status) {
      // A status byte is returned alone, so data already copied is handed over first and the
      // status stays for the next read.
      if (b != ubuf) break;
      u8 cs;
      {
        irq_save_guard g;
        cs = t->link->ctrl_status;
        t->link->ctrl_status = 0;
      }
      if (copy_to_user(b, &cs, 1)) {
        ret = -EFAULT;
        break;
      }
      b++;
      nr--;
      break;
    }
    int copied = (int)(b - ubuf);
    // Lowers the wake threshold to what this read still lacks, so it isn't left asleep with enough
    // input waiting.
    if (minimum - copied < l->minimum_to_wake && minimum - copied >= 1) l->minimum_to_wake = minimum - copied;
    if (!input_available(t, 1)) {
      // Given up while waiting for the input work, which takes the same semaphore and on a signal
      // key even wants it for writing; holding it here would deadlock.
      up_read(&t->termios_rwsem);
      if (t->port) tty_flip_wait_idle(t->port);
      down_read(&t->termios_rwsem);
      if (!input_available(t, 1)) {
        // Looked at only after the input proved empty, so data sent before the other side closed
        // is still delivered.
        if (test_bit(TTY_OTHER_CLOSED, &t->flags)) {
          ret = -EIO;
          break;
        }
        if (tty_hung_up_p(f)) break;
        if (!timeout) break;
        if (f->f_flags & O_NONBLOCK) {
          ret = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          ret = -ERESTARTSYS;
          break;
        }
        up_read(&t->termios_rwsem);
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        down_read(&t->termios_rwsem);
        continue;
      }
    }
    if (l->icanon && !(t->termios.c_lflag & EXTPROC)) {
      ret = canon_copy(t, &b, &nr);
      if (ret) break;
    } else {
      if (packet && b == ubuf) {
        u8 zero = 0;
        if (copy_to_user(b, &zero, 1)) {
          ret = -EFAULT;
          break;
        }
        b++;
        nr--;
      }
      // Two passes cover a ring that wraps: with the tail at index 4090 and 20 bytes ready, the
      // first copies 6 and the second 14.
      for (int pass = 0; pass < 2 && nr; pass++) {
        size_t n = l->commit_head - l->read_tail;
        size_t to_end = N_TTY_BUF_SIZE - (l->read_tail & (N_TTY_BUF_SIZE - 1));
        if (n > to_end) n = to_end;
        if (n > nr) n = nr;
        if (!n) break;
        if (copy_to_user(b, &l->read_buf[l->read_tail & (N_TTY_BUF_SIZE - 1)], (u32)n)) {
          ret = -EFAULT;
          break;
        }
        b += (u32)n;
        nr -= n;
        l->read_tail += (unsigned)n;
      }
      if (ret) break;
    }
    n_tty_check_unthrottle(t);
    // In canonical mode minimum is 0, so the read ends after one line, even one that held only an
    // end-of-file mark.
    if ((int)(b - ubuf) >= minimum) break;
    // Data has arrived, so from now on the gap limit applies.
    if (time) timeout = time;
  }
  if (tail != l->read_tail) n_tty_kick_worker(t);
  up_read(&t->termios_rwsem);
  remove_wait_queue(&t->read_wait, &wait);
  if (!waitqueue_active(&t->read_wait)) l->minimum_to_wake = minimum;
  mutex_unlock(&l->atomic_read_lock);
  // Bytes already copied take precedence over an error, which would otherwise hide them from the
  // caller.
  return b != ubuf ? (ssize_t)(b - ubuf) : ret;
}

ssize_t n_tty_write(tty *t, file *f, const u8 *buf, size_t nr) {
  n_tty_state *l = ldata_of(t);
  const u8 *b = buf;
  ssize_t ret = 0;
  if ((t->termios.c_lflag & TOSTOP) && !tty_is_redirect(f)) {
    int r = tty_check_change(t);
    if (r) return r;
  }
  down_read(&t->termios_rwsem);
  // Echoes of earlier input go out before the new output.
  n_tty_process_echoes(t);
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&t->write_wait, &wait);
  for (;;) {
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(f) || (t->link && !t->link->count)) {
      ret = -EIO;
      break;
    }
    if (t->termios.c_oflag & OPOST) {
      while (nr > 0) {
        // Alternates between a run that needs no translation and the single character that stopped
        // it.
        ssize_t n = process_output_block(t, b, nr);
        if (n < 0) {
          if (n == -EAGAIN) break;
          ret = n;
          goto out;
        }
        b += n;
        nr -= (size_t)n;
        if (!nr) break;
        mutex_lock(&l->output_lock);
        int r = do_output_char(*b, t, driver_write_room(t));
        mutex_unlock(&l->output_lock);
        // No room for this character: leave the inner loop and sleep until the driver has some.
        if (r < 0) break;
        b++;
        nr--;
      }
      driver_flush_chars(t);
    } else {
      while (nr > 0) {
        mutex_lock(&l->output_lock);
        int n = t->ops->write(t, b, (int)nr);
        mutex_unlock(&l->output_lock);
        if (n < 0) {
          ret = n;
          goto out;
        }
        if (!n) break;
        b += n;
        nr -= (size_t)n;
      }
    }
    if (!nr) break;
    if (f->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    // Dropped for the sleep, so that settings can change and buffers be flushed while the writer
    // waits.
    up_read(&t->termios_rwsem);
    (void)wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    down_read(&t->termios_rwsem);
  }
out:
  remove_wait_queue(&t->write_wait, &wait);
  // Part of the data is left, so n_tty_write_wakeup is told to send SIGIO once room comes back.
  if (nr && t->fasync) set_bit(TTY_DO_WRITE_WAKEUP, &t->flags);
  up_read(&t->termios_rwsem);
  return b != buf ? b - buf : ret;
}

unsigned n_tty_poll(tty *t, file *f, poll_table *wait) {
  unsigned mask = 0;
  n_tty_state *l = ldata_of(t);
  // On both queues before looking, so input or room that comes after the
  // look wakes the caller.
  poll_wait(f, &t->read_wait, wait);
  poll_wait(f, &t->write_wait, wait);
  // With a VTIME set, a single byte already makes the terminal readable; without it VMIN bytes are
  // needed.
  int amount = (!t->termios.c_cc[VTIME] && t->termios.c_cc[VMIN]) ? t->termios.c_cc[VMIN] : 1;
  bool readable = input_available(t, amount);
  if (!readable && t->port) {
    // Input the flip-buffer work is handing over right now counts.
    tty_flip_wait_idle(t->port);
    readable = input_available(t, amount);
  }
  if (readable) mask |= POLLIN | POLLRDNORM;
  if (t->packet && t->link && t->link->ctrl_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (test_bit(TTY_OTHER_CLOSED, &t->flags) || tty_hung_up_p(f)) mask |= POLLHUP;
  if (!(mask & (POLLHUP | POLLIN | POLLRDNORM)))
    l->minimum_to_wake = amount == 1 ? 1 : t->termios.c_cc[VMIN];
  if (t->ops->write && !mutex_is_locked(&t->atomic_write_lock) &&
      (!t->ops->chars_in_buffer || t->ops->chars_in_buffer(t) < 256) && driver_write_room(t) > 0)
    mask |= POLLOUT;  // POLLWRNORM is the same bit here
  return mask;
}

int n_tty_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
  constexpr unsigned TIOCOUTQ = 0x7472, TIOCINQ = 0x467f;
  n_tty_state *l = ldata_of(t);
  if (cmd == TIOCOUTQ) {
    int v = tty_chars_in_buffer(t);
    return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
  }
  if (cmd == TIOCINQ) {
    // The write hold keeps both the receive path and readers still while the marks are walked.
    down_write(&t->termios_rwsem);
    int v;
    if (l->icanon && !(t->termios.c_lflag & EXTPROC)) {
      v = 0;
      for (unsigned tail = l->read_tail; tail != l->canon_head; tail++) {
        bool end = test_bit(tail & (N_TTY_BUF_SIZE - 1), l->read_flags);
        // End-of-file marks sit in the buffer but would not be copied by a read, so they are left
        // out of the count.
        if (!(end && read_buf(l, tail) == 0)) v++;
      }
    } else {
      v = (int)read_cnt(l);
    }
    up_write(&t->termios_rwsem);
    return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
  }
  return n_tty_ioctl_helper(t, f, cmd, arg);
}

void n_tty_write_wakeup(tty *t) {
  // Clearing the bit in the same step gives one SIGIO for each write that fell short.
  if (t->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &t->flags)) kill_fasync(&t->fasync, SIGIO, POLL_OUT);
}

// Sets the wake threshold while nobody sleeps in a read: one byte when signals are wanted, and the
// full buffer size when no fasync user is left.
int n_tty_fasync(tty *t, int on) {
  n_tty_state *l = ldata_of(t);
  if (!waitqueue_active(&t->read_wait)) {
    if (on) l->minimum_to_wake = 1;
    else if (!t->fasync) l->minimum_to_wake = N_TTY_BUF_SIZE;
  }
  return 0;
}

constinit ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive = n_tty_receive,
    .write_wakeup = n_tty_write_wakeup,
    .fasync = n_tty_fasync,
    .receive_counted = n_tty_receive_counted,
};

}  // namespace

void n_tty_init() { (void)tty_register_ldisc(N_TTY, &n_tty_ops); }

// Gives another line discipline a copy of these operations to build on. The owner, use count and
// flags are reset, because they belong to the new discipline.
void n_tty_inherit_ops(ldisc_ops *ops) {
  *ops = n_tty_ops;
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}
