"""Per-CPU reference counts and the per-CPU tag pool, as self-tests: a
killed reference released once after its confirmation, a second kill
warning without a second release, reinitialisation, the start flags, going
back to per-CPU mode and exit; tag batches between the CPU cache and the
global list, the running state's -ENOSPC, a sleeping allocation woken by a
free or ended by a signal, and the size limit."""
import unittest

from veska_boot import BootTestCase, selftests


class PercpuRef(BootTestCase):
    def test_percpu_selftests_pass(self):
        b, r = selftests("percpu_ref,percpu_ida")
        self.assertSelftestsPass(b, r)
        for name in ("percpu_ref.kill_confirm_and_release_once", "percpu_ref.start_flags_and_back_to_percpu",
                     "percpu_ida.batches_caches_and_limits"):
            self.assertIn(name, r)
        self.assertRegex(b.out, r"percpu_ref_kill_and_confirm called more than once on \S+!")


if __name__ == "__main__":
    unittest.main()
