"""TL-WR1043ND's RTL8366RB switch on GPIO lines 18 and 19, held by SoC
reset bit 8, its ports 0-3 host TAP devices: the driver finds the chip,
eth0 links on the CPU port, the ports start isolated in their own VLANs,
and VLAN ports, PVIDs, port disable, mirroring, rate limits, LEDs and MIB
counters work from the switch client, end to end through the emulated
chip."""
import os
import re
import shutil
import subprocess
import unittest

from switch_board import BOARD, HERE, PY, SwitchBoardCase, host_ip, port_ns, tap_name
from tag_capture import capture

DEVICE = "rtl8366rb,sda=18,sck=19,reset=8,cpu=gmac0"


def counters(out):
    """The "mib" text as {name: value}."""
    got = {}
    for line in out:
        m = re.match(r"swctl: \| (\S+) +: (\S+)$", line)
        if m:
            got[m.group(1)] = m.group(2)
    return got


class Rtl8366rb(SwitchBoardCase):
    def start(self, extra_device="", ports=(0, 1, 2, 3), extra=()):
        self.boot("ar9132", "TL-WR1043ND", list(ports),
                  lambda ids: DEVICE + extra_device + "".join(",port%d=%s" % (n, i) for n, i in sorted(ids.items())),
                  monitor=True, extra=extra)

    def up(self):
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(1000Mbps/Full duplex\)", 60), self.console())

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def get(self, line):
        out = self.cmd("get " + line)
        self.assertTrue(out, line)
        return out[-1]

    def mac(self, n):
        return self.in_ns(n, "cat", "/sys/class/net/%s/address" % tap_name(n)).stdout.strip()

    def test_probe_vlans_ports_and_attributes(self):
        self.start()
        con = self.console()
        self.assertEqual(con.count("Realtek RTL8366RB ethernet switch driver version 0.2.4"), 1)
        self.assertIn("rtl8366rb rtl8366rb: using GPIO pins 18 (SDA) and 19 (SCK)", con)
        self.assertIn("rtl8366rb rtl8366rb: RTL5937 ver. 0 chip found", con)
        self.up()
        out = self.cmd("dump")
        self.assertTrue(any(re.search(r'alias=rtl8366rb name="RTL8366RB" vlans=4096 ports=6 cpu=5', o) for o in out),
                        out)

        # Each LAN port in a VLAN of its own with the CPU port; VLAN 6 all.
        self.assertIn("swctl: | VLAN 1: Ports: '05', members=0021, untag=0021, fid=0",
                      self.cmd("get vlan 1 1 info"))
        self.assertIn("swctl: | VLAN 6: Ports: '012345', members=003f, untag=003f, fid=0",
                      self.cmd("get vlan 1 6 info"))
        for p in range(6):
            self.assertIn("swctl: pvid = %d" % (p + 1), self.cmd("get port 1 %d pvid" % p))
        self.assertTrue(self.ping(0, BOARD))
        self.assertTrue(self.ping(1, BOARD))
        self.assertFalse(self.ping(0, host_ip(1)))

        # VLAN 1 with ports 0, 1 and 5: ports 0 and 1 switch.
        self.set_ok("set vlan 1 1 ports 0 1 5")
        self.set_ok("set global 1 apply")
        for p in (0, 1, 5):
            self.assertIn("swctl: pvid = 1", self.cmd("get port 1 %d pvid" % p))
        # The isolated try left a failed neighbour entry behind.
        self.in_ns(0, "ip", "neigh", "flush", "dev", tap_name(0))
        self.assertTrue(self.ping(0, host_ip(1)))
        self.assertFalse(self.ping(0, host_ip(2), count=1))

        # VLAN ids: 1-15 until 4K mode, then up to 4094.
        self.assertIn("swctl: get info err=-22", self.cmd("get vlan 1 100 info"))
        self.set_ok("set global 1 enable_vlan4k 1")
        self.assertIn("swctl: enable_vlan = 1", self.cmd("get global 1 enable_vlan"))
        self.assertIn("swctl: | VLAN 100: Ports: '', members=0000, untag=0000, fid=0",
                      self.cmd("get vlan 1 100 info"))
        self.assertIn("swctl: get info err=-22", self.cmd("get vlan 1 4095 info"))

        # Rate limits in units of 64 kbit/s, 0 meaning none.
        for value, back in ((0, 1048512), (64, 64), (65, 128)):
            self.set_ok("set port 1 0 rate_in %d" % value)
            self.assertIn("swctl: rate_in = %d" % back, self.cmd("get port 1 0 rate_in"))
        self.set_ok("set port 1 1 rate_out 640")
        self.assertIn("swctl: rate_out = 640", self.cmd("get port 1 1 rate_out"))
        self.set_ok("set port 1 0 rate_in 0")

        # Refused values.
        for line in ("set global 1 blinkrate 6", "set vlan 1 1 fid 8", "set port 1 4 led 3",
                     "get port 1 4 led", "set port 1 6 disable 1", "set port 1 6 rate_in 64",
                     "set port 1 9 reset_mib", "get port 1 6 mib"):
            self.assertTrue(self.cmd(line)[-1].endswith("err=-22"), line)
        self.set_ok("set port 1 2 led 7")
        self.assertIn("swctl: led = 7", self.cmd("get port 1 2 led"))
        self.set_ok("set port 1 5 led 9")
        regs = self.monitor("info switch")
        self.assertIn("rtl8366rb sda=18 sck=19", regs)
        self.set_ok("set global 1 enable_qos 1")
        self.assertIn("swctl: enable_qos = 1", self.cmd("get global 1 enable_qos"))
        self.assertIn("ctrl=0x", regs)
        self.assertNotIn("Oops", self.console())

    def test_disable_mirror_and_mib(self):
        self.start()
        self.up()
        # Port disable cuts the host off; enabling brings it back.
        self.assertTrue(self.ping(2, BOARD))
        self.set_ok("set port 1 2 disable 1")
        self.assertIn("swctl: disable = 1", self.cmd("get port 1 2 disable"))
        self.assertFalse(self.ping(2, BOARD, count=1))
        self.set_ok("set port 1 2 disable 0")
        self.assertTrue(self.ping(2, BOARD))

        # Mirroring of port 0's received frames to port 2.
        for line in ("set global 1 mirror_source_port 0", "set global 1 mirror_monitor_port 2",
                     "set global 1 enable_mirror_rx 1"):
            self.set_ok(line)
        self.assertIn("mirror=0x0120", self.monitor("info switch"))
        # The sniffer listens before the first echo goes, and waits for the
        # four mirrored requests (a generous bound only ends a stuck run).
        sniff = subprocess.Popen(["ip", "netns", "exec", port_ns(2), PY, os.path.join(HERE, "sniff.py"),
                                  tap_name(2), "recv", self.mac(0), "120", "4"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: sniff.poll() is None and sniff.kill())
        self.assertEqual(sniff.stdout.readline().strip(), "listening")
        self.ping(0, BOARD, count=4)
        out, _ = sniff.communicate(timeout=180)
        self.assertGreaterEqual(int(out.split()[1]), 4, out)
        self.set_ok("set global 1 enable_mirror_rx 0")

        # 200 frames of 1196 bytes from port 0's host.
        self.assertTrue(self.ping(0, BOARD, count=1))
        before = counters(self.cmd("get port 1 0 mib"))
        self.assertEqual(len(before), 33, before)
        r = self.in_ns(0, "ping", "-n", "-q", "-c", "200", "-i", "0.01", "-s", "1154", "-W", "2", BOARD, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        after = counters(self.cmd("get port 1 0 mib"))
        self.assertEqual(int(after["EtherStatsPkts1024to1518Octets"]) -
                         int(before["EtherStatsPkts1024to1518Octets"]), 200)
        grown = int(after["IfInOctets"]) - int(before["IfInOctets"])
        self.assertTrue(240000 <= grown < 241000, grown)
        self.assertGreaterEqual(int(after["IfOutOctets"]) - int(before["IfOutOctets"]), 0)
        self.set_ok("set port 1 0 reset_mib")
        self.assertEqual(counters(self.cmd("get port 1 0 mib"))["EtherStatsPkts1024to1518Octets"], "0")

    @unittest.skipUnless(shutil.which("tcpdump"), "no tcpdump")
    def test_tagged_members(self):
        self.start(ports=(0, 1))
        self.up()
        # VLAN 5: port 0 tagged, port 1 untagged (its port VLAN id follows).
        self.set_ok("set vlan 1 5 ports 0t 1")
        self.assertIn("swctl: pvid = 5", self.cmd("get port 1 1 pvid"))
        for mode in ("member configurations", "4K table"):
            # From the untagged host: the tagged host sees VLAN 5's tag.
            got = capture(self, 0, 1)
            self.assertGreaterEqual(len(got), 5, (mode, got))
            self.assertTrue(all("vlan 5" in line for line in got), (mode, got))
            # From the tagged host: the untagged host sees no tag.
            got = capture(self, 1, 0, vid=5)
            self.assertGreaterEqual(len(got), 5, (mode, got))
            self.assertFalse(any("vlan" in line for line in got), (mode, got))
            self.set_ok("set global 1 enable_vlan4k 1")

    def test_busy_counters_read_error(self):
        self.start(",mib-busy=on", ports=(0,))
        out = self.cmd("get port 1 0 mib")
        self.assertIn("swctl: | Port 0 MIB counters", out)
        vals = counters(out)
        self.assertEqual(len(vals), 33)
        self.assertEqual(set(vals.values()), {"error"})

    def test_chip_that_never_acknowledges(self):
        import tempfile
        trace = os.path.join(tempfile.mkdtemp(prefix="veska-rtl8366rb-"), "gpio.trace")
        self.start(",nak=on", ports=(0,), extra=["-gpio-trace", trace])
        con = self.console()
        self.assertIn("rtl8366rb rtl8366rb: ACK timeout", con)
        self.assertIn("rtl8366rb rtl8366rb: unable to read chip id", con)
        self.assertIn("rtl8366rb rtl8366rb: chip detection failed, err=-145", con)
        self.assertIn("ag71xx ag71xx.0: unable to find MII bus on device 'rtl8366rb'", con)
        self.assertFalse(any("RTL8366RB" in o for o in self.cmd("dump")))
        self.emu.stdin.write("quit\n")
        self.emu.stdin.flush()
        self.emu.wait(timeout=60)
        events = []
        with open(trace) as f:
            for line in f:
                w = line.split()
                if len(w) >= 3 and w[1] == "smi0":
                    events.append(" ".join(w[2:]))
                elif len(w) == 4 and w[1] == "exit" and w[2] in ("gpio18", "gpio19"):
                    events.append("exit %s %s" % (w[2], w[3]))
        # The command byte is refused, the frame still ends with a stop, and
        # both lines float high at the end (let go by the driver).
        self.assertEqual(events[:3], ["start", "0xa9 nak", "stop"], events)
        self.assertNotIn("read", " ".join(events))
        self.assertIn("exit gpio18 1", events)
        self.assertIn("exit gpio19 1", events)

    def test_other_chip_id(self):
        self.start(",chip-id=0x1234", ports=(0,))
        con = self.console()
        self.assertIn("rtl8366rb rtl8366rb: unknown chip id (1234)", con)
        self.assertIn("rtl8366rb rtl8366rb: chip detection failed, err=-19", con)


if __name__ == "__main__":
    unittest.main()
