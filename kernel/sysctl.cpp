// The sysctl conversion handlers (strings, integer and unsigned long
// vectors with optional limits and time units, bitmaps), the special
// handlers of the kernel core, and the base tables kernel/, vm/, fs/,
// debug/ and dev/ with the UTS rows.
#include <mips/traps.h>
#include <veska/coredump.h>
#include <veska/dcache.h>
#include <veska/eventpoll.h>
#include <veska/module.h>
#include <veska/oom.h>
#include <veska/root_dev.h>
#include <veska/swap.h>
#include <veska/writeback.h>
#include <veska/fsnotify.h>
#include <veska/sysrq.h>
#include <veska/filelock.h>
#include <veska/backing-dev.h>
#include <veska/bitmap.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/namei.h>
#include <veska/nsproxy.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/pipe.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/reboot.h>
#include <veska/rtmutex.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/signal.h>
#include <veska/namei_ops.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/syslog.h>
#include <veska/sysctl.h>
#include <veska/uaccess.h>
#include <veska/umh.h>
#include <veska/util.h>

// Moves kernel settings between their variables and user text, as described by rows of
// sysctl_table. A handler gets the row, the direction, the user buffer, and a length and position
// that it updates. Number handlers funnel into do_proc_vec, which frames the text and calls a
// store or load per element; special handlers mostly give a generic one a stack copy of the row,
// then act on the result. The tables below bind names to variables, modes, handlers and limits,
// and take effect once registered. The mode declared here starts at 0 (warn) and governs string
// and vector writes at a nonzero position. The old system call at the end checks its arguments and
// answers -ENOSYS.
int sysctl_writes_strict;
// Once set (it can only become 1), the BPF call is for CAP_SYS_ADMIN only.
// That call is not part of this image yet; the switch is kept for it.
int sysctl_unprivileged_bpf_disabled;

namespace {

// sysctl_writes_strict: -1 legacy (as if at position 0), 0 warn, 1 strict.
constexpr int SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1;

// The copy routines take user addresses as 32-bit integers, so each user pointer passes through
// here before a copy.
u32 uaddr(const char *p) { return (u32)(uintptr_t)p; }

// The flag is one for the whole kernel, not one per row: after the first message no other setting
// or process causes another.
void warn_sysctl_write(const sysctl_table *t) {
  static bool warned;
  if (warned) return;
  warned = true;
  printk(KERN_WARNING
         "%s wrote to %s when file position was not 0!\nThis will not be supported in the future. To silence "
         "this\nwarning, set kernel.sysctl_writes_strict = -1\n",
         current->comm, t->procname);
}

}  // namespace

// --- strings ---------------------------------------------------------------------

int proc_dostring(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // Warn mode only adds the message; the write then goes on exactly as in legacy mode, from the
  // start of the string.
  if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(t);
  char *data = (char *)t->data;
  size_t maxlen = (size_t)t->maxlen;
  // A row without storage, or an empty request, succeeds with length 0, which a reader takes as
  // end of file. Past this point maxlen is at least 1, so maxlen - 1 below cannot wrap.
  if (!data || !maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    size_t len = 0;
    // Strict mode writes at the file position, so several writes can build one string. With "abc"
    // stored, "de" at position 3 gives "abcde", and at position 1 gives "ade". In the other modes
    // len stays 0 and each write replaces the string.
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      len = strnlen(data, maxlen);
      // strnlen returns maxlen when the buffer holds no NUL; the clamp keeps room for the
      // terminator stored after the loop.
      if (len > maxlen - 1) len = maxlen - 1;
      // A position past the end would leave a gap. The write is dropped, yet it returns 0 with
      // *lenp untouched, so the caller sees all of it as taken.
      if ((size_t)*ppos > len) return 0;
      len = (size_t)*ppos;
    }
    *ppos += (loff_t)*lenp;
    // Text beyond maxlen - 1 characters is cut without an error. The position has already moved by
    // the full request, and *lenp stays as it was, so the caller does not come back with the rest.
    for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
      char c;
      if (copy_from_user(&c, uaddr(ubuf) + (u32)i, 1)) return -EFAULT;
      // The newline that echo adds is not stored, and whatever follows it in the same write is
      // ignored.
      if (c == 0 || c == '\n') break;
      data[len++] = c;
    }
    data[len] = 0;
  } else {
    size_t len = strnlen(data, maxlen);
    // The test is > and not >=, because a position equal to the length may still owe the reader a
    // newline. For "abc", a 3-byte read gives "abc", the next gives just the newline and moves to
    // 4, and the one after that ends the file.
    if ((size_t)*ppos > len) {
      *lenp = 0;
      return 0;
    }
    size_t off = (size_t)*ppos;
    len -= off;
    if (len > *lenp) len = *lenp;
    if (len && copy_to_user(uaddr(ubuf), data + off, (u32)len)) return -EFAULT;
    // The newline goes out only if the buffer has room after the text; otherwise the next read
    // delivers it.
    if (len < *lenp) {
      if (copy_to_user(uaddr(ubuf) + (u32)len, "\n", 1)) return -EFAULT;
      len++;
    }
    *lenp = len;
    *ppos += (loff_t)len;
  }
  return 0;
}

// --- numbers ------------------------------------------------------------------------

