// Signals: their numbers, action flags and special handlers, mask
// operations, alternate stacks, timer notification and signal codes.
#pragma once

constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
              SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13, SIGALRM = 14,
              SIGTERM = 15, SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGPWR = 19, SIGWINCH = 20, SIGURG = 21,
              SIGIO = 22, SIGSTOP = 23, SIGTSTP = 24, SIGCONT = 25, SIGTTIN = 26, SIGTTOU = 27,
              SIGVTALRM = 28, SIGPROF = 29, SIGXCPU = 30, SIGXFSZ = 31, SIGRTMIN = 32, SIGRTMAX = 128;

// Action flags.
constexpr unsigned SA_NOCLDSTOP = 0x1, SA_SIGINFO = 0x8, SA_NOCLDWAIT = 0x10000, SA_ONSTACK = 0x08000000,
                   SA_RESTART = 0x10000000, SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000;
constexpr unsigned long SIG_DFL = 0, SIG_IGN = 1;

// rt_sigprocmask operations.
constexpr int SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3;

// sigaltstack.
constexpr int SS_ONSTACK = 1, SS_DISABLE = 2;
constexpr unsigned long MINSIGSTKSZ = 2048, SIGSTKSZ = 8192;

// How a timer notifies.
constexpr int SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD = 2, SIGEV_THREAD_ID = 4;

// Signal codes of the sender.
constexpr int SI_USER = 0, SI_KERNEL = 0x80, SI_QUEUE = -1, SI_TIMER = -3, SI_MESGQ = -4, SI_TKILL = -6;

// The action record rt_sigaction takes: on MIPS the flags come first.
struct ksigaction {
  unsigned flags;
  void *handler;
  unsigned mask[4];
};
static_assert(sizeof(ksigaction) == 24);
