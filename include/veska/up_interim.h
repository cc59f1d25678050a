// Services whose owners are not built yet, in their least form that is
// correct on this one processor. Each entry is listed, with what replaces
// it, in docs/interim-services.md; the named interim headers (rcupdate.h,
// spinlock.h, irqflags.h, preempt.h) carry the rest.
#pragma once
#include <veska/compiler.h>

// A reschedule point for long loops: the scheduler's in the image. The host
// builds of the library have no other task to yield to.
#if defined(VESKA_HOST)
static inline int _cond_resched() { return 0; }
#else
int _cond_resched();
#endif
#define cond_resched() _cond_resched()
