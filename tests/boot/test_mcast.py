"""Socket multicast memberships from a user program on the PB42 board (eth0
with its PHY, eth1 renamed "uplink01"): the archive's /init checks joins and
leaves with their errors and limits, the source options 37-41 and 42-48,
filter reads in both forms with their stored lengths, closing a socket,
address auto-join and the delivery of looped-back datagrams through source
filters and the receive-all-groups flag, printing TAP. /proc/net/igmp and
/proc/net/mcfilter, printed at two points, match the golden texts below.
The self-tests check the querier and timer columns of /proc/net/igmp, the
option memory memberships are charged, and a membership whose device went
before its socket."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "mcast.cpio")

# Two sources blocked by one exclude-mode membership of 239.1.2.3 on eth0.
GOLDEN_TWO_BLOCKED = """\
mcast: two blocked sources
mcast: mcfilter| Idx Device        MCA        SRC    INC    EXC
mcast: mcfilter|   2   eth0 0xef010203 0x0ae70104      0      1
mcast: mcfilter|   2   eth0 0xef010203 0x0ae70105      0      1
"""

# 239.1.2.3 joined twice on eth0 and once on uplink01, where 10.231.1.4 is
# blocked: names padded to 10 in igmp, cut to 6 in mcfilter; groups newest
# first; 224.0.0.1 on every device with users 1; IGMPv3 groups have no
# report timer running.
GOLDEN_TWO_DEVICES = """\
mcast: memberships on two devices
mcast: igmp| Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter
mcast: igmp| 1\tlo        :     1      V3
mcast: igmp| \t\t\t\tE0000001     1 0:00000000\t\t0
mcast: igmp| 2\teth0      :     2      V3
mcast: igmp| \t\t\t\tEF010203     2 0:00000000\t\t0
mcast: igmp| \t\t\t\tE0000001     1 0:00000000\t\t0
mcast: igmp| 3\tuplink01  :     2      V3
mcast: igmp| \t\t\t\tEF010203     1 0:00000000\t\t0
mcast: igmp| \t\t\t\tE0000001     1 0:00000000\t\t0
mcast: mcfilter| Idx Device        MCA        SRC    INC    EXC
mcast: mcfilter|   3 uplink 0xef010203 0x0ae70104      0      1
"""


def section(lines, title):
    """The title line and the file lines printed right after it."""
    out = []
    for i, line in enumerate(lines):
        if line == title:
            out.append(line)
            for rest in lines[i + 1:]:
                if not rest.startswith("mcast: igmp| ") and not rest.startswith("mcast: mcfilter| "):
                    break
                out.append(rest)
            break
    return "".join(l + "\n" for l in out)


class Multicast(BootTestCase):
    def test_membership_checks_pass(self):
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                 extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
                        "-netdev", "pcap,id=n0", "-device", "gmac,unit=0,netdev=n0"])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out, b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        lines = b.lines()
        self.assertEqual(section(lines, "mcast: two blocked sources"), GOLDEN_TWO_BLOCKED, b.out)
        self.assertEqual(section(lines, "mcast: memberships on two devices"), GOLDEN_TWO_DEVICES, b.out)
        self.assertIn("reboot: Power down", lines, b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_selftests_pass(self):
        b, results = selftests("igmp_proc,igmp_sock")
        self.assertNotIn("WARNING:", b.out)
        self.assertSelftestsPass(b, results)


if __name__ == "__main__":
    unittest.main()
