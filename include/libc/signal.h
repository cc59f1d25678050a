// liblzma's single-threaded build defines an inline helper around sigprocmask
// that nothing in the decoder calls. These declarations only let it compile;
// the kernel defines no sigprocmask.
#pragma once

typedef unsigned long sigset_t;

#ifdef __cplusplus
extern "C" {
#endif

int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);

#ifdef __cplusplus
}
#endif
