// The o32 system-call table: slot n serves call number 4000 + n. Every slot
// has a handler. ENOSYS slots are calls this kernel does not provide; PENDING
// slots name calls whose handlers are not part of the image yet. Both answer
// -ENOSYS until a handler is put in its slot here. STACK_ARGS marks the
// handlers that take more than four argument words (64-bit ones in aligned
// pairs): only their calls fetch arguments 5-8 from the caller's stack.
#include <mips/syscall.h>

// Keeps one list of slots and expands it three times, each time with a different X, so the table
// and its checks cannot drift apart. The first expansion emits the word array sys_call_table as
// assembly, the second collects the slot numbers to check their order and count, and the third
// counts the slots marked ENOSYS. ENOSYS, PENDING and STACK_ARGS take whatever meaning they have
// where the list is expanded, not here, so each pass defines what it needs beforehand. The name
// column goes into no expansion, which is why repeated names and keywords such as break are
// harmless there.
#define SYSCALLS(X) \
  X(0, syscall, STACK_ARGS(sys_syscall)) \
  X(1, exit, sys_exit) \
  X(2, fork, mips_fork_entry) \
  X(3, read, sys_read) \
  X(4, write, sys_write) \
  X(5, open, sys_open) \
  X(6, close, sys_close) \
  X(7, waitpid, sys_waitpid) \
  X(8, creat, sys_creat) \
  X(9, link, sys_link) \
  X(10, unlink, sys_unlink) \
  X(11, execve, sys_execve) \
  X(12, chdir, sys_chdir) \
  X(13, time, mips_time_entry) \
  X(14, mknod, sys_mknod) \
  X(15, chmod, sys_chmod) \
  X(16, lchown, sys_lchown) \
  X(17, break, ENOSYS) \
  X(18, unused, ENOSYS) \
  X(19, lseek, sys_lseek) \
  X(20, getpid, sys_getpid) \
  X(21, mount, STACK_ARGS(sys_mount)) \
  X(22, umount, sys_umount) \
  X(23, setuid, sys_setuid) \
  X(24, getuid, sys_getuid) \
  X(25, stime, sys_stime) \
  X(26, ptrace, sys_ptrace) \
  X(27, alarm, sys_alarm) \
  X(28, unused, ENOSYS) \
  X(29, pause, sys_pause) \
  X(30, utime, sys_utime) \
  X(31, stty, ENOSYS) \
  X(32, gtty, ENOSYS) \
  X(33, access, sys_access) \
  X(34, nice, sys_nice) \
  X(35, ftime, ENOSYS) \
  X(36, sync, sys_sync) \
  X(37, kill, sys_kill) \
  X(38, rename, sys_rename) \
  X(39, mkdir, sys_mkdir) \
  X(40, rmdir, sys_rmdir) \
  X(41, dup, sys_dup) \
  X(42, pipe, sys_pipe) \
  X(43, times, mips_times_entry) \
  X(44, prof, ENOSYS) \
  X(45, brk, sys_brk) \
  X(46, setgid, sys_setgid) \
  X(47, getgid, sys_getgid) \
  X(48, signal, ENOSYS) \
  X(49, geteuid, sys_geteuid) \
  X(50, getegid, sys_getegid) \
  X(51, acct, ENOSYS) \
  X(52, umount2, sys_umount2) \
  X(53, lock, ENOSYS) \
  X(54, ioctl, sys_ioctl) \
  X(55, fcntl, sys_fcntl) \
  X(56, mpx, ENOSYS) \
  X(57, setpgid, sys_setpgid) \
  X(58, ulimit, ENOSYS) \
  X(59, olduname, sys_olduname) \
  X(60, umask, sys_umask) \
  X(61, chroot, sys_chroot) \
  X(62, ustat, sys_ustat) \
  X(63, dup2, sys_dup2) \
  X(64, getppid, sys_getppid) \
  X(65, getpgrp, sys_getpgrp) \
  X(66, setsid, sys_setsid) \
  X(67, sigaction, sys_sigaction) \
  X(68, sgetmask, ENOSYS) \
  X(69, ssetmask, ENOSYS) \
  X(70, setreuid, sys_setreuid) \
  X(71, setregid, sys_setregid) \
  X(72, sigsuspend, sys_sigsuspend) \
  X(73, sigpending, sys_sigpending) \
  X(74, sethostname, sys_sethostname) \
  X(75, setrlimit, sys_setrlimit) \
  X(76, getrlimit, sys_getrlimit) \
  X(77, getrusage, sys_getrusage) \
  X(78, gettimeofday, sys_gettimeofday) \
  X(79, settimeofday, sys_settimeofday) \
  X(80, getgroups, sys_getgroups) \
  X(81, setgroups, sys_setgroups) \
  X(82, unused, ENOSYS) \
  X(83, symlink, sys_symlink) \
  X(84, unused, ENOSYS) \
  X(85, readlink, sys_readlink) \
  X(86, uselib, ENOSYS) \
  X(87, swapon, sys_swapon) \
  X(88, reboot, sys_reboot) \
  X(89, readdir, sys_old_readdir) \
  X(90, mmap, STACK_ARGS(sys_mips_mmap)) \
  X(91, munmap, sys_munmap) \
  X(92, truncate, sys_truncate) \
  X(93, ftruncate, sys_ftruncate) \
  X(94, fchmod, sys_fchmod) \
  X(95, fchown, sys_fchown) \
  X(96, getpriority, sys_getpriority) \
  X(97, setpriority, sys_setpriority) \
  X(98, profil, ENOSYS) \
  X(99, statfs, sys_statfs) \
  X(100, fstatfs, sys_fstatfs) \
  X(101, ioperm, ENOSYS) \
  X(102, socketcall, sys_socketcall) \
  X(103, syslog, sys_syslog) \
  X(104, setitimer, sys_setitimer) \
  X(105, getitimer, sys_getitimer) \
  X(106, stat, sys_stat) \
  X(107, lstat, sys_lstat) \
  X(108, fstat, sys_fstat) \
  X(109, uname, sys_uname) \
  X(110, iopl, ENOSYS) \
  X(111, vhangup, sys_vhangup) \
  X(112, idle, ENOSYS) \
  X(113, vm86, ENOSYS) \
  X(114, wait4, sys_wait4) \
  X(115, swapoff, sys_swapoff) \
  X(116, sysinfo, sys_sysinfo) \
  X(117, ipc, STACK_ARGS(ipc)) \
  X(118, fsync, sys_fsync) \
  X(119, sigreturn, mips_sigreturn_entry) \
  X(120, clone, STACK_ARGS(mips_clone_entry)) \
  X(121, setdomainname, sys_setdomainname) \
  X(122, uname, sys_newuname) \
  X(123, modify_ldt, ENOSYS) \
  X(124, adjtimex, sys_adjtimex) \
  X(125, mprotect, sys_mprotect) \
  X(126, sigprocmask, sys_sigprocmask) \
  X(127, create_module, ENOSYS) \
  X(128, init_module, sys_init_module) \
  X(129, delete_module, sys_delete_module) \
  X(130, get_kernel_syms, ENOSYS) \
  X(131, quotactl, ENOSYS) \
  X(132, getpgid, sys_getpgid) \
  X(133, fchdir, sys_fchdir) \
  X(134, bdflush, sys_bdflush) \
  X(135, sysfs, ENOSYS) \
  X(136, personality, sys_personality) \
  X(137, afs_syscall, ENOSYS) \
  X(138, setfsuid, sys_setfsuid) \
  X(139, setfsgid, sys_setfsgid) \
  X(140, _llseek, STACK_ARGS(sys_llseek)) \
  X(141, getdents, sys_getdents) \
  X(142, _newselect, STACK_ARGS(sys_newselect)) \
  X(143, flock, sys_flock) \
  X(144, msync, sys_msync) \
  X(145, readv, sys_readv) \
  X(146, writev, sys_writev) \
  X(147, cacheflush, sys_cacheflush) \
  X(148, cachectl, sys_cachectl) \
  X(149, sysmips, sys_sysmips) \
  X(150, unused, ENOSYS) \
  X(151, getsid, sys_getsid) \
  X(152, fdatasync, sys_fdatasync) \
  X(153, _sysctl, sys_sysctl) \
  X(154, mlock, sys_mlock) \
  X(155, munlock, sys_munlock) \
  X(156, mlockall, sys_mlockall) \
  X(157, munlockall, sys_munlockall) \
  X(158, sched_setparam, sys_sched_setparam) \
  X(159, sched_getparam, sys_sched_getparam) \
  X(160, sched_setscheduler, sys_sched_setscheduler) \
  X(161, sched_getscheduler, sys_sched_getscheduler) \
  X(162, sched_yield, sys_sched_yield) \
  X(163, sched_get_priority_max, sys_sched_get_priority_max) \
  X(164, sched_get_priority_min, sys_sched_get_priority_min) \
  X(165, sched_rr_get_interval, sys_sched_rr_get_interval) \
  X(166, nanosleep, sys_nanosleep) \
  X(167, mremap, STACK_ARGS(sys_mremap)) \
  X(168, accept, sys_accept) \
  X(169, bind, sys_bind) \
  X(170, connect, sys_connect) \
  X(171, getpeername, sys_getpeername) \
  X(172, getsockname, sys_getsockname) \
  X(173, getsockopt, STACK_ARGS(sys_getsockopt)) \
  X(174, listen, sys_listen) \
  X(175, recv, sys_recv) \
  X(176, recvfrom, STACK_ARGS(sys_recvfrom)) \
  X(177, recvmsg, sys_recvmsg) \
  X(178, send, sys_send) \
  X(179, sendmsg, sys_sendmsg) \
  X(180, sendto, STACK_ARGS(sys_sendto)) \
  X(181, setsockopt, STACK_ARGS(sys_setsockopt)) \
  X(182, shutdown, sys_shutdown) \
  X(183, socket, sys_socket) \
  X(184, socketpair, sys_socketpair) \
  X(185, setresuid, sys_setresuid) \
  X(186, getresuid, sys_getresuid) \
  X(187, query_module, ENOSYS) \
  X(188, poll, sys_poll) \
  X(189, nfsservctl, ENOSYS) \
  X(190, setresgid, sys_setresgid) \
  X(191, getresgid, sys_getresgid) \
  X(192, prctl, STACK_ARGS(sys_prctl)) \
  X(193, rt_sigreturn, mips_rt_sigreturn_entry) \
  X(194, rt_sigaction, sys_rt_sigaction) \
  X(195, rt_sigprocmask, sys_rt_sigprocmask) \
  X(196, rt_sigpending, sys_rt_sigpending) \
  X(197, rt_sigtimedwait, sys_rt_sigtimedwait) \
  X(198, rt_sigqueueinfo, sys_rt_sigqueueinfo) \
  X(199, rt_sigsuspend, sys_rt_sigsuspend) \
  X(200, pread64, STACK_ARGS(sys_pread64)) \
  X(201, pwrite64, STACK_ARGS(sys_pwrite64)) \
  X(202, chown, sys_chown) \
  X(203, getcwd, sys_getcwd) \
  X(204, capget, sys_capget) \
  X(205, capset, sys_capset) \
  X(206, sigaltstack, sys_sigaltstack) \
  X(207, sendfile, sys_sendfile) \
  X(208, getpmsg, ENOSYS) \
  X(209, putpmsg, ENOSYS) \
  X(210, mmap2, STACK_ARGS(sys_mips_mmap2)) \
  X(211, truncate64, sys_truncate64) \
  X(212, ftruncate64, sys_ftruncate64) \
  X(213, stat64, sys_stat64) \
  X(214, lstat64, sys_lstat64) \
  X(215, fstat64, sys_fstat64) \
  X(216, pivot_root, sys_pivot_root) \
  X(217, mincore, sys_mincore) \
  X(218, madvise, ENOSYS) \
  X(219, getdents64, sys_getdents64) \
  X(220, fcntl64, sys_fcntl64) \
  X(221, unused, ENOSYS) \
  X(222, gettid, sys_gettid) \
  X(223, readahead, STACK_ARGS(sys_readahead)) \
  X(224, setxattr, STACK_ARGS(sys_setxattr)) \
  X(225, lsetxattr, STACK_ARGS(sys_lsetxattr)) \
  X(226, fsetxattr, STACK_ARGS(sys_fsetxattr)) \
  X(227, getxattr, sys_getxattr) \
  X(228, lgetxattr, sys_lgetxattr) \
  X(229, fgetxattr, sys_fgetxattr) \
  X(230, listxattr, sys_listxattr) \
  X(231, llistxattr, sys_llistxattr) \
  X(232, flistxattr, sys_flistxattr) \
  X(233, removexattr, sys_removexattr) \
  X(234, lremovexattr, sys_lremovexattr) \
  X(235, fremovexattr, sys_fremovexattr) \
  X(236, tkill, sys_tkill) \
  X(237, sendfile64, sys_sendfile64) \
  X(238, futex, STACK_ARGS(sys_futex)) \
  X(239, sched_setaffinity, sys_sched_setaffinity) \
  X(240, sched_getaffinity, sys_sched_getaffinity) \
  X(241, io_setup, ENOSYS) \
  X(242, io_destroy, ENOSYS) \
  X(243, io_getevents, ENOSYS) \
  X(244, io_submit, ENOSYS) \
  X(245, io_cancel, ENOSYS) \
  X(246, exit_group, sys_exit_group) \
  X(247, lookup_dcookie, ENOSYS) \
  X(248, epoll_create, sys_epoll_create) \
  X(249, epoll_ctl, sys_epoll_ctl) \
  X(250, epoll_wait, sys_epoll_wait) \
  X(251, remap_file_pages, STACK_ARGS(sys_remap_file_pages)) \
  X(252, set_tid_address, sys_set_tid_address) \
  X(253, restart_syscall, sys_restart_syscall) \
  X(254, fadvise64, ENOSYS) \
  X(255, statfs64, sys_statfs64) \
  X(256, fstatfs64, sys_fstatfs64) \
  X(257, timer_create, sys_timer_create) \
  X(258, timer_settime, sys_timer_settime) \
  X(259, timer_gettime, sys_timer_gettime) \
  X(260, timer_getoverrun, sys_timer_getoverrun) \
  X(261, timer_delete, sys_timer_delete) \
  X(262, clock_settime, sys_clock_settime) \
  X(263, clock_gettime, sys_clock_gettime) \
  X(264, clock_getres, sys_clock_getres) \
  X(265, clock_nanosleep, sys_clock_nanosleep) \
  X(266, tgkill, sys_tgkill) \
  X(267, utimes, sys_utimes) \
  X(268, mbind, ENOSYS) \
  X(269, get_mempolicy, ENOSYS) \
  X(270, set_mempolicy, ENOSYS) \
  X(271, mq_open, ENOSYS) \
  X(272, mq_unlink, ENOSYS) \
  X(273, mq_timedsend, ENOSYS) \
  X(274, mq_timedreceive, ENOSYS) \
  X(275, mq_notify, ENOSYS) \
  X(276, mq_getsetattr, ENOSYS) \
  X(277, vserver, ENOSYS) \
  X(278, waitid, STACK_ARGS(sys_waitid)) \
  X(279, unused, ENOSYS) \
  X(280, add_key, ENOSYS) \
  X(281, request_key, ENOSYS) \
  X(282, keyctl, ENOSYS) \
  X(283, set_thread_area, sys_set_thread_area) \
  X(284, inotify_init, sys_inotify_init) \
  X(285, inotify_add_watch, sys_inotify_add_watch) \
  X(286, inotify_rm_watch, sys_inotify_rm_watch) \
  X(287, migrate_pages, ENOSYS) \
  X(288, openat, sys_openat) \
  X(289, mkdirat, sys_mkdirat) \
  X(290, mknodat, sys_mknodat) \
  X(291, fchownat, STACK_ARGS(sys_fchownat)) \
  X(292, futimesat, sys_futimesat) \
  X(293, fstatat64, sys_fstatat64) \
  X(294, unlinkat, sys_unlinkat) \
  X(295, renameat, sys_renameat) \
  X(296, linkat, STACK_ARGS(sys_linkat)) \
  X(297, symlinkat, sys_symlinkat) \
  X(298, readlinkat, sys_readlinkat) \
  X(299, fchmodat, sys_fchmodat) \
  X(300, faccessat, sys_faccessat) \
  X(301, pselect6, STACK_ARGS(sys_pselect6)) \
  X(302, ppoll, STACK_ARGS(sys_ppoll)) \
  X(303, unshare, sys_unshare) \
  X(304, splice, STACK_ARGS(sys_splice)) \
  X(305, sync_file_range, STACK_ARGS(sys_sync_file_range)) \
  X(306, tee, sys_tee) \
  X(307, vmsplice, sys_vmsplice) \
  X(308, move_pages, ENOSYS) \
  X(309, set_robust_list, sys_set_robust_list) \
  X(310, get_robust_list, sys_get_robust_list) \
  X(311, kexec_load, ENOSYS) \
  X(312, getcpu, sys_getcpu) \
  X(313, epoll_pwait, STACK_ARGS(sys_epoll_pwait)) \
  X(314, ioprio_set, sys_ioprio_set) \
  X(315, ioprio_get, sys_ioprio_get) \
  X(316, utimensat, sys_utimensat) \
  X(317, signalfd, sys_signalfd) \
  X(318, timerfd, ENOSYS) \
  X(319, eventfd, sys_eventfd) \
  X(320, fallocate, STACK_ARGS(sys_fallocate)) \
  X(321, timerfd_create, sys_timerfd_create) \
  X(322, timerfd_gettime, sys_timerfd_gettime) \
  X(323, timerfd_settime, sys_timerfd_settime) \
  X(324, signalfd4, sys_signalfd4) \
  X(325, eventfd2, sys_eventfd2) \
  X(326, epoll_create1, sys_epoll_create1) \
  X(327, dup3, sys_dup3) \
  X(328, pipe2, sys_pipe2) \
  X(329, inotify_init1, sys_inotify_init1) \
  X(330, preadv, STACK_ARGS(sys_preadv)) \
  X(331, pwritev, STACK_ARGS(sys_pwritev)) \
  X(332, rt_tgsigqueueinfo, sys_rt_tgsigqueueinfo) \
  X(333, perf_event_open, ENOSYS) \
  X(334, accept4, sys_accept4) \
  X(335, recvmmsg, STACK_ARGS(sys_recvmmsg)) \
  X(336, fanotify_init, ENOSYS) \
  X(337, fanotify_mark, ENOSYS) \
  X(338, prlimit64, sys_prlimit64) \
  X(339, name_to_handle_at, ENOSYS) \
  X(340, open_by_handle_at, ENOSYS) \
  X(341, clock_adjtime, sys_clock_adjtime) \
  X(342, syncfs, sys_syncfs) \
  X(343, sendmmsg, sys_sendmmsg) \
  X(344, setns, sys_setns) \
  X(345, process_vm_readv, ENOSYS) \
  X(346, process_vm_writev, ENOSYS) \
  X(347, kcmp, ENOSYS) \
  X(348, finit_module, sys_finit_module) \
  X(349, sched_setattr, sys_sched_setattr) \
  X(350, sched_getattr, sys_sched_getattr) \
  X(351, renameat2, STACK_ARGS(sys_renameat2)) \
  X(352, seccomp, ENOSYS) \
  X(353, getrandom, sys_getrandom) \
  X(354, memfd_create, sys_memfd_create) \
  X(355, bpf, sys_bpf) \
  X(356, execveat, STACK_ARGS(sys_execveat)) \
  X(357, userfaultfd, ENOSYS) \
  X(358, membarrier, sys_membarrier) \
  X(359, mlock2, sys_mlock2)

