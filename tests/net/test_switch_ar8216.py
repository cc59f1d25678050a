"""The AR8216 family in the AR8327's place on the TL-WDR4300, ports 1-5 on
taps in namespaces of the test's own: the AR8316's interface word and PHY
set-up, its address table with 150 learned sources and its flushes,
mirroring and the VLAN id limit; the AR8236's VLAN isolation and tags with
its split port registers; and the AR8216 in VLAN mode, whose CPU port
carries the two-byte header both ways, with its short MIB table. Traffic is
bounded; every namespace is removed."""
import os
import re
import tempfile
import unittest

from switch_board import BOARD, HERE, PY, SwitchBoardCase, host_ip, pcap_frames, registers, tap_name


class Ar8216Family(SwitchBoardCase):
    def start(self, model, trace=None):
        self.cap = os.path.join(tempfile.mkdtemp(prefix="veska-ar8216-"), "cpu.pcap")
        extra = ["-object", "filter-dump,id=d0,netdev=cpu0,file=%s" % self.cap]
        if trace:
            extra += ["-trace-mdio", trace]
        self.boot("ar9344", "TL-WDR4300", [1, 2, 3, 4],
                  lambda ids: "%s,bus=mdio0,cpu=gmac0,id=cpu0," % model +
                  ",".join("port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  monitor=True, extra=extra)
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up", 60), self.console())

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def vlans(self, groups):
        self.set_ok("set global 1 enable_vlan 1")
        for i, (vid, ports) in enumerate(groups, 1):
            self.set_ok("set vlan 1 %d vid %d" % (i, vid))
            self.set_ok("set vlan 1 %d ports %s" % (i, ports))
        self.set_ok("set global 1 apply")

    def test_ar8316_setup_address_table_and_mirror(self):
        trace = os.path.join(tempfile.mkdtemp(prefix="veska-ar8316-"), "mdio.trace")
        self.start("ar8316", trace)
        text = self.console()
        self.assertIn("ar8316: Using port 4 as switch port", text)
        self.assertIn("switch0: Atheros AR8316 rev. 2 switch registered on ag71xx-mdio.0", text)
        self.assertEqual(registers(self.monitor("info switch"))[0x8], 0x01261be2)
        with open(trace) as f:
            writes = [ln for ln in f.read().splitlines() if ln.startswith("mdio0 addr 1 ")]
        for want in ("reg 0x4 write 0x0de0", "reg 0x9 write 0x0200", "reg 0x0 write 0x9000"):
            self.assertTrue(any(ln.endswith(want) for ln in writes), want)

        # 150 sources from port 1's host: the first 100 and the warning.
        r = self.in_ns(1, PY, os.path.join(HERE, "sniff.py"), tap_name(1), "sources", "150")
        self.assertEqual(r.stdout.strip(), "sent 150", r.stderr)
        out = self.cmd("get global 1 arl_table")
        self.assertIn("swctl: | address resolution table", out)
        self.assertIn("swctl: | Too many entries found, displaying the first 100 only!", out)
        self.assertEqual(len([ln for ln in out if re.match(r"swctl: \| Port \d: MAC ", ln)]), 100)
        self.set_ok("set port 1 1 flush_arl_table")
        out = self.cmd("get global 1 arl_table")
        self.assertFalse([ln for ln in out if ln.startswith("swctl: | Port 1: MAC 02:00:5e:10")], out)
        self.ping(2, BOARD)
        self.set_ok("set global 1 flush_arl_table")
        out = self.cmd("get global 1 arl_table")
        # The board's own IPv6 frames (reports, probes) may teach the table
        # the CPU port's address again at any moment; the hosts' are gone.
        self.assertFalse([ln for ln in out if "Port " in ln and "Port 0:" not in ln], out)

        # Mirroring through 0x078 and the port control bits.
        for line in ("set global 1 mirror_source_port 1", "set global 1 mirror_monitor_port 3",
                     "set global 1 enable_mirror_rx 1", "set global 1 enable_mirror_tx 1"):
            self.set_ok(line)
        regs = registers(self.monitor("info switch"))
        self.assertEqual((regs[0x78] >> 4) & 0xf, 3)
        self.assertEqual((regs[0x204] >> 16) & 3, 3)
        self.assertIn("swctl: set vid err=-22", self.cmd("set vlan 1 200 vid 3"))

    def test_ar8236_vlans(self):
        self.start("ar8236")
        self.assertIn("Atheros AR8236", self.console())
        self.vlans([(1, "0 1 2"), (3, "3t 4")])
        regs = registers(self.monitor("info switch"))
        # Port 4 (PHY 3): its default VLAN id in 0x508 bits 16-27, members in 0x50c.
        self.assertEqual((regs[0x508] >> 16) & 0xfff, 3)
        self.assertEqual((regs[0x50c] >> 16) & 0x7f, 0x08)
        self.assertEqual(regs[0x50c] >> 30, 3)
        self.assertTrue(self.ping(1, host_ip(2), count=4), self.console())
        self.assertTrue(self.ping(1, BOARD), self.console())
        self.assertFalse(self.ping(1, host_ip(4), count=1))
        mac4 = self.in_ns(4, "cat", "/sys/class/net/%s/address" % tap_name(4)).stdout.strip()
        self.in_ns(4, "ip", "neigh", "replace", host_ip(3), "lladdr",
                   self.in_ns(3, "cat", "/sys/class/net/%s/address" % tap_name(3)).stdout.strip(),
                   "dev", tap_name(4), "nud", "permanent")
        r = self.in_ns(3, PY, os.path.join(HERE, "switch_peer.py"), tap_name(3), "3", host_ip(3), host_ip(4), mac4,
                       "3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_ar8216_header_in_vlan_mode(self):
        self.start("ar8216")
        self.assertTrue(self.ping(1, BOARD), self.console())
        self.vlans([(1, "0 1 2 3 4")])
        self.assertTrue(self.ping(2, BOARD, count=3), self.console())
        self.monitor("info network")
        frames = pcap_frames(self.cap)
        # Towards the board: the source port in the first byte's low bits.
        to_board = [f for f in frames if len(f) > 14 and f[1] == 0x80 and f[2:8] != b"\xff" * 6 and f[0] & 7 == 2]
        from_board = [f for f in frames if f[:2] == b"\x10\x80"]
        self.assertTrue(to_board, [f[:16].hex() for f in frames[-8:]])
        self.assertTrue(from_board, [f[:16].hex() for f in frames[-8:]])
        out = self.cmd("get port 1 2 mib")
        self.assertIn("swctl: | MIB counters", out)
        self.assertFalse([ln for ln in out if "1518" in ln], out)
        self.assertTrue([ln for ln in out if "RxMaxByte" in ln], out)


if __name__ == "__main__":
    unittest.main()
