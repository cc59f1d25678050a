"""Link messages from a user program on the PB42: get requests and their
errors, the attributes in their order, set link by index and by name with
the group-1 notification, a refused short address, a half-applied change
that keeps its rename and logs why, the IPv4 settings carried in the link
message, operational states and new-link refusals."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "link.cpio")
WARNING = ("A link change request failed with some changes committed already. Interface wan8 may have been "
           "left with an inconsistent configuration, please check.")


class LinkMessages(BootTestCase):
    def test_link_checks_pass(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertRegex(b.out, r"ok \d+ - the old name back")
        self.assertIn(WARNING, b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
