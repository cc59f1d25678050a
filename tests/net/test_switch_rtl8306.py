"""The RTL8306 on the TL-WDR4300's MDIO bus 0 in its AR8327's place, the
CPU port wired to GE0 and ports 0-3 on host TAP devices: the board fixup's
identifiers, one switch from PHY 0, its set-up (each port in a VLAN of its
own with the CPU port, VLANs off, so every host reaches every other), VLAN
mode isolating the ports, port lists switching and tagging them end to end,
the port VLAN index of a port taken out of its VLAN, trunking across an
apply, and port links following their cables."""
import re
import shutil
import unittest

from netlib import wait_until
from switch_board import BOARD, SwitchBoardCase, host_ip, tap_name
from switch_fuzz import fuzz
from tag_capture import capture


class Rtl8306(SwitchBoardCase):
    def start(self, ports=(0, 1, 2, 3), settings=""):
        self.boot("ar9344", "TL-WDR4300", list(ports),
                  lambda ids: "rtl8306,bus=mdio0,cpu=gmac0%s" % settings +
                  "".join(",port%d=%s" % (n, i) for n, i in sorted(ids.items())), monitor=True)

    def flush(self, *ns):
        for n in ns:
            self.in_ns(n, "ip", "neigh", "flush", "dev", tap_name(n))

    def test_fixup_setup_vlans_and_links(self):
        self.start()
        con = self.console()
        self.assertEqual(len(re.findall(r"Registering RTL8306S switch with Chip ID: 0x5988, version: 0x0000", con)),
                         1, con)
        for addr, want in (("00", "0x00008306"), ("04", "0x00008306"), ("01", "0x001cc850")):
            out = self.cmd("cat /sys/bus/mdio_bus/devices/ag71xx-mdio.0:%s/phy_id" % addr)
            self.assertTrue(any(o.endswith(want) for o in out), (addr, out))
        self.up_eth0(100)
        self.assertTrue(any('name="RTL8306S" vlans=16 ports=6 cpu=5' in o for o in self.cmd("dump")))

        # The set-up: VLAN p = {p, CPU} with index p, VLANs off.
        for p in range(5):
            self.assertEqual(self.value("vlan 1 %d ports" % p), "%d 5t" % p)
            self.assertEqual(self.value("port 1 %d pvid" % p), str(p))
        self.assertEqual(self.value("vlan 1 5 ports"), "0 1 2 3 4")
        self.assertEqual(self.value("global 1 enable_vlan"), "0")
        self.assertTrue(self.ping(0, BOARD))
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertTrue(self.ping(2, host_ip(3)))

        # Links follow the cables.
        self.assertEqual(self.value("port 1 0 link"), "up speed 100 full aneg")
        self.assertEqual(self.value("port 1 4 link"), "down")
        self.monitor("set_link p1 off")
        wait_until(lambda: self.value("port 1 1 link") == "down", 60, step=0.1)
        self.assertEqual(self.value("port 1 1 link"), "down")
        self.monitor("set_link p1 on")

        # Refused values.
        for line in ("set port 1 0 pvid 16", "set vlan 1 16 vid 5", "get vlan 1 16 vid", "set vlan 1 3 vid 4096",
                     "set port 1 6 pvid 1", "set global 1 trunk 2"):
            self.assertTrue(self.cmd(line)[-1].endswith("err=-22"), line)

        # Trunking round-trips, also across an apply (whose chip reset
        # returns the trunk bits to their defaults).
        resets = int(re.search(r"resets (\d+)", self.monitor("info switch")).group(1))
        for name in ("trunk", "trunk_sel"):
            self.set_ok("set global 1 %s 1" % name)
            self.assertEqual(self.value("global 1 %s" % name), "1")
        self.set_ok("set global 1 apply")
        info = self.monitor("info switch")
        self.assertEqual(int(re.search(r"resets (\d+)", info).group(1)), resets + 1)
        self.assertRegex(info, r"6\.22=0x[89a-f]")
        for name in ("trunk", "trunk_sel"):
            self.assertEqual(self.value("global 1 %s" % name), "1")
            self.set_ok("set global 1 %s 0" % name)
            self.assertEqual(self.value("global 1 %s" % name), "0")
        self.set_ok("set global 1 apply")

        # VLAN mode: the CPU port tagged, the hosts isolated.
        self.set_ok("set global 1 enable_vlan 1")
        self.assertEqual(self.value("global 1 enable_vlan"), "1")
        self.flush(0, 1, 2, 3)
        self.assertFalse(self.ping(0, host_ip(1), count=1))
        self.assertFalse(self.ping(2, host_ip(3), count=1))

        # Port lists: VLAN 1 switches hosts 0 and 1; VLAN 2 has port 2
        # tagged and port 3 untagged.
        self.set_ok("set vlan 1 1 ports 0 1 5")
        self.set_ok("set vlan 1 2 ports 2t 3 5")
        self.assertEqual(self.value("vlan 1 2 ports"), "2t 3 5t")
        self.assertEqual(self.value("port 1 0 pvid"), "1")
        self.assertEqual(self.value("port 1 3 pvid"), "2")
        self.flush(0, 1)
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertFalse(self.ping(0, host_ip(3), count=1))
        if shutil.which("tcpdump"):
            got = capture(self, 3, 2, vid=2)
            self.assertGreaterEqual(len(got), 5, got)
            self.assertFalse(any("vlan" in ln for ln in got), got)
            got = capture(self, 2, 3)
            self.assertGreaterEqual(len(got), 5, got)
            self.assertTrue(all("vlan 2" in ln for ln in got), got)

        # Port 4 taken out of VLAN 4, its port VLAN: index 15.
        self.set_ok("set vlan 1 4 ports 5")
        self.assertEqual(self.value("port 1 4 pvid"), "15")
        self.assertEqual(self.value("vlan 1 7 vid"), "7")
        self.set_ok("set vlan 1 7 vid 700")
        self.assertEqual(self.value("vlan 1 7 vid"), "700")
        self.assertNotIn("Oops", self.console())

    def test_chip_types(self):
        for setting, name in ((",type=sd", "RTL8306SD"), (",type=sdm", "RTL8306SDM")):
            self.start(ports=(), settings=setting)
            self.assertIn("Registering %s switch with Chip ID: 0x5988" % name, self.console())
            self.assertTrue(any('name="%s"' % name in o for o in self.cmd("dump")))
            self.stop()
            self.doCleanups()


    def test_bad_input(self):
        self.start(ports=(0,))
        self.up_eth0(100)
        fuzz(self, 6, 16)
        self.assertTrue(self.ping(0, BOARD))

if __name__ == "__main__":
    unittest.main()