namespace {

// Room for 21 characters and a NUL. The largest 64-bit value takes 20 decimal digits, or 18
// characters in hex with its 0x; octal spellings of 21 characters or more are refused.
constexpr size_t TMPBUFLEN = 22;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Moves the cursor and the remaining count together; proc_number_get relies on that pair agreeing.
void skip_blanks(char **p, size_t *left) {
  while (*left && is_blank(**p)) {
    (*p)++;
    (*left)--;
  }
}

// One number: an optional '-' (only with more to follow), a digit, then the
// number in base 0 from at most 21 characters, ended by a blank or the end.
int proc_number_get(char **p, size_t *left, unsigned long long *val, bool *neg) {
  // The input need not be NUL-terminated, so *left is checked before the first character is looked
  // at.
  if (!*left) return -EINVAL;
  *neg = false;
  if (**p == '-' && *left > 1) {
    *neg = true;
    (*p)++;
    (*left)--;
  }
  // The digit test comes before the parser, so a second sign, a lone "-" or "- 5" is refused here
  // instead of being read as 0.
  if (**p < '0' || **p > '9') return -EINVAL;
  char tmp[TMPBUFLEN];
  // The parser needs a terminated string, so it works on a local copy, and the count it used is
  // then applied to the caller's cursor. Base 0 means "0x10" is 16 and "010" is 8.
  size_t n = *left < TMPBUFLEN - 1 ? *left : TMPBUFLEN - 1;
  memcpy(tmp, *p, n);
  tmp[n] = 0;
  char *end;
  *val = simple_strtoull(tmp, &end, 0);
  size_t used = (size_t)(end - tmp);
  if (used == TMPBUFLEN - 1) return -EINVAL;  // it may have been cut
  // The number must end at a blank, a NUL or the end of the input. "12 7" gives 12 and leaves "
  // 7"; "12abc" is refused, and so is "08", where octal parsing stops after the 0.
  if (used < *left && !is_blank((*p)[used]) && (*p)[used]) return -EINVAL;
  *p += used;
  *left -= used;
  return 0;
}

// Appends one number at *out and moves the cursor. A tab goes before every number but the first,
// so a vector reads as "4<tab>4<tab>1<tab>7".
int proc_number_put(char **out, size_t *left, unsigned long long val, bool neg, bool first) {
  // The widest output is a tab, a minus sign, 20 digits and the NUL, 23 bytes, which fits in these
  // 24.
  char tmp[TMPBUFLEN + 2];
  int n = snprintf(tmp, sizeof tmp, "%s%s%llu", first ? "" : "\t", neg ? "-" : "", val);
  // A number that does not fit is cut to the space left. *left is then 0, which ends the caller's
  // loop and leaves out the newline.
  size_t len = (size_t)n < *left ? (size_t)n : *left;
  if (copy_to_user(uaddr(*out), tmp, (u32)len)) return -EFAULT;
  *out += len;
  *left -= len;
  return 0;
}

// The element conversion: write turns (neg, value) into the element,
// read the element into (neg, value). 0, or -EINVAL to refuse a write.
using int_conv = int (*)(bool *neg, unsigned long long *v, int *elem, int write, const sysctl_table *t);

// Sign and magnitude travel apart, so the whole int range fits both ways, including -2147483648,
// whose magnitude has no positive int. Negation is done in long long for the same reason.
int conv_plain(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *) {
  if (write) {
    // The negative side reaches one further: 2147483648 is refused, -2147483648 is taken.
    if (*neg ? *v > 0x80000000ull : *v > 0x7fffffffull) return -EINVAL;
    *e = *neg ? (int)-(long long)*v : (int)*v;
  } else {
    *neg = *e < 0;
    *v = *e < 0 ? (unsigned long long)-(long long)*e : (unsigned long long)*e;
  }
  return 0;
}

// Limits are inclusive, point to ints, and are null for an open side. They matter for writes only,
// so a variable already outside them can still be read.
int conv_minmax(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *t) {
  if (!write) return conv_plain(neg, v, e, 0, t);
  int tmp;
  // Converting into tmp first means that a refused value never reaches the live variable.
  if (conv_plain(neg, v, &tmp, 1, t)) return -EINVAL;
  if ((t->extra1 && tmp < *(const int *)t->extra1) || (t->extra2 && tmp > *(const int *)t->extra2)) return -EINVAL;
  *e = tmp;
  return 0;
}

// The element is the same 32 bits seen as unsigned, so 4294967295 is stored and read back as
// itself. Any minus sign is refused, even in "-0".
int conv_unsigned(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *) {
  if (write) {
    if (*neg || *v > 0xffffffffull) return -EINVAL;
    *(unsigned *)e = (unsigned)*v;
  } else {
    *neg = false;
    *v = *(unsigned *)e;
  }
  return 0;
}

// The text is in seconds, the variable in jiffies. With HZ at 100, "5" is stored as 500, and a
// stored 550 reads as 5, as the division drops the fraction.
int conv_jiffies(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *) {
  if (write) {
    // Comparing with the limit divided by HZ keeps the multiplication below within an int. With HZ
    // at 100 the largest value taken is 21474836.
    if (*v > 0x7fffffffull / HZ) return -EINVAL;
    *e = *neg ? -(int)(*v * HZ) : (int)(*v * HZ);
  } else {
    long val = *e;
    *neg = val < 0;
    *v = (unsigned long long)(val < 0 ? -val : val) / HZ;
  }
  return 0;
}

// The text is in clock ticks as user space counts them, the variable in jiffies; the two library
// conversions do the scaling in both directions.
int conv_userhz(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *) {
  if (write) {
    // Keeps the value within an unsigned long before the cast below.
    if (*v > 0x7fffffffull) return -EINVAL;
    long j = (long)clock_t_to_jiffies((unsigned long)*v);
    *e = *neg ? -(int)j : (int)j;
  } else {
    long val = *e;
    *neg = val < 0;
    *v = (unsigned long long)jiffies_to_clock_t(val < 0 ? -val : val);
  }
  return 0;
}

// The text is in milliseconds, the variable in jiffies. The sign is set aside and put back because
// both conversions take unsigned values.
int conv_ms(bool *neg, unsigned long long *v, int *e, int write, const sysctl_table *) {
  if (write) {
    // The clamp only stops the cast from dropping high bits, which would turn 4294967297 into 1.
    // The next line tests the original value and refuses it.
    unsigned long long j = msecs_to_jiffies((unsigned)(*v > 0xffffffffull ? 0xffffffffull : *v));
    if (*v > 0xffffffffull || j > 0x7fffffffull) return -EINVAL;
    *e = *neg ? -(int)j : (int)j;
  } else {
    long val = *e;
    *neg = val < 0;
    *v = jiffies_to_msecs((unsigned long)(val < 0 ? -val : val));
  }
  return 0;
}

// Takes the user's text into a NUL-terminated kernel page.
char *write_text(const char *ubuf, size_t *len, int *err) {
  // Takes at most a page less one byte. The shorter count goes back through *len, so callers parse
  // only what was really copied.
  size_t n = *len > PAGE_SIZE - 1 ? PAGE_SIZE - 1 : *len;
  // On success the caller owns this buffer and must kfree it; on failure null is returned and *err
  // holds the reason.
  char *k = (char *)kmalloc(n + 1, GFP_KERNEL);
  if (!k) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (copy_from_user(k, uaddr(ubuf), (u32)n)) {
    kfree(k);
    *err = -EFAULT;
    return nullptr;
  }
  // The terminator lets callers test for a NUL instead of tracking the length at each character.
  k[n] = 0;
  *len = n;
  return k;
}

// One element of a vector as the text sees it: store returns 0, 1 to
// skip the element silently, or -EINVAL; load gives the element's value.
struct vec_io {
  // The row gives the variable's address and, for the handlers that use them, the limits.
  sysctl_table *t;
  // The number of elements, which callers work out as maxlen divided by the element size.
  size_t n;
  int (*store)(const vec_io *io, size_t i, bool neg, unsigned long long v);
  void (*load)(const vec_io *io, size_t i, bool *neg, unsigned long long *v);
  // Used by the int store and load only; the unsigned long kind leaves it null.
  int_conv conv;
  // The unsigned long kind's scale: stored = text * mul / div, and the inverse on a read. The int
  // kind passes 1 and 1 and does not look at them.
  unsigned long mul, div;
};

// The framing both vector kinds share: nothing for a read past the start,
// the strict rules for a write at a position, whitespace-separated numbers
// in, tab-separated numbers and a newline out.
int do_proc_vec(const vec_io &io, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  sysctl_table *t = io.t;
  // A read gives the whole vector in one go from position 0. Any later read reports length 0, so a
  // reader with a short buffer gets cut text and not the remainder.
  if (!t->data || !t->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (!write) {
    size_t left = *lenp;
    char *out = ubuf;
    for (size_t i = 0; i < io.n && left; i++) {
      unsigned long long v;
      bool neg;
      io.load(&io, i, &neg, &v);
      if (proc_number_put(&out, &left, v, neg, i == 0)) return -EFAULT;
    }
    // left is 0 when the numbers filled the buffer; the newline is then dropped.
    if (left) {
      if (copy_to_user(uaddr(out), "\n", 1)) return -EFAULT;
      left--;
    }
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return 0;
  }
  if (*ppos) {
    // The write returns 0 with *lenp unchanged, so the caller sees it accepted although no element
    // changes.
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) return 0;
    if (sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(t);
  }
  // The number of bytes still to parse, kept apart from *lenp, which must later report how much
  // was consumed.
  size_t left = *lenp;
  int err = 0;
  char *kbuf = write_text(ubuf, &left, &err);
  if (!kbuf) return err;
  char *p = kbuf;
  size_t i = 0;
  // Fewer numbers than elements leaves the remaining elements as they were. Extra numbers are not
  // parsed: for a single int, "1 2" stores 1 and reports two bytes consumed, the digit and the
  // blank after it.
  for (; i < io.n; i++) {
    skip_blanks(&p, &left);
    if (!left || !*p) break;
    unsigned long long v;
    bool neg;
    err = proc_number_get(&p, &left, &v, &neg);
    if (!err) err = io.store(&io, i, neg, v);
    // A skipped element keeps its old value but still uses up its index, so the next number goes
    // to the next element.
    if (err == 1) err = 0;
    // Elements stored before a bad one keep their new values: "5 x" on a two-element vector sets
    // the first and returns -EINVAL.
    if (err) break;
  }
  // Trailing blanks count as consumed, so the usual "5" and newline is reported as fully written
  // and the caller has nothing left to send.
  if (!err) skip_blanks(&p, &left);
  // Must be taken while p and kbuf still point into the live buffer, before the kfree.
  size_t consumed = (size_t)(p - kbuf);
  kfree(kbuf);
  if (err) return err;
  // i is still 0 only when the text held no number, such as a bare newline. That is an error, not
  // an empty write.
  if (!i) return -EINVAL;
  *lenp = consumed;
  *ppos += (loff_t)consumed;
  return 0;
}

// Hands element i of the row's int array to the conversion chosen by the handler; the conversion's
// refusal becomes the error of the whole write.
int int_store(const vec_io *io, size_t i, bool neg, unsigned long long v) {
  return io->conv(&neg, &v, &((int *)io->t->data)[i], 1, io->t);
}
void int_load(const vec_io *io, size_t i, bool *neg, unsigned long long *v) {
  io->conv(neg, v, &((int *)io->t->data)[i], 0, io->t);
}

// Shared by all the int handlers, which differ only in conv. The element count comes from the row,
// so one handler serves a single int and an array such as the printk row's.
int do_proc_dointvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos, int_conv conv) {
  vec_io io = {t, (size_t)t->maxlen / sizeof(int), int_store, int_load, conv, 1, 1};
  return do_proc_vec(io, write, ubuf, lenp, ppos);
}

// Negative numbers and values outside the limits are skipped, not refused.
int ulong_store(const vec_io *io, size_t i, bool neg, unsigned long long v) {
  if (neg) return 1;
  // Scaling is done in unsigned long long before the cast. The limits are then compared with the
  // scaled result, so they are in the variable's unit, not the text's.
  unsigned long val = (unsigned long)(v * io->mul / io->div);
  auto *min = (const unsigned long *)io->t->extra1, *max = (const unsigned long *)io->t->extra2;
  // Returning 1 makes an out-of-range number vanish quietly: the write succeeds and the old value
  // stays. The int handlers return -EINVAL here instead.
  if ((min && val < *min) || (max && val > *max)) return 1;
  ((unsigned long *)io->t->data)[i] = val;
  return 0;
}
void ulong_load(const vec_io *io, size_t i, bool *neg, unsigned long long *v) {
  *neg = false;
  *v = (unsigned long long)((unsigned long *)io->t->data)[i] * io->div / io->mul;
}

// mul and div turn the text's unit into the variable's; 1 and 1 leave the number as it is.
int do_proc_doulongvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos, unsigned long mul,
                       unsigned long div) {
  vec_io io = {t, (size_t)t->maxlen / sizeof(unsigned long), ulong_store, ulong_load, nullptr, mul, div};
  return do_proc_vec(io, write, ubuf, lenp, ppos);
}

}  // namespace

