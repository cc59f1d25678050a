"""IC+ switches on the TL-WDR4300's MDIO bus 0 in its AR8327's place, the
CPU port wired to GE0 and PHY ports on host TAP devices: the driver finds
the IP175C, eth0 links at 100 Mbit/s, the reset as the MDIO trace shows it,
free forwarding with VLANs off, isolation, tagging and PVIDs end to end in
VLAN mode with the registers behind them, port status, speed, tagging and
direct register access; then the IP175A, IP175D and IP178C set-ups and a
chip of an unknown model number."""
import os
import re
import shutil
import tempfile
import unittest

from netlib import wait_until
from switch_board import BOARD, SwitchBoardCase, host_ip, tap_name
from switch_fuzz import fuzz
from tag_capture import capture


def registers(info):
    line = info.split("registers:")[1].split("\n")[0]
    return dict(((int(a), int(r)), int(v, 16)) for a, r, v in re.findall(r" (\d+)\.(\d+)=0x([0-9a-f]+)", line))


def writes(lines):
    """(addr, reg, value) of each MDIO write, with the read that follows it."""
    out = []
    for i, ln in enumerate(lines):
        m = re.match(r"mdio0 addr (\d+) reg 0x([0-9a-f]+) write 0x([0-9a-f]+)$", ln)
        if not m:
            continue
        nxt = lines[i + 1] if i + 1 < len(lines) else ""
        read_back = nxt.startswith("mdio0 addr %s reg 0x%s read" % (m.group(1), m.group(2)))
        out.append((int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16), read_back))
    return out


