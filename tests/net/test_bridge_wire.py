"""The PB42 board bridging two namespaces of the test's own: A's tap on
eth0, B's on eth1, with fixed MACs (A 02:00:00:00:0a:01, B
02:00:00:00:0b:01) in 10.231.9.0/24; br0 (10.231.9.1) is made by routing
netlink (the bridge client's "serve" mode) with STP off. A pings B and the
board, and moves 1 MiB to B with nc (equal SHA-256); the board's forwarding
table then holds A on eth0 and B on eth1 (reachable, master br0, no VLAN)
beside the ports' local entries. scapy frames from A, watched in B: with
unicast flooding off on eth1 an unknown destination stays away while B's
learnt address and broadcasts arrive; the pause address never crosses, the
bridge group address crosses with STP off, LLDP's only once group_fwd_mask
has bit 14. A frame with eth1's own address as its source is logged. An
ageing time of 2 s clears the learnt entries and keeps the local ones.
Port states by family-7 set-link (STP off): blocking is undone at once,
listening stops a ping and forwarding restores it, learning learns B's
source without forwarding, disabled hands frames to br0 unlearnt.
hairpin_mode sends a frame back out of eth0; isolate_mode on eth0 keeps
A's unicast to br0 and B's floods off eth0; proxy ARP on eth0 answers A for
B (which ignores ARP) with B's MAC; br0 counts both ways.
Bridged VLAN: with "vlan" br0's first port is eth0.5 instead of eth0, and
A's stack sits on VLAN 5 through the relay of the VLAN wire test
(vlan_relay.py) on A's tap; A and B (untagged) ping each other and br0,
and tcpdump -e sees only tagged frames on A's tap and only untagged on B's.
Skipped without namespaces, /dev/net/tun, nc or scapy; the namespaces are
always removed."""
import hashlib
import os
import re
import shutil
import unittest

from bridge_board import BOARD, BOARD_MAC as BOARD_MAC0, BridgeCase
from netlib import Capture, nc_listener, scratch, vlan_relay, wait_until


