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
- Another querier (10.231.9.5 on eth0, the test's own frame): eth0 becomes
  a router port (dump router nest, type-84 notification), the board stays
  silent, and the router port ends after the querier interval (type 85).
- Router ports by setting: eth0 at 2 gets unknown multicast, at 0 never;
  br0's own multicast_router 2 takes it too.
- br0 as member: a board socket joining 239.1.2.4 gets A's stream.
- Multicast to unicast on eth1, with two hosts behind B's tap on a host
  bridge: two port groups, each host gets the stream to its own MAC; with
  hairpin_mode too, one host's stream reaches the other as unicast and
  never comes back to its sender.
- Malformed: an IGMPv3 report whose records run past the data, and a
  10-byte query, are dropped.
A stream that must arrive whole is counted by the host's sniffer while it
lost nothing by its own count; past that the board's count of what it sent
towards the watcher decides.
Skipped without namespaces, /dev/net/tun or scapy; the namespaces are
always removed."""
import re
import shutil
import socket
import struct
import unittest

from bridge_board import BOARD, BridgeCase
from netlib import Namespace, Sniffer, scapy_run, start_peer, wait_until
from netlib.loss import judge_count

G1, G2, G3 = "239.1.2.3", "239.1.2.4", "239.1.2.5"
OTHER = "02:00:00:00:0a:05"  # the other querier's MAC, in A
IGMP_Q, IGMP_V2_REPORT, IGMP_V3_REPORT = 0x11, 0x16, 0x22


def mac(b):
    return ":".join("%02x" % x for x in b)


def inet_csum(b):
    """The Internet checksum of b (its own checksum field zero)."""
    b = bytes(b) + b"\0" * (len(b) % 2)
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    t = (t & 0xFFFF) + (t >> 16)
    return ~((t & 0xFFFF) + (t >> 16)) & 0xFFFF


def igmp_fields(b):
    """The fields of an IGMP packet's IP header and message."""
    ihl = (b[0] & 15) * 4
    m = b[ihl:]
    return {"ihl": b[0] & 15, "tos": b[1], "len": int.from_bytes(b[2:4], "big"), "df": bool(b[6] & 0x40),
            "ttl": b[8], "src": ".".join(map(str, b[12:16])), "dst": ".".join(map(str, b[16:20])),
            "opt": b[20:ihl].hex(), "type": m[0], "code": m[1], "group": ".".join(map(str, m[4:8]))}


def igmp(frames, types=None, src=None, not_src=None):
    """The IGMP frames among these: dicts of igmp_fields with the frame's
    time and MACs, of the given types and source MAC (or not of it)."""
    out = []
    for t, f in frames:
        if len(f) < 38 or f[12:14] != b"\x08\x00" or f[23] != 2:
            continue
        d = dict(igmp_fields(f[14:]), t=t, mac_dst=mac(f[0:6]), mac_src=mac(f[6:12]))
        if (types is None or d["type"] in types) and (src is None or d["mac_src"] == src) and \
                (not_src is None or d["mac_src"] != not_src):
            out.append(d)
    return out


class BridgeSnooping(BridgeCase):
    TAG = "mc"
    TAP_A, TAP_B = "vmca0", "vmcb0"

    def mdb(self):
        return [l for l in self.board_lines("mdb", "")[1] if l.startswith(("mdb ", "router "))]

    def events(self):
        return self.board_lines("events", "event ")[1]

    def read_mc(self, name):
        return self.read("/sys/class/net/br0/bridge/" + name)

    def read_stat(self, name):
        return self.read("/sys/class/net/br0/statistics/" + name)

    def scapy(self, ns, tap, mac_, *args):
        r = scapy_run(ns, "snoop_peer.py", "igmp", tap, mac_, *args, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def other_query(self, saddr, code):
        """An IGMPv2 general query from `saddr` in A, sent by the test
        itself: it leaves at once, so the board's clock read just before is
        a time the board had not yet heard it."""
        msg = bytearray(struct.pack("!BBH4s", IGMP_Q, code, 0, bytes(4)))
        msg[2:4] = struct.pack("!H", inet_csum(msg))
        ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x46, 0xC0, 32, 0, 0, 1, 2, 0, socket.inet_aton(saddr),
                                   socket.inet_aton("224.0.0.1")) + b"\x94\x04\x00\x00")
        ip[10:12] = struct.pack("!H", inet_csum(ip))
        frame = bytes.fromhex("01005e000001" + OTHER.replace(":", "")) + b"\x08\x00" + ip + msg
        s = self.ns_a.socket(socket.AF_PACKET, socket.SOCK_RAW)
        try:
            s.bind((self.TAP_A, 0))
            s.send(frame.ljust(60, b"\0"))
        finally:
            s.close()

    def join(self, ns, addr, group, seconds):
        return start_peer(self, ns, "snoop_peer.py", "join", addr, group, str(seconds), ready="joined")

    def quiet(self, sniffer, seconds):
        """The frames a sniffer got in `seconds` of the board's clock, from
        now on: for what must not come."""
        self.board.wait_board_clock(self.board.board_uptime() + seconds)
        return sniffer.stop()

    def stream_seen(self, group, sender=None, watcher=None):
        """Frames of a 20-datagram stream from the sender to `group` that
        arrive at the watcher: their destination MACs. The watch ends once
        the board's port has taken in the stream and the watcher's own
        closing frame has come by."""
        sender = sender or (self.ns_a, self.A)
        watcher = watcher or (self.ns_b, self.TAP_B)
        counter = "/sys/class/net/%s/statistics/rx_packets" % ("eth0" if sender[0] is self.ns_a else "eth1")
        base = int(self.read(counter))
        # The board's own count of what it sent towards the watcher, where
        # the watcher is on one of its taps.
        out = {self.TAP_A: "eth0", self.TAP_B: "eth1"}.get(watcher[1])
        out = out and "/sys/class/net/%s/statistics/tx_packets" % out
        out_base = int(self.read(out)) if out else None
        w = Sniffer(self, watcher[0], watcher[1])
        r = scapy_run(sender[0], "snoop_peer.py", "stream", sender[1], group, "20", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: int(self.read(counter)) >= base + 20, 60, step=0.1),
                        "the board never took the stream in")
        want = bytes(int(x) for x in group.split("."))
        frames = w.stop()
        self.stream_host = (w.dropped(), int(self.read(out)) - out_base if out else None)
        return [mac(f[0:6]) for _, f in frames
                if len(f) >= 34 and f[12:14] == b"\x08\x00" and f[23] == 17 and f[30:34] == want]

    def stream_count(self, group, **kw):
        """How many of a stream that must arrive whole the watcher got. The
        host's sniffer decides while it lost nothing by its own count; past
        that the board's count of what it sent towards the watcher does
        (netlib.loss)."""
        seen = len(self.stream_seen(group, **kw))
        lost, sent = self.stream_host
        return seen if judge_count(self, "the stream to %s" % group, seen, 20, lost, sent) else 20

    def test_igmp_snooping(self):
        self.boot(icount=4_000_000_000_000)
        self.expect("br0: port 2(eth1) entered forwarding state")
        m = re.search(r"bridge_check: br0 0 index (\d+) ", self.console())
        self.assertTrue(m, self.console())
        br0 = int(m.group(1))
        self.move_b()
        # B speaks IGMPv2 from the start, as the board's queries would make it.
        self.ns_b.sysctl("net.ipv4.conf.%s.force_igmp_version=2" % self.TAP_B)
        for ns in (self.ns_a, self.ns_b):
            self.assertTrue(self.ping(ns, BOARD, 1, 3))
        bridge = "/sys/class/net/br0/bridge/"
        for name, v in (("multicast_query_response_interval", 100), ("multicast_startup_query_interval", 100),
                        ("multicast_query_interval", 300), ("multicast_membership_interval", 500)):
            self.write(bridge + name, v)

        # The own querier, heard in A: two startup queries a second apart
        # by the board's clock.
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        started = self.board.board_uptime()
        self.assertEqual(self.ask("br 25 1"), "0")
        queries = igmp(cap.wait(lambda fr: len(igmp(fr, (IGMP_Q,))) >= 2), (IGMP_Q,))
        ended = self.board.board_uptime()
        cap.stop()
        self.assertGreaterEqual(len(queries), 2, queries)
        f = queries[0]
        self.assertEqual(f["mac_dst"], "01:00:5e:00:00:01")
        self.assertEqual((f["ihl"], f["tos"], f["len"], f["df"], f["ttl"], f["opt"]),
                         (6, 0xC0, 32, True, 1, "94040000"))
        self.assertEqual((f["src"], f["dst"], f["code"], f["group"]), ("0.0.0.0", "224.0.0.1", 10, "0.0.0.0"))
        # The host's gap, in the board's seconds: a loaded emulator runs slow.
        slow = max(1.0, (queries[1]["t"] - queries[0]["t"]) / max(ended - started, 1e-3))
        gap = (queries[1]["t"] - queries[0]["t"]) / slow
        self.assertTrue(0.6 < gap < 1.6, (gap, slow))
        self.assertEqual(self.read_mc("multicast_querier"), "1")

        # No members: the stream stays away from B; without snooping it floods.
        self.assertEqual(self.stream_seen(G1), [])
        self.write(bridge + "multicast_snooping", 0)
        self.assertEqual(self.stream_count(G1), 20)
        self.write(bridge + "multicast_snooping", 1)

        # B joins: its report makes the membership and stays away from A.
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        joined = self.join(self.ns_b, self.B, G1, 30)
        row = "mdb %d port 3 group %s state 0 vid 0 proto 0x0800" % (br0, G1)
        self.assertTrue(wait_until(lambda: row in self.mdb(), 60, step=0.2), self.mdb())
        self.assertEqual(igmp(self.quiet(cap, 1.0), (IGMP_V2_REPORT, IGMP_V3_REPORT)), [])
        self.assertEqual(self.stream_count(G1), 20)
        # An IGMPv3 report to 224.0.0.22 floods (its records only add).
        # Nothing renews this membership: it would end after the 5 s of the
        # board's clock asked above, which a busy host can take to read the
        # table. It is given a minute here, and the table asked until it
        # holds the group (the report may still be on its way in).
        self.write(bridge + "multicast_membership_interval", 6000)
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        self.scapy(self.ns_b, self.TAP_B, self.MAC_B, "v3", "1", "4:239.1.2.7:0")
        row7 = "mdb %d port 3 group 239.1.2.7 state 0 vid 0 proto 0x0800" % br0
        self.assertTrue(wait_until(lambda: row7 in self.mdb(), 60, step=0.2), self.mdb())
        self.assertEqual(len(igmp(cap.stop(), (IGMP_V3_REPORT,))), 1)
        self.write(bridge + "multicast_membership_interval", 500)
        # A record count past the data: dropped, so A hears nothing. The
        # quiet second starts once eth1 has taken the report in.
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        base = int(self.read("/sys/class/net/eth1/statistics/rx_packets"))
        self.scapy(self.ns_b, self.TAP_B, self.MAC_B, "v3", "3", "4:239.1.2.8:0")
        self.assertTrue(wait_until(lambda: int(self.read("/sys/class/net/eth1/statistics/rx_packets")) > base, 60,
                                   step=0.1), "the board never took the report in")
        self.assertEqual(igmp(self.quiet(cap, 1.0), (IGMP_V3_REPORT,)), [])

        # B leaves: a group-specific query goes out of eth1 only.
        cap_a = Sniffer(self, self.ns_a, self.TAP_A)
        cap_b = Sniffer(self, self.ns_b, self.TAP_B)
        joined.end()
        gsq = [f for f in igmp(cap_b.wait(lambda fr: [f for f in igmp(fr, (IGMP_Q,)) if f["group"] == G1]),
                               (IGMP_Q,)) if f["group"] == G1]
        self.assertTrue(gsq, igmp(cap_b.frames()))
        self.assertEqual((gsq[0]["dst"], gsq[0]["code"]), ("224.0.0.1", 10))
        cap_b.stop()
        # The membership goes after 2 x 1 s by the board's clock.
        self.board.wait_board_clock(self.board.board_uptime() + 2.5)
        self.assertEqual([f for f in igmp(cap_a.stop(), (IGMP_Q,)) if f["group"] == G1], [])
        self.assertNotIn("group %s" % G1, " ".join(self.mdb()))
        self.assertEqual(self.stream_seen(G1), [])

        # Fast leave: gone at once.
        self.assertEqual(self.ask("port eth1 7 1"), "0")
        joined = self.join(self.ns_b, self.B, G1, 1)
        self.assertTrue(wait_until(lambda: row in self.mdb(), 60, step=0.2), self.mdb())
        joined.p.wait(timeout=30)
        self.assertTrue(wait_until(lambda: "group %s" % G1 not in " ".join(self.mdb()), 60, step=0.2), self.mdb())
        self.assertEqual(self.ask("port eth1 7 0"), "0")

        # A report nobody renews expires after the membership interval. The
        # board's own notice of the new entry counts as much as the table:
        # on a busy host the entry's 5 s can pass before the table is read.
        self.events()
        self.scapy(self.ns_b, self.TAP_B, "02:00:00:00:0b:09", "report", "239.1.2.9")
        notices = []

        def added():
            if "group 239.1.2.9" in " ".join(self.mdb()):
                return True
            notices.extend(self.events())
            return any(e.startswith("event 84 ") and " group 239.1.2.9 " in e for e in notices)
        self.assertTrue(wait_until(added, 60, step=0.2), (self.mdb(), notices))
        # The board had the report before that request: the membership
        # interval (5 s) runs out by its clock.
        self.board.wait_board_clock(self.board.board_uptime() + 5.5)
        self.assertNotIn("group 239.1.2.9", " ".join(self.mdb()))

        # Another querier on eth0: a router port while it is heard, and the
        # board keeps quiet until the querier interval (10 s) has passed.
        self.write(bridge + "multicast_querier_interval", 1000)
        self.events()
        # The board takes the query after `sent` by its clock, so it keeps
        # quiet until at least sent + 10; then it queries again at once.
        sent = self.board.board_uptime()
        self.other_query("10.231.9.5", 100)
        self.assertTrue(wait_until(lambda: "router %d port 2" % br0 in self.mdb(), 60, step=0.2), self.mdb())
        self.assertIn("event 84 len 36 flags 0x2 router 2", self.events())
        # The board has handled the query by now (its table shows the router
        # port), so a query of its own sent just before it heard the other
        # one is behind us: from here, for 3 s of its clock (its own query
        # interval), it sends none. The capture ends some time after those
        # 3 s (the clock is polled, the closing frame goes round), so it is
        # checked to have ended inside the querier interval.
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        heard = self.board.board_uptime()
        self.board.wait_board_clock(heard + 3.0)
        frames = cap.stop()
        self.assertLess(self.board.board_uptime(), sent + 10.0, "the capture outlasted the querier interval")
        self.assertEqual(igmp(frames, (IGMP_Q,), not_src=OTHER), [])
        self.board.wait_board_clock(heard + 10.5)  # the querier interval since the query
        self.assertIn("event 85 len 36 flags 0x2 router 2", self.events())
        self.assertNotIn("router %d port 2" % br0, self.mdb())

        # Router ports by setting; br0 itself as router.
        self.assertEqual(self.ask("port eth0 25 2"), "0")
        self.assertEqual(self.stream_count(G3, sender=(self.ns_b, self.B), watcher=(self.ns_a, self.TAP_A)), 20)
        self.assertEqual(self.ask("port eth0 25 0"), "0")
        # Until the other querier's maximum response time (10 s) has passed
        # since its query, the board counts no querier as present and floods
        # groups nobody joined: wait for that on the board's own clock.
        self.board.wait_board_clock(heard + 10.5)
        self.assertEqual(self.stream_seen(G3, sender=(self.ns_b, self.B), watcher=(self.ns_a, self.TAP_A)), [])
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
        # The membership is in place once the board answers.
        self.assertEqual(self.ask("join %s 5000" % G2), "0")
        self.stream_seen(G2)
        self.assertTrue(wait_until(lambda: self.ask("count") == "20", 60, step=0.2), self.ask("count"))

        # An IGMPv3 query listing sources floods as IGMP; a 10-byte query is
        # dropped.
        cap = Sniffer(self, self.ns_b, self.TAP_B)
        self.scapy(self.ns_a, self.TAP_A, OTHER, "v3query", "10.231.9.5", "1")
        self.assertEqual(len(igmp(cap.wait(lambda fr: igmp(fr, src=OTHER)), src=OTHER)), 1)
        self.assertEqual(len(igmp(cap.stop(), src=OTHER)), 1)
        cap = Sniffer(self, self.ns_b, self.TAP_B)
        self.scapy(self.ns_a, self.TAP_A, OTHER, "short", "10.231.9.5")
        self.assertEqual(igmp(self.quiet(cap, 1.0), src=OTHER), [])

        # Multicast to unicast: two hosts behind B's tap on a host bridge.
        self.write(bridge + "multicast_membership_interval", 3000)
        self.write("/sys/class/net/eth1/brport/multicast_to_unicast", 1)
        hosts = self.hosts_behind_b()
        joins = [self.join(ns, addr, G3, 30) for ns, _, addr, _ in hosts]
        want = ["mdb %d port 3 group %s state 0 vid 0 proto 0x0800" % (br0, G3)] * 2
        wait_until(lambda: [l for l in self.mdb() if "group %s " % G3 in l] == want, 60, step=0.2)
        self.assertEqual([l for l in self.mdb() if "group %s " % G3 in l], want)
        for ns, veth, _, mac_ in hosts:
            seen = self.stream_seen(G3, watcher=(ns, veth))
            self.assertEqual(seen.count(mac_), 20, seen)
        # With hairpin too: C's stream reaches D as unicast, never C itself.
        self.write("/sys/class/net/eth1/brport/hairpin_mode", 1)
        (c_ns, c_veth, c_addr, c_mac), (d_ns, d_veth, _, d_mac) = hosts
        self.assertEqual(self.stream_seen(G3, sender=(c_ns, c_addr), watcher=(d_ns, d_veth)).count(d_mac), 20)
        self.assertEqual(self.stream_seen(G3, sender=(c_ns, c_addr), watcher=(c_ns, c_veth)).count(c_mac), 0)
        self.write("/sys/class/net/eth1/brport/hairpin_mode", 0)
        for j in joins:
            j.end()

        # With the interface address: br0's own address as the source.
        self.write(bridge + "multicast_query_use_ifaddr", 1)
        cap = Sniffer(self, self.ns_a, self.TAP_A)
        own = igmp(cap.wait(lambda fr: igmp(fr, (IGMP_Q,), not_src=OTHER)), (IGMP_Q,), not_src=OTHER)
        cap.stop()
        self.assertEqual({f["src"] for f in own}, {BOARD})
        # tcpdump reads the board's queries the same way.
        if shutil.which("tcpdump"):
            r = self.ns_a.run("timeout", "30", "tcpdump", "-vv", "-n", "-l", "-c", "1", "-i", self.TAP_A, "igmp",
                              "and", "src", BOARD, timeout=60)
            self.assertIn("tos 0xc0, ttl 1", r.stdout, r.stdout + r.stderr)
            self.assertIn("flags [DF], proto IGMP (2), length 32, options (RA)", r.stdout)
            self.assertIn("igmp query v2", r.stdout)

        self.stop()

    def hosts_behind_b(self):
        """C and D behind B's tap on a host bridge without snooping of its
        own: (namespace, device, address, MAC) each."""
        b = self.ns_b
        b.ip("link", "add", "hb0", "type", "bridge")
        b.ip("link", "set", "hb0", "type", "bridge", "mcast_snooping", "0")
        b.ip("addr", "flush", "dev", self.TAP_B)
        b.ip("link", "set", self.TAP_B, "master", "hb0")
        b.ip("link", "set", "hb0", "up")
        hosts = []
        for tag, addr in (("c", "10.231.9.12"), ("d", "10.231.9.13")):
            ns = Namespace(None, self, name="%s-%s" % (b.name, tag))
            mac_ = "02:00:00:00:%s:01" % ("0c" if tag == "c" else "0d")
            veth = "vmc%s0" % tag
            b.veth("hb" + tag, ns, veth, up=False)
            b.ip("link", "set", "hb" + tag, "master", "hb0")
            b.ip("link", "set", "hb" + tag, "up")
            ns.address(veth, addr + "/24", mac_)
            ns.sysctl("net.ipv4.conf.%s.force_igmp_version=2" % veth)
            hosts.append((ns, veth, addr, mac_))
        # Both hosts reach the board before any stream is sent.
        for ns, _, _, _ in hosts:
            self.assertTrue(wait_until(lambda ns=ns: self.ping(ns, BOARD, 1, 1), 60), ns.name)
        return hosts


if __name__ == "__main__":
    unittest.main()
