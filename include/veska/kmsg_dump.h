// Log dumpers: callbacks that receive the kernel log when the system panics,
// oopses, restarts, halts or powers off.
//
// A dumper is owned by the code that registers it. Its cursor is valid only
// while its dump callback runs, called by kmsg_dump_all_dumpers.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

enum kmsg_dump_reason : unsigned {
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

struct log_dumper {
  list_head list;
  void (*dump)(log_dumper *dumper, kmsg_dump_reason reason);
  // The highest reason this dumper wants; 0: every reason.
  unsigned max_reason;
  bool active;  // while dump runs
  bool registered;
  // Where the next read starts, and where the range handed out ends.
  u32 cur_pos;
  u64 cur_seq;
  u32 end_pos;
  u64 end_seq;
};

// "printk.always_kmsg_dump": dump for the restart, halt and power-off
// reasons too.
extern bool always_kmsg_dump;

// 0, -EINVAL without a dump callback, -EBUSY when already registered.
[[nodiscard]] int kmsg_dump_register(log_dumper *dumper);
// 0, or -EINVAL when it was not registered.
int kmsg_dump_unregister(log_dumper *dumper);
void kmsg_dump_all_dumpers(kmsg_dump_reason reason);

// From inside a dump callback: the next record as one line, or the newest
// block of text that fits (repeated calls go further back). True and the
// length in *len when text was produced; false and 0 otherwise. The syslog
// form prefixes every line with "<facility*8+level>".
bool kmsg_dump_get_line(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
bool kmsg_dump_get_buffer(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(log_dumper *dumper);
