"""Socket filters and the network core's program types: the classic check,
conversion, run-time rules, ancillary loads, tcpdump's compiled filters,
random programs, the PTP classifier and the program types' context and
helpers as self-tests; and filters on netlink sockets from a user program
(drops, truncation, reading back, the lock, option memory, a program
attached by descriptor) on the product image."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "sk-filter.cpio")


class SocketFilters(BootTestCase):
    def test_selftests_pass(self):
        b, r = selftests("sk_filter,bpf_net_types")
        self.assertSelftestsPass(b, r)
        self.assertIn("sk_filter.tcpdump_compiled_filters", r)
        self.assertIn("bpf_net_types.registered_in_order", r)

    def test_netlink_socket_filters(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertRegex(b.out, r"ok \d+ - reading it back gives -EACCES")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
