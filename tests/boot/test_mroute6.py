"""IPv6 multicast routing from its daemon's side on the PB42 board (eth0
2001:db8:1::1/64, eth1 2001:db8:2::1/64): the archive's /init takes charge
through a raw ICMPv6 socket with eth0 as interface 0 and eth1 as 1. The
board's own UDP to ff0e::1:2 out of eth0 (hop limit 5) loops back to the
multicast routing as a daemon would see a neighbour's: one type-1 upcall,
four packets queued and the fifth dropped; the installed entry (0 to 1)
sends the four and the later one out of eth1. Checked on its lines: the
option and ioctl errors, mc_forwarding, the counters, /proc/net/ip6_mr_vif
and ip6_mr_cache, the family-129 dump and group-10 announcements, a route
query answered from the entry, a query that times out with -145 together
with its unresolved entry's deletion after 10 s, and what outlives the
daemon's socket."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "mroute6.cpio")
PHY = ["-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]
S, G, G2 = "2001:db8:1:0:0:0:0:1", "ff0e:0:0:0:0:0:1:2", "ff0e:0:0:0:0:0:1:3"
ENTRY = "family 129 dst/src 128/128 table 254 protocol 17 rtype 5 attrs 15 2=%s 1=%s" % (S, G)


class Mroute6Daemon(BootTestCase):
    def test_daemon_on_the_board(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE] + PHY, timeout=300)
        for bad in ("Kernel panic", "Oops", "WARNING:", "RTNL: assertion failed"):
            self.assertNotIn(bad, b.out)
        got = [l.split("mroute6_daemon: ", 1)[1].rstrip() for l in b.lines() if "mroute6_daemon: " in l]
        want_in_order = [
            "configured (eth0 0 0, eth1 0 0)",
            "200 on a udp socket: -122",
            "200: 0, again from another socket: -125",
            "conf/all/mc_forwarding = 1",
            "206: 0 0x0305, 208: -99",
            "202 flags 1: -22, slot 32: -23",
            "mif 0 eth0: 0, mif 1 eth1: 0, mif 1 again: -125",
            "conf/eth1/mc_forwarding = 1",
            "207: 0",
            "counters of slot 2 (count 2): -22",
            "mif 3 lo: 0",
            "counters of free slot 2: -126",
            "delete mif 3: 0, again -126",
            "ip6_mr_vif| Interface      BytesIn  PktsIn  BytesOut PktsOut Flags",
            "ip6_mr_vif|  0 eth0              0       0         0       0 00000",
            "ip6_mr_vif|  1 eth1              0       0         0       0 00000",
            # Five sent, one upcall; the unresolved entry with parent -1.
            "upcall 40 bytes: mbz 0 type 1 mif 0 src %s grp %s" % (S, G),
            "upcalls: 1",
            "ip6_mr_cache| Group                            Origin                           Iif      Pkts  Bytes     "
            "Wrong  Oifs",
            "ip6_mr_cache| ff0e:0000:0000:0000:0000:0000:0001:0002 2001:0db8:0001:0000:0000:0000:0000:0001 -1         0"
            "        0        0",
            "group 10: type 24 " + ENTRY,
            # The entry forwards the four queued (49 bytes each) and "later" (53).
            "204 (parent 0, mif 1): 0",
            "group 10: type 24 %s 3=eth0 9(eth1 hops 1) 17(4 196 0)" % ENTRY,
            "mif 0 counters: in 5/249 out 0/0",
            "mif 1 counters: in 0/0 out 5/249",
            "entry counters: packets 5 bytes 249 wrong 0",
            "ip6_mr_vif|  0 eth0            249       5         0       0 00000",
            "ip6_mr_vif|  1 eth1              0       0       249       5 00000",
            "ip6_mr_cache| ff0e:0000:0000:0000:0000:0000:0001:0002 2001:0db8:0001:0000:0000:0000:0000:0001 0          5"
            "      249        0  1:1",
            "dump: type 24 %s 3=eth0 9(eth1 hops 1) 17(5 249 0)" % ENTRY,
            "dump: done",
            "query: type 24 family 10 dst/src 128/128 table 255 protocol 3 rtype 5 attrs 15 1=%s 2=%s 3=eth0 "
            "9(eth1 hops 1) 17(5 249 0) 4 6 12 20" % (G, S),
            # Queued: the first answer carries the route message alone.
            "upcall 40 bytes: mbz 0 type 1 mif 0 src %s grp %s" % (S, G2),
            "query: type 24 family 10 dst/src 128/128 table 255 protocol 3 rtype 1 attrs",
            "query: error -145",
            "group 10: type 25 family 129 dst/src 128/128 table 254 protocol 17 rtype 5 attrs 15 2=%s 1=%s" % (S, G2),
            "static mif 2 lo: 0, static entry: 0",
            "201 from another socket: -13",
            "daemon closes: 0",
            "conf/all/mc_forwarding = 0",
            "conf/eth1/mc_forwarding = 0",
            "ip6_mr_vif|  2 lo                0       0         0       0 08000",
            "ip6_mr_cache| ff0e:0000:0000:0000:0000:0000:0001:0003 2001:0db8:0001:0000:0000:0000:0000:0001 2          0"
            "        0        0",
            "group 10: type 25 family 129 dst/src 128/128 table 254 protocol 17 rtype 5 attrs 15 2=%s 1=%s 9() "
            "17(5 249 0)" % (S, G),
            "cleanup: 0 0",
            "unprivileged (setresuid 0 0): 202 -13, 200 0",
            "done",
        ]
        pos = 0
        for w in want_in_order:
            self.assertIn(w, got[pos:], "\n".join(got))
            pos = got.index(w, pos) + 1
        # One upcall per unresolved pair, none for the fifth packet.
        self.assertEqual(sum(1 for l in got if l.startswith("upcall ")), 2, "\n".join(got))
        # After the daemon left, only the static interface is listed.
        i = got.index("daemon closes: 0")
        self.assertNotIn("ip6_mr_vif|  0 eth0", "\n".join(got[i:]))
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
