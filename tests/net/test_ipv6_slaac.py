"""Stateless address autoconfiguration of the PB42 board's eth0 from radvd
in a namespace of the test's own: radvd (its own configuration and pid
file) advertises 2001:db8:1::/64 on-link and autonomous with valid lifetime
40 s and preferred 20 s, router lifetime 30 s, on a TAP device with MAC
02:00:00:00:00:aa, IPv6 on, accept_dad 0 and accept_ra 0. The board runs
the IPv6 host archive (tests/user/progs/ipv6_host.cpp), asked over its
link-local address.

- eth0 (MAC 02:00:00:00:00:10) makes 2001:db8:1::ff:fe00:10 after its
  probe: /proc/net/if_inet6 shows it with prefix length 64, global scope
  and no low flags.
- A second, permanent address, 2001:db8:1:0:8000::1/48, loses to it on the
  longest match (counted up to each address's prefix length) while both are
  preferred: the board's pings leave from the autoconfigured address.
- radvd's SIGTERM sends a last advertisement (router lifetime 0): the
  default route goes at once; 20 s later the address is deprecated and
  the pings on the wire leave from the other address; 40 s after the last
  advertisement the address is gone (aging runs at the computed moment, not
  at its 120 s period), and A's pings to it draw no answer.
- A token set by a link message: a router solicitation from the link-local
  address at once, 2001:db8:1::<token> from the next advertisement; a new
  token replaces the older tokenized address; an all-zero token is refused.

Needs radvd and ping; skipped without them, or without the right to make
namespaces. Traffic is bounded in time; radvd and the board are stopped and
the namespace removed in every case."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ipv6_host_board import (BOARD_LL0, BOARD_MAC0, Board, Capture, Namespace, hex6, if_inet6, in_ns, ipv6_route,
                             why_not)
from netlib import sources_of_board_pings
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("lifetimes", "token")

NS = "veska-slaac-%d" % os.getpid()
TAP = "vtap0"
HOST = "2001:db8:1::2"
BOARD = "2001:db8:1::ff:fe00:10"
OTHER = "2001:db8:1:0:8000::1"
RADVD_CONF = """interface %s {
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    AdvDefaultLifetime 30;
    prefix 2001:db8:1::/64 {
        AdvOnLink on;
        AdvAutonomous on;
        AdvValidLifetime 40;
        AdvPreferredLifetime 20;
    };
};
""" % TAP
ADDR_LINE = "20010db800010000000000fffe000010 02 40 00 00     eth0"


class Ipv6Slaac(unittest.TestCase):
    def setUp(self):
        why = why_not("radvd", "ping")
        if why:
            self.skipTest(why)
        self.ns = Namespace(NS, TAP, "02:00:00:00:00:aa", HOST + "/64")
        self.addCleanup(self.ns.remove)
        self.ns.sysctl("net.ipv6.conf.all.forwarding=1")  # radvd advertises only as a router
        self.ns.up()
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.board = Board([(NS, TAP)])
        self.addCleanup(self.check_console)
        self.addCleanup(self.board.stop)
        self.board.peer = (BOARD_LL0, self.ns.index())
        self.assertTrue(self.board.wait_text("ipv6_host: ready", 240), self.board.console())

    def check_console(self):
        text = self.board.console()
        for bad in ("Kernel panic", "Oops", "WARNING:", "BUG:"):
            self.assertNotIn(bad, text, text[-4000:])

    def ask(self, command):
        return self.board.ask(command, timeout=10)

    def addresses(self):
        while True:
            try:
                return if_inet6(self.ask("read /proc/net/if_inet6"))
            except TimeoutError:
                continue

    def start_radvd(self):
        conf, pid = os.path.join(self.dir, "radvd.conf"), os.path.join(self.dir, "radvd.pid")
        with open(conf, "w") as f:
            f.write(RADVD_CONF)
        radvd = subprocess.Popen(["ip", "netns", "exec", NS, "radvd", "-n", "-C", conf, "-p", pid],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: radvd.poll() is None and radvd.kill())
        return radvd

    def wait_for_address(self, addr, seconds):
        """eth0's addresses once addr is there and its probe is done."""
        deadline, addrs = time.time() + seconds, {}
        while time.time() < deadline:
            addrs = self.addresses()
            if addrs.get((hex6(addr), "eth0"), (0, 0, 0, 0x40))[3] & 0x40 == 0:
                break
            time.sleep(0.3)
        return addrs

    def test_address_from_advertisements_and_its_lifetimes(self):
        radvd = self.start_radvd()
        self.wait_for_address(BOARD, 120)
        text = self.ask("read /proc/net/if_inet6")
        self.assertIn(ADDR_LINE, text.splitlines(), text)
        self.assertEqual(self.ask("addr eth0 %s/48" % OTHER), "ok")
        self.wait_for_address(OTHER, 120)
        self.assertEqual(sources_of_board_pings(self.board, NS, HOST), {BOARD})

        # The last advertisement; the address then runs out.
        radvd.send_signal(signal.SIGTERM)
        radvd.wait(timeout=30)
        # The lifetimes run on the board's clock from its last advertisement,
        # which the board has taken before it answers this (in order).
        last = self.board.board_uptime()
        # The default route goes at once: within 5 s of the board's clock.
        while True:
            routes = ipv6_route(self.ask("read /proc/net/ipv6_route"))
            if not [r for r in routes if r[1] == 0 and r[5] == "eth0"] or self.board.board_uptime() > last + 5:
                break
            time.sleep(0.3)  # the readings' pace
        self.assertEqual([r for r in routes if r[1] == 0 and r[5] == "eth0"], [], routes)
        deprecated = gone = None
        while gone is None:
            got = self.addresses().get((hex6(BOARD), "eth0"))
            now = self.board.board_uptime() - last
            if now > 50:
                break
            if got is None:
                gone = now
            elif got[3] & 0x20 and deprecated is None:
                deprecated = now
                # A deprecated address is no longer chosen as a source.
                self.assertEqual(sources_of_board_pings(self.board, NS, HOST), {OTHER})
            time.sleep(0.25)  # the readings' pace
        self.assertIsNotNone(deprecated, "never deprecated")
        self.assertIsNotNone(gone, "never removed")
        self.assertTrue(19 <= deprecated <= 23, deprecated)
        self.assertTrue(39 <= gone <= 43, gone)
        self.assertTrue(19 <= gone - deprecated <= 22, (deprecated, gone))
        # Gone from the wire too: A's solicitations for it go unanswered.
        r = in_ns(NS, "ping", "-6", "-c", "2", "-W", "2", BOARD)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn((hex6(OTHER), "eth0"), self.addresses())

    @veska_parts.part("token")
    def test_token_from_link_message(self):
        self.start_radvd()
        self.wait_for_address(BOARD, 120)
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        self.assertEqual(self.ask("token eth0 ::42"), "ok")
        # A solicitation from the link-local address goes out at once ...
        rs = [p for p in cap.packets(2.0) if p[6] == 58 and p[40] == 133]
        self.assertTrue(rs, "no router solicitation after the token")
        self.assertEqual((socket.inet_ntop(socket.AF_INET6, rs[0][8:24]),
                          socket.inet_ntop(socket.AF_INET6, rs[0][24:40])), (BOARD_LL0, "ff02::2"))
        # ... and the next advertisement makes the tokenized address.
        addrs = self.wait_for_address("2001:db8:1::42", 15)
        self.assertEqual(addrs.get((hex6("2001:db8:1::42"), "eth0")), (2, 64, 0x00, 0x00), addrs)
        # Another token: the older tokenized address goes, the new one comes;
        # the address made before any token stays for its lifetime.
        self.assertEqual(self.ask("token eth0 ::43"), "ok")
        addrs = self.wait_for_address("2001:db8:1::43", 15)
        self.assertIn((hex6("2001:db8:1::43"), "eth0"), addrs)
        self.assertNotIn((hex6("2001:db8:1::42"), "eth0"), addrs)
        self.assertIn((hex6(BOARD), "eth0"), addrs)
        self.assertEqual(self.ask("token eth0 ::"), "err -22")


if __name__ == "__main__":
    veska_parts.main(PARTS)
