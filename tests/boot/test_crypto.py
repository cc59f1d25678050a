"""The crypto registry, its algorithms and its listing. Self-tests with test
algorithms cover the registry (best match by name, exact match by driver
name, one larval for concurrent lookups of a missing name, registration
checks, a failed test hiding an algorithm, templates and the instances a
better algorithm retires, transforms, queues, the default generator), the
block-cipher kinds, the scatterlist walkers and the front end, the IV
generators, AES and ARC4 against published vectors, and the listing's
kind-specific lines. A user program reads /proc/crypto on a fresh boot and
compares it with the listing the built-in algorithms must give."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "crypto.cpio")


class Crypto(BootTestCase):
    def test_crypto_selftests_pass(self):
        b, r = selftests("crypto,scatterlist")
        self.assertSelftestsPass(b, r)
        for name in ("crypto.concurrent_lookups_share_one_larval", "crypto.templates_instances_and_retiring",
                     "crypto.default_generator"):
            self.assertIn(name, r)
        # A test result that matches no pending registration is reported.
        self.assertIn("alg: Unexpected test result for vnobody-generic: 0", b.out)

    def test_proc_crypto_listing(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
