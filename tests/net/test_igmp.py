"""IGMP between the PB42 board and a host namespace: GE0 is a host TAP
device in a namespace of the test's own holding 10.231.1.2/24; the board's
/init (igmp_ctl) gives eth0 10.231.1.1/24 and joins and leaves groups on
command. igmp_host.py, inside the namespace, watches the board's reports
on a packet socket (and the join's with tcpdump -vv), sends IGMPv3, IGMPv2,
IGMPv1 and malformed queries and another host's report with scapy, and
checks what the board answers; the IGMPv2 and IGMPv1 checks on a board of
their own, which joins the groups the IGMPv3 checks leave joined. Traffic is a few dozen small frames; the
namespace is always removed. Without namespaces, /dev/net/tun, tcpdump or
scapy the test is skipped."""
import os
import unittest

import veska_parts
from netlib import archive, boot, scapy_run, scratch, tap_namespace, why_not

# The ctest entries this file runs as (see veska_parts): the older versions'
# queries on a board of their own.
PARTS = ("v3", "older_versions")

TAP = "vtap0"
BOARD = "10.231.1.1"


class Igmp(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "igmp", mac="02:00:00:00:00:aa", why=why_not("tcpdump", scapy=True))
        # The namespace's own host stays quiet: no IGMP of its own.
        self.ns.sysctl("net.ipv4.conf.all.force_igmp_version=0")

    def run_host(self, phase):
        d = scratch(self, "veska-igmp-")
        board = boot(self, self.ns, archive("igmp-ctl.cpio"), "igmp_ctl: ready", ports=[TAP],
                     icount=200_000_000_000)
        r = scapy_run(self.ns, "igmp_host.py", TAP, BOARD, os.path.join(d, "join.pcap"), phase, timeout=300)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        failed = [l for l in r.stdout.splitlines() if l.startswith("not ok")]
        self.assertEqual(failed, [], r.stdout + r.stderr + board.console())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        board.stop()
        board.assert_clean(self, ("Kernel panic", "Oops", "WARNING:", "RTNL: assertion failed"))
        return r.stdout

    def test_reports_and_queries(self):
        self.assertIn("join: two reports", self.run_host("v3"))

    @veska_parts.part("older_versions")
    def test_older_versions(self):
        self.assertIn("IGMPv1 reports (0x12) within 10 s", self.run_host("v2v1"))


if __name__ == "__main__":
    veska_parts.main(PARTS)