int proc_dointvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_plain);
}
int proc_douintvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_unsigned);
}
int proc_dointvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_minmax);
}
int proc_dointvec_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_jiffies);
}
int proc_dointvec_userhz_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_userhz);
}
int proc_dointvec_ms_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(t, write, ubuf, lenp, ppos, conv_ms);
}
int proc_doulongvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_doulongvec(t, write, ubuf, lenp, ppos, 1, 1);
}
// Milliseconds in the text, jiffies in the variable, rounded down each way. With HZ at 250, "10"
// is stored as 2 and reads back as 8.
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_doulongvec(t, write, ubuf, lenp, ppos, HZ, 1000);
}

// --- bitmaps -----------------------------------------------------------------------------

int sysctl_bitmap_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // The row's data is the address of a pointer to the bitmap, not the bitmap itself, and maxlen
  // counts bits, not bytes. Rows using this handler must follow both.
  auto *bitmap = *(unsigned long **)t->data;
  int nbits = t->maxlen;
  if (!bitmap || !nbits || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    size_t len = *lenp;
    int err = 0;
    char *kbuf = write_text(ubuf, &len, &err);
    if (!kbuf) return err;
    char *p = kbuf;
    while (*p == '\n') p++;
    // The list is parsed into a scratch bitmap, so a syntax error leaves the live one untouched.
    unsigned long *tmp = (unsigned long *)kzalloc(BITS_TO_LONGS(nbits) * sizeof(long), GFP_KERNEL);
    if (!tmp) {
      kfree(kbuf);
      return -ENOMEM;
    }
    err = bitmap_parselist(p, tmp, nbits);
    if (!err) {
      // A write at position 0 replaces the set; a later one on the same open file adds to it, so a
      // long list can be sent in pieces.
      if (*ppos) bitmap_or(bitmap, bitmap, tmp, (unsigned)nbits);
      else bitmap_copy(bitmap, tmp, (unsigned)nbits);
      *ppos += (loff_t)*lenp;
    }
    kfree(tmp);
    kfree(kbuf);
    return err;
  }
  char *kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!kbuf) return -ENOMEM;
  // The list is written range by range: a printf field width cannot carry
  // the bit count of the large bitmaps (65536 ports).
  int n = 0;
  // Each turn takes one run of set bits, from lo to hi, and then looks beyond it. Bits 1, 3, 4 and
  // 5 give "1,3-5". With no bit left, the search returns nbits and the loop ends.
  for (unsigned long lo = find_next_bit(bitmap, (unsigned long)nbits, 0); lo < (unsigned long)nbits;) {
    unsigned long hi = find_next_zero_bit(bitmap, (unsigned long)nbits, lo + 1) - 1;
    // One byte of the page is held back for the newline added after the loop.
    int room = (int)PAGE_SIZE - n - 1;
    int w = lo == hi ? snprintf(kbuf + n, (size_t)room, "%s%lu", n ? "," : "", lo)
                     : snprintf(kbuf + n, (size_t)room, "%s%lu-%lu", n ? "," : "", lo, hi);
    // snprintf returns the length it wanted, so w >= room means the range was cut. n has not
    // moved, so the partial text is overwritten by the newline and the list ends at the last whole
    // range.
    if (w >= room) break;
    n += w;
    lo = find_next_bit(bitmap, (unsigned long)nbits, hi + 1);
  }
  kbuf[n++] = '\n';
  size_t len = (size_t)n < *lenp ? (size_t)n : *lenp;
  int err = copy_to_user(uaddr(ubuf), kbuf, (u32)len) ? -EFAULT : 0;
  kfree(kbuf);
  if (err) return err;
  *lenp = len;
  *ppos += (loff_t)len;
  return 0;
}

