// The kernel log ring: variable-length records appended at one end and
// dropped from the other, and the two text forms readers render them in.
//
// Free space is always kept for one more 16-byte header, so the writer can
// leave a zero-length wrap record wherever it jumps back to offset 0.
#include "internal.h"

#include <veska/bitops.h>
#include <veska/cmdline.h>
#include <veska/div64.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/memblock.h>
#include <veska/sched_clock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/page.h>

// 8-byte alignment keeps every header, with its 64-bit time stamp, aligned.
// Only the records are ever read, each after it is written (a wrap record
// included), so start-up does not clear the ring.
alignas(8) __section(".bss..noclear") char log_ring_static[LOG_BUF_LEN_DEFAULT];

char *log_ring = log_ring_static;
u32 log_buf_len = LOG_BUF_LEN_DEFAULT;

u64 oldest_seq;
u32 oldest_pos;
u64 next_seq;
u32 next_pos;
u64 cleared_seq;
u32 cleared_pos;
u64 reader_seq;
u32 reader_pos;
u8 reader_prev_flags;
u32 reader_partial;
u64 console_next_seq;
u32 console_next_pos;
u8 console_prev_flags;
u64 log_buf_len_requested;

namespace {

constexpr u32 HEADER = sizeof(log_record);
constexpr size_t TRUNC_MARKER_LEN = sizeof LOG_TRUNC_MARKER - 1;
static_assert(TRUNC_MARKER_LEN == 11);

u32 record_size(size_t text_len, size_t dict_len) { return (u32)ALIGN(HEADER + text_len + dict_len, 8); }

// Room for the longest prefix and its NUL: "<2047>" and "[18446744073.709551] ".
constexpr size_t PREFIX_ROOM = 48;
static_assert(PREFIX_ROOM > 6 + 21);

size_t format_prefix(const log_record *rec, bool syslog, char *buf) {
  size_t len = 0;
  if (syslog) len = (size_t)sprintf(buf, "<%u>", (unsigned)rec->facility * 8 + log_record_level(rec));
  return len + record_format_time(rec->timestamp, buf + len);
}

// Appends c when it fits; output past the end is dropped.
void put_char(char **p, char *end, char c) {
  if (*p < end) *(*p)++ = c;
}

void put_escaped(char **p, char *end, unsigned char c) {
  if (c < ' ' || c >= 127 || c == '\\') *p += scnprintf(*p, (size_t)(end - *p), "\\x%02x", c);
  else put_char(p, end, (char)c);
}

}  // namespace

u64 log_timestamp_now() { return local_clock(); }

const log_record *log_record_at(u32 pos) {
  const log_record *rec = (const log_record *)(log_ring + pos);
  if (rec->length == 0) rec = (const log_record *)log_ring;
  return rec;
}

log_record *log_record_at_mut(u32 pos) { return const_cast<log_record *>(log_record_at(pos)); }

u32 log_next_pos(u32 pos) {
  const log_record *rec = (const log_record *)(log_ring + pos);
  if (rec->length == 0) return ((const log_record *)log_ring)->length;
  return pos + rec->length;
}

bool log_reclaim_space(u32 size) {
  for (;;) {
    if (oldest_seq >= next_seq) return max(log_buf_len - next_pos, oldest_pos) >= size + HEADER;
    u32 free = oldest_pos < next_pos ? max(log_buf_len - next_pos, oldest_pos) : oldest_pos - next_pos;
    if (free >= size + HEADER) return true;
    oldest_pos = log_next_pos(oldest_pos);
    oldest_seq++;
  }
}

