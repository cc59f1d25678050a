// Looking back through the kernel log for what a call printed.
#pragma once
#include <veska/string.h>
#include <veska/types.h>

#include "../../kernel/printk/internal.h"

// The sequence number the next record will take.
inline u64 log_seq_now() {
  log_lock_guard g;
  return next_seq;
}

// Log records since sequence number seq that contain text.
inline int logged_since(u64 seq, const char *text) {
  log_lock_guard g;
  size_t k = strlen(text);
  int found = 0;
  u32 pos = oldest_pos;
  for (u64 n = oldest_seq; n < next_seq; n++, pos = log_next_pos(pos)) {
    if (n < seq) continue;
    const log_record *rec = log_record_at(pos);
    const char *t = log_record_text(rec);
    for (size_t i = 0; i + k <= rec->text_len; i++)
      if (memcmp(t + i, text, k) == 0) {
        found++;
        break;
      }
  }
  return found;
}
