"""The character devices around the terminals: the random-number driver's
accounting, blocking pool, initialisation and getrandom, the hardware
generator core, the framebuffer event chain and magic SysRq (the key table,
the enable mask, the help line, the task dump, and 'b' resetting the board
even with SysRq disabled); from user mode the memory devices, the random
devices and getrandom."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, EXIT_RESET, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "chardev.cpio")

CASES = ("random.entropy_accounting_and_the_blocking_pool",
         "random.nonblocking_pool_initialisation_and_getrandom", "hwrng.registration_and_backward_reads",
         "fb_notify.clients_see_events", "sysrq.key_table_and_enable_mask", "sysrq.help_and_task_dump",
         "sysrq.sync_and_remount_reach_the_file_systems", "sysrq.registers_from_an_interrupt_only",
         "sysrq.timer_list_needs_everything_enabled", "sysrq.manual_oom_without_candidates")


class CharDevices(BootTestCase):
    def test_selftests(self):
        b, r = selftests("random,hwrng,fb_notify,sysrq")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertIn(name, r)
        self.assertIn("random: nonblocking pool is initialized", b.out)
        # The help line lists each operation once, in key order.
        help_line = [l for l in b.lines() if "HELP : " in l]
        self.assertEqual(len(help_line), 1, b.out)
        # 'o' and 'x' are there too: their owners registered them at start-up.
        self.assertIn("HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) memory-full-oom-kill(f) "
                      "kill-all-tasks(i) thaw-filesystems(j) show-memory-usage(m) nice-all-RT-tasks(n) poweroff(o) show-registers(p) "
                      "show-all-timers(q) sync(s) show-task-states(t) unmount(u) show-blocked-tasks(w) show-tlbs(x) ",
                      help_line[0])
        self.assertEqual(help_line[0].count("loglevel(0-9)"), 1)
        self.assertIn("sysrq: SysRq : This sysrq operation is disabled.", b.lines())
        # 't' names the tasks.
        self.assertIn("sysrq: SysRq : Show State", b.lines())
        self.assertRegex(b.out, r"(?m)^kthreadd +S ")

    def test_trigger_b_resets_even_disabled(self):
        b, _ = selftests("sysrq.trigger_b_resets_even_disabled")
        self.assertIn("sysrq: SysRq : Resetting", b.lines())
        self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)

    def test_user_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        # The keys the program wrote, as the log tells them.
        for text in ("sysrq: SysRq : Manual OOM execution", "sysrq: SysRq : Emergency Remount R/O",
                     "Emergency Remount complete"):
            self.assertIn(text, b.lines())
        self.assertRegex(b.out, r"Killed process \d+ \(init\)")


if __name__ == "__main__":
    unittest.main()
