"""File events from user programs: the file-event archive's /init checks
the generic ioctl commands (FIONBIO, FIOASYNC, FIOCLEX/FIONCLEX, FIONREAD,
FIOQSIZE, FIGETBSZ, unknown commands) and epoll (level- and edge-triggered
and one-shot items, hang-ups, nesting with its loop and depth limits, items
that live as long as the open file, EINTR and epoll_pwait's mask), signalfd
(the record's bytes by code class, masks replaced in place, a faulting read
that keeps its signal, child exits) and timerfd (one-shot, periodic and
absolute timers, the expiry count, a faulting read that keeps it,
cancellation when the clock is set) and splice, tee, vmsplice and sendfile
(pipe to pipe, file to pipe and pipe to file at offsets, SIGPIPE and EPIPE,
the argument errors), then powers the board off. A failed
check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "fileevent.cpio")


class FileEvents(BootTestCase):
    def test_file_event_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_fiemap_selftests_pass(self):
        # Extent maps from a file system's side: no built-in one has them.
        b, r = selftests("fiemap")
        self.assertSelftestsPass(b, r)
        for name in ("fiemap.count_only_and_partial_arrays", "fiemap.refuses_unsupported_flags",
                     "fiemap.fill_completes_flags"):
            self.assertIn(name, r)

    def test_fdinfo_selftests_pass(self):
        # The fdinfo lines of epoll, signalfd and timerfd descriptors.
        b, r = selftests("fdinfo_events")
        self.assertSelftestsPass(b, r)
        for name in ("fdinfo_events.epoll_lists_items_in_tree_order",
                     "fdinfo_events.signalfd_shows_the_accepted_set",
                     "fdinfo_events.timerfd_new_monotonic_timer",
                     "fdinfo_events.epoll_user_watch_limit"):
            self.assertIn(name, r)

    def test_splice_selftests_pass(self):
        # The vectored write side, which no built-in file system installs.
        b, r = selftests("splice")
        self.assertSelftestsPass(b, r)
        self.assertIn("splice.iter_write_drains_slots_into_a_file", r)


if __name__ == "__main__":
    unittest.main()