// --- the kernel core's own handlers ---------------------------------------------------------

int sysctl_taint_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // The row's mode lets its owner write; this asks for the capability as well, before any input is
  // read.
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  // The generic handler works on this snapshot. Since it starts as the current mask, a write that
  // skips its number just adds the flags already set.
  unsigned long tmp = get_taint();
  sysctl_table copy = *t;
  copy.data = &tmp;
  copy.maxlen = sizeof(tmp);
  // No limits, so any mask that fits is accepted.
  copy.extra1 = copy.extra2 = nullptr;
  int err = proc_doulongvec_minmax(&copy, write, ubuf, lenp, ppos);
  if (err < 0) return err;
  // Bits are only ever added: writing 0, or a mask that lacks a set flag, clears nothing. Writing
  // 5 adds flags 0 and 2.
  if (write)
    for (unsigned i = 0; i < 32 && tmp >> i; i++)
      if ((tmp >> i) & 1) add_taint(i, LOCKDEP_STILL_OK);
  return err;
}

namespace {

// A root-owned dump of a set-id program must not land in a directory the
// program's user controls.
void core_pattern_safety_warn() {
  // Only the first character counts: '/' is an absolute path and '|' a pipe to a program. Anything
  // else, an empty pattern included, is relative.
  if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
    printk(KERN_WARNING
           "Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump path required.\n");
}

}  // namespace

