// Log dumpers: the panic, oops, restart, halt and power-off paths hand the
// log to every registered dumper that wants the reason.
//
// Locking: the dumper list changes with interrupts masked and is walked
// under the RCU read side, since dumps run from panic paths that may have
// interrupts off. A dumper's cursor is touched only by its own callback.
#include "internal.h"

#include <veska/errno.h>
#include <veska/kmsg_dump.h>
#include <veska/moduleparam.h>
#include <veska/rcupdate.h>

bool always_kmsg_dump;
MODULE_PARAM("printk.always_kmsg_dump", always_kmsg_dump, bool, 0644);

namespace {

// Guarded by interrupts masked for changes; RCU for the walk.
list_head dump_list = LIST_HEAD_INIT(dump_list);

// Caller holds the log lock.
void dumper_catch_up(log_dumper *dumper) {
  if (dumper->cur_seq >= oldest_seq) return;
  dumper->cur_seq = oldest_seq;
  dumper->cur_pos = oldest_pos;
}

}  // namespace

int kmsg_dump_register(log_dumper *dumper) {
  if (!dumper->dump) return -EINVAL;
  irq_save_guard g;
  if (dumper->registered) return -EBUSY;
  dumper->registered = true;
  list_add_tail_rcu(&dumper->list, &dump_list);
  return 0;
}

int kmsg_dump_unregister(log_dumper *dumper) {
  int err = -EINVAL;
  {
    irq_save_guard g;
    if (dumper->registered) {
      dumper->registered = false;
      list_del_rcu(&dumper->list);
      err = 0;
    }
  }
  // A dump in progress walks the list without the lock. Here a grace
  // period is immediate: the kernel is not preemptible and has one
  // processor, so by the time this runs no walker is inside the list.
  return err;
}

void kmsg_dump_all_dumpers(kmsg_dump_reason reason) {
  if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
  rcu_read_guard rcu;
  log_dumper *dumper;
  list_for_each_entry_rcu(dumper, &dump_list, list) {
    if (dumper->max_reason && reason > dumper->max_reason) continue;
    dumper->active = true;
    {
      log_lock_guard g;
      dumper->cur_seq = cleared_seq;
      dumper->cur_pos = cleared_pos;
      dumper->end_seq = next_seq;
      dumper->end_pos = next_pos;
    }
    dumper->dump(dumper, reason);
    dumper->active = false;
  }
}

bool kmsg_dump_get_line(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  if (dumper->active) {
    log_lock_guard g;
    dumper_catch_up(dumper);
    if (dumper->cur_seq < next_seq) {
      const log_record *rec = log_record_at(dumper->cur_pos);
      l = record_format_plain(rec, 0, syslog, buf, size);
      dumper->cur_pos = log_next_pos(dumper->cur_pos);
      dumper->cur_seq++;
      ret = true;
    }
  }
  if (len) *len = l;
  return ret;
}

bool kmsg_dump_get_buffer(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  if (dumper->active) {
    log_lock_guard g;
    dumper_catch_up(dumper);
    if (dumper->cur_seq < dumper->end_seq) {
      u64 total = 0, seq;
      u32 pos;
      u8 prev = 0;
      for (seq = dumper->cur_seq, pos = dumper->cur_pos; seq < dumper->end_seq; seq++) {
        const log_record *rec = log_record_at(pos);
        total += record_format_plain(rec, prev, true, nullptr, 0);
        prev = log_record_flags(rec);
        pos = log_next_pos(pos);
      }
      // Drop the oldest until the rest fits: the newest text wins.
      prev = 0;
      for (seq = dumper->cur_seq, pos = dumper->cur_pos; total > size && seq < dumper->end_seq; seq++) {
        const log_record *rec = log_record_at(pos);
        total -= record_format_plain(rec, prev, true, nullptr, 0);
        prev = log_record_flags(rec);
        pos = log_next_pos(pos);
      }
      u64 new_end_seq = seq;
      u32 new_end_pos = pos;
      for (; seq < dumper->end_seq; seq++) {
        const log_record *rec = log_record_at(pos);
        l += record_format_plain(rec, prev, syslog, buf + l, size - l);
        prev = log_record_flags(rec);
        pos = log_next_pos(pos);
      }
      // The next call returns the block before this one.
      dumper->end_seq = new_end_seq;
      dumper->end_pos = new_end_pos;
      ret = true;
    }
  }
  if (len) *len = l;
  return ret;
}

void kmsg_dump_rewind(log_dumper *dumper) {
  log_lock_guard g;
  dumper->cur_seq = cleared_seq;
  dumper->cur_pos = cleared_pos;
  dumper->end_seq = next_seq;
  dumper->end_pos = next_pos;
}
