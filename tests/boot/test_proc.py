"""Process control from user mode on the emulated board: identity and
credentials with the capability rules, process groups and sessions,
priorities, resource limits, usage, the system's names, prctl and sysinfo."""
import unittest

from veska_boot import BootTestCase, selftests


class ProcessControl(BootTestCase):
    def test_selftests(self):
        b, r = selftests("proc")
        self.assertSelftestsPass(b, r)
        for name in ("proc.dropping_root_is_for_good", "proc.sessions", "proc.process_groups",
                     "proc.resource_limits", "proc.names", "proc.prctl_options"):
            self.assertIn(name, r)
        # The legacy capget version is reported once, with the caller's name.
        self.assertEqual(b.out.count("uses 32-bit capabilities (legacy support in use)"), 1, b.out)


if __name__ == "__main__":
    unittest.main()