// The store comes first, so the check sees the new value. The warning does not refuse the setting,
// and a successful read runs the check too.
int sysctl_suid_dumpable_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int r = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (!r) core_pattern_safety_warn();
  return r;
}

// The other half of the pair: either setting can complete the combination warned about, so both
// handlers make the same check after storing.
int sysctl_core_pattern_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int r = proc_dostring(t, write, ubuf, lenp, ppos);
  if (!r) core_pattern_safety_warn();
  return r;
}

// For settings where passing the file mode is not enough: a writer also needs CAP_SYS_ADMIN, while
// reads stay open.
int sysctl_minmax_admin_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
}

// The number is shown and taken in the caller's pid namespace; the new
// process's pid is counted before the old one is let go.
int sysctl_cad_pid_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // The row's own data is null; this local int stands in for it, holding the current number for a
  // read and receiving the new one on a write.
  int tmp = pid_vnr(cad_pid);
  sysctl_table copy = *t;
  copy.data = &tmp;
  copy.maxlen = sizeof(tmp);
  int err = proc_dointvec(&copy, write, ubuf, lenp, ppos);
  if (write && !err) {
    // The lookup takes a reference, which cad_pid then owns. An unknown number returns -ESRCH with
    // cad_pid unchanged.
    struct pid *p = find_get_pid(tmp);
    if (!p) return -ESRCH;
    // The exchange makes the swap one step: concurrent writers each get a different old pointer
    // back, so every reference is dropped once.
    put_pid(__atomic_exchange_n(&cad_pid, p, __ATOMIC_ACQ_REL));
  }
  return err;
}

namespace {

// One entry per name field, indexed by position; the hostname row uses 3 and domainname 4. They
// are shared by all UTS namespaces, so a change in one wakes pollers in the others too.
sysctl_poll uts_polls[5] = {
    {0, __WAITQUEUE_HEAD_INITIALIZER(uts_polls[0].wait)}, {0, __WAITQUEUE_HEAD_INITIALIZER(uts_polls[1].wait)},
    {0, __WAITQUEUE_HEAD_INITIALIZER(uts_polls[2].wait)}, {0, __WAITQUEUE_HEAD_INITIALIZER(uts_polls[3].wait)},
    {0, __WAITQUEUE_HEAD_INITIALIZER(uts_polls[4].wait)},
};

// The same field of the caller's namespace as the row's in the initial one.
void *uts_field_of_caller(const sysctl_table *t) {
  char *which = (char *)utsname();
  // The row's data points into init_uts_ns.name; its byte offset there is applied to the caller's
  // structure, so one table serves every namespace. A row whose data lies elsewhere would give a
  // wild pointer.
  return which + ((char *)t->data - (char *)&init_uts_ns.name);
}

}  // namespace

// Wakes pollers of a name that was changed by other means than the handler below. The index must
// match the rows' use of uts_polls; values outside 0 to 4 are ignored.
void uts_sysctl_notify(int index) {
  if (index >= 0 && index < 5) sysctl_poll_notify(&uts_polls[index]);
}

int sysctl_uts_string_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  sysctl_table copy = *t;
  copy.data = uts_field_of_caller(t);
  int r;
  if (write) {
    // The string is changed in place byte by byte, so the lock covers the whole copy; without it a
    // reader could see a half-written name.
    rwsem_write_guard g(&uts_sem);
    r = proc_dostring(&copy, write, ubuf, lenp, ppos);
  } else {
    rwsem_read_guard g(&uts_sem);
    r = proc_dostring(&copy, write, ubuf, lenp, ppos);
  }
  // Runs after the guard's scope has ended, so woken pollers do not find uts_sem still held by
  // this write.
  if (write && !r) sysctl_poll_notify(t->poll);
  return r;
}

// --- base tables --------------------------------------------------------------------------

