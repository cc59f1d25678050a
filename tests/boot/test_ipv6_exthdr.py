"""IPv6 extension headers a program gives: the archive's /init sends
hop-by-hop and destination options as sticky options and as control
messages on UDP and raw sockets over ::1, captures each packet on "lo" with
a packet socket and compares the headers byte for byte with what it gave;
then seeded runs of random sticky options, control messages and sends,
every captured packet's header chain checked against its length."""
import concurrent.futures
import os
import re
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ipv6-exthdr.cpio")
SEEDS = (1, 2)
OPS = 20000
FAILURE = ("Oops", "Kernel panic", "Unable to handle kernel", "BUG:", "skb_under_panic", "skb_over_panic",
           "WARNING:", "not ok")


class Ipv6ExtensionHeaders(BootTestCase):
    def check(self, b):
        for bad in FAILURE:
            self.assertNotIn(bad, b.out, b.out[-4000:])
        self.assertIn("reboot: Power down", b.lines(), b.out[-4000:])
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_headers_as_given(self):
        self.check(boot(extra=["-initrd", ARCHIVE]))

    def test_seeded_runs(self):
        def run(seed):
            return seed, boot(append="exthdrseed=%d exthdrops=%d" % (seed, OPS), extra=["-initrd", ARCHIVE],
                              icount_limit=20_000_000_000, timeout=300)

        with concurrent.futures.ThreadPoolExecutor(len(SEEDS)) as pool:
            results = list(pool.map(run, SEEDS))
        for seed, b in results:
            with self.subTest(seed=seed):
                self.check(b)
                m = re.search(r"^exthdr-fuzz: seed %d: (\d+) operations, (\d+) sends" % seed, b.out, re.M)
                self.assertIsNotNone(m, b.out[-4000:])
                self.assertGreaterEqual(int(m.group(1)), OPS)


if __name__ == "__main__":
    unittest.main()
