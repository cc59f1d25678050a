"""The PB42 board's MLD reports on the wire and its level-41 multicast
options, against a namespace of the test's own (A: eth0's tap, MAC
02:00:00:00:00:aa, 2001:db8:1::2/64 without DAD; eth1's tap beside it,
left down). A capture opened before the board starts sees its bring-up.

- Bring-up: MLDv2 reports to ff02::16 with hop limit 1 behind the
  router-alert hop-by-hop header, from :: while no link-local address is
  ready, then two TO_EX change reports for ff02::1:ff00:10 from
  fe80::ff:fe00:10; ff02::1 and scope-1 groups never reported.
- Forwarding on joins ff02::2 and ff05::2 (TO_EX records) and ff01::2
  without a report (it shows in /proc/net/igmp6); off again leaves them.
- A program's join: two TO_EX change reports, a leave two TO_IN; an
  include source two reports of ALLOW and TO_IN records naming it, its
  removal two BLOCK records; mcfilter6 lists the source with its INC/EXC counts. A second
  join of the kernel's ff02::1 counts 2 users and its leave sends nothing.
- The options' results from the board program (a table): joins, −125 for a
  second device choice, −132 for the 65th source, 140 + 128 × n bytes from
  the filter getter with the full count, and the error cases.

Bounded traffic; the board is stopped and the namespaces removed."""
import os
import socket
import struct
import time
import unittest

from ipv6_host_board import BoardClassCase
from ipv6_host_board import BOARD_LL0, BOARD_MAC0, Board, Capture, Namespace, hex6, ip, why_not

NS = "veska-v6m-%d" % os.getpid()
TAP, TAP1 = "vm6tap0", "vm6tap1"
HOST = "2001:db8:1::2"
ALERT = bytes.fromhex("3a00050200000100")
IS_IN, IS_EX, TO_IN, TO_EX, ALLOW, BLOCK = 1, 2, 3, 4, 5, 6


def reports(packets):
    """[(source, destination, hop limit, hop-by-hop bytes, [(type, group, [sources])])]
    of the MLDv2 reports among the packets."""
    out = []
    for p in packets:
        if len(p) < 56 or p[6] != 0 or p[40] != 58 or p[48] != 143:
            continue
        n, rec, recs = struct.unpack("!H", p[54:56])[0], p[56:], []
        for _ in range(n):
            aux, count = rec[1], struct.unpack("!H", rec[2:4])[0]
            srcs = [socket.inet_ntop(socket.AF_INET6, rec[20 + 16 * i:36 + 16 * i]) for i in range(count)]
            recs.append((rec[0], socket.inet_ntop(socket.AF_INET6, rec[4:20]), srcs))
            rec = rec[20 + 16 * count + 4 * aux:]
        out.append((socket.inet_ntop(socket.AF_INET6, p[8:24]), socket.inet_ntop(socket.AF_INET6, p[24:40]), p[7],
                    bytes(p[40:48]), recs))
    return out


def records(reps, group=None):
    return [(t, g, s) for *_, recs in reps for t, g, s in recs if group is None or g == group]