namespace {

// The taint row's data: the handler works on a copy of the mask itself.
unsigned long taint_row_dummy;
// Limits for int rows. proc_dointvec_minmax reads them through const int pointers, so they must be
// real int variables, and one variable may serve many rows.
int zero = 0, one = 1, two = 2, four = 4, minus_one = -1, hundred = 100, overflow_max = 65535;
// The descriptor-table limit: at least the first table, at most what a table
// of whole bitmap words below INT_MAX can hold.
int nr_open_min = 32, nr_open_max = 1073741792;
// Limits for unsigned long rows, kept apart from the int ones because ulong_store reads them as
// unsigned long.
unsigned long dirty_bytes_min = 2 * 4096, ulong_one = 1, ulong_zero = 0, epoll_watches_max = 0x7fffffff;
// Compile-time constants need an address to be shown through a row, hence this variable and
// cap_last_cap_value below; both rows are mode 0444.
int ngroups_max_value = NGROUPS_MAX;
int pipe_min_size = 4096;
int cap_last_cap_value = CAP_LAST_CAP;

// For a single int. extra1 and extra2 stay null, so even a min-max handler given here checks no
// limits.
#define INT_ROW(NAME, VAR, MODE, HANDLER) \
  {.procname = NAME, .data = &(VAR), .maxlen = sizeof(int), .mode = MODE, .proc_handler = HANDLER}
// MIN and MAX are addresses of ints, not numbers; nullptr leaves that side open.
#define MINMAX_ROW(NAME, VAR, MODE, MIN, MAX)                                                     \
  {.procname = NAME, .data = &(VAR), .maxlen = sizeof(int), .mode = MODE, .proc_handler = proc_dointvec_minmax, \
   .extra1 = MIN, .extra2 = MAX}

// The rows whose settings exist in this kernel; the others come with the
// parts that own them.
// SysRq's enable mask: a write goes to the terminal layer, which applies it.
int sysctl_sysrq_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // Parsing into a local keeps the live mask unchanged until the whole write has been accepted;
  // only then is the new value handed over.
  int tmp = sysrq_enabled;
  sysctl_table copy = *t;
  copy.data = &tmp;
  int ret = proc_dointvec(&copy, write, ubuf, lenp, ppos);
  if (ret || !write) return ret;
  return sysrq_set_enabled_mask(tmp);
}

sysctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {}};

// MIN and MAX must be addresses of unsigned longs here, or nullptr. With proc_doulongvec_minmax, a
// value outside them is skipped without an error.
#define ULONG_ROW(NAME, VAR, MODE, HANDLER, MIN, MAX)                                                  \
  {.procname = NAME, .data = &(VAR), .maxlen = sizeof(unsigned long), .mode = MODE, .proc_handler = HANDLER, \
   .extra1 = MIN, .extra2 = MAX}

// Rows whose two limits are both &one, such as modules_disabled, are one-way switches: 1 is the
// only value accepted, and a later 0 gets -EINVAL. The empty last row ends the table, as it does
// in the others.
sysctl_table kern_table[] = {
    INT_ROW("sched_child_runs_first", sysctl_sched_child_runs_first, 0644, proc_dointvec),
    INT_ROW("sched_rt_period_us", sysctl_sched_rt_period, 0644, sched_rt_sysctl_handler),
    INT_ROW("sched_rt_runtime_us", sysctl_sched_rt_runtime, 0644, sched_rt_sysctl_handler),
    INT_ROW("sched_rr_timeslice_ms", sched_rr_timeslice, 0644, sched_rr_sysctl_handler),
    INT_ROW("max_lock_depth", max_lock_depth, 0644, proc_dointvec),
    INT_ROW("panic", panic_timeout, 0644, proc_dointvec),
    {.procname = "sysrq", .data = &sysrq_enabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_sysrq_handler},
    {.procname = "tainted", .data = &taint_row_dummy, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = sysctl_taint_handler},
    MINMAX_ROW("sysctl_writes_strict", sysctl_writes_strict, 0644, &minus_one, &one),
    {.procname = "real-root-dev", .data = &root_device_number, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    INT_ROW("print-fatal-signals", print_fatal_signals, 0644, proc_dointvec),
    INT_ROW("ctrl-alt-del", ctrl_alt_del_reboots, 0644, proc_dointvec),
    {.procname = "modprobe", .data = modprobe_path, .maxlen = 256, .mode = 0644, .proc_handler = proc_dostring},
    MINMAX_ROW("modules_disabled", modules_disabled, 0644, &one, &one),
    {.procname = "hotplug", .data = uevent_helper, .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "cad_pid", .data = nullptr, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = sysctl_cad_pid_handler},
    {.procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = threads_max_sysctl},
    {.procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table},
    MINMAX_ROW("overflowuid", overflowuid, 0644, &zero, &overflow_max),
    MINMAX_ROW("overflowgid", overflowgid, 0644, &zero, &overflow_max),
    MINMAX_ROW("pid_max", pid_max, 0644, &pid_max_min, &pid_max_max),
    INT_ROW("panic_on_oops", panic_on_oops, 0644, proc_dointvec),
    {.procname = "printk", .data = console_printk, .maxlen = sizeof(console_printk), .mode = 0644,
     .proc_handler = proc_dointvec},
    INT_ROW("printk_ratelimit", printk_ratelimit_state.interval, 0644, proc_dointvec_jiffies),
    INT_ROW("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644, proc_dointvec),
    MINMAX_ROW("printk_delay", printk_delay_msec, 0644, &zero, nullptr),
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_minmax_admin_handler, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_minmax_admin_handler, .extra1 = &zero, .extra2 = &two},
    INT_ROW("ngroups_max", ngroups_max_value, 0444, proc_dointvec),
    INT_ROW("cap_last_cap", cap_last_cap_value, 0444, proc_dointvec),
    INT_ROW("randomize_va_space", randomize_va_space, 0644, proc_dointvec),
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = 256, .mode = 0644, .proc_handler = proc_dostring},
    MINMAX_ROW("panic_on_warn", panic_on_warn, 0644, &zero, &one),
    MINMAX_ROW("unprivileged_bpf_disabled", sysctl_unprivileged_bpf_disabled, 0644, &one, &one),
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = sysctl_core_pattern_handler},
    INT_ROW("core_uses_pid", core_uses_pid, 0644, proc_dointvec),
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {}};

