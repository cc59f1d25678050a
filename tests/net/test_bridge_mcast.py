"""IGMP snooping on the PB42 board's br0 (eth0 to namespace A, eth1 to B,
10.231.9.0/24, the bridge client's "serve" mode), with the host's own
multicast stack and scapy frames as the peers. br0 is querier with a
query response interval of 100, so a querier counts after 1 s.

- Own querier (seen in A): general queries to 01:00:5E:00:00:01 from
  0.0.0.0 (br0's address with multicast_query_use_ifaddr), IHL 6, TOS 0xC0,
  total length 32, TTL 1, DF, router alert 94 04 00 00, code 10; two startup
  queries a startup interval apart.
- No members: A's 20-datagram stream to 239.1.2.3 stays away from B; it
  floods with multicast_snooping 0.
- B joins (host socket, IGMPv2 forced): the dump shows 239.1.2.3 on eth1,
  state 0, VLAN 0, protocol 0x0800; the stream reaches B; B's report does
  not reach A, an IGMPv3 report to 224.0.0.22 does.
- B leaves: a group-specific query leaves eth1 only (224.0.0.1, group
  239.1.2.3, code 10); the membership goes after 2 x 1 s, at once with
  fast leave; a scapy report alone expires after the membership interval.
- Another querier (scapy, 10.231.9.5 on eth0): eth0 becomes a router port
  (dump router nest, type-84 notification), the board stays silent, and the
  router port ends after the querier interval (type 85).
- Router ports by setting: eth0 at 2 gets unknown multicast, at 0 never;
  br0's own multicast_router 2 takes it too.
- br0 as member: a board socket joining 239.1.2.4 gets A's stream.
- Multicast to unicast on eth1, with two hosts behind B's tap on a host
  bridge: two port groups, each host gets the stream to its own MAC; with
  hairpin_mode too, one host's stream reaches the other as unicast and
  never comes back to its sender.
- Malformed: an IGMPv3 report whose records run past the data, and a
  10-byte query, are dropped.
Skipped without namespaces, /dev/net/tun or scapy; the namespaces are
always removed."""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS_A = "veska-mcA-%d" % os.getpid()
NS_B = "veska-mcB-%d" % os.getpid()
TAP_A, TAP_B = "vmca0", "vmcb0"
MAC_A, MAC_B = "02:00:00:00:0a:01", "02:00:00:00:0b:01"
BOARD, A, B = "10.231.9.1", "10.231.9.10", "10.231.9.11"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "bridge.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "bridge_peer.py")
SNOOP = os.path.join(HERE, "snoop_peer.py")
G1, G2, G3 = "239.1.2.3", "239.1.2.4", "239.1.2.5"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(ns, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no scapy"
    r = subprocess.run(["ip", "netns", "add", NS_A + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS_A + "-probe"], capture_output=True)
    return None


def igmp_fields(hexip):
    b = bytes.fromhex(hexip)
    ihl = (b[0] & 15) * 4
    m = b[ihl:]
    return {"ihl": b[0] & 15, "tos": b[1], "len": int.from_bytes(b[2:4], "big"), "df": bool(b[6] & 0x40),
            "ttl": b[8], "src": ".".join(map(str, b[12:16])), "dst": ".".join(map(str, b[16:20])),
            "opt": b[20:ihl].hex(), "type": m[0], "code": m[1], "group": ".".join(map(str, m[4:8]))}


class BridgeSnooping(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
                in_ns(ns, "sysctl", "-qw", key + "=1")
        for tap, mac in ((TAP_A, MAC_A), (TAP_B, MAC_B)):
            ip("-n", NS_A, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", NS_A, "link", "set", tap, "address", mac)
        ip("-n", NS_A, "addr", "add", A + "/24", "dev", TAP_A)
        ip("-n", NS_A, "link", "set", TAP_A, "up")

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in self.console():
                return True
            time.sleep(0.1)
        return False

    def ask(self, command):
        r = in_ns(NS_A, PY, PEER, "ask", BOARD, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout.strip()

    def board_lines(self, command, prefix):
        mark = len(self.lines)
        answer = self.ask(command)
        # The board prints the command's own line after the rows, before it
        # answers; the console reader may still be behind the answer.
        self.assertTrue(self.wait_after(mark, "bridge_check: %s: " % command, 60), self.console()[-2000:])
        return answer, [l.split("bridge_check: ", 1)[1].strip() for l in self.lines[mark:]
                        if "bridge_check: " + prefix in l]

    def wait_after(self, mark, start, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if any(start in l for l in self.lines[mark:]):
                return True
            time.sleep(0.05)
        return False

    def mdb(self):
        return [l for l in self.board_lines("mdb", "")[1] if l.startswith(("mdb ", "router "))]

    def events(self):
        return self.board_lines("events", "event ")[1]

    def write(self, path, value):
        self.assertEqual(self.ask("write %s %s" % (path, value)), str(len(str(value))), path)

    def bg(self, ns, *args, first="ready"):
        p = subprocess.Popen(["ip", "netns", "exec", ns, PY, SNOOP, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertEqual(p.stdout.readline().strip(), first, p.stderr.read() if p.poll() is not None else "")
        return p

    def scapy(self, ns, tap, mac, *args):
        r = in_ns(ns, PY, SNOOP, "igmp", tap, mac, *args, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def stream_seen(self, group, sender=(NS_A, A), watcher=(NS_B, TAP_B)):
        """Frames of a 20-datagram stream from the sender to `group` that
        arrive at the watcher: their destination MACs."""
        w = self.bg(watcher[0], "watch", watcher[1], "4", group)
        r = in_ns(sender[0], PY, SNOOP, "stream", sender[1], group, "20", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        out, _ = w.communicate(timeout=30)
        return [l.split()[1] for l in out.splitlines() if l.startswith("udp ")]

    def captured(self, p):
        out, _ = p.communicate(timeout=60)
        return [json.loads(l) for l in out.splitlines() if l.startswith("{")]

    def boot(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS_A, EMU, "-nographic", "-no-reboot", "-icount-limit", "4000000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10 serve",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP_A, "-device", "gmac,unit=0,netdev=t0",
             "-netdev", "tap,id=t1,ifname=%s,script=no,downscript=no" % TAP_B, "-device", "gmac,unit=1,netdev=t1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        self.lines = []

        def reader():
            for line in emu.stdout:
                self.lines.append(line)

        threading.Thread(target=reader, daemon=True).start()
        self.assertTrue(self.wait_for("bridge_check: ready", 240), self.console())
        return emu

    def test_igmp_snooping(self):
        emu = self.boot()
        self.assertTrue(self.wait_for("br0: port 2(eth1) entered forwarding state", 60), self.console())
        m = re.search(r"bridge_check: br0 0 index (\d+) ", self.console())
        self.assertTrue(m, self.console())
        br0 = int(m.group(1))
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/24", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "up")
        # B speaks IGMPv2 from the start, as the board's queries would make it.
        in_ns(NS_B, "sysctl", "-qw", "net.ipv4.conf.%s.force_igmp_version=2" % TAP_B)
        for ns in (NS_A, NS_B):
            self.assertEqual(in_ns(ns, "ping", "-c", "1", "-W", "3", BOARD, timeout=30).returncode, 0)
        bridge = "/sys/class/net/br0/bridge/"
        for name, v in (("multicast_query_response_interval", 100), ("multicast_startup_query_interval", 100),
                        ("multicast_query_interval", 300), ("multicast_membership_interval", 500)):
            self.write(bridge + name, v)

        # The own querier, heard in A: two startup queries a second apart.
        cap = self.bg(NS_A, "capture", TAP_A, "3.5")
        self.assertEqual(self.ask("br 25 1"), "0")
        queries = [q for q in self.captured(cap) if igmp_fields(q["ip"])["type"] == 0x11]
        self.assertGreaterEqual(len(queries), 2, queries)
        f = igmp_fields(queries[0]["ip"])
        self.assertEqual(queries[0]["dst"], "01:00:5e:00:00:01")
        self.assertEqual((f["ihl"], f["tos"], f["len"], f["df"], f["ttl"], f["opt"]), (6, 0xC0, 32, True, 1, "94040000"))
        self.assertEqual((f["src"], f["dst"], f["code"], f["group"]), ("0.0.0.0", "224.0.0.1", 10, "0.0.0.0"))
        gap = queries[1]["t"] - queries[0]["t"]
        self.assertTrue(0.6 < gap < 1.6, gap)
        self.assertEqual(self.read_mc("multicast_querier"), "1")

        # No members: the stream stays away from B; without snooping it floods.
        time.sleep(1.2)
        self.assertEqual(self.stream_seen(G1), [])
        self.write(bridge + "multicast_snooping", 0)
        self.assertEqual(len(self.stream_seen(G1)), 20)
        self.write(bridge + "multicast_snooping", 1)

        # B joins: its report makes the membership and stays away from A.
        cap = self.bg(NS_A, "capture", TAP_A, "2.5")
        joined = self.bg(NS_B, "join", B, G1, "30", first="joined")
        reports = [q for q in self.captured(cap) if igmp_fields(q["ip"])["type"] in (0x16, 0x22)]
        self.assertEqual(reports, [])
        self.assertIn("mdb %d port 3 group %s state 0 vid 0 proto 0x0800" % (br0, G1), self.mdb())
        self.assertEqual(len(self.stream_seen(G1)), 20)
        # An IGMPv3 report to 224.0.0.22 floods (its records only add).
        cap = self.bg(NS_A, "capture", TAP_A, "6")
        self.scapy(NS_B, TAP_B, MAC_B, "v3", "1", "4:239.1.2.7:0")
        self.assertIn("mdb %d port 3 group 239.1.2.7 state 0 vid 0 proto 0x0800" % br0, self.mdb())
        v3 = [q for q in self.captured(cap) if igmp_fields(q["ip"])["type"] == 0x22]
        self.assertEqual(len(v3), 1)
        # A record count past the data: dropped, so A hears nothing.
        cap = self.bg(NS_A, "capture", TAP_A, "6")
        self.scapy(NS_B, TAP_B, MAC_B, "v3", "3", "4:239.1.2.8:0")
        self.assertEqual([q for q in self.captured(cap) if igmp_fields(q["ip"])["type"] == 0x22], [])

        # B leaves: a group-specific query goes out of eth1 only.
        cap_a = self.bg(NS_A, "capture", TAP_A, "3.5")
        cap_b = self.bg(NS_B, "capture", TAP_B, "3.5")
        joined.kill()
        joined.wait()
        seen_b = [igmp_fields(q["ip"]) for q in self.captured(cap_b)]
        seen_a = [igmp_fields(q["ip"]) for q in self.captured(cap_a)]
        gsq = [f for f in seen_b if f["type"] == 0x11 and f["group"] == G1]
        self.assertTrue(gsq, seen_b)
        self.assertEqual((gsq[0]["dst"], gsq[0]["code"]), ("224.0.0.1", 10))
        self.assertEqual([f for f in seen_a if f["type"] == 0x11 and f["group"] == G1], [])
        self.assertNotIn("group %s" % G1, " ".join(self.mdb()))
        self.assertEqual(self.stream_seen(G1), [])

        # Fast leave: gone at once.
        self.assertEqual(self.ask("port eth1 7 1"), "0")
        joined = self.bg(NS_B, "join", B, G1, "1", first="joined")
        time.sleep(0.5)
        self.assertIn("mdb %d port 3 group %s state 0 vid 0 proto 0x0800" % (br0, G1), self.mdb())
        joined.wait(timeout=10)
        time.sleep(0.4)
        self.assertNotIn("group %s" % G1, " ".join(self.mdb()))
        self.assertEqual(self.ask("port eth1 7 0"), "0")

        # A report nobody renews expires after the membership interval.
        self.scapy(NS_B, TAP_B, "02:00:00:00:0b:09", "report", "239.1.2.9")
        time.sleep(0.5)
        self.assertIn("group 239.1.2.9", " ".join(self.mdb()))
        # The board had the report before that request: the membership
        # interval (5 s) runs out by its clock.
        self.wait_board_clock(self.uptime() + 5.5)
        self.assertNotIn("group 239.1.2.9", " ".join(self.mdb()))

        # Another querier on eth0: a router port while it is heard, and the
        # board keeps quiet.
        self.write(bridge + "multicast_querier_interval", 400)
        self.events()
        self.scapy(NS_A, TAP_A, "02:00:00:00:0a:05", "query", "10.231.9.5", "100")
        cap = self.bg(NS_A, "capture", TAP_A, "3.2")
        time.sleep(0.3)
        self.assertIn("router %d port 2" % br0, self.mdb())
        self.assertIn("event 84 len 36 flags 0x2 router 2", self.events())
        # The board has the query by now (it came before these requests).
        heard = self.uptime()
        own = [q for q in self.captured(cap) if q["src"] != "02:00:00:00:0a:05"
               and igmp_fields(q["ip"])["type"] == 0x11]
        self.assertEqual(own, [])
        self.wait_board_clock(heard + 4.5)  # the querier interval (4 s) since the query
        self.assertIn("event 85 len 36 flags 0x2 router 2", self.events())
        self.assertNotIn("router %d port 2" % br0, self.mdb())

        # Router ports by setting; br0 itself as router.
        self.assertEqual(self.ask("port eth0 25 2"), "0")
        self.assertEqual(len(self.stream_seen(G3, sender=(NS_B, B), watcher=(NS_A, TAP_A))), 20)
        self.assertEqual(self.ask("port eth0 25 0"), "0")
        # Until the other querier's maximum response time (10 s) has passed
        # since its query, the board counts no querier as present and floods
        # groups nobody joined: wait for that on the board's own clock.
        self.wait_board_clock(heard + 10.5)
        self.assertEqual(self.stream_seen(G3, sender=(NS_B, B), watcher=(NS_A, TAP_A)), [])
        self.assertEqual(self.ask("port eth0 25 1"), "0")
        rx = int(self.read_stat("rx_packets"))
        self.stream_seen(G3)
        quiet = int(self.read_stat("rx_packets")) - rx
        self.assertEqual(self.ask("br 22 2"), "0")
        rx = int(self.read_stat("rx_packets"))
        self.stream_seen(G3)
        self.assertLess(quiet, 20)
        self.assertGreaterEqual(int(self.read_stat("rx_packets")) - rx, 20)
        self.assertEqual(self.ask("br 22 1"), "0")

        # br0 as member.
        self.assertEqual(self.ask("join %s 5000" % G2), "0")
        time.sleep(0.5)
        self.stream_seen(G2)
        self.assertEqual(self.ask("count"), "20")

        # An IGMPv3 query listing sources floods as IGMP; a 10-byte query is
        # dropped.
        cap = self.bg(NS_B, "capture", TAP_B, "6")
        self.scapy(NS_A, TAP_A, "02:00:00:00:0a:05", "v3query", "10.231.9.5", "1")
        self.assertEqual(len([q for q in self.captured(cap) if q["src"] == "02:00:00:00:0a:05"]), 1)
        cap = self.bg(NS_B, "capture", TAP_B, "6")
        self.scapy(NS_A, TAP_A, "02:00:00:00:0a:05", "short", "10.231.9.5")
        self.assertEqual([q for q in self.captured(cap) if q["src"] == "02:00:00:00:0a:05"], [])

        # Multicast to unicast: two hosts behind B's tap on a host bridge.
        self.write(bridge + "multicast_membership_interval", 3000)
        self.write("/sys/class/net/eth1/brport/multicast_to_unicast", 1)
        hosts = self.hosts_behind_b()
        joins = [self.bg(ns, "join", addr, G3, "30", first="joined") for ns, _, addr, _ in hosts]
        time.sleep(1.5)
        rows = [l for l in self.mdb() if "group %s " % G3 in l]
        self.assertEqual(rows, ["mdb %d port 3 group %s state 0 vid 0 proto 0x0800" % (br0, G3)] * 2)
        for ns, veth, _, mac in hosts:
            seen = self.stream_seen(G3, watcher=(ns, veth))
            self.assertEqual(seen.count(mac), 20, seen)
        # With hairpin too: C's stream reaches D as unicast, never C itself.
        self.write("/sys/class/net/eth1/brport/hairpin_mode", 1)
        (c_ns, c_veth, c_addr, c_mac), (d_ns, d_veth, _, d_mac) = hosts
        self.assertEqual(self.stream_seen(G3, sender=(c_ns, c_addr), watcher=(d_ns, d_veth)).count(d_mac), 20)
        self.assertEqual(self.stream_seen(G3, sender=(c_ns, c_addr), watcher=(c_ns, c_veth)).count(c_mac), 0)
        self.write("/sys/class/net/eth1/brport/hairpin_mode", 0)
        for j in joins:
            j.kill()

        # With the interface address: br0's own address as the source.
        self.write(bridge + "multicast_query_use_ifaddr", 1)
        cap = self.bg(NS_A, "capture", TAP_A, "3.5")
        srcs = {igmp_fields(q["ip"])["src"] for q in self.captured(cap)
                if igmp_fields(q["ip"])["type"] == 0x11 and q["src"] != "02:00:00:00:0a:05"}
        self.assertEqual(srcs, {BOARD})
        # tcpdump reads the board's queries the same way.
        if shutil.which("tcpdump"):
            r = in_ns(NS_A, "timeout", "8", "tcpdump", "-vv", "-n", "-l", "-c", "1", "-i", TAP_A, "igmp", "and",
                      "src", BOARD, timeout=30)
            self.assertIn("tos 0xc0, ttl 1", r.stdout, r.stdout + r.stderr)
            self.assertIn("flags [DF], proto IGMP (2), length 32, options (RA)", r.stdout)
            self.assertIn("igmp query v2", r.stdout)

        self.assertEqual(self.ask("quit"), "bye")
        self.assertTrue(self.wait_for("bridge_check: done", 60), self.console()[-2000:])
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        self.assertNotIn("Oops", self.console())

    def hosts_behind_b(self):
        """C and D behind B's tap on a host bridge without snooping of its
        own: (namespace, device, address, MAC) each."""
        ip("-n", NS_B, "link", "add", "hb0", "type", "bridge")
        ip("-n", NS_B, "link", "set", "hb0", "type", "bridge", "mcast_snooping", "0")
        ip("-n", NS_B, "addr", "flush", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "master", "hb0")
        ip("-n", NS_B, "link", "set", "hb0", "up")
        hosts = []
        for tag, addr in (("c", "10.231.9.12"), ("d", "10.231.9.13")):
            ns = "%s-%s" % (NS_B, tag)
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
            mac = "02:00:00:00:%s:01" % ("0c" if tag == "c" else "0d")
            veth = "vmc%s0" % tag
            ip("-n", NS_B, "link", "add", "hb" + tag, "type", "veth", "peer", "name", veth, "netns", ns)
            ip("-n", NS_B, "link", "set", "hb" + tag, "master", "hb0")
            ip("-n", NS_B, "link", "set", "hb" + tag, "up")
            ip("-n", ns, "link", "set", veth, "address", mac)
            ip("-n", ns, "addr", "add", addr + "/24", "dev", veth)
            ip("-n", ns, "link", "set", veth, "up")
            in_ns(ns, "sysctl", "-qw", "net.ipv4.conf.%s.force_igmp_version=2" % veth)
            hosts.append((ns, veth, addr, mac))
        time.sleep(1)
        return hosts

    def uptime(self):
        return float(self.ask("read /proc/uptime").split()[0])

    def wait_board_clock(self, when):
        """Until the board's uptime reaches `when`: its timers run by its own
        clock, which a loaded emulator can keep behind the host's."""
        deadline = time.time() + 60
        while self.uptime() < when:
            self.assertLess(time.time(), deadline, "the board's clock stands at %s" % self.uptime())
            time.sleep(0.2)

    def read_mc(self, name):
        return self.ask("read /sys/class/net/br0/bridge/" + name)

    def read_stat(self, name):
        return self.ask("read /sys/class/net/br0/statistics/" + name)


if __name__ == "__main__":
    unittest.main()