class Ip17xx(SwitchBoardCase):
    def start(self, model="ip175c", ports=(0, 1, 2, 3), settings=""):
        self.trace = os.path.join(tempfile.mkdtemp(prefix="veska-ip17xx-"), "mdio.trace")
        self.boot("ar9344", "TL-WDR4300", list(ports),
                  lambda ids: "%s,bus=mdio0,cpu=gmac0%s" % (model, settings) +
                  "".join(",port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  monitor=True, extra=["-trace-mdio", self.trace])

    def trace_lines(self):
        self.monitor("info switch")  # flushes the trace
        with open(self.trace) as f:
            return f.read().splitlines()

    def text(self, line):
        out = self.cmd("get " + line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))
        return "\n".join(o[len("swctl: | "):] for o in out if o.startswith("swctl: | "))

    def regs(self):
        return registers(self.monitor("info switch"))

    def test_ip175c_probe_reset_and_attributes(self):
        self.start()
        self.assertIn("IP17xx: Found IP175C at ag71xx-mdio.0:00", self.console())
        self.up_eth0(100)
        out = self.cmd("dump")
        self.assertTrue(any(re.search(r'alias=eth0 name="IP175C" vlans=16 ports=6 cpu=5', o) for o in out), out)
        attrs = [o for o in self.cmd("list port 1") if o.startswith("swctl: attr")]
        names = [a.split()[5].rstrip(":") for a in attrs]
        self.assertEqual(names[:3], ["status", "link", "tagged"], attrs)
        self.assertTrue(any(a.startswith("swctl: attr 4096 ") and " pvid:" in a for a in attrs), attrs)
        self.assertFalse(any(a.startswith("swctl: attr 4097 ") for a in attrs), attrs)

        # The reset: each write read back at once.
        w = writes(self.trace_lines())
        seq = [(30, 0, 0x175c)] + [(p, 0, 0x8000) for p in range(5)] + [(29, 31, 0x175c)]
        plain = [x[:3] for x in w]
        for i in range(len(plain)):
            if plain[i:i + len(seq)] == seq:
                self.assertTrue(all(x[3] for x in w[i:i + len(seq)]), w[i:i + len(seq)])
                break
        else:
            self.fail(plain[:40])

        # Entry ids, name, status, speed and direct access.
        self.assertEqual(self.value("vlan 1 0 vid"), "16")
        for e in (1, 7, 15):
            self.assertEqual(self.value("vlan 1 %d vid" % e), str(e))
        self.assertEqual(self.text("global 1 name"), "IP175C")
        self.assertEqual(self.text("port 1 0 status"), "up, 100 Mbps, full duplex, auto-negotiate")
        self.assertEqual(self.text("port 1 5 status"), "up, 100 Mbps, cpu port")
        self.assertEqual(self.value("port 1 5 link"), "100")
        self.assertEqual(self.value("port 1 0 link"), "100")
        self.set_ok("set global 1 phy 1")
        self.set_ok("set global 1 reg 2")
        self.assertEqual(self.value("global 1 val"), str(0x0243))
        self.set_ok("set global 1 reg 0")
        self.set_ok("set port 1 1 link 10")
        self.assertEqual(int(self.value("global 1 val")) & 0x3000, 0)
        self.set_ok("set port 1 1 link 100")
        self.assertEqual(int(self.value("global 1 val")) & 0x3000, 0x2000)
        self.set_ok("set port 1 1 link 55")
        self.assertEqual(int(self.value("global 1 val")) & 0x3000, 0x1000)
        for t in (0, 1, 2, 3):
            if t < 3:
                self.set_ok("set port 1 2 tagged %d" % t)
                self.assertEqual(self.value("port 1 2 tagged"), str(t))
        self.set_ok("set global 1 phy 40")
        for line in ("get global 1 val", "set global 1 val 5", "set port 1 5 link 10", "set port 1 6 tagged 1",
                     "get port 1 9 status", "set vlan 1 3 vid 4096", "set port 1 0 pvid 16"):
            self.assertTrue(self.cmd(line)[-1].endswith("err=-22"), line)

        # A cable pulled: down, negotiation pending.
        self.monitor("set_link p0 off")
        want = "down, auto-negotiate (in progress)"
        wait_until(lambda: self.text("port 1 0 status") == want, 60, step=0.1)
        self.assertEqual(self.text("port 1 0 status"), want)
        self.assertNotIn("Oops", self.console())

    def test_ip175c_forwarding_and_vlans(self):
        self.start()
        self.up_eth0(100)
        # VLANs off: every port reaches every other.
        self.assertTrue(self.ping(0, BOARD))
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertTrue(self.ping(2, host_ip(3)))

        # VLAN 1: ports 0, 1 and the CPU; VLAN 2: port 2 tagged, port 3;
        # port 4, in no VLAN, keeps the remove-tag bit that VLAN mode gives.
        self.set_ok("set global 1 enable_vlan 1")
        self.set_ok("set vlan 1 1 ports 0 1 5")
        self.set_ok("set vlan 1 2 ports 2t 3")
        self.assertEqual(self.value("vlan 1 2 ports"), "2t 3")
        for p, pvid in ((0, 1), (1, 1), (3, 2), (5, 1)):
            self.assertEqual(self.value("port 1 %d pvid" % p), str(pvid))
        regs = self.regs()
        self.assertEqual(regs[(29, 23)], 1 << 13 | 1 << 6 | 1 << 7 | 1 << 9 | 1 << 10 | 1 << 0)
        self.assertEqual(regs[(30, 9)], 0x80 | 2)
        self.assertEqual(regs[(30, 1)], 0x2300)
        self.assertEqual(regs[(30, 2)], 0x000c)
        self.assertEqual(regs[(29, 19)], 0x8383)
        self.assertEqual([regs.get((29, r), 0) for r in (24, 25, 27, 30)], [1, 1, 2, 1])
        for n in (0, 1, 2, 3):
            self.in_ns(n, "ip", "neigh", "flush", "dev", tap_name(n))
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertTrue(self.ping(1, BOARD))
        self.assertFalse(self.ping(0, host_ip(3), count=1))
        self.assertFalse(self.ping(3, BOARD, count=1))

        # Tagged frames from port 2's host reach port 3 untagged, and the
        # other way round they gain VLAN 2's tag.
        if shutil.which("tcpdump"):
            got = capture(self, 3, 2, vid=2)
            self.assertGreaterEqual(len(got), 5, got)
            self.assertFalse(any("vlan" in ln for ln in got), got)
            got = capture(self, 2, 3)
            self.assertGreaterEqual(len(got), 5, got)
            self.assertTrue(all("vlan 2" in ln for ln in got), got)

        # Ten entries in use: the group count at its maximum.
        self.set_ok("set vlan 1 9 ports 4")
        self.assertEqual(self.regs()[(30, 9)] & 7, 7)
        # VLANs off again: free forwarding.
        self.set_ok("set global 1 enable_vlan 0")
        self.assertEqual(self.regs().get((30, 9), 0) & 0x80, 0)
        self.in_ns(0, "ip", "neigh", "flush", "dev", tap_name(0))
        self.assertTrue(self.ping(0, host_ip(3)))

    def test_other_models(self):
        # IP175A: five ports, the apply bit in 0.18.
        self.start("ip175a", ports=(0,))
        self.assertIn("IP17xx: Found IP175A at ag71xx-mdio.0:00", self.console())
        self.up_eth0(100)
        self.assertTrue(any('name="IP175A" vlans=16 ports=5 cpu=4' in o for o in self.cmd("dump")))
        self.set_ok("set global 1 apply")
        self.assertEqual(self.regs()[(0, 18)] & 0x80, 0x80)
        self.assertTrue(self.ping(0, BOARD))
        self.stop()
        self.doCleanups()

        # IP175D: its reset value and VLAN table.
        self.start("ip175d", ports=(0, 1))
        self.assertIn("IP17xx: Found IP175D at ag71xx-mdio.0:00", self.console())
        self.up_eth0(100)
        plain = [x[:3] for x in writes(self.trace_lines())]
        self.assertIn((20, 2, 0x175d), plain)
        self.assertIn((22, 3, 0x8100), plain)
        self.assertIn((22, 14, 1), plain)  # VLANs off: entry 0 gets id 1
        self.assertIn((23, 0, 0x3f3f), plain)
        self.set_ok("set global 1 enable_vlan 1")
        self.set_ok("set vlan 1 3 vid 100")
        self.set_ok("set vlan 1 3 ports 0 1 5")
        regs = self.regs()
        self.assertEqual(regs[(22, 14 + 3)], 100)
        self.assertEqual(regs[(22, 10)] & 0x8, 0x8)
        self.assertEqual(regs[(23, 1)] >> 8, 0x23)
        self.assertEqual(regs[(22, 4)], 100)
        self.in_ns(0, "ip", "neigh", "flush", "dev", tap_name(0))
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertTrue(self.ping(0, BOARD))
        self.stop()
        self.doCleanups()

        # IP178C: nine ports, CPU 8, reset 0x55aa.
        self.start("ip178c", ports=(0,))
        self.assertIn("IP17xx: Found IP178C at ag71xx-mdio.0:00", self.console())
        self.assertTrue(any('name="IP178C" vlans=16 ports=9 cpu=8' in o for o in self.cmd("dump")))
        self.assertIn((30, 0, 0x55aa), [x[:3] for x in writes(self.trace_lines())])
        self.stop()
        self.doCleanups()

        # Model number 0x19: refused, no switch.
        self.start("ip175c", ports=(0,), settings=",model-number=0x19")
        self.assertIn("IP17xx: Found an unknown IC+ switch with model number 19, revision 0.", self.console())
        self.assertFalse(any("IP175" in o for o in self.cmd("dump")))


    def test_bad_input(self):
        self.start(ports=(0,))
        self.up_eth0(100)
        fuzz(self, 6, 16)
        self.assertTrue(self.ping(0, BOARD))

if __name__ == "__main__":
    unittest.main()