namespace {

// The table is emitted as assembly so it can hold handlers of any signature
// without casts, in read-only data. A handler that needs the stack arguments
// has SYSCALL_STACK_ARGS set in its word (handlers are word-aligned).
#define ENOSYS syscall_not_implemented
// Yields the same table word as ENOSYS, so a caller cannot tell the two marks apart. They differ
// in the count at the end of the file, where an ENOSYS slot adds 1 and a PENDING slot adds 0.
#define PENDING syscall_not_implemented
// Adds the flag to the symbol, leaving the sum to the assembler and linker. Adding acts like
// setting a bit because a word-aligned address has its two low bits clear, so the flag has to fit
// in those bits. A reader of the table must take the flag off again before using the word as an
// address.
#define STACK_ARGS_(h, flag) h + flag
// Passes the flag on as an argument so that its value, not its name, ends up in the assembly text;
// the assembler knows nothing of C++ constants, so it has to be a preprocessor macro. Words are
// counted, not parameters: truncate64 takes a path, a padding word and a 64-bit length, four words
// that fit the registers, while readahead with its descriptor, padding, 64-bit offset and count
// takes five and is marked. No check here notices a missing mark.
#define STACK_ARGS(h) STACK_ARGS_(h, SYSCALL_STACK_ARGS)
// The # operator quotes its argument as spelled, without expanding macros in it, so it is reached
// through STR.
#define STR_(x) #x
// Expands its argument before STR_ quotes it, so slot 17 gives the text syscall_not_implemented
// and not ENOSYS. The expanded text must hold no comma outside parentheses, or STR_ would be given
// two arguments.
#define STR(x) STR_(x)
// Makes one string literal for each slot, and the compiler joins neighbouring literals into a
// single assembly text. Slot 3 becomes a .word line with sys_read, and slot 21 one with sys_mount
// plus the flag. The slot number is not emitted: a handler's position in the table comes from its
// place in the list alone, which is what the order check below protects.
#define X(nr, name, handler) "\t.word " STR(handler) "\n"
// The handlers are named as assembler symbols, so each needs an unmangled name; a handler that
// does not exist shows up as an undefined symbol at link time. On MIPS .align 2 means 2 to the
// power 2, so the table starts on a 4-byte boundary. The label is global despite the surrounding
// unnamed namespace, which has no effect on assembly text. The .size line must directly follow the
// last word to give the right length, 360 * 4 = 1440 bytes. The .popsection puts the compiler back
// in the section it was using, so the code after this lands where it belongs.
__asm__(".pushsection .rodata.sys_call_table, \"a\"\n"
        "\t.align 2\n"
        "\t.globl sys_call_table\n"
        "\t.type sys_call_table, @object\n"
        "sys_call_table:\n" SYSCALLS(X)
        "\t.size sys_call_table, . - sys_call_table\n"
        "\t.popsection\n");
#undef X
#undef ENOSYS
#undef PENDING
#undef STACK_ARGS
#undef STACK_ARGS_

// Every slot is listed once, in order.
#define X(nr, name, handler) nr,
// Second pass over the list, keeping just the first column. The handler column is dropped before
// it is expanded, so ENOSYS and STACK_ARGS need no definition at this point. The array has no
// explicit size on purpose: its length is then the number of entries really listed, which the
// check against NR_SYSCALLS relies on.
constexpr int slot_numbers[] = {SYSCALLS(X)};
#undef X
// Evaluated by the compiler in the assertion below. Requiring entry i to hold the number i rules
// out gaps, duplicates and swaps in one test. If the line for 17 were lost, index 17 would hold 18
// and the result would be false; without this, each later call would silently reach its
// neighbour's handler.
constexpr bool slots_in_order() {
  // The element count is a sizeof result and so unsigned; the cast keeps the comparison with the
  // signed index between like types.
  for (int i = 0; i < (int)(sizeof slot_numbers / sizeof slot_numbers[0]); i++)
    if (slot_numbers[i] != i) return false;
  return true;
}
// Catches what the order check cannot: entries missing from or added at the end. Without the line
// for 359 the remaining numbers 0 to 358 are still in order, but there are 359 of them instead of
// 360. A new call at the end therefore needs NR_SYSCALLS raised along with it.
static_assert(sizeof slot_numbers / sizeof slot_numbers[0] == NR_SYSCALLS);
// Together with the length check this proves that the list runs from 0 to NR_SYSCALLS - 1, each
// number once, so the nth word emitted above belongs to slot n.
static_assert(slots_in_order());

// The calls this kernel does not provide: 70 of them.
#define ENOSYS 1
// In the third pass the handler column becomes a number: 1 for a call that is not provided and 0
// for anything else. A PENDING slot counts as 0, so giving it a handler later leaves the total
// unchanged.
#define PENDING 0
// Drops the mark and leaves the bare handler name, which the definitions below turn into 0. The
// flag must not be added here: the count is about handlers, and a sum of 1 would be taken for
// ENOSYS.
#define STACK_ARGS(h) h
// Adds one term for each slot and ends in a plus sign, so the terms chain together and whoever
// uses the list must supply a last operand. Slot 17 gives (1 == 1 ? 1 : 0) + and adds 1; slot 21
// goes from STACK_ARGS(sys_mount) to sys_mount to 0 and adds nothing.
#define X(nr, name, handler) (handler == 1 ? 1 : 0) +
// From here each handler in the list is defined as 0 so that it can be compared with 1 in a
// constant expression. Unlike in #if, a name without a definition does not turn into 0 in
// static_assert: it stays a function or an unknown name, and the build stops. A handler newly put
// into the list therefore needs its line here too. The order of these lines does not matter. They
// are not undone later, so code or headers that use the real functions must come before this
// point.
#define sys_syscall 0
#define sys_cachectl 0
#define sys_cacheflush 0
#define sys_syslog 0
#define sys_sysmips 0
#define sys_sysctl 0
#define sys_set_thread_area 0
#define sys_exit 0
// The names are those of the handler column, which do not always follow the call's name: fork is
// served by mips_fork_entry, not by a sys_fork.
#define mips_fork_entry 0
#define sys_waitpid 0
#define sys_getgroups 0
#define sys_setgroups 0
#define sys_wait4 0
#define mips_clone_entry 0
#define sys_personality 0
#define sys_sched_yield 0
#define sys_nanosleep 0
#define sys_exit_group 0
#define sys_set_tid_address 0
#define sys_unshare 0
#define sys_setns 0
#define sys_init_module 0
#define sys_delete_module 0
#define sys_finit_module 0
#define sys_waitid 0
#define sys_membarrier 0
#define sys_getpid 0
#define sys_gettid 0
#define sys_getppid 0
#define sys_getuid 0
#define sys_geteuid 0
#define sys_getgid 0
#define sys_getegid 0
#define sys_getresuid 0
#define sys_getresgid 0
#define sys_setuid 0
#define sys_setgid 0
#define sys_setreuid 0
#define sys_setregid 0
#define sys_setresuid 0
#define sys_setresgid 0
#define sys_setfsuid 0
#define sys_setfsgid 0
#define sys_setpgid 0
#define sys_getpgid 0
#define sys_getpgrp 0
#define sys_getsid 0
#define sys_setsid 0
#define sys_getpriority 0
#define sys_ioprio_set 0
#define sys_ioprio_get 0
#define sys_bdflush 0
#define sys_setpriority 0
#define sys_getrlimit 0
#define sys_setrlimit 0
#define sys_prlimit64 0
#define sys_getrusage 0
#define mips_times_entry 0
#define sys_olduname 0
#define sys_uname 0
// Slots 109 and 122 are both named uname but have different handlers, sys_uname and this one, so
// both need a definition.
#define sys_newuname 0
#define sys_sethostname 0
#define sys_setdomainname 0
#define sys_prctl 0
#define sys_getcpu 0
#define sys_sysinfo 0
#define sys_capget 0
#define sys_capset 0
#define sys_reboot 0
#define sys_swapon 0
#define sys_swapoff 0
#define sys_nice 0
#define sys_sched_setparam 0
#define sys_sched_getparam 0
#define sys_sched_setscheduler 0
#define sys_sched_getscheduler 0
#define sys_sched_get_priority_max 0
#define sys_sched_get_priority_min 0
#define sys_sched_rr_get_interval 0
#define sys_sched_setaffinity 0
#define sys_sched_getaffinity 0
#define sys_sched_setattr 0
#define sys_sched_getattr 0
#define mips_time_entry 0
#define sys_stime 0
#define sys_gettimeofday 0
#define sys_settimeofday 0
#define sys_adjtimex 0
#define sys_timer_create 0
#define sys_timer_settime 0
#define sys_timer_gettime 0
#define sys_timer_getoverrun 0
#define sys_timer_delete 0
#define sys_clock_settime 0
#define sys_clock_gettime 0
#define sys_clock_getres 0
#define sys_clock_nanosleep 0
#define sys_clock_adjtime 0
#define sys_mlock2 0
#define sys_remap_file_pages 0
#define sys_mincore 0
#define sys_mips_mmap2 0
#define sys_mremap 0
#define sys_munlockall 0
#define sys_mlockall 0
#define sys_munlock 0
#define sys_mlock 0
#define sys_msync 0
#define sys_mprotect 0
#define sys_munmap 0
#define sys_mips_mmap 0
#define sys_brk 0
#define sys_read 0
#define sys_write 0
#define sys_open 0
#define sys_close 0
#define sys_creat 0
#define sys_link 0
#define sys_unlink 0
#define sys_chdir 0
#define sys_mknod 0
#define sys_chmod 0
#define sys_lchown 0
#define sys_lseek 0
#define sys_utime 0
#define sys_access 0
#define sys_rename 0
#define sys_mkdir 0
#define sys_rmdir 0
#define sys_chroot 0
#define sys_ustat 0
#define sys_symlink 0
#define sys_readlink 0
#define sys_old_readdir 0
#define sys_truncate 0
#define sys_ftruncate 0
#define sys_fchmod 0
#define sys_fchown 0
#define sys_statfs 0
#define sys_fstatfs 0
#define sys_stat 0
#define sys_lstat 0
#define sys_fstat 0
#define sys_fchdir 0
#define sys_llseek 0
#define sys_getdents 0
#define sys_readv 0
#define sys_writev 0
#define sys_pread64 0
#define sys_pwrite64 0
#define sys_chown 0
#define sys_truncate64 0
#define sys_ftruncate64 0
#define sys_stat64 0
#define sys_lstat64 0
#define sys_fstat64 0
#define sys_getdents64 0
#define sys_statfs64 0
#define sys_fstatfs64 0
#define sys_utimes 0
#define sys_openat 0
#define sys_mkdirat 0
#define sys_mknodat 0
#define sys_fchownat 0
#define sys_futimesat 0
#define sys_fstatat64 0
#define sys_unlinkat 0
#define sys_renameat 0
#define sys_linkat 0
#define sys_symlinkat 0
#define sys_readlinkat 0
#define sys_fchmodat 0
#define sys_faccessat 0
#define sys_utimensat 0
#define sys_fallocate 0
#define sys_memfd_create 0
#define sys_bpf 0
#define sys_preadv 0
#define sys_pwritev 0
#define sys_renameat2 0
#define sys_getrandom 0
#define sys_vhangup 0
#define sys_dup 0
#define sys_dup2 0
#define sys_getcwd 0
#define sys_dup3 0
#define sys_umask 0
#define sys_execve 0
#define sys_execveat 0
#define sys_pause 0
#define sys_kill 0
#define sys_sigaction 0
#define sys_sigsuspend 0
#define sys_sigpending 0
#define mips_sigreturn_entry 0
#define sys_sigprocmask 0
#define mips_rt_sigreturn_entry 0
#define sys_rt_sigaction 0
#define sys_rt_sigprocmask 0
#define sys_rt_sigpending 0
#define sys_rt_sigtimedwait 0
#define sys_rt_sigqueueinfo 0
#define sys_rt_sigsuspend 0
#define sys_sigaltstack 0
#define sys_tkill 0
#define sys_restart_syscall 0
#define sys_tgkill 0
#define sys_rt_tgsigqueueinfo 0
#define sys_futex 0
#define sys_set_robust_list 0
#define sys_get_robust_list 0
#define sys_alarm 0
#define sys_ptrace 0
#define sys_setitimer 0
#define sys_getitimer 0
#define sys_pipe 0
#define sys_pipe2 0
#define sys_socketcall 0
#define sys_accept 0
#define sys_bind 0
#define sys_connect 0
#define sys_getpeername 0
#define sys_getsockname 0
#define sys_getsockopt 0
#define sys_listen 0
#define sys_recv 0
#define sys_recvfrom 0
#define sys_recvmsg 0
#define sys_send 0
#define sys_sendmsg 0
#define sys_sendto 0
#define sys_setsockopt 0
#define sys_shutdown 0
#define sys_socket 0
#define sys_socketpair 0
#define sys_accept4 0
#define sys_recvmmsg 0
#define sys_sendmmsg 0
#define sys_newselect 0
#define sys_poll 0
#define sys_pselect6 0
#define sys_ppoll 0
#define sys_eventfd 0
#define sys_eventfd2 0
#define sys_fcntl 0
#define sys_fcntl64 0
#define sys_mount 0
#define sys_umount 0
#define sys_flock 0
#define sys_sync 0
#define sys_fsync 0
#define sys_fdatasync 0
#define sys_sync_file_range 0
#define sys_syncfs 0
#define sys_setxattr 0
#define sys_lsetxattr 0
#define sys_fsetxattr 0
#define sys_getxattr 0
#define sys_lgetxattr 0
#define sys_fgetxattr 0
#define sys_listxattr 0
#define sys_llistxattr 0
#define sys_flistxattr 0
#define sys_removexattr 0
#define sys_lremovexattr 0
#define sys_fremovexattr 0
#define sys_umount2 0
#define sys_pivot_root 0
#define sys_ioctl 0
#define sys_epoll_create 0
#define sys_epoll_ctl 0
#define sys_epoll_wait 0
#define sys_epoll_pwait 0
#define sys_epoll_create1 0
#define sys_signalfd 0
#define sys_signalfd4 0
#define sys_timerfd_create 0
#define sys_timerfd_gettime 0
#define sys_timerfd_settime 0
#define sys_sendfile 0
#define sys_sendfile64 0
#define sys_splice 0
#define sys_tee 0
#define sys_vmsplice 0
#define sys_readahead 0
// The one handler without a sys_ or mips_ prefix. Slot 117 also has ipc as its name, which does no
// harm since X drops that column; but any other use of the word ipc after this line would turn
// into 0 as well.
#define ipc 0
#define sys_inotify_init 0
#define sys_inotify_add_watch 0
#define sys_inotify_rm_watch 0
#define sys_inotify_init1 0
// The 0 completes the sum after the last slot's plus sign, and since + binds tighter than ==, the
// whole sum is compared with 70. Of the 360 slots, 290 thus have something other than ENOSYS. The
// number has to change with the list: giving one ENOSYS slot a handler makes the sum 69 and fails
// the build until 70 is changed too, so a call cannot be dropped or added by accident. An exchange
// of one ENOSYS slot for another keeps the sum and passes.
static_assert(SYSCALLS(X) 0 == 70);
#undef X
#undef STACK_ARGS

}  // namespace
