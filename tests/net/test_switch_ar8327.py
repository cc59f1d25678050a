"""The TL-WDR4300's AR8327 (make run's board) between host namespaces:
ports 1-5 are taps, each in a namespace of the test's own, and the CPU port
is wired to GE0. The driver's set-up in the registers, the LAN ports
reaching only the CPU port before any VLAN is applied, two isolated VLAN
groups with a tagged CPU port in the second (seen in the CPU link's
capture), the MIB counters of 200 frames, the address-table age time,
EEE and IGMP settings, and receive mirroring of port 1 to port 3. Traffic is
bounded; every namespace is removed."""
import os
import re
import tempfile
import unittest

from netlib import Sniffer, wait_until
from switch_board import BOARD, HERE, PY, SwitchBoardCase, host_ip, pcap_frames, port_ns, registers, tap_name


class Ar8327(SwitchBoardCase):
    def start(self):
        self.cap = os.path.join(tempfile.mkdtemp(prefix="veska-ar8327-"), "cpu.pcap")
        self.boot("ar9344", "TL-WDR4300", [1, 2, 3, 4, 5],
                  lambda ids: "ar8327,bus=mdio0,cpu=gmac0,id=cpu0,eee=on," +
                  ",".join("port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  monitor=True, extra=["-object", "filter-dump,id=d0,netdev=cpu0,file=%s" % self.cap])
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(1000Mbps/Full duplex\)", 60), self.console())

    def mac(self, n):
        return self.in_ns(n, "cat", "/sys/class/net/%s/address" % tap_name(n)).stdout.strip()

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def frames_in(self, n):
        """The frames the switch has taken in on port n."""
        return int(re.search(r"^port %d: .* in=(\d+) " % n, self.monitor("info switch"), re.M).group(1))

    def test_registers_vlans_mib_and_settings(self):
        self.start()
        self.assertIn("switch0: Atheros AR8327 rev. 2 switch registered on ag71xx-mdio.0", self.console())
        out = self.cmd("dump")
        self.assertIn('swctl: switch id=1 dev=switch0 alias=ag71xx_mdio name="Atheros AR8327" vlans=128 ports=7 '
                      'cpu=0 portmap=[ - - - - - - - ]', out)

        regs = registers(self.monitor("info switch"))
        self.assertEqual(regs[0x04], 0x07600000)
        self.assertEqual(regs[0x7c], 0x7e)
        self.assertEqual([regs[0x50], regs[0x54], regs[0x58], regs[0x5c]], [0xc737c737, 0, 0, 0x30c300])
        self.assertEqual(regs[0x620] & ~0xf0, 0x4f0 & ~0xf0)
        self.assertEqual(regs[0x624], 0x7f7f7f)
        self.assertEqual(regs[0x78] & 0x3fff, 9028)
        self.assertTrue(regs[0x30] & 1)
        for p in range(1, 6):
            self.assertEqual(regs[0x7c + 4 * p], 0x1200, p)

        # A linked PHY port with EEE (MMD 7 0x8000 bits 1-2) reports both flags.
        self.assertIn("swctl: link = up speed 1000 full aneg txflow rxflow eee100 eee1000",
                      self.cmd("get port 1 1 link"))
        self.assertIn("swctl: link = up speed 1000 full txflow rxflow", self.cmd("get port 1 0 link"))

        # Before any VLAN is applied the LAN ports reach the CPU port only.
        for n in (1, 4):
            self.assertTrue(self.ping(n, BOARD), self.console())
        self.assertFalse(self.ping(1, host_ip(2), count=1))

        # VLAN 1: the board and ports 1-2; VLAN 2: the CPU tagged, 3 and 4.
        for line in ("set global 1 enable_vlan 1", "set vlan 1 1 vid 1", "set vlan 1 1 ports 0 1 2",
                     "set vlan 1 2 vid 2", "set vlan 1 2 ports 0t 3 4", "set global 1 apply"):
            self.set_ok(line)
        self.assertIn("swctl: ports = 0t 3 4", self.cmd("get vlan 1 2 ports"))
        self.assertTrue(self.ping(1, host_ip(2), count=4), self.monitor("info switch"))
        self.assertTrue(self.ping(1, BOARD), self.console())
        self.assertTrue(self.ping(3, host_ip(4), count=3), self.console())
        self.assertFalse(self.ping(1, host_ip(3), count=1))
        self.monitor("info network")
        tagged = [f for f in pcap_frames(self.cap) if f[12:14] == b"\x81\x00" and (f[15] | (f[14] & 0xf) << 8) == 2]
        self.assertTrue(tagged, "no frame tagged 2 on the CPU link: %r" % [f[:18].hex() for f in pcap_frames(self.cap)][-12:])

        # 200 frames of 1,196 bytes (1,200 with the FCS) from port 1's host.
        self.set_ok("set port 1 1 reset_mib")
        before = self.frames_in(1)
        r = self.in_ns(1, PY, os.path.join(HERE, "sniff.py"), tap_name(1), "send", "200", "1196", "02:00:00:00:99:01")
        self.assertEqual(r.stdout.strip(), "sent 200", r.stderr)
        # The counters are read once the switch has taken all 200 in: they
        # may still wait in the tap when the sender ends.
        self.assertTrue(wait_until(lambda: self.frames_in(1) >= before + 200, 60, step=0.1),
                        self.monitor("info switch"))
        out = self.cmd("get port 1 1 mib")
        self.assertIn("swctl: | MIB counters", out)
        self.assertIn("swctl: | Rx1518Byte  : 200", out)
        # Besides them at most the host's address resolution (64-byte frames).
        text = "\n".join(out)
        small = int(re.search(r"Rx64Byte    : (\d+)", text).group(1))
        good = re.search(r"RxGoodByte  : (\d+) \((\S+ KiB)\)", text)
        self.assertEqual(int(good.group(1)), 240000 + 64 * small, text)
        if not small:
            self.assertEqual(good.group(2), "234.3 KiB")
        self.set_ok("set global 1 reset_mibs")
        out = self.cmd("get port 1 2 mib")
        self.assertIn("swctl: | No MIB data", out)

        # The address-table age time, "arl_table", EEE and IGMP.
        for value in ("3", "458749", "2147483647"):
            self.assertIn("swctl: set arl_age_time err=-22", self.cmd("set global 1 arl_age_time " + value))
        self.set_ok("set global 1 arl_age_time 4")
        self.set_ok("set global 1 apply")
        self.assertEqual(registers(self.monitor("info switch"))[0x618] & 0xffff, 1)
        self.set_ok("set global 1 arl_age_time 300")
        self.set_ok("set global 1 apply")
        self.assertEqual(registers(self.monitor("info switch"))[0x618] & 0xffff, 43)
        self.assertIn("swctl: get arl_table err=-122", self.cmd("get global 1 arl_table"))
        self.assertIn("swctl: set enable_eee err=-122", self.cmd("set port 1 6 enable_eee 1"))
        self.set_ok("set port 1 1 enable_eee 1")
        self.set_ok("set global 1 apply")
        self.assertEqual(registers(self.monitor("info switch"))[0x100] & 0x10, 0)
        for attr in ("igmp_snooping", "igmp_v3"):
            self.set_ok("set global 1 %s 1" % attr)
            self.assertIn("swctl: %s = 1" % attr, self.cmd("get global 1 " + attr))
            self.set_ok("set global 1 %s 0" % attr)
            self.assertIn("swctl: %s = 0" % attr, self.cmd("get global 1 " + attr))

        # Receive mirroring of port 1 to port 3.
        for line in ("set global 1 mirror_source_port 1", "set global 1 mirror_monitor_port 3",
                     "set global 1 enable_mirror_rx 1"):
            self.set_ok(line)
        regs = registers(self.monitor("info switch"))
        self.assertTrue(regs[0x66c] & (1 << 25))
        self.assertEqual((regs[0x620] >> 4) & 0xf, 3)
        # Port 3's listener is in place before port 1's host sends; its four
        # echo requests come to port 3 as well.
        mine = bytes.fromhex(self.mac(1).replace(":", ""))

        def requests(frames):
            return [f for _, f in frames if f[6:12] == mine and f[12:14] == b"\x08\x00" and f[23] == 1 and f[34] == 8]
        sniff = Sniffer(self, port_ns(3), tap_name(3))
        self.ping(1, BOARD, count=4)
        sniff.wait(lambda fr: len(requests(fr)) >= 4)
        self.assertEqual(len(requests(sniff.stop())), 4, self.monitor("info switch"))
        self.assertNotIn("Oops", self.console())


if __name__ == "__main__":
    unittest.main()