// Rows with their own handler need more than a plain store or load. A row must pair its handler
// with limits and a maxlen of the handler's type, int or unsigned long.
sysctl_table vm_table[] = {
    MINMAX_ROW("overcommit_memory", sysctl_overcommit_memory, 0644, &zero, &two),
    MINMAX_ROW("panic_on_oom", sysctl_panic_on_oom, 0644, &zero, &two),
    INT_ROW("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644, proc_dointvec),
    INT_ROW("oom_dump_tasks", sysctl_oom_dump_tasks, 0644, proc_dointvec),
    INT_ROW("overcommit_ratio", sysctl_overcommit_ratio, 0644, proc_dointvec),
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    MINMAX_ROW("page-cluster", swap_cluster_shift, 0644, &zero, nullptr),
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler, .extra1 = &zero, .extra2 = &hundred},
    ULONG_ROW("dirty_background_bytes", dirty_background_bytes, 0644, dirty_background_bytes_handler, &ulong_one,
              nullptr),
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = &zero, .extra2 = &hundred},
    ULONG_ROW("dirty_bytes", vm_dirty_bytes, 0644, dirty_bytes_handler, &dirty_bytes_min, nullptr),
    INT_ROW("dirty_writeback_centisecs", dirty_writeback_interval, 0644, proc_dointvec),
    MINMAX_ROW("dirty_expire_centisecs", dirty_expire_interval, 0644, &zero, nullptr),
    {.procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = dirtytime_interval_handler, .extra1 = &zero},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = nr_pdflush_threads_handler},
    MINMAX_ROW("swappiness", vm_swappiness, 0644, &zero, &hundred),
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio, .maxlen = sizeof(sysctl_lowmem_reserve_ratio),
     .mode = 0644, .proc_handler = lowmem_reserve_ratio_handler},
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &four},
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_handler, .extra1 = &zero},
    {.procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = percpu_pagelist_fraction_handler, .extra1 = &zero},
    MINMAX_ROW("max_map_count", sysctl_max_map_count, 0644, &zero, nullptr),
    INT_ROW("laptop_mode", laptop_mode, 0644, proc_dointvec_jiffies),
    MINMAX_ROW("block_dump", block_dump, 0644, &zero, nullptr),
    MINMAX_ROW("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, &zero, nullptr),
    INT_ROW("legacy_va_layout", legacy_va_layout, 0644, proc_dointvec_minmax),
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
    {.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {}};

sysctl_table inotify_table[] = {
    MINMAX_ROW("max_user_instances", inotify_max_user_instances, 0644, &zero, nullptr),
    MINMAX_ROW("max_user_watches", inotify_max_user_watches, 0644, &zero, nullptr),
    MINMAX_ROW("max_queued_events", inotify_max_queued_events, 0644, &zero, nullptr),
    {}};

sysctl_table epoll_table[] = {
    ULONG_ROW("max_user_watches", max_user_watches, 0644, proc_doulongvec_minmax, &ulong_zero, &epoll_watches_max),
    {}};

// inode-nr and inode-state expose the same structure; the first has a shorter maxlen and covers
// only its first two longs. file-max points at a single member of the structure that file-nr shows
// whole.
sysctl_table fs_table[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(unsigned long), .mode = 0444,
     .proc_handler = inode_count_sysctl},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = sizeof(inodes_stat), .mode = 0444,
     .proc_handler = inode_count_sysctl},
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = file_nr_sysctl_handler},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    MINMAX_ROW("nr_open", sysctl_nr_open, 0644, &nr_open_min, &nr_open_max),
    {.procname = "dentry-state", .data = &dentry_state, .maxlen = sizeof(dentry_state), .mode = 0444,
     .proc_handler = dentry_state_sysctl_handler},
    MINMAX_ROW("overflowuid", fs_overflowuid, 0644, &zero, &overflow_max),
    MINMAX_ROW("overflowgid", fs_overflowgid, 0644, &zero, &overflow_max),
    INT_ROW("leases-enable", leases_enable, 0644, proc_dointvec),
    INT_ROW("lease-break-time", lease_break_time, 0644, proc_dointvec),
    MINMAX_ROW("protected_symlinks", sysctl_protected_symlinks, 0600, &zero, &one),
    MINMAX_ROW("protected_hardlinks", sysctl_protected_hardlinks, 0600, &zero, &one),
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_suid_dumpable_handler, .extra1 = &zero, .extra2 = &two},
    {.procname = "inotify", .mode = 0555, .child = inotify_table},
    {.procname = "epoll", .mode = 0555, .child = epoll_table},
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pipe_max_size_handler, .extra1 = &pipe_min_size},
    ULONG_ROW("pipe-user-pages-hard", pipe_user_pages_hard, 0644, proc_doulongvec_minmax, nullptr, nullptr),
    ULONG_ROW("pipe-user-pages-soft", pipe_user_pages_soft, 0644, proc_doulongvec_minmax, nullptr, nullptr),
    {}};

