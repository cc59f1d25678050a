"""Scheduling policies, priorities and affinity from user mode on the
emulated board: the calls' error cases, the attribute record's size rules,
the affinity mask and a FIFO task taking the processor from a normal one."""
import unittest

from veska_boot import BootTestCase, selftests


class SchedPolicy(BootTestCase):
    def test_selftests(self):
        b, r = selftests("sched_policy")
        self.assertSelftestsPass(b, r)
        self.assertIn("sched_policy.fifo_preempts_normal", r)


if __name__ == "__main__":
    unittest.main()