u32 log_append(u8 facility, u8 level, u8 flags, u64 timestamp, const char *dict, size_t dict_len, const char *text,
               size_t text_len) {
  size_t trunc_len = 0;
  u32 size = record_size(text_len, dict_len);
  // A record the 16-bit length fields cannot describe is handled like one
  // that does not fit the ring: truncated, without its dictionary.
  if (text_len > U16_MAX || dict_len > U16_MAX || size > LOG_RECORD_MAX || !log_reclaim_space(size)) {
    text_len = min<size_t>(text_len, log_buf_len / 4);
    text_len = min<size_t>(text_len, LOG_RECORD_MAX - HEADER - TRUNC_MARKER_LEN);
    trunc_len = TRUNC_MARKER_LEN;
    dict_len = 0;
    size = record_size(text_len + trunc_len, 0);
    if (!log_reclaim_space(size)) return 0;
  }

  if (next_pos + size + HEADER > log_buf_len) {
    memset(log_ring + next_pos, 0, HEADER);
    next_pos = 0;
  }

  log_record *rec = (log_record *)(log_ring + next_pos);
  char *payload = (char *)(rec + 1);
  // The padding (under 8 bytes) lies in the record's last aligned 8 bytes:
  // they are zeroed first and the text and dictionary copied over them.
  if (size > HEADER) {
    u32 *tail = (u32 *)((char *)rec + size - 8);
    tail[0] = 0;
    tail[1] = 0;
  }
  memcpy(payload, text, text_len);
  if (trunc_len) memcpy(payload + text_len, LOG_TRUNC_MARKER, trunc_len);
  text_len += trunc_len;
  if (dict_len) memcpy(payload + text_len, dict, dict_len);
  rec->text_len = (u16)text_len;
  rec->dict_len = (u16)dict_len;
  rec->facility = facility;
  rec->flags_level = (u8)(((flags & 0x1f) << 3) | (level & 7));
  rec->timestamp = timestamp ? timestamp : log_timestamp_now();
  // The length last: a header with length 0 reads as a wrap record.
  rec->length = (u16)size;

  next_pos += size;
  next_seq++;
  return (u32)text_len;
}

size_t record_format_time(u64 timestamp, char *buf) {
  if (!printk_time) return 0;
  u64 secs = timestamp;
  u32 nsec = do_div(secs, 1000000000u);
  // "[%5lu.%06lu] " of the seconds and microseconds, written directly: it
  // leads every console line.
  unsigned long s = (unsigned long)secs;
  u32 us = nsec / 1000;
  char digits[24];
  const int n = (int)(decimal_put(digits, (u64)s) - digits);
  char *p = buf;
  *p++ = '[';
  for (int pad = 5 - n; pad > 0; pad--) *p++ = ' ';
  for (int i = 0; i < n; i++) *p++ = digits[i];
  *p++ = '.';
  // Six digits with their leading zeros: the digits of 10^6 + us after
  // its leading 1.
  (void)decimal_put32(digits, us + 1000000);
  for (int i = 1; i <= 6; i++) *p++ = digits[i];
  *p++ = ']';
  *p++ = ' ';
  *p = '\0';
  return (size_t)(p - buf);
}

size_t record_format_plain(const log_record *rec, u8 prev_flags, bool syslog, char *buf, size_t size) {
  u8 flags = log_record_flags(rec);
  bool prefix = true, newline = true;
  if ((prev_flags & REC_CONT) && !(flags & REC_PREFIX)) prefix = false;
  if (flags & REC_CONT) {
    if ((prev_flags & REC_CONT) && !(prev_flags & REC_NEWLINE)) prefix = false;
    if (!(flags & REC_NEWLINE)) newline = false;
  }

  const char *text = log_record_text(rec);
  size_t left = rec->text_len, len = 0;
  // A prefix is under PREFIX_ROOM bytes with its NUL. When the whole text
  // with a newline fits behind the largest one, the first line's prefix is
  // written in place (it fits whatever its length) and later lines copy it
  // from there; otherwise it is staged, as its length decides what fits.
  char prefix_text[PREFIX_ROOM];
  const char *prefix_src = prefix_text;
  size_t prefix_len;
  bool in_place = buf && prefix && size >= PREFIX_ROOM + left + 1;
  if (in_place) {
    prefix_len = format_prefix(rec, syslog, buf);
    prefix_src = buf;
  } else {
    prefix_len = format_prefix(rec, syslog, prefix_text);
  }
  for (;;) {
    const char *nl = (const char *)memchr(text, '\n', left);
    size_t line = nl ? (size_t)(nl - text) : left;
    bool ends_line = nl || newline;
    if (buf) {
      if (prefix_len + line + 1 >= size - len) break;
      if (in_place) {
        len = prefix_len;
        in_place = false;
      } else if (prefix) {
        memcpy(buf + len, prefix_src, prefix_len);
        len += prefix_len;
      }
      memcpy(buf + len, text, line);
      len += line;
      if (ends_line) buf[len++] = '\n';
    } else {
      len += (prefix ? prefix_len : 0) + line + (ends_line ? 1 : 0);
    }
    if (!nl) break;
    left -= line + 1;
    text = nl + 1;
    prefix = true;
  }
  return len;
}

