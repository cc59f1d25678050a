"""Multicast routing from its daemon's side on the PB42 board (eth0
10.231.1.1/24, eth1 10.231.2.1/24): the archive's /init takes charge of the
default table through a raw IGMP socket and prints one line per result,
compared with the golden text: the errors of options 200-211 for other
sockets and bad values, VIFs by address and by index with max VIF moving,
register and tunnel-plus-index flags refused, a tunnel VIF refused without
"tunl0" and, with the test tunnel driver loaded, made as "dvmrp5" and taken
down with its VIF, /proc/net/ip_mr_vif and ip_mr_cache (an
unresolved entry with parent -1), the counter ioctls, a get-route queued as
an unresolved packet that reaches the daemon as a 28-byte upcall and is
answered once the entry is installed, a family-128 dump and the group-6
announcements, a get-route that times out with -145 after 10 s together
with the deletion of its unresolved entry, and the daemon's exit: mc_forwarding
back to 0, static VIFs and entries kept, the daemon's own gone. The
in-kernel cases of the forwarding path run on test devices."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "mroute.cpio")
PHY = ["-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]


class MrouteDaemon(BootTestCase):
    def test_daemon_interface_matches_golden(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE] + PHY, timeout=300)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        got = [l.split("mroute_daemon: ", 1)[1] for l in b.lines() if "mroute_daemon: " in l]
        with open(os.path.join(HERE, "mroute_daemon.golden")) as f:
            want = f.read().splitlines()
        self.assertEqual(got, want, b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_forwarding_cases(self):
        b, r = selftests("ipmr", machine="ar7161", append="machtype=PB42")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 8, b.out)


if __name__ == "__main__":
    unittest.main()
