"""The TL-WDR3500's AR934X built-in switch between host namespaces: ports
1-4 and PHY 4 (which reaches eth1, MAC 0) are taps, each in a namespace of
the test's own. With VLANs off every host reaches the board's eth0 and no
other host; with VLANs on, the hosts of one VLAN reach each other through
the switch (eth0 does not see their unicast) and not those of another, and
a port tagged in its VLAN carries the tag both ways. The switch client on
the board reads and sets the attributes through the "switch" family and
reads port link; the monitor shows the registers the driver set. Traffic
is bounded; every namespace is removed."""
import re
import unittest

from switch_board import BOARD, PY, SwitchBoardCase, host_ip, port_ns, tap_name, HERE

ETH1_HOST = "10.234.0.15"


class BuiltinSwitch(SwitchBoardCase):
    def start(self):
        self.boot("ar9344", "TL-WDR3500", [1, 2, 3, 4, 5],
                  lambda ids: "builtin-switch," + ",".join("port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  monitor=True, addrs={5: ETH1_HOST})
        out = self.cmd("ifup eth0 %s/24" % BOARD)
        self.assertIn("swctl: ifup eth0 addr=0 up=0", out)
        out = self.cmd("ifup eth1 10.234.0.1/24")
        self.assertIn("swctl: ifup eth1 addr=0 up=0", out)
        self.assertTrue(self.wait_for(r"eth0: link up \(1000Mbps/Full duplex\)", 60), self.console())

    def test_ports_vlans_and_the_family(self):
        self.start()
        text = self.console()
        self.assertIn("ag71xx_mdio: Found an AR934X built-in switch", text)
        self.assertIn("ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.1:04", text)

        # The family and the switch as programs see them.
        out = self.cmd("family")
        for want in ("swctl: family name switch", "swctl: family id 20", "swctl: family version 1",
                     "swctl: family maxattr 21", "swctl: family op 1 flags 0x0c", "swctl: family op 5 flags 0x0b",
                     "swctl: family op 8 flags 0x0b", "swctl: family op 11 flags 0x0b",
                     "swctl: family op 4 flags 0x0a"):
            self.assertIn(want, out)
        self.assertEqual(self.cmd("dump"), [
            'swctl: switch id=1 dev=switch0 alias=eth0 name="AR934X built-in switch" vlans=16 ports=5 cpu=0 '
            'portmap=[ - - - - - ]',
            "swctl: dump end err=0 switches=1 done=1"])
        self.assertEqual(self.cmd("list global 1"), [
            "swctl: attr 0 type 1 enable_vlan: Enable VLAN mode",
            "swctl: attr 4096 type 5 apply: Activate changes in the hardware",
            "swctl: attr 4097 type 5 reset: Reset the switch",
            "swctl: list end err=0 attrs=3 done=0"])
        self.assertEqual(self.cmd("list port 1"), [
            "swctl: attr 4096 type 1 pvid: Primary VLAN ID",
            "swctl: attr 4097 type 4 link: Get port link information",
            "swctl: list end err=0 attrs=2 done=0"])
        self.assertEqual(self.cmd("list vlan 1"), [
            "swctl: attr 0 type 1 vid: VLAN ID",
            "swctl: attr 4096 type 3 ports: VLAN port mapping",
            "swctl: list end err=0 attrs=2 done=0"])

        # Link of a cabled port: the PHY's 100 Mbit/s, autonegotiated.
        self.assertIn("swctl: link = up speed 100 full aneg", self.cmd("get port 1 1 link"))

        # The fixed set-up the driver wrote.
        info = self.monitor("info switch")
        for want in (" 0x78=0x1f0", " 0x70=0xfa50", " 0x5c=0x6002b", " 0x4=0x40"):
            self.assertIn(want, info)
        regs = dict((int(a, 16), int(v, 16)) for a, v in re.findall(r" 0x([0-9a-f]+)=0x([0-9a-f]+)",
                                                                    info.split("registers:")[1].split("\n")[0]))
        self.assertTrue(regs[0x3c] & 0x8000)
        self.assertEqual(regs[0x2c] & 0x02010000, 0x02010000)
        self.assertEqual(regs[0x30] & 0x3fff, 0x3fff)
        self.assertTrue(regs[0x80] & (1 << 30))
        self.assertTrue(regs[0x08] & (1 << 28))
        self.assertIn(" 0:0=0x9000,4=0x0de0", info)

        # VLANs off: every host reaches the board, none another host.
        for n in (1, 2, 3, 4):
            self.assertTrue(self.ping(n, BOARD), "port %d\n%s" % (n, self.console()))
        self.assertFalse(self.ping(1, host_ip(2), count=1))
        # PHY 4 is eth1's own port.
        self.assertTrue(self.ping(5, "10.234.0.1"), self.console())

        # VLAN 1 (id 1): the board and ports 1-2; VLAN 2 (id 3): port 3
        # tagged and port 4.
        for line in ("set global 1 enable_vlan 1", "set vlan 1 1 vid 1", "set vlan 1 1 ports 0 1 2",
                     "set vlan 1 2 vid 3", "set vlan 1 2 ports 3t 4", "set global 1 apply"):
            out = self.cmd(line)
            self.assertTrue(out and out[-1].endswith("err=0"), (line, out))
        self.assertIn("swctl: ports = 3t 4", self.cmd("get vlan 1 2 ports"))
        self.assertIn("swctl: pvid = 2", self.cmd("get port 1 4 pvid"))
        self.assertIn("swctl: set pvid err=-22", self.cmd("set port 1 4 pvid 16"))
        def cpu_out():
            return int(re.search(r"port 0: link=up in=\d+ out=(\d+)", self.monitor("info switch")).group(1))
        # The hosts' unicast stays in the switch: at most their address
        # resolution's broadcast reaches the CPU port.
        self.assertTrue(self.ping(1, host_ip(2), count=4), self.console())
        before = cpu_out()
        self.assertTrue(self.ping(1, host_ip(2), count=3), self.console())
        self.assertLessEqual(cpu_out() - before, 1)
        self.assertTrue(self.ping(1, BOARD), self.console())
        self.assertFalse(self.ping(1, host_ip(4), count=1))
        # Port 3 speaks VLAN 3 in hand-made 802.1Q frames; port 4's host
        # answers untagged and the reply comes back tagged.
        mac4 = self.in_ns(4, "cat", "/sys/class/net/%s/address" % tap_name(4)).stdout.strip()
        self.in_ns(4, "ip", "neigh", "replace", host_ip(3), "lladdr",
                   self.in_ns(3, "cat", "/sys/class/net/%s/address" % tap_name(3)).stdout.strip(),
                   "dev", tap_name(4), "nud", "permanent")
        r = self.in_ns(3, PY, "%s/switch_peer.py" % HERE, tap_name(3), "3", host_ip(3), host_ip(4), mac4, "3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
        self.assertIn("sent 3 tagged replies 3", r.stdout)
        info = self.monitor("info switch")
        self.assertIn(" 1=0x07 3=0x18", info.split("vlans:")[1].split("\n")[0])

        # The LED trigger "switch0" on tp-link:green:usb (GPIO 11): lit while
        # port 1 links, blinking with its traffic, off without a speed it
        # wants and off when the cable goes.
        led = "/sys/class/leds/tp-link:green:usb/"
        self.assertIn("swctl: write %strigger: 7" % led, self.cmd("write %strigger switch0" % led))
        self.assertIn("swctl: cat %sspeed_mask: 0xf" % led, self.cmd("cat %sspeed_mask" % led))
        self.cmd("write %sport_mask 0x2" % led)
        self.assertIn("swctl: cat %sport_mask: 0x2" % led, self.cmd("cat %sport_mask" % led))
        self.cmd("sleep 400")
        self.assertIn("swctl: cat %sbrightness: 255" % led, self.cmd("cat %sbrightness" % led))
        import subprocess
        flood = subprocess.Popen(["ip", "netns", "exec", port_ns(1), "ping", "-n", "-q", "-c", "150", "-i", "0.01",
                                  BOARD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = set()
        for _ in range(40):
            out = self.cmd("cat %sbrightness" % led)
            seen.update(re.findall(r"brightness: (\d+)", " ".join(out)))
            self.cmd("sleep 60")
        flood.wait(timeout=60)
        self.assertEqual(seen, {"0", "255"})
        self.cmd("write %sspeed_mask 8" % led)
        self.cmd("sleep 400")
        self.assertIn("swctl: cat %sbrightness: 0" % led, self.cmd("cat %sbrightness" % led))
        self.cmd("write %sspeed_mask 0xf" % led)
        self.cmd("sleep 400")
        self.assertIn("swctl: cat %sbrightness: 255" % led, self.cmd("cat %sbrightness" % led))
        self.monitor("set_link p1 off")
        self.cmd("sleep 400")
        self.assertIn("swctl: cat %sbrightness: 0" % led, self.cmd("cat %sbrightness" % led))

        # Link state follows the cable; unprivileged sets are refused.
        mark = self.board.mark()
        self.monitor("set_link p2 off")
        # A second of the board's clock, its client asleep: nothing of its
        # own says the link went.
        self.cmd("sleep 1000")
        self.assertNotIn("swctl: link = down", self.board.console(mark))
        out = self.cmd("get port 1 2 link")
        self.assertIn("swctl: link = down aneg", out)
        # The MAC's link goes when every polled PHY lost it (PHY 4 is eth1's).
        self.assertNotIn("eth0: link down", self.console())
        for cable in ("p3", "p4"):
            self.monitor("set_link %s off" % cable)
        self.assertTrue(self.wait_for("eth0: link down", 30), self.console())
        self.assertIn("swctl: unpriv 0", self.cmd("unpriv"))
        self.assertIn("swctl: set enable_vlan err=-1", self.cmd("set global 1 enable_vlan 0"))
        self.assertIn("swctl: enable_vlan = 1", self.cmd("get global 1 enable_vlan"))
        self.assertNotIn("Oops", self.console())


class SwappedPhys(SwitchBoardCase):
    def test_wr841n_v8_mac0_through_phy0(self):
        # GMAC configuration bit 7: PHY address 0 is the PHY with port 5's
        # cable, and it is MAC 0's (eth0's) own port.
        self.boot("ar9344", "TL-WR841N-v8", [5], lambda ids: "builtin-switch,port5=%s" % ids[5])
        self.assertIn("ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.1:00", self.console())
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(100Mbps/Full duplex\)", 60), self.console())
        self.assertTrue(self.ping(5, BOARD, count=3), self.console())


class PocketRouter(SwitchBoardCase):
    def test_wr703n_eth0_through_phy4(self):
        # The AR9331's MAC 0 reaches the host through the switch's fifth
        # PHY, on the board's own machine.
        self.boot("TL-WR703N", "TL-WR703N", [5], lambda ids: "builtin-switch,port5=%s" % ids[5])
        self.assertIn("MIPS: machine is TP-LINK TL-WR703N v1", self.console())
        self.assertIn("ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.1:04", self.console())
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(100Mbps/Full duplex\)", 60), self.console())
        self.assertTrue(self.ping(5, BOARD, count=3), self.console())
        self.assertNotIn("Oops", self.console())


if __name__ == "__main__":
    unittest.main()