class Ipv6Mld(BoardClassCase):
    @classmethod
    def set_up(cls):
        why = why_not()
        if why:
            raise unittest.SkipTest(why)
        cls.ns = Namespace(NS, TAP, "02:00:00:00:00:aa", HOST + "/64")
        cls.cleanups.append(cls.ns.remove)
        ip("-n", NS, "tuntap", "add", "dev", TAP1, "mode", "tap")  # eth1's, left down
        cls.ns.up()
        cls.cap = Capture(NS, TAP, BOARD_MAC0)
        cls.cleanups.append(cls.cap.close)
        cls.board = Board([(NS, TAP), (NS, TAP1)])
        cls.cleanups.append(cls.board.stop)
        cls.board.peer = (BOARD_LL0, cls.ns.index())
        if not cls.board.wait_text("ipv6_host: ready", 240):
            raise AssertionError("no ready line:\n" + cls.board.console())
        # Everything up to the link-local address answering is bring-up.
        cls.bringup, deadline = [], time.time() + 120
        while time.time() < deadline:
            cls.bringup += cls.cap.packets(0.5)
            try:
                cls.board.ask("read /proc/net/igmp6", timeout=2)
                break
            except TimeoutError:
                continue
        # From here the capture's windows are on the board's clock.
        cls.cap.board = cls.board
        cls.bringup += cls.cap.packets(3.0)  # the change reports' repeat

    def ask(self, command, timeout=30):
        return self.board.ask(command, timeout)

    def igmp6(self):
        """{(device, group hex): (users, flags)} of /proc/net/igmp6."""
        rows = {}
        for f in (line.split() for line in self.ask("read /proc/net/igmp6").splitlines()):
            if len(f) == 6:
                rows[f[1], f[2]] = (int(f[3]), f[4])
        return rows

    def after(self, command, seconds=2.5):
        """The reports that follow a control command (answered "ok")."""
        self.cap.packets(0.2)
        self.assertEqual(self.ask(command), "ok", command)
        return reports(self.cap.packets(seconds))

    def assertReportForm(self, reps):
        for src, dst, hops, hbh, _ in reps:
            self.assertEqual((dst, hops, hbh), ("ff02::16", 1, ALERT), reps)

    def test_1_bring_up_reports(self):
        reps = reports(self.bringup)
        self.assertTrue(reps, "no report at bring-up")
        self.assertReportForm(reps)
        sources = [r[0] for r in reps]
        self.assertIn(BOARD_LL0, sources, reps)
        # from :: first, the link-local address only once it is ready
        self.assertEqual(sources[0], "::", reps)
        first_ll = sources.index(BOARD_LL0)
        self.assertEqual(set(sources[first_ll:]), {BOARD_LL0}, reps)
        ll = [recs for src, _, _, _, recs in reps if src == BOARD_LL0]
        solicited = [r for recs in ll for r in recs if r[1] == "ff02::1:ff00:10"]
        self.assertGreaterEqual(solicited.count((TO_EX, "ff02::1:ff00:10", [])), 2, reps)
        groups = {g for _, g, _ in records(reps)}
        self.assertNotIn("ff02::1", groups)
        self.assertEqual([g for g in groups if g.startswith("ff01:")], [], groups)

    def test_2_forwarding_joins(self):
        path = "/proc/sys/net/ipv6/conf/eth0/forwarding"
        reps = self.after("write %s 1" % path)
        self.addCleanup(lambda: self.ask("write %s 0" % path))
        self.assertReportForm(reps)
        got = records(reps)
        for group in ("ff02::2", "ff05::2"):
            with self.subTest(group):
                self.assertIn((TO_EX, group, []), got, reps)
        self.assertNotIn("ff01::2", [g for _, g, _ in got])
        rows = self.igmp6()
        for group in ("ff010000000000000000000000000002", "ff020000000000000000000000000002",
                      "ff050000000000000000000000000002"):
            self.assertIn(("eth0", group), rows, rows)
        reps = self.after("write %s 0" % path)
        got = records(reps)
        for group in ("ff02::2", "ff05::2"):
            with self.subTest("leave " + group):
                self.assertIn((TO_IN, group, []), got, reps)
        self.assertNotIn(("eth0", "ff050000000000000000000000000002"), self.igmp6())

    def test_3_program_join_and_leave(self):
        group, hexg = "ff05::1:3", hex6("ff05::1:3")
        reps = self.after("mjoin %s eth0" % group)
        self.assertReportForm(reps)
        self.assertEqual(records(reps, group), [(TO_EX, group, [])] * 2, reps)
        self.assertEqual(self.igmp6().get(("eth0", hexg), (0,))[0], 1)
        reps = self.after("mleave %s eth0" % group)
        self.assertEqual(records(reps, group), [(TO_IN, group, [])] * 2, reps)
        self.assertNotIn(("eth0", hexg), self.igmp6())

    def test_3_program_include_source(self):
        group, hexg = "ff05::1:4", hex6("ff05::1:4")
        reps = self.after("msrc %s eth0 %s" % (group, HOST))
        self.assertReportForm(reps)
        # the new source, and the group's own change to include mode
        self.assertEqual(records(reps, group), [(ALLOW, group, [HOST]), (TO_IN, group, [HOST])] * 2, reps)
        text = self.ask("read /proc/net/mcfilter6")
        rows = [l.split() for l in text.splitlines()[1:]]
        self.assertIn(["eth0", hexg, hex6(HOST), "1", "0"], [r[1:] for r in rows], text)
        reps = self.after("munsrc %s eth0 %s" % (group, HOST))
        self.assertEqual(records(reps, group), [(BLOCK, group, [HOST])] * 2, reps)
        self.assertNotIn(("eth0", hexg), self.igmp6())
        self.assertNotIn(hexg, self.ask("read /proc/net/mcfilter6"))

    def test_3_second_join_of_all_nodes(self):
        key = ("eth0", hex6("ff02::1"))
        reps = self.after("mjoin ff02::1 eth0")
        self.assertEqual(self.igmp6()[key], (2, "0000000C"))
        self.assertEqual(records(reps, "ff02::1"), [])
        reps = self.after("mleave ff02::1 eth0")
        self.assertEqual(records(reps), [], reps)
        self.assertEqual(self.igmp6()[key], (1, "0000000C"))

    def test_4_membership_options(self):
        got = dict(kv.split("=") for kv in self.ask("mcheck").split())
        eaddrinuse, eaddrnotavail, enobufs, einval = "-125", "-126", "-132", "-22"
        want = {
            "join": "0", "join_again": eaddrinuse, "join_any_device": eaddrinuse, "join_eth1": "0",
            "join_unicast": einval, "mcast_join_unicast": einval,
            "leave_missing": eaddrnotavail, "mcast_leave_missing": eaddrnotavail, "block_missing": einval,  # a source change needs a join
            "block": "0", "block_duplicate": eaddrnotavail, "include_on_exclude": einval,
            "leave_eth1": "0", "leave": "0", "leave_again": eaddrnotavail,
            "source_first": "0", "source_duplicate": eaddrnotavail, "sources_64": "0", "sources_64_first_failure": "-1", "source_65": enobufs,
            "get_64": "0", "get_64_len": str(140 + 128 * 64), "get_64_count": "64", "get_64_mode": "1",
            "get_64_last_ok": "1",
            "get_2": "0", "get_2_len": str(140 + 128 * 2), "get_2_count": "64", "get_2_untouched": "1",
            "leave_after_last_source": eaddrnotavail,
            "msfilter_unjoined": einval, "msfilter_join": "0", "msfilter_include": "0",
            "msfilter_empty": "0", "leave_after_empty_filter": eaddrnotavail,
            "msfilter_join_again": "0", "msfilter_exclude": "0", "get_exclude_len": str(140 + 128), "get_exclude_count": "1",
            "get_exclude_mode": "0",
            "msfilter_64": "0", "msfilter_64_short": einval, "msfilter_64_get": "0",
            "msfilter_64_len": str(140 + 128 * 64), "msfilter_64_count": "64", "msfilter_64_mode": "1",
            "msfilter_64_last_ok": "1", "msfilter_64_device_sources": "64",
            "msfilter_65": enobufs, "msfilter_65_kept": "64", "msfilter_closed_device_sources": "0",
        }
        for name, value in want.items():
            with self.subTest(name):
                self.assertEqual(got.get(name), value, got)
        self.assertNotIn("unsource_failed_at", got)


if __name__ == "__main__":
    unittest.main()
