"""The link-message fuzzer as /init: seeded streams of 20,000 new, set,
delete and get link requests with random headers, attributes and nests,
mixed with IPv4 and IPv6 address and route requests, source-keyed routes
sent twice, the loopback MTU below and above the IPv6 minimum and IPv6 UDP
and TCP sockets through the made devices, on a board with only the
loopback device (the made bridges and VLANs carry everything) and on one
with an Ethernet port, with three processes making requests at once, with
a root and a uid 1000 process at once, and as uid 1000 alone. No run may
oops, warn or leave a device waiting for its references; at the end every
made device is deleted (the sockets still open) and freed. The runs are
independent and go in parallel."""
import concurrent.futures
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "link-fuzz.cpio")
OPS = 20000
RUNS = (
    (1, "ar9344", "", ["-m", "64"]),
    (2, "ar9344", "", ["-m", "64"]),
    (3, "ar9344", "", ["-m", "64"]),
    (4, "ar7161", "machtype=PB42 ethaddr=02:00:00:00:00:10 ", []),
    (5, "ar9344", "fuzzworkers=3 ", ["-m", "64"]),
    (6, "ar9344", "fuzzworkers=2 fuzzunpriv=1 ", ["-m", "64"]),
    (7, "ar9344", "fuzzunpriv=1 ", ["-m", "64"]),
)
FINDINGS = ("Oops", "Unable to handle kernel", "Kernel bug", "Kernel panic", "WARNING:", "BUG:",
            "unaligned access", "to become free", "double free", "not ok")


def run(seed, machine, append, extra):
    return seed, boot(machine=machine, append="%sfuzzseed=%d fuzzops=%d" % (append, seed, OPS),
                      extra=extra + ["-initrd", ARCHIVE], timeout=300)


class LinkFuzz(BootTestCase):
    def test_seeds_end_clean(self):
        with concurrent.futures.ThreadPoolExecutor(len(RUNS)) as pool:
            for seed, b in pool.map(lambda r: run(*r), RUNS):
                with self.subTest(seed=seed):
                    tail = "\n".join(b.lines()[-60:])
                    for bad in FINDINGS:
                        self.assertFalse(bad in b.out, "seed %d: %r\n%s" % (seed, bad, tail))
                    self.assertRegex(b.out, r"ok \d+ - seed %d: %d requests answered" % (seed, OPS))
                    self.assertRegex(b.out, r"ok \d+ - every device the run made is deleted and freed", tail)
                    self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
