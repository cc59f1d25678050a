"""The PB42 board as an IPv4 router between two host TAP devices, for the
tests and benchmarks that offer it more than it forwards: A (10.231.1.2)
on eth0, B (10.231.2.2) on eth1, as the forwarding test sets them up, in
namespaces and on taps named with the process's PID, the emulator's
monitor on a socket of its own. RouterBoardCase makes the namespaces,
boots the board with the routing daemon as /init, routes A and B through
it with every neighbour known for good, holds B's port so what reaches B
draws no reply, and reads the counters of the taps, the board and the
emulator; everything is removed when the case ends."""
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU, scratch_dir
from test_ipv4_forward import BOARD_A, BOARD_B, A, B, BOARD_MAC0, ARCHIVE, PY, PEER, why_not, ip, \
    proc_net_dev  # noqa: F401

PID = os.getpid()
NS_A, NS_B = "veska-pcA-%d" % PID, "veska-pcB-%d" % PID
TAP_A, TAP_B = "vpa%d" % PID, "vpb%d" % PID
SIZE = 60  # the frames' bytes before the check sequence


def in_ns(ns, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)


def link_stats(ns, dev):
    """(tx_packets, tx_dropped, rx_packets) of a host interface."""
    r = ip("-n", ns, "-j", "-s", "link", "show", "dev", dev)
    s = json.loads(r.stdout)[0]["stats64"]
    return s["tx"]["packets"], s["tx"]["dropped"], s["rx"]["packets"]


def network_info(text):
    """{unit: {key: number}} from the monitor's `info network`."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"gmac(\d): (.*)", line)
        if not m:
            continue
        f = dict(re.findall(r"([a-z-]+)=(\d+)", m.group(2)))
        out[int(m.group(1))] = {k: int(v) for k, v in f.items()}
    return out


class RouterBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
                in_ns(ns, "sysctl", "-qw", key + "=1")
        for tap in (TAP_A, TAP_B):
            ip("-n", NS_A, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", NS_A, "addr", "add", A + "/24", "dev", TAP_A)
        ip("-n", NS_A, "link", "set", TAP_A, "up")
        self.dir = scratch_dir("veska-pacing-")
        self.mon = os.path.join(self.dir, "monitor.sock")

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline and text not in self.console() and self.emu.poll() is None:
            time.sleep(0.1)
        return text in self.console()

    def ask(self, command):
        r = in_ns(NS_A, PY, PEER, "ask", BOARD_A, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout

    def monitor(self, command):
        with socket.socket(socket.AF_UNIX) as m:
            m.settimeout(30)
            m.connect(self.mon)
            m.sendall(command.encode() + b"\n")
            reply = b""
            while b"(veska-emu)" not in reply:
                chunk = m.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode()

    def boot(self):
        """Boots the board and routes A and B through it."""
        self.emu = subprocess.Popen(
            ["ip", "netns", "exec", NS_A, EMU, "-nographic", "-no-reboot", "-icount-limit", "4000000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=%s serve" % BOARD_MAC0,
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP_A, "-device", "gmac,unit=0,netdev=t0",
             "-netdev", "tap,id=t1,ifname=%s,script=no,downscript=no" % TAP_B, "-device", "gmac,unit=1,netdev=t1",
             "-monitor", "unix:%s,server=on,wait=off" % self.mon],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: self.emu.poll() is None and self.emu.kill())
        self.addCleanup(self.emu.stderr.close)
        self.lines = []

        def reader():
            for line in self.emu.stdout:
                self.lines.append(line)

        threading.Thread(target=reader, daemon=True).start()
        self.assertTrue(self.wait_for("mroute_daemon: ready", 240), self.console())
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/24", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "up")
        ip("-n", NS_A, "route", "add", B + "/32", "via", BOARD_A)
        ip("-n", NS_B, "route", "add", A + "/32", "via", BOARD_B)
        self.assertEqual(self.ask("write /proc/sys/net/ipv4/ip_forward 1"), "ok")
        for dev in ("eth0", "eth1"):
            self.assertEqual(self.ask("write /proc/sys/net/ipv6/conf/%s/disable_ipv6 1" % dev), "ok")
            self.assertEqual(self.ask("write /proc/sys/net/ipv4/neigh/%s/base_reachable_time_ms 600000" % dev), "ok")
        mac1 = self.ask("read /sys/class/net/eth1/address").strip()
        ip("-n", NS_A, "neigh", "replace", BOARD_A, "lladdr", BOARD_MAC0, "nud", "permanent", "dev", TAP_A)
        ip("-n", NS_B, "neigh", "replace", BOARD_B, "lladdr", mac1, "nud", "permanent", "dev", TAP_B)
        for ns, target in ((NS_A, B), (NS_B, A)):
            r = in_ns(ns, "ping", "-c", "2", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + self.console()[-2000:])
        # B holds the frames' port, so what reaches it draws no reply.
        self.holder = subprocess.Popen(["ip", "netns", "exec", NS_B, PY, PEER, "hold"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.holder.stdout.close)
        self.addCleanup(lambda: self.holder.poll() is None and self.holder.kill())
        self.assertEqual(self.holder.stdout.readline().strip(), "holding")

    def flood(self, frames, rate=0, wait=True):
        """A offers `frames` frames for B at `rate` a second (0: as fast as
        the host takes them); (taken, refused) by the host's queue, or with
        wait=False the running sender."""
        p = subprocess.Popen(["ip", "netns", "exec", NS_A, PY, PEER, "flood", TAP_A, BOARD_MAC0, A, B, str(SIZE),
                              str(frames), str(rate)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        if not wait:
            return p
        return self.flooded(p, frames)

    def flooded(self, p, frames):
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, err)
        m = re.match(r"sent (\d+) taken (\d+) refused (\d+)", out)
        self.assertTrue(m, out + err)
        sent, taken, refused = map(int, m.groups())
        self.assertEqual((sent, taken + refused), (frames, frames))
        return taken, refused

    def counters(self):
        """What the board, the taps and the emulator counted so far."""
        return {"board": proc_net_dev(self.ask("read /proc/net/dev")), "a": link_stats(NS_A, TAP_A),
                "b": link_stats(NS_B, TAP_B), "emu": network_info(self.monitor("info network"))}

    def finish(self):
        """Ends the board's run; it must have stayed sound."""
        self.holder.stdin.close()
        self.holder.wait(timeout=30)
        # The board powers off at once after its answer, which may not
        # leave before it does: its console says it quit.
        in_ns(NS_A, PY, PEER, "ask", BOARD_A, "quit", timeout=60)
        self.assertTrue(self.wait_for("mroute_daemon: done", 60), self.console()[-2000:])
        try:
            self.emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.emu.kill()
        for bad in ("Kernel panic", "Oops", "WARNING:"):
            self.assertNotIn(bad, self.console())

