// The log ring, its record format and the state shared by printk, the
// consoles, syslog and the dumpers.
//
// Locking: the ring bytes, every position below, the pending line and the
// console position are guarded by the log lock. On this one processor the
// log lock is interrupts masked (log_lock_guard); nothing sleeps under it.
#pragma once
#include <veska/console.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/types.h>
#include <veska/wait.h>

using log_lock_guard = irq_save_guard;

// One record: this header, the text (no NUL, no trailing newline), the
// dictionary (NUL-terminated key=value strings), then zero padding to a
// multiple of 8. Fields in the machine's order (big-endian).
struct log_record {
  u64 timestamp;   // nanoseconds
  u16 length;      // the whole record with padding; 0: a wrap record
  u16 text_len;
  u16 dict_len;
  u8 facility;
  u8 flags_level;  // bits 0-2 level, bits 3-7 REC_* flags
};
static_assert(sizeof(log_record) == 16);
static_assert(__builtin_offsetof(log_record, timestamp) == 0);
static_assert(__builtin_offsetof(log_record, length) == 8);
static_assert(__builtin_offsetof(log_record, text_len) == 10);
static_assert(__builtin_offsetof(log_record, dict_len) == 12);
static_assert(__builtin_offsetof(log_record, facility) == 14);
static_assert(__builtin_offsetof(log_record, flags_level) == 15);

// Record flags (the 5-bit field above bits 0-2).
#define REC_NOCONSOLE 1  // already on the consoles from the pending line: skip once
#define REC_NEWLINE 2    // the message ended its line
#define REC_PREFIX 4     // the message named its level: it starts a line
#define REC_CONT 8       // a fragment continued by the next record

static inline u8 log_record_flags(const log_record *rec) { return rec->flags_level >> 3; }
static inline u8 log_record_level(const log_record *rec) { return rec->flags_level & 7; }
static inline const char *log_record_text(const log_record *rec) { return (const char *)(rec + 1); }
static inline const char *log_record_dict(const log_record *rec) {
  return log_record_text(rec) + rec->text_len;
}

#define LOG_BUF_LEN_DEFAULT 131072u
// The largest record the 16-bit length field describes, kept a multiple of 8.
#define LOG_RECORD_MAX 65528u
#define LOG_TRUNC_MARKER "<truncated>"

extern char *log_ring;
extern u32 log_buf_len;
extern char log_ring_static[LOG_BUF_LEN_DEFAULT];

// Sequence numbers with the byte offset of their record.
extern u64 oldest_seq;
extern u32 oldest_pos;
extern u64 next_seq;
extern u32 next_pos;
// Read-all and the dumpers start here (moved by syslog clear).
extern u64 cleared_seq;
extern u32 cleared_pos;
// The destructive syslog reader and /proc/kmsg.
extern u64 reader_seq;
extern u32 reader_pos;
extern u8 reader_prev_flags;
extern u32 reader_partial;
// The next record the consoles print.
extern u64 console_next_seq;
extern u32 console_next_pos;
extern u8 console_prev_flags;

// Caller holds the log lock. A timestamp of 0 reads the clock. Returns the
// stored text length, 0 when the message was discarded.
u32 log_append(u8 facility, u8 level, u8 flags, u64 timestamp, const char *dict, size_t dict_len, const char *text,
               size_t text_len);
bool log_reclaim_space(u32 size);
const log_record *log_record_at(u32 pos);
log_record *log_record_at_mut(u32 pos);
u32 log_next_pos(u32 pos);
// Asked for by "log_buf_len"; installed by log_buf_setup.
extern u64 log_buf_len_requested;
// Switches to a bigger ring, copying the current one to its start.
void log_buf_install(char *ring, u32 len);
u64 log_timestamp_now();

// Plain rendering; with no buffer, the length it would have.
size_t record_format_plain(const log_record *rec, u8 prev_flags, bool syslog, char *buf, size_t size);
// "[%5lu.%06lu] " of a timestamp when printk.time is on; buf holds 32.
size_t record_format_time(u64 timestamp, char *buf);
size_t record_format_ext_header(char *buf, size_t size, const log_record *rec, u64 seq, u8 prev_flags);
size_t record_format_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                              size_t text_len);

// The line being collected from fragments, guarded by the log lock.
#define PENDING_LINE_SIZE 992
struct pending_line {
  char text[PENDING_LINE_SIZE];
  u32 len;             // 0: unused
  u32 console_count;   // bytes already written to the consoles
  const void *owner;   // the task that printed the first fragment
  u64 timestamp;
  u8 level;
  u8 facility;
  u8 flags;            // applied when the rest is printed
  bool committed;      // stored as a record, waiting only for the consoles
};
extern pending_line printk_pending;

// The log lock's owner, for re-entry detection: this processor (0) or none.
#define LOG_OWNER_NONE 0xffffffffu
extern u32 log_owner;
extern bool log_recursion_seen;

// Readers waiting for new records.
extern waitqueue_head log_wait;

// Deferred work bits, consumed by printk_deferred_work_fn.
#define PRINTK_WAKE_READERS 1u
#define PRINTK_FLUSH_CONSOLES 2u
extern u32 printk_pending_work;
// What the interrupt-work item runs from the tick: flushes the consoles and
// wakes readers as the bits ask.
void printk_deferred_work_fn();
struct irq_work;
extern irq_work printk_deferred_work;

// Console side, for printk and syslog.
extern int ext_console_count;
extern console *console_replay_target;
extern int saved_console_level;
void console_sem_reinit();

struct preferred_console {
  char name[16];
  int index;
  char *options;
};
#define MAX_PREFERRED_CONSOLES 8
extern preferred_console preferred_consoles[MAX_PREFERRED_CONSOLES];
extern int preferred_console_index;
extern int selected_console_index;

// syslog_action after its permission check, for callers inside the kernel.
int __syslog_action(int type, char *buf, int len, int source);
// The user-copy of the syslog reads: 0 or -EFAULT.
int syslog_copy_out(char *ubuf, const char *src, size_t n);

// Copies the valid report an area holds into new memory (*copy, kfree it)
// and resets the area; returns the report's length, 0 (and *copy NULL)
// when there was none or it could not be copied.
size_t crashlog_area_take(void *area, char **copy);
// Where the area goes in a RAM range [start, end); false when the range
// does not suit.
bool crashlog_area_for(phys_addr_t start, phys_addr_t end, phys_addr_t *area);
// The mapped area of this boot, or NULL before publication.
void *crashlog_current_area();