class BridgeWire(BridgeCase):
    NEEDS = ("nc", "ping")

    def setUp(self):
        super().setUp()
        self.dir = scratch(self, "veska-br-")

    def test_bridged_vlan(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        # A's tap carries VLAN 5 only: its stack moves to the relay's device.
        self.ns_a.ip("addr", "flush", "dev", self.TAP_A)
        self.boot("vlan")
        self.assertIn("bridge_check: eth0.5 0", self.console())
        self.expect("br0: port 1(eth0.5) entered forwarding state")
        self.expect("br0: port 2(eth1) entered forwarding state")
        self.assertTrue(re.search(r"bridge_check: br0 0 index \d+ ports 0 0 up 0 0 0 address 0", self.console()),
                        self.console())
        relay = vlan_relay(self, self.ns_a, "vv0", self.TAP_A, 5)
        self.ns_a.ip("link", "set", "vv0", "address", self.MAC_A, "mtu", "1496")
        self.ns_a.ip("addr", "add", self.A + "/24", "dev", "vv0")
        self.ns_a.ip("link", "set", "vv0", "up")
        self.move_b()

        # Each capture listens before the first echo goes by.
        dumps = [Capture(self, ns, tap) for ns, tap in ((self.ns_a, self.TAP_A), (self.ns_b, self.TAP_B))]
        for ns, target in ((self.ns_a, self.B), (self.ns_b, self.A), (self.ns_a, BOARD), (self.ns_b, BOARD)):
            r = ns.run("ping", "-n", "-c", "3", "-i", "0.3", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, "%s -> %s\n%s%s(relay %s)\n%s" % (
                ns, target, r.stdout, r.stderr, relay.p.poll(), self.console()[-2000:]))
            self.assertIn("3 packets transmitted, 3 received", r.stdout)
        for d in dumps:
            d.stop()
        tagged, untagged = ([l for l in d.text("-e", "-nn") if l.strip()] for d in dumps)
        # Both directions of A's echoes crossed A's tap, every frame with VLAN 5.
        self.assertTrue(any("vlan 5" in l and "ICMP echo request" in l for l in tagged), tagged)
        self.assertTrue(any("vlan 5" in l and "ICMP echo reply" in l for l in tagged), tagged)
        # Beside them only eth0's own IPv6 (reports, solicitations) goes
        # untagged: the trunk device has IPv6 state of its own.
        self.assertEqual([l for l in tagged if "vlan 5," not in l
                          and not (l.split()[1:2] == [BOARD_MAC0] and "ethertype IPv6" in l)], [], tagged)
        # B's tap saw the same echoes, none of them tagged.
        self.assertTrue(any("%s > %s" % (self.MAC_A, self.MAC_B) in l and "ICMP echo" in l for l in untagged), untagged)
        self.assertTrue(any("ICMP echo reply" in l and self.B + " > " + self.A in l for l in untagged), untagged)
        self.assertEqual([l for l in untagged if "802.1Q" in l or "vlan " in l], [], untagged)
        self.stop()
        relay.end()

    def test_bridging_two_namespaces(self):
        self.boot()
        self.expect("br0: port 1(eth0) entered forwarding state")
        self.expect("br0: port 2(eth1) entered forwarding state")
        self.assertIn("device eth0 entered promiscuous mode", self.console())
        self.assertIn("device eth1 entered promiscuous mode", self.console())
        m = re.search(r"bridge_check: br0 0 index (\d+) ports 0 0 up 0 0 0 address 0", self.console())
        self.assertTrue(m, self.console())
        br0 = int(m.group(1))
        self.move_b()

        # Forwarding both ways, and the board's own address.
        for target in (self.B, BOARD):
            r = self.ns_a.run("ping", "-c", "3", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + self.console()[-2000:])
        r = self.ns_b.run("ping", "-c", "2", "-W", "3", BOARD, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)

        # 1 MiB from A to B through the board.
        data = os.urandom(1 << 20)
        src, dst = os.path.join(self.dir, "src"), os.path.join(self.dir, "dst")
        with open(src, "wb") as f:
            f.write(data)
        with open(dst, "wb") as out:
            listener = nc_listener(self, self.ns_b, "-N", "-w", "60", self.B, "5001", port=5001, stdout=out)
            with open(src, "rb") as f:
                r = self.ns_a.run("nc", "-N", "-w", "60", self.B, "5001", stdin=f, text=False, timeout=180)
            self.assertEqual(r.returncode, 0, r.stderr)
            listener.p.wait(timeout=120)
        with open(dst, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())

        # The table: A behind eth0 (2), B behind eth1 (3), the ports' own
        # addresses local; every entry names br0 and none has a VLAN.
        rows = self.fdb()
        self.assertIn("fdb %s dev 2 state 0x02 master %d" % (self.MAC_A, br0), rows)
        self.assertIn("fdb %s dev 3 state 0x02 master %d" % (self.MAC_B, br0), rows)
        self.assertIn("fdb 02:00:00:00:00:10 dev 2 state 0x80 master %d" % br0, rows)
        local1 = [r for r in rows if re.match(r"fdb \S+ dev 3 state 0x80 master %d$" % br0, r)]
        self.assertEqual(len(local1), 1, rows)
        eth1_mac = local1[0].split()[1]
        self.assertFalse([r for r in rows if r.endswith("vlan")], rows)

        # Unicast flooding off on eth1: only known and broadcast frames reach B.
        self.assertEqual(self.ask("port eth1 9 0"), "0")
        seen = self.crossing(["02:00:00:00:0e:0e,88b5,unknown", self.MAC_B + ",88b5,known",
                              "ff:ff:ff:ff:ff:ff,88b5,broadcast"])
        self.assertEqual(seen, ["known", "broadcast", "end"])
        self.assertEqual(self.ask("port eth1 9 1"), "0")

        # Link-local group addresses.
        seen = self.crossing(["01:80:c2:00:00:01,88b5,pause", "01:80:c2:00:00:00,88b5,stp",
                              "01:80:c2:00:00:0e,88cc,lldp-before"])
        self.assertEqual(seen, ["stp", "end"])
        self.assertEqual(self.ask("br 9 16384"), "0")
        seen = self.crossing(["01:80:c2:00:00:0e,88cc,lldp-after", "01:80:c2:00:00:02,8809,slow"])
        self.assertEqual(seen, ["lldp-after", "end"])

        # Port states asked by family-7 set-link with STP off.
        ping = self.ping
        mark = self.board.mark()
        self.assertEqual(self.ask("state eth1 4"), "0")
        self.wait_text("br0: port 2(eth1) entered forwarding state", 60, mark)
        later = self.board.console(mark)
        self.assertIn("br0: port 2(eth1) entered blocking state", later)
        self.assertIn("br0: port 2(eth1) entered forwarding state",
                      later.split("br0: port 2(eth1) entered blocking state", 1)[1])
        # Leaving blocking starts the port's forward-delay timer, which puts
        # a learning port to forwarding when it runs out: the window below
        # that needs the port held learning opens only once the board shows
        # the timer stopped (on a busy host the steps between take longer
        # than its 15 s of the board's clock).
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "3")
        self.assertTrue(ping(self.ns_a, self.B))
        self.set_state("eth1", 1)
        self.assertFalse(ping(self.ns_a, self.B))
        self.set_state("eth1", 3)
        self.assertTrue(ping(self.ns_a, self.B, "3"))
        # Learning: B's new source is learnt, nothing reaches A; the port
        # is still learning once the window has closed.
        self.assertTrue(wait_until(lambda: self.read("/sys/class/net/eth1/brport/forward_delay_timer") == "0", 180,
                                   step=0.5), "eth1's forward-delay timer never ran out")
        self.set_state("eth1", 2)
        seen = self.crossing([self.MAC_A + ",88b5,learning"], sender=(self.ns_b, self.TAP_B, "02:00:00:00:0b:02"),
                             watcher=(self.ns_a, self.TAP_A), closing=False)
        state = self.read("/sys/class/net/eth1/brport/state")
        self.assertEqual((seen, state), ([], "2"), self.console()[-3000:])
        learnt = "fdb 02:00:00:00:0b:02 dev 3 state 0x02 master %d" % br0
        self.assertTrue(wait_until(lambda: learnt in self.fdb(), 60, step=0.2), self.fdb())
        # Disabled: frames reach br0 unlearnt.
        self.set_state("eth1", 0)
        rx = int(self.read("/sys/class/net/br0/statistics/rx_packets"))
        seen = self.crossing([self.MAC_A + ",88b5,disabled"], sender=(self.ns_b, self.TAP_B, "02:00:00:00:0b:03"),
                             watcher=(self.ns_a, self.TAP_A), closing=False)
        self.assertEqual(seen, [])
        self.assertTrue(wait_until(lambda: int(self.read("/sys/class/net/br0/statistics/rx_packets")) >= rx + 2, 60,
                                   step=0.1), self.read("/sys/class/net/br0/statistics/rx_packets"))
        self.assertFalse([r for r in self.fdb() if r.startswith("fdb 02:00:00:00:0b:03")])
        self.set_state("eth1", 3)
        self.assertTrue(ping(self.ns_a, self.B, "3"))

        # Hairpin: a frame for an address behind eth0 goes back out of eth0.
        self.frames(self.ns_a, self.TAP_A, "02:00:00:00:0a:02", "ff:ff:ff:ff:ff:ff,88b5,learn-me")
        back = ["02:00:00:00:0a:02,88b5,back"]
        self.assertEqual(self.crossing(back, watcher=(self.ns_a, self.TAP_A), closing=False), [])
        self.assertEqual(self.ask("port eth0 4 1"), "0")
        # The closing broadcast comes back too: floods may use the hairpin.
        self.assertEqual(self.crossing(back, watcher=(self.ns_a, self.TAP_A)), ["back", "end"])
        self.assertEqual(self.ask("port eth0 4 0"), "0")

        # isolate_mode on eth0: A's unicast reaches only br0, B's floods stay off eth0.
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/isolate_mode 1"), "1")
        self.assertEqual(self.crossing([self.MAC_B + ",88b5,isolated"]), ["end"])
        self.assertEqual(self.crossing(["ff:ff:ff:ff:ff:ff,88b5,flood"], sender=(self.ns_b, self.TAP_B, self.MAC_B),
                                       watcher=(self.ns_a, self.TAP_A), closing=False), [])
        self.assertTrue(ping(self.ns_a, BOARD))
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/isolate_mode 0"), "1")

        # Proxy ARP on eth0: with B silent to ARP, br0 answers A for B with B's MAC.
        self.assertTrue(ping(self.ns_b, BOARD))
        self.ns_b.run("sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8")
        self.ns_b.run("sysctl", "-qw", "net.ipv4.conf.%s.arp_ignore=8" % self.TAP_B)
        self.assertEqual(self.ask("port eth0 10 1"), "0")
        self.ns_a.run("ip", "neigh", "flush", "dev", self.TAP_A)
        self.ns_a.run("ping", "-c", "1", "-W", "2", self.B, timeout=30)
        neigh = self.ns_a.run("ip", "neigh", "show", self.B).stdout
        self.assertIn("lladdr " + self.MAC_B, neigh, neigh + self.console()[-2000:])
        self.assertEqual(self.ask("port eth0 10 0"), "0")
        self.ns_b.run("sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=0")
        self.ns_b.run("sysctl", "-qw", "net.ipv4.conf.%s.arp_ignore=0" % self.TAP_B)

        # br0 counts both ways.
        self.assertGreater(int(self.read("/sys/class/net/br0/statistics/tx_packets")), 0)
        self.assertGreater(int(self.read("/sys/class/net/br0/statistics/rx_packets")), 0)

        # A frame claiming eth1's address: logged, the local entry stays.
        self.frames(self.ns_a, self.TAP_A, eth1_mac, "ff:ff:ff:ff:ff:ff,88b5,own")
        self.expect("br0: received packet on eth0 with own address as source address")
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), self.fdb())

        # Ageing time 2 s: the silent sources (0a:02 behind eth0, 0b:02
        # behind eth1) go, the local entries stay.
        rows = self.fdb()
        for mac in ("02:00:00:00:0a:02", "02:00:00:00:0b:02"):
            self.assertTrue([r for r in rows if r.startswith("fdb " + mac)], rows)
        self.assertEqual(self.ask("br 4 200"), "0")
        # The board's own clock: 2 s of ageing and its 1 s sweep.
        self.board.wait_board_clock(self.board.board_uptime() + 3.5)
        rows = self.fdb()
        for mac in ("02:00:00:00:0a:02", "02:00:00:00:0b:02"):
            self.assertFalse([r for r in rows if r.startswith("fdb " + mac)], rows)
        self.assertIn("fdb 02:00:00:00:00:10 dev 2 state 0x80 master %d" % br0, rows)
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), rows)

        self.stop()


if __name__ == "__main__":
    unittest.main()
