"""ESP in transport mode between the host's namespace and the PB42 board.
The board runs the TCP tool with the IPsec client; the host end is
esp_peer.py (scapy's ESP) on a TUN device routed to the board, since the
host kernel has no ESP. Both ends use cbc(aes) with hmac(sha1) 96, replay
window 32, SPI 0x1001 towards the board and 0x1002 back, one policy per
direction. The host's ping gets its replies with only ESP of those SPIs on
the tap; 1 MB through the board's TCP echo comes back intact; the board as
TCP client reaches the host through its socket's output lookup; the
board's inbound state counts what the peer sent. Then a resent request
counts as a replay, a request with its sequence number raised as an
integrity failure (the window unmoved), an old one as out of the window, a
wrong key and an unknown SPI get nothing, and clear ICMP from the host gets
no answer while the inbound policy demands ESP. ESP in UDP 4500 (plain,
and with the 8-byte zero marker) carries pings both ways while the board's encapsulation socket consumes keepalives
and receives key-exchange datagrams; packet limits on the inbound state
give a soft and a hard expiry; nested transport ESP in ESP (two templates
at both ends) carries ping, counted by all four states; and a tunnel from A's second address through
the board into B's network (eth1) carries ping, B seeing it plain, A's tap
only ESP, the way back with the board's chosen tunnel source, and a
full-size ping from B with DF answered with fragmentation needed below 1500
(without DF it passes, fragmented by B). Traffic is
bounded; the namespaces are always removed."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

import tcp_board
from netlib import NET as HERE
from netlib import Capture, Namespace, Peer, nc_listener, wait_until
from tcp_board import BOARD, HOST, NS, PY, TAP, TcpBoardCase, in_ns
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("transport", "tunnel")

tcp_board.ARCHIVE = os.path.join(os.path.dirname(tcp_board.ARCHIVE), "xfrm-tool.cpio")
TUN = "vesp0"
ENC = "0x" + "11" * 16
AUTH = "0x" + "22" * 20
BOARD_MAC = "02:00:00:00:00:10"


class XfrmEsp(TcpBoardCase):
    def xfrm(self, args):
        out = self.nc(5000, b"xfrm " + args.encode() + b"\n", timeout=60).decode(errors="replace")
        self.assertIn("rc 0", out, "xfrm_ctl %s: %s\n%s" % (args, out, self.console()))
        return out

    def state_get(self, src, dst, spi):
        return self.xfrm("state get src %s dst %s proto esp spi %s" % (src, dst, spi))

    def counter(self, text, name):
        m = re.search(r"\b%s (\d+)" % name, text)
        self.assertTrue(m, text)
        return int(m.group(1))

    def start_peer(self, extra=(), route=True):
        self.peer_log = os.path.join(self.dir, "peer.log")
        peer = subprocess.Popen(
            ["ip", "netns", "exec", NS, PY, os.path.join(HERE, "esp_peer.py"), "--tap", TAP, "--tun", TUN,
             "--board-mac", BOARD_MAC, "--local", HOST, "--remote", BOARD, "--out-spi", "0x1001",
             "--in-spi", "0x1002", "--enc-key", ENC[2:], "--auth-key", AUTH[2:], "--log", self.peer_log,
             *extra],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: peer.poll() is None and peer.kill())
        def ready():
            if peer.poll() is not None:
                self.fail("esp_peer ended: " + peer.stderr.read().decode(errors="replace"))
            return os.path.exists(self.peer_log) and "ready" in "\n".join(self.peer_lines())
        self.assertTrue(wait_until(ready, 60), "esp_peer never got ready")
        # The board's address through the TUN; the host kernel leaves ESP
        # alone and takes the board's clear answers on the tap as well.
        for key in ("all", "default", TAP, TUN):
            in_ns("sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % key)
        if route:
            in_ns("ip", "route", "add", BOARD + "/32", "dev", TUN, "src", HOST, check=True)
        in_ns("nft", "add", "table", "inet", "vesp")
        in_ns("nft", "add", "chain", "inet", "vesp", "in", "{ type filter hook input priority 0 ; }")
        in_ns("nft", "add", "rule", "inet", "vesp", "in", "meta", "l4proto", "esp", "drop")
        self.peer = peer
        return peer

    def start_dump(self, ns, tap, cap, expr, closing=BOARD):
        """tcpdump on a tap into cap, returned once it listens; its stop()
        returns once a closing datagram to `closing` has come through."""
        return Capture(self, ns, tap, expr, path=cap, closing=closing)

    def background(self, command, ready):
        """A control command left running (its output read as it comes),
        once the board's tool has printed `ready`. The board ends the
        connection when the command ends; nc's idle bound only ends a stuck
        one, as the command may print nothing for a long while."""
        p = Peer(self, self.ns, "nc", "-N", "-w", "300", BOARD, "5000", stdin=True, text=False)
        p.p.stdin.write(command)
        p.p.stdin.close()
        self.assertTrue(p.wait_line(ready, 60), b"".join(p.lines) + self.console().encode())
        return p

    # What the peer logs once it has done each command; frames it sends or
    # takes meanwhile log lines of their own, which must not count.
    PEER_DONE = {"resend": "resent ", "resend-seq": "resent ", "spi": "spi changed", "auth-key": "auth-key changed"}

    def peer_cmd(self, line):
        """A command to the peer; waits for the line it logs when done."""
        mark = len(self.peer_lines())
        self.peer.stdin.write(line.encode() + b"\n")
        self.peer.stdin.flush()
        if line != "quit":
            done = self.PEER_DONE[line.split()[0]]
            self.assertTrue(wait_until(lambda: any(x.startswith(done) for x in self.peer_lines()[mark:]), 60,
                                       step=0.05), "esp_peer did not take %r" % line)

    def expect_counter(self, name, value, spi="0x1001"):
        """The board's inbound state counter, once it reaches value."""
        info = wait_until(lambda: (lambda i: i if self.counter(i, name) >= value else None)(
            self.state_get(HOST, BOARD, spi)), 60, step=0.1) or self.state_get(HOST, BOARD, spi)
        self.assertEqual(self.counter(info, name), value, info)

    def end_both(self, bad=("Kernel panic", "Oops", "WARNING:")):
        """The board's quit (through the peer), then the peer's."""
        self.nc(5000, b"quit\n", timeout=30)
        self.peer_cmd("quit")
        self.board.stop()
        self.board.assert_clean(self, bad)

    def peer_lines(self):
        with open(self.peer_log) as f:
            return f.read().splitlines()

    def ping(self, count, *extra, timeout=30):
        return in_ns("ping", "-n", "-c", str(count), "-i", "0.3", "-W", "2", *extra, BOARD,
                     timeout=timeout, text=True)

    def test_transport_esp(self):
        if not shutil.which("nft"):
            self.skipTest("no nft")
        self.boot()
        # The board first, in the clear: states both ways, then policies.
        self.xfrm("state add src %s dst %s proto esp spi 0x1001 reqid 1 mode transport replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (HOST, BOARD, ENC, AUTH))
        self.xfrm("state add src %s dst %s proto esp spi 0x1002 reqid 1 mode transport replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (BOARD, HOST, ENC, AUTH))
        self.start_peer()
        self.xfrm("policy add src %s/32 dst %s/32 dir in tmpl src %s dst %s proto esp reqid 1 mode transport"
                  % (HOST, BOARD, HOST, BOARD))
        self.xfrm("policy add src %s/32 dst %s/32 dir out tmpl src %s dst %s proto esp reqid 1 mode transport"
                  % (BOARD, HOST, BOARD, HOST))

        cap = os.path.join(self.dir, "tap.pcap")
        dump = self.start_dump(NS, TAP, cap, "ip")
        r = self.ping(5)
        self.assertIn("5 received", r.stdout, r.stdout + self.console() + "\n".join(self.peer_lines()))

        # 1 MB through the echo.
        block = os.urandom(1 << 20)
        got = self.nc(7, block, timeout=300)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(block).hexdigest(), self.console())

        # The board as client, through its socket's output lookup.
        listener = nc_listener(self, self.ns, "-N", HOST, "7100", port=7100, stdin=True)
        self.nc(5000, b"connect %s 7100 hello\n" % HOST.encode())
        listener.p.stdin.write(b"welcome\n")
        listener.p.stdin.close()
        self.assertEqual(listener.output(timeout=60), b"board calling\n", self.console())

        dump.stop()
        r = subprocess.CompletedProcess((), 0, "\n".join(dump.text()))
        lines = [x for x in r.stdout.splitlines() if " IP " in x]
        self.assertTrue(lines, r.stdout)
        for line in lines:
            self.assertRegex(line, r"ESP\(spi=0x0000100[12],", line)

        # The inbound state counted every packet the peer sent up to the
        # request that read it (the request's own closing segments may
        # follow it in before the count is read).
        info = self.state_get(HOST, BOARD, "0x1001")
        outs = [x for x in self.peer_lines() if x.startswith("out ")]
        upto = max(i for i, x in enumerate(outs) if x.endswith(" control")) + 1
        self.assertTrue(upto <= self.counter(info, "packets") <= upto + 2, (upto, info))
        self.assertGreater(self.counter(info, "bytes"), 1 << 20)

        # A captured request resent: no second reply, counted as a replay.
        received = sum(1 for x in self.peer_lines() if x.startswith("in "))
        last = max(int(x.split()[1]) for x in self.peer_lines() if x.startswith("out "))
        self.peer_cmd("resend %d" % last)
        self.expect_counter("replay", 1)
        # The same frame with its sequence number raised: the ICV fails, the
        # window stays, and the next ping is answered.
        self.peer_cmd("resend-seq %d %d" % (last, 100000))
        self.expect_counter("integrity", 1)
        r = self.ping(1)
        self.assertIn("1 received", r.stdout, r.stdout + self.console())

        # After 40 more requests the first one is out of the window.
        first = min(int(x.split()[1]) for x in self.peer_lines() if x.startswith("out "))
        r = in_ns("ping", "-n", "-c", "40", "-i", "0.05", "-W", "2", BOARD, timeout=60, text=True)
        self.assertIn("40 received", r.stdout, r.stdout)
        self.peer_cmd("resend %d" % first)
        self.expect_counter("out-of-window", 1)

        # Another authentication key: nothing is answered, integrity grows.
        self.peer_cmd("auth-key " + "33" * 20)
        r = self.ping(2)
        self.assertIn("0 received", r.stdout, r.stdout)
        self.peer_cmd("auth-key " + AUTH[2:])
        # An unknown SPI is dropped without a word.
        self.peer_cmd("spi 0x7777")
        r = self.ping(1)
        self.assertIn("0 received", r.stdout, r.stdout)
        self.peer_cmd("spi 0x1001")
        info = self.state_get(HOST, BOARD, "0x1001")
        self.assertGreaterEqual(self.counter(info, "integrity"), 3, info)

        # Bad ESP around the peer: truncated, a ciphertext that is no whole
        # number of blocks, garbage SPIs. The board keeps working and keeps
        # its two states.
        code = ("import os\nfrom scapy.all import Ether, IP, sendp\n"
                "def esp(spi, body):\n"
                "    return Ether(dst=%r)/IP(src=%r, dst=%r, proto=50)/(spi.to_bytes(4, 'big') + body)\n"
                "frames = [esp(0x1001, b'\\0\\0\\0\\x09\\1\\2'), esp(0x1001, os.urandom(8 + 16 + 20 + 12)),\n"
                "          esp(0x1001, b'')]\n"
                "frames += [esp(int.from_bytes(os.urandom(4), 'big') | 1, os.urandom(64)) for _ in range(8)]\n"
                "sendp(frames, iface=%r, verbose=False)\n" % (BOARD_MAC, HOST, BOARD, TAP))
        r = in_ns(PY, "-c", code, timeout=60, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.ping(2)
        self.assertIn("2 received", r.stdout, r.stdout + self.console())
        self.assertIn("sad count 2", self.xfrm("state count"))

        # Clear ICMP around the peer: the board's inbound policy refuses it.
        in_ns("ip", "route", "del", BOARD + "/32", "dev", TUN)
        r = self.ping(2)
        self.assertIn("0 received", r.stdout, r.stdout)
        in_ns("ip", "route", "add", BOARD + "/32", "dev", TUN, "src", HOST, check=True)

        self.end_both()

    def send_clear_udp(self, payload):
        """One clear UDP datagram 4500 -> 4500 to the board, around the peer."""
        code = ("import sys\nfrom scapy.all import Ether, IP, UDP, sendp\n"
                "sendp(Ether(dst=%r)/IP(src=%r, dst=%r)/UDP(sport=4500, dport=4500)/bytes.fromhex(%r), "
                "iface=%r, verbose=False)\n" % (BOARD_MAC, HOST, BOARD, payload.hex(), TAP))
        r = in_ns(PY, "-c", code, timeout=60, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_esp_in_udp(self):
        self.esp_in_udp(2, "espinudp", ())

    def test_esp_in_udp_with_marker(self):
        self.esp_in_udp(1, "espinudp-nonike", ("--encap-marker",))

    def esp_in_udp(self, kind, name, peer_extra):
        if not shutil.which("nft"):
            self.skipTest("no nft")
        self.boot()
        for src, dst, spi in ((HOST, BOARD, "0x1001"), (BOARD, HOST, "0x1002")):
            self.xfrm("state add src %s dst %s proto esp spi %s reqid 1 mode transport replay-window 32 "
                      "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96 encap %s 4500 4500 0.0.0.0"
                      % (src, dst, spi, ENC, AUTH, name))
        # The board's UDP socket for the encapsulation, held while the rest runs.
        # It ends at the closing datagram sent last; the bound only ends a
        # stuck run.
        listen = self.background(b"xfrm encap-listen 4500 %d 240\n" % kind, "encap-listen: listening")
        self.start_peer(("--encap", "4500", *peer_extra))
        # ICMP only: key-exchange datagrams stay clear.
        self.xfrm("policy add src %s/32 dst %s/32 proto 1 dir in tmpl src %s dst %s proto esp reqid 1 "
                  "mode transport" % (HOST, BOARD, HOST, BOARD))
        self.xfrm("policy add src %s/32 dst %s/32 proto 1 dir out tmpl src %s dst %s proto esp reqid 1 "
                  "mode transport" % (BOARD, HOST, BOARD, HOST))
        cap = os.path.join(self.dir, "udp.pcap")
        dump = self.start_dump(NS, TAP, cap, "udp port 4500")
        r = self.ping(3)
        self.assertIn("3 received", r.stdout, r.stdout + self.console() + "\n".join(self.peer_lines()))
        info = self.state_get(HOST, BOARD, "0x1001")
        self.assertGreaterEqual(self.counter(info, "packets"), 3, info)
        # A keepalive is consumed; key-exchange traffic reaches the socket.
        self.send_clear_udp(b"\xff")
        self.send_clear_udp(b"\x00\x00\x00\x00IKE!")
        self.send_clear_udp(b"\x00\x00\x00\x00END!")
        out = listen.output(timeout=300).decode(errors="replace")
        self.assertIn("encap-listen: datagram 8 bytes 00 00 00 00 49 4b 45 21", out, out + self.console())
        self.assertIn("encap-listen: 1 datagrams", out, out)
        dump.stop()
        r = subprocess.CompletedProcess((), 0, "\n".join(dump.text()))
        # tcpdump names the marked form by its marker.
        shown = "UDP-encap: ESP" if kind == 2 else "NONESP-encap"
        to_board = [x for x in r.stdout.splitlines() if "%s.4500 > %s.4500: %s" % (HOST, BOARD, shown) in x]
        to_host = [x for x in r.stdout.splitlines() if "%s.4500 > %s.4500: %s" % (BOARD, HOST, shown) in x]
        self.assertGreaterEqual(len(to_board), 3, r.stdout)
        self.assertGreaterEqual(len(to_host), 3, r.stdout)
        # Without the encapsulation socket the peer's traffic has nowhere to go:
        # the route to the board is the tap again for the end.
        in_ns("ip", "route", "del", BOARD + "/32", "dev", TUN)
        self.end_both(bad=("Kernel panic", "Oops"))

    @veska_parts.part("tunnel")
    def test_packet_limits(self):
        if not shutil.which("nft"):
            self.skipTest("no nft")
        self.boot()
        self.xfrm("state add src %s dst %s proto esp spi 0x1001 reqid 1 mode transport replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96 limit packet-soft 3 limit packet-hard 5"
                  % (HOST, BOARD, ENC, AUTH))
        self.xfrm("state add src %s dst %s proto esp spi 0x1002 reqid 1 mode transport replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (BOARD, HOST, ENC, AUTH))
        # Only ICMP through the peer (ping bound to the TUN): the control
        # connection stays clear and out of the counts.
        self.start_peer(route=False)
        for d, a, b in (("in", HOST, BOARD), ("out", BOARD, HOST)):
            self.xfrm("policy add src %s/32 dst %s/32 proto 1 dir %s tmpl src %s dst %s proto esp reqid 1 "
                      "mode transport" % (a, b, d, a, b))
        monitor = self.background(b"xfrm monitor 12\n", "monitor: listening")
        r = in_ns("ping", "-n", "-c", "6", "-i", "0.5", "-W", "2", "-I", TUN, BOARD, timeout=60, text=True)
        self.assertIn("6 packets transmitted, 5 received", r.stdout, r.stdout + "\n".join(self.peer_lines()))
        out = monitor.output(timeout=60).decode(errors="replace")
        self.assertIn("expire spi 0x00001001 hard 0", out, out)
        self.assertIn("expire spi 0x00001001 hard 1", out, out)
        self.assertLess(out.index("hard 0"), out.index("hard 1"), out)
        gone = self.nc(5000, b"xfrm state get src %s dst %s proto esp spi 0x1001\n" % (HOST.encode(),
                                                                                      BOARD.encode()))
        self.assertIn(b"xfrm_ctl: error", gone, gone)

        self.end_both(bad=("Kernel panic", "Oops"))

    @veska_parts.part("tunnel")
    def test_tunnel_through_board(self):
        if not shutil.which("nft"):
            self.skipTest("no nft")
        ns_b, tap_b, b_addr, inner = NS + "-b", "vtapb", "10.231.2.2", "10.231.1.9"
        ns_b = Namespace("tcp4-b", self, name=ns_b)
        self.ns.tap(tap_b, up=False)
        self.boot(extra=("-netdev", "tap,id=t1,ifname=%s,script=no,downscript=no" % tap_b,
                         "-device", "gmac,unit=1,netdev=t1"))
        self.ns.move(tap_b, ns_b, b_addr + "/24")
        ns_b.ip("route", "add", "default", "via", "10.231.2.1")
        for cmd in ("ipconf addr add eth1 10.231.2.1/24", "ipconf link up eth1", "sysctl ip_forward 1"):
            out = self.nc(5000, cmd.encode() + b"\n", timeout=60).decode(errors="replace")
            self.assertNotIn("rc 1", out, cmd + ": " + out)
        self.xfrm("state add src %s dst %s proto esp spi 0x1001 reqid 1 mode tunnel replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (HOST, BOARD, ENC, AUTH))
        self.xfrm("state add src %s dst %s proto esp spi 0x1002 reqid 1 mode tunnel replay-window 32 "
                  "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (BOARD, HOST, ENC, AUTH))
        # Forwarded traffic from A's second address into B's network, and back;
        # the way back names no tunnel source, so the board chooses it.
        self.xfrm("policy add src %s/32 dst 10.231.2.0/24 dir fwd tmpl src %s dst %s proto esp reqid 1 "
                  "mode tunnel" % (inner, HOST, BOARD))
        self.xfrm("policy add src 10.231.2.0/24 dst %s/32 dir out tmpl src 0.0.0.0 dst %s proto esp reqid 1 "
                  "mode tunnel" % (inner, HOST))
        self.start_peer(("--mode", "tunnel", "--tunnel-src", HOST, "--tunnel-dst", BOARD), route=False)
        in_ns("ip", "addr", "add", inner + "/32", "dev", "lo")
        in_ns("ip", "link", "set", "lo", "up")
        in_ns("ip", "route", "add", "10.231.2.0/24", "dev", TUN, "src", inner, check=True)

        cap_a, cap_b = os.path.join(self.dir, "a.pcap"), os.path.join(self.dir, "b.pcap")
        dumps = [self.start_dump(NS, TAP, cap_a, "ip"), self.start_dump(ns_b, tap_b, cap_b, "ip", "10.231.2.1")]
        r = in_ns("ping", "-n", "-c", "3", "-i", "0.3", "-W", "3", "-I", inner, b_addr, timeout=60, text=True)
        self.assertIn("3 received", r.stdout, r.stdout + self.console() + "\n".join(self.peer_lines()))
        for d in dumps:
            d.stop()
        seen_a, seen_b = ("\n".join(d.text()) for d in dumps)
        # B sees plain ICMP from A's second address; A's tap only ESP between the ends.
        self.assertRegex(seen_b, r"IP %s > %s: ICMP echo request" % (inner, b_addr), seen_a + "\n--\n" + seen_b)
        ip_a = [x for x in seen_a.splitlines() if " IP " in x]
        self.assertTrue(ip_a, seen_a)
        for line in ip_a:
            self.assertRegex(line, r"IP (%s > %s|%s > %s): ESP" % (HOST, BOARD, BOARD, HOST), line)
        self.assertTrue(any("IP %s > %s: ESP" % (BOARD, HOST) in x for x in ip_a), seen_a)

        # From B at full size with DF: the board answers with fragmentation
        # needed and an MTU below 1500 that leaves room for ESP; without DF,
        # B fragments to that MTU and the ping gets through.
        r = ns_b.run("ping", "-n", "-c", "1", "-W", "3", "-M", "do", "-s", "1472", inner, timeout=60)
        m = re.search(r"(?:Frag needed and DF set|[Mm]essage too long).*mtu ?= ?(\d+)", r.stdout + r.stderr)
        self.assertTrue(m, r.stdout + r.stderr)
        self.assertLess(int(m.group(1)), 1500)
        r = ns_b.run("ping", "-n", "-c", "2", "-W", "3", "-s", "1472", inner, timeout=60)
        self.assertIn("2 received", r.stdout, r.stdout + r.stderr)

        self.end_both(bad=("Kernel panic", "Oops"))

    @veska_parts.part("tunnel")
    def test_nested_transport(self):
        if not shutil.which("nft"):
            self.skipTest("no nft")
        self.boot()
        nest = "44" * 16 + "55" * 20  # the inner SAs' encryption and authentication keys
        for src, dst, spi, reqid, enc, auth in (
                (HOST, BOARD, "0x1001", 1, ENC, AUTH), (BOARD, HOST, "0x1002", 1, ENC, AUTH),
                (HOST, BOARD, "0x2001", 2, "0x" + nest[:32], "0x" + nest[32:]),
                (BOARD, HOST, "0x2002", 2, "0x" + nest[:32], "0x" + nest[32:])):
            self.xfrm("state add src %s dst %s proto esp spi %s reqid %d mode transport replay-window 32 "
                      "enc cbc(aes) %s auth-trunc hmac(sha1) %s 96" % (src, dst, spi, reqid, enc, auth))
        self.start_peer(("--nest-spi", "0x2001", "--nest-key", nest))
        # Two templates each way: the first is applied first (inner), the
        # second outside it.
        for d, a, b in (("in", HOST, BOARD), ("out", BOARD, HOST)):
            self.xfrm("policy add src %s/32 dst %s/32 dir %s tmpl src %s dst %s proto esp reqid 2 mode transport "
                      "tmpl src %s dst %s proto esp reqid 1 mode transport" % (a, b, d, a, b, a, b))
        r = self.ping(3)
        self.assertIn("3 received", r.stdout, r.stdout + self.console() + "\n".join(self.peer_lines()))
        for spi in ("0x1001", "0x2001"):
            info = self.state_get(HOST, BOARD, spi)
            self.assertGreaterEqual(self.counter(info, "packets"), 3, info)
        for spi in ("0x1002", "0x2002"):
            info = self.state_get(BOARD, HOST, spi)
            self.assertGreaterEqual(self.counter(info, "oseq"), 3, info)

        self.end_both(bad=("Kernel panic", "Oops"))


if __name__ == "__main__":
    veska_parts.main(PARTS)
