// Services whose owners are not built yet, in their least form that is
// correct on this one processor. Each entry is listed, with what replaces
// it, in docs/interim-services.md; the named interim headers (rcupdate.h,
// spinlock.h, irqflags.h, preempt.h) carry the rest.
#pragma once
#include <veska/compiler.h>

// A reschedule point for long loops. Until the scheduler exists there is no
// other task to yield to, so it never switches.
static inline int _cond_resched() { return 0; }
#define cond_resched() _cond_resched()
