"""The bridge client on the PB42 (both GMACs on capture back ends): new
bridges with refused addresses, change requests applied in order up to the
first error, the bridge and port reports in their attribute order, ports
joining and leaving by the master attribute, port requests, family-7
set-link and VLAN entries, forwarding-table requests with their messages
and notifications, and multicast-database requests (refused records, add
and delete with their group-26 notifications, router ports by setting, a
dump of 500 groups over several messages) with the snooping settings by
attribute and file. The kernel's notices are checked as logged."""
import os
import tempfile
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "bridge.cpio")


def board_ports(archive, d):
    """The archive as RAM disk, and both GMACs on capture back ends in d."""
    extra = ["-initrd", archive, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]
    for unit in (0, 1):
        extra += ["-netdev", "pcap,id=n%d,out=%s/%d.pcap" % (unit, d, unit),
                  "-device", "gmac,unit=%d,netdev=n%d" % (unit, unit)]
    return extra


class BridgeClient(BootTestCase):
    def test_bridge_checks_pass(self):
        with tempfile.TemporaryDirectory() as d:
            b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10", extra=board_ports(ARCHIVE, d))
        self.assertNotIn("not ok", b.out, b.out[-4000:])
        self.assertRegex(b.out, r"ok \d+ - and gone again")
        self.assertRegex(b.out, r"ok \d+ - the dump lists all 500")
        # Entry notifications are 64 bytes without flags, router ones 36
        # bytes marked multi-part; the dump's messages carry family 0.
        self.assertIn("bridge_check: event 84 len 64 flags 0x0 port 3 group 239.1.1.1 state 0", b.out)
        self.assertIn("bridge_check: event 85 len 64 flags 0x0 port 3 group 239.1.1.1 state 0", b.out)
        self.assertIn("bridge_check: event 84 len 36 flags 0x2 router 2", b.out)
        self.assertIn("bridge_check: mdb message family 0 flags 0x2", b.out)
        self.assertIn("bridge_check: mdb 5 port 3 group 239.1.1.1 state 1 vid 0 proto 0x0800", b.out)
        for notice in ("br0: port 1(eth0) entered forwarding state", "br0: port 2(eth1) entered forwarding state",
                       "bridge: RTM_NEWNEIGH with invalid state 0x1",
                       "bridge: RTM_NEWNEIGH with invalid ether address",
                       "RTM_NEWNEIGH with unconfigured vlan 5 on br0",
                       "bridge: RTM_DELNEIGH with unconfigured vlan 5 on br0",
                       "device eth0 entered promiscuous mode",
                       "PF_BRIDGE: br_mdb_parse() with invalid entry",
                       "PF_BRIDGE: br_mdb_parse() with invalid ifindex",
                       "PF_BRIDGE: br_mdb_parse() with unknown ifindex",
                       "PF_BRIDGE: br_mdb_parse() with non-bridge",
                       "PF_BRIDGE: br_mdb_parse() with invalid attr",
                       "bridge: automatic filtering via arp/ip/ip6tables has been deprecated. Update your scripts "
                       "to load br_netfilter if you need this."):
            self.assertIn(notice, b.out)
        # The dump: br0's own lists, then each port's local entry and the
        # permanent one, all with master br0 and no VLAN attribute.
        fdb = [l.split("bridge_check: ", 1)[1] for l in b.lines() if l.startswith("bridge_check: fdb")]
        self.assertIn("fdb 02:00:00:00:0c:01 dev 3 state 0x80 master 5", fdb)
        self.assertTrue(any(l.startswith("fdb 02:00:00:00:00:10 dev 2 state 0x80 master 5") for l in fdb), fdb)
        self.assertFalse(any(l.endswith("vlan") for l in fdb), fdb)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_neighbour_dump_lists_every_entry_once(self):
        # 5000 and then 30000 static stations over three bridges: the dump
        # goes on over many parts and lists each entry once, as brforward.
        with tempfile.TemporaryDirectory() as d:
            b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                     extra=board_ports(os.path.join(TARGET, "fdb-dump.cpio"), d), icount_limit=20_000_000_000,
                     timeout=600)
        self.assertNotIn("not ok", b.out, b.out[-4000:])
        self.assertRegex(b.out, r"ok \d+ - the dump lists each of the 30000 stations once")
        self.assertRegex(b.out, r"ok \d+ - every bridge's local entries once, as brforward lists them")
        self.assertIn("reboot: Power down", b.lines(), b.out[-4000:])
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