sysctl_table debug_table[] = {
    INT_ROW("exception-trace", show_unhandled_signals, 0644, proc_dointvec),
    {}};

// Holds no settings, only the end marker, so that the dev directory exists.
sysctl_table dev_table[] = {{}};

// The top level: each row names a directory through its child table and has no data or handler of
// its own.
sysctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {}};

// FIELD is an array in the initial namespace, and its address serves only to find the offset; the
// handler applies that to the caller's namespace.
#define UTS_ROW(NAME, FIELD, MODE, POLL)                                                                \
  {.procname = NAME, .data = init_uts_ns.name.FIELD, .maxlen = UTS_FIELD_LEN, .mode = MODE,              \
   .proc_handler = sysctl_uts_string_handler, .poll = POLL}

// Only hostname and domainname can be written, and only they carry a poll entry. The indexes 3 and
// 4 must stay in step with callers of uts_sysctl_notify.
sysctl_table uts_kern_table[] = {
    UTS_ROW("ostype", sysname, 0444, nullptr),
    UTS_ROW("osrelease", release, 0444, nullptr),
    UTS_ROW("version", version, 0444, nullptr),
    UTS_ROW("hostname", nodename, 0644, &uts_polls[3]),
    UTS_ROW("domainname", domainname, 0644, &uts_polls[4]),
    {}};
// Uses the directory name "kernel" again, but is registered on its own, from an initcall.
sysctl_table uts_root_table[] = {{.procname = "kernel", .mode = 0555, .child = uts_kern_table}, {}};

}  // namespace

void sysctl_tables_register() { (void)register_sysctl_table(sysctl_base_table); }

int __init utsname_sysctl_init() {
  (void)register_sysctl_table(uts_root_table);
  return 0;
}
device_initcall(utsname_sysctl_init);

void sysctl_base_tables_register() { sysctl_tables_register(); }

// ---------------------------------------------------------------------------
// The obsolete sysctl system call: nothing is read or written through it
// any more. Each distinct name is reported once (a 256-bit table indexed by
// a hash of the name, so two names may share a report).

namespace {
// The layout of the user's argument block. Pointers and sizes are 32-bit fields, so it must not
// change; the asserts below pin the size and two offsets.
struct sysctl_call_args {
  u32 name;
  s32 nlen;
  u32 oldval;
  u32 oldlenp;
  u32 newval;
  u32 newlen;
  u32 unused[4];
};
static_assert(sizeof(sysctl_call_args) == 40);
static_assert(__builtin_offsetof(sysctl_call_args, oldlenp) == 12 && __builtin_offsetof(sysctl_call_args, newlen) == 20);

constexpr u32 SYSCTL_CALL_MAXNAME = 10;
// One bit per hash value, set on first sight and not cleared here.
unsigned long sysctl_call_warned[256 / BITS_PER_LONG];

// 32-bit FNV-1a, each integer of the name taken as one unit.
u32 sysctl_call_name_hash(const int *name, u32 nlen) {
  // With no integers the starting value is returned as is; its low byte is 197, so an empty name
  // uses bit 197 of the table.
  u32 h = 2166136261u;
  for (u32 i = 0; i < nlen; i++) {
    h ^= (u32)name[i];
    h *= 16777619u;
  }
  return h;
}

void sysctl_call_warn(const int *name, u32 nlen) {
  // Testing and setting in one atomic step lets just one of several concurrent callers go on. The
  // bit is set before the checks below, so a name they hold back counts as seen.
  if (test_and_set_bit(sysctl_call_name_hash(name, nlen) % 256, sysctl_call_warned)) return;
  // Asking for the kernel version is common and harmless.
  if (nlen == 2 && name[0] == 1 && name[1] == 4) return;
  if (!__printk_ratelimit("deprecated_sysctl_warning")) return;
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, current);
  char line[128];
  // scnprintf returns what it really stored, not what it wanted, so n stays inside line even if
  // ten long integers do not fit; the text is then cut.
  int n = scnprintf(line, sizeof line, "warning: process `%s' used the deprecated sysctl system call with ", comm);
  for (u32 i = 0; i < nlen; i++) n += scnprintf(line + n, sizeof line - n, "%d.", name[i]);
  printk(KERN_INFO "%s\n", line);
}
}  // namespace

long sys_sysctl(u32 uargs) {
  sysctl_call_args a;
  if (copy_from_user(&a, uargs, sizeof a)) return -EFAULT;
  // Asking for the old value without saying where its length is kept is refused as a bad address.
  if (a.oldval && !a.oldlenp) return -EFAULT;
  u32 oldlen = 0;
  if (a.oldlenp && copy_from_user(&oldlen, a.oldlenp, sizeof oldlen)) return -EFAULT;
  // The cast turns a negative count into a huge one, so this single test catches both ends. It
  // must come before the copy into name, which holds ten integers.
  if ((u32)a.nlen > SYSCTL_CALL_MAXNAME) return -ENOTDIR;
  int name[SYSCTL_CALL_MAXNAME];
  if (copy_from_user(name, a.name, (u32)a.nlen * sizeof(int))) return -EFAULT;
  sysctl_call_warn(name, (u32)a.nlen);
  // The length goes back unchanged, so an unwritable address gives -EFAULT in place of -ENOSYS.
  if (a.oldlenp && copy_to_user(a.oldlenp, &oldlen, sizeof oldlen)) return -EFAULT;
  return -ENOSYS;
}
