"""SYN cookies under a flood from the host (syn_flood.py), against the PB42
board running the TCP tool. The namespace owns 200 more addresses
(10.231.1.50-249) and an nftables rule drops the board's answers to them,
so the host's TCP sends no resets.

- 2,000 SYNs at 1,000 a second at the sink (backlog 8): the console gives
  the flood notice once, the board answers far more SYNs than its backlog
  (with cookies), /proc/net/tcp never holds more requests than the backlog,
  and an nc client that connects during the flood is served.
- 500 ACKs with random numbers make no connection.
- With "tcp_syncookies" 2 every SYN at the fast-open listener gets an
  answer and nothing is logged; with 0 the source's listener drops what
  its backlog cannot hold and says "Dropping request".

Skipped like the other namespace tests, and without tcpdump, nft or scapy."""
import hashlib
import os
import re
import shutil
import subprocess
import time
import unittest

from tcp_board import BOARD, NS, PY, TAP, TcpBoardCase, in_ns

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_MAC = "02:00:00:00:00:10"
FIRST, ADDRESSES = "10.231.1.50", 200
LAST = "10.231.1.249"
NOTICE = "TCP: request_sock_TCP: Possible SYN flooding on port %d. %s.  Check SNMP counters."


def have_scapy():
    return subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode == 0


class TcpSynCookies(TcpBoardCase):
    def setUp(self):
        for tool in ("tcpdump", "nft"):
            if not shutil.which(tool):
                self.skipTest("no " + tool)
        if not have_scapy():
            self.skipTest("no scapy")
        super().setUp()
        batch = "".join("addr add 10.231.1.%d/32 dev %s\n" % (50 + i, TAP) for i in range(ADDRESSES))
        r = subprocess.run(["ip", "-n", NS, "-batch", "-"], input=batch, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        rules = ("table ip flood {\n chain answers {\n  type filter hook input priority 0;\n"
                 "  ip daddr %s-%s tcp sport { 9, 10, 19 } drop\n }\n}\n" % (FIRST, LAST))
        r = in_ns("nft", "-f", "-", input=rules, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def flood(self, port, count, rate, flags="S", seed=1):
        return subprocess.Popen(["ip", "netns", "exec", NS, PY, os.path.join(HERE, "syn_flood.py"),
                                 "--iface", TAP, "--dst-mac", BOARD_MAC, "--dst", BOARD, "--port", str(port),
                                 "--first", FIRST, "--addresses", str(ADDRESSES), "--count", str(count),
                                 "--rate", str(rate), "--flags", flags, "--seed", str(seed)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def done(self, flood):
        out, err = flood.communicate(timeout=120)
        self.assertEqual(flood.returncode, 0, err)
        self.assertIn("sent", out)

    def states(self):
        """/proc/net/tcp's entries on the board by state, as the TCP tool counts them."""
        out = self.control("proc")
        return {int(s, 16): int(n) for s, n in re.findall(r" ([0-9A-F]{2}):(\d+)", out)}

    def synacks(self, dump, port):
        """The flood addresses' ports answered by a SYN-ACK from the board's port."""
        pat = re.compile(r"%s\.%d > 10\.231\.1\.(\d+)\.(\d+): Flags \[S\.\]" % (re.escape(BOARD), port))
        return {(int(m.group(1)), int(m.group(2))) for m in map(pat.search, dump) if m and 50 <= int(m.group(1)) <= 249}

    def test_cookies_under_a_flood(self):
        emu, t = self.boot()
        stop = self.capture([9, 10, 19])
        flood = self.flood(9, 2000, 1000)
        time.sleep(0.7)
        data = b"served during the flood\n" * 40
        got = self.nc(9, data, timeout=60).decode(errors="replace")
        self.assertEqual(got.split(), [str(len(data)), hashlib.sha256(data).hexdigest()], self.console()[-2000:])
        self.done(flood)
        held = self.states()
        self.assertLessEqual(held.get(0x03, 0), 8, held)

        # The query's own connection is counted too, established or, when
        # the host's FIN came first, in CLOSE_WAIT: count both.
        def connected():
            st = self.states()
            return st.get(0x01, 0) + st.get(0x08, 0)
        before = connected()
        acks = self.flood(9, 500, 1000, flags="A", seed=2)
        self.done(acks)
        time.sleep(0.5)
        self.assertEqual(connected(), before, "an ACK flood made connections")

        self.assertIn("sysctl 1", self.control("sysctl tcp_syncookies 2"))
        self.done(self.flood(10, 20, 100, seed=3))
        self.assertIn("sysctl 1", self.control("sysctl tcp_syncookies 0"))
        self.done(self.flood(19, 40, 100, seed=4))
        time.sleep(1)
        dump = stop()
        self.finish(emu, t)
        text = self.console()

        self.assertEqual(text.count(NOTICE % (9, "Sending cookies")), 1, text[-3000:])
        self.assertGreater(len(self.synacks(dump, 9)), 1000, "the flood's SYNs are answered with cookies")
        # Only the nc client's connection reached the sink.
        self.assertEqual(text.count("tcp_tool: sink replied"), 1, text[-3000:])
        self.assertEqual(len(self.synacks(dump, 10)), 20, "tcp_syncookies 2 answers every SYN")
        self.assertNotIn("flooding on port 10", text)
        self.assertEqual(text.count(NOTICE % (19, "Dropping request")), 1, text[-3000:])
        self.assertLessEqual(len(self.synacks(dump, 19)), 8, "without cookies only the backlog is answered")


if __name__ == "__main__":
    unittest.main()
