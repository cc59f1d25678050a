"""Pseudo-terminals and job control inside the self-test image: pairs made
through /dev/ptmx with their devpts slaves, locking, data both ways through
N_TTY, packet mode, hangup when the master closes, devpts mount options and
index reuse, controlling terminals, foreground groups and the signals of
job control."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = ("pty.pair_data_locking_and_hangup", "pty.packet_mode_status_bytes", "pty.devpts_mount_options",
         "pty.job_control_and_hangup", "pty.controlling_terminal_rules")


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("pty")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertIn(name, r)
        # A bad option element is reported and the mount still succeeds.
        self.assertIn("devpts: called with bogus options", b.out)


if __name__ == "__main__":
    unittest.main()
