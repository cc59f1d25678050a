"""/proc, /proc/sys, /sys/kernel and debugfs from a user program: the proc
archive's /init mounts proc, sysfs and debugfs and reads its own process
directory (stat fields against getpid and getppid, status, statm, maps,
cmdline, the self links), the system files, the root listing, /proc/sys
with its range checks, modes and errors, mount options, debugfs values and
the clock-source files, then powers the board off. A failed check makes
init exit with its number instead. The kernel's side of the registries
runs as self-tests."""
import os
import re
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "proc.cpio")


class ProcFiles(BootTestCase):
    def test_proc_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        # Every address-space file asks with an identity to check.
        self.assertNotIn("without PTRACE_MODE_", b.out)
        self.assertRegex(b.out, r"ok \d+ - /proc/PID/auxv of another process: root reads it")
        # /proc/cmdline is the command line the kernel reports at boot.
        booted = re.search(r"^(?:\[[ 0-9.]+\] )?Kernel command line: (.*)$", b.out, re.M)
        shown = re.search(r"^(?:\[[ 0-9.]+\] )?# cmdline: (.*)$", b.out, re.M)
        self.assertIsNotNone(booted, b.out)
        self.assertIsNotNone(shown, b.out)
        self.assertEqual(shown.group(1), booted.group(1))
        # The rejected proc options are reported with their wording.
        self.assertIn("proc: hidepid value must be between 0 and 2.", b.out)
        self.assertIn('proc: unrecognized mount option "bogus" or missing value', b.out)
        self.assertRegex(b.out, r"(?m)^(?:\[[ 0-9.]+\] )?# clocksource: MIPS$")
        # The obsolete sysctl call is reported once per name.
        self.assertEqual(b.out.count("warning: process `init' used the deprecated sysctl system call with 1.55.\n"), 1,
                         b.out)
        self.assertEqual(b.out.count("nr_pdflush_threads exported in /proc is scheduled for removal"), 1, b.out)
        # drop_caches reports each write until one with bit 2 silences it.
        for value, times in (("1", 1), ("2", 1), ("4", 1), ("3", 0)):
            self.assertEqual(b.out.count("init (1): drop_caches: %s\n" % value), times, b.out)

    def test_proc_selftests_pass(self):
        b, r = selftests("procfs")
        self.assertSelftestsPass(b, r)
        for name in ("procfs.entry_names_and_order", "procfs.removal_drains_and_leaks", "procfs.sysctl_registration",
                     "procfs.debugfs_values", "procfs.sysctl_handlers", "procfs.time_conversions_and_timer_report"):
            self.assertIn(name, r)
        self.assertIn("create '/proc/123' by hand", b.out)
        self.assertIn("name len 256", b.out)
        self.assertIn("proc_dir_entry 'veska_t/dup' already registered", b.out)
        self.assertIn("attempt to add to permanently empty directory", b.out)
        self.assertIn("remove_proc_entry: removing non-empty directory 'veska_t/full', leaking at least 'child'",
                      b.out)
        self.assertIn("sysctl table check failed: kernel/foo/bar bogus .mode 0755", b.out)
        self.assertIn("sysctl table check failed: veska_t/nodata No data", b.out)
        self.assertIn("sysctl table check failed: veska_t/nodata No maxlen", b.out)
        self.assertIn("sysctl duplicate entry: /kernel//ostype", b.out)
        # The timer report: its header, the four bases, the tick device.
        report = b.out[b.out.index("Timer List Version: v0.8"):]
        self.assertIn("HRTIMER_MAX_CLOCK_BASES: 4", report)
        self.assertEqual(report.count("active timers:"), 4)
        self.assertIn("Clock Event Device: MIPS", report)


if __name__ == "__main__":
    unittest.main()