size_t record_format_ext_header(char *buf, size_t size, const log_record *rec, u64 seq, u8 prev_flags) {
  u8 flags = log_record_flags(rec);
  char cont = '-';
  if ((flags & REC_CONT) && !(prev_flags & REC_CONT)) cont = 'c';
  else if (((flags & REC_CONT) && (prev_flags & REC_CONT)) || ((prev_flags & REC_CONT) && !(flags & REC_PREFIX)))
    cont = '+';
  u64 usec = rec->timestamp;
  do_div(usec, 1000u);
  return (size_t)scnprintf(buf, min<size_t>(size, 8192), "%u,%llu,%llu,%c;",
                           (unsigned)rec->facility * 8 + log_record_level(rec), (unsigned long long)seq,
                           (unsigned long long)usec, cont);
}

size_t record_format_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                              size_t text_len) {
  char *p = buf, *end = buf + size;
  for (size_t i = 0; i < text_len; i++) put_escaped(&p, end, (unsigned char)text[i]);
  put_char(&p, end, '\n');
  if (dict_len) {
    bool line_start = true;
    for (size_t i = 0; i < dict_len; i++) {
      if (line_start) {
        put_char(&p, end, ' ');
        line_start = false;
      }
      if (dict[i] == '\0') {
        put_char(&p, end, '\n');
        line_start = true;
      } else {
        put_escaped(&p, end, (unsigned char)dict[i]);
      }
    }
    put_char(&p, end, '\n');
  }
  return (size_t)(p - buf);
}

void log_buf_install(char *ring, u32 len) {
  u32 old_len, used;
  {
    log_lock_guard g;
    old_len = log_buf_len;
    used = next_pos;
    memcpy(ring, log_ring, old_len);
    log_ring = ring;
    log_buf_len = len;
    log_buf_len_requested = 0;
  }
  u32 free = old_len - used;
  printk(KERN_INFO "log_buf_len: %d bytes\n", (int)len);
  printk(KERN_INFO "early log buf free: %d(%d%%)\n", (int)free, (int)div_u64((u64)free * 100, old_len));
}

int __init log_buf_len_option(char *value) {
  if (!value) return 0;
  u64 size = memparse(value, nullptr);
  // Beyond 2 GiB no ring can be placed anyway; such sizes stay unrounded
  // and fail when log_buf_setup tries them.
  if (size && size <= (1ull << 31)) size = 1ull << fls64(size - 1);
  if (size > log_buf_len) log_buf_len_requested = size;
  return 0;
}

void __init log_buf_setup(int early) {
  if (log_ring != log_ring_static || !log_buf_len_requested) return;
  u64 size = log_buf_len_requested;
  char *ring = nullptr;
  // Until the architecture describes RAM to the boot-memory regions there
  // is nothing to allocate from, not even for the allocation that panics.
  if (size <= (1ull << 31) && memblock_memory_total()) {
    if (early) ring = (char *)__va(memblock_alloc_or_panic((phys_addr_t)size, 8));
    else ring = (char *)memblock_virt_alloc_try_nid_nopanic((phys_addr_t)size, 8, 0, MEMBLOCK_ALLOC_ANYWHERE,
                                                            NUMA_NO_NODE);
  }
  if (!ring) {
    printk(KERN_ERR "log_buf_len: %ld bytes not available\n", (long)size);
    return;
  }
  log_buf_install(ring, (u32)size);
}
