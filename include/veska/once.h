// Blocks that run once per boot: DO_ONCE(func, args...) calls func(args...)
// the first time it is reached, with interrupts off, and is a single memory
// test on every later pass.
#pragma once
#include <veska/jump_label.h>
#include <veska/types.h>

// True when the block must run now; interrupts then stay off until
// __do_once_done.
bool __do_once_start(bool *done, unsigned long *flags);
// Marks the block run, restores interrupts and switches the site's key off.
void __do_once_done(bool *done, static_key *once_key, unsigned long *flags);

#define DO_ONCE(func, ...)                                 \
  ({                                                       \
    bool ___ret = false;                                   \
    static bool ___done = false;                           \
    static static_key ___once_key = STATIC_KEY_INIT_TRUE;  \
    if (static_key_true(&___once_key)) {                   \
      unsigned long ___flags;                              \
      ___ret = __do_once_start(&___done, &___flags);       \
      if (unlikely(___ret)) {                              \
        func(__VA_ARGS__);                                 \
        __do_once_done(&___done, &___once_key, &___flags); \
      }                                                    \
    }                                                      \
    ___ret;                                                \
  })
