"""The PB42 board as a bridge (the bridge client, bridge.cpio, in its
"serve" mode) between namespaces of the test's own: A's tap on eth0 and B's
on eth1, both made in A, where the emulator runs; B's moves to B once the
emulator holds it. The board answers control requests on UDP port 7777
(bridge_peer.py ask) and prints what it reads on the console."""
import re
import unittest

from netlib import Board, Namespace, archive, scapy_run, send_closing, start_peer, wait_until, why_not

BOARD_MAC = "02:00:00:00:00:10"
BOARD = "10.231.9.1"


class BridgeCase(unittest.TestCase):
    TAG = "br"
    TAP_A, TAP_B = "vbra0", "vbrb0"
    MAC_A, MAC_B = "02:00:00:00:0a:01", "02:00:00:00:0b:01"
    A, B = "10.231.9.10", "10.231.9.11"
    NEEDS = ()

    def setUp(self):
        why = why_not(*self.NEEDS, scapy=True)
        if why:
            self.skipTest(why)
        self.ns_a = Namespace(self.TAG + "A", self)
        self.ns_b = Namespace(self.TAG + "B", self)
        self.ns_a.tap(self.TAP_A, self.A + "/24", self.MAC_A)
        self.ns_a.tap(self.TAP_B, mac=self.MAC_B, up=False)

    def boot(self, *words, icount=2_000_000_000_000):
        self.board = Board(self.ns_a, archive("bridge.cpio"), ports=(self.TAP_A, self.TAP_B),
                           append=" ".join(("serve",) + words), icount=icount,
                           uptime=lambda: self.ask("read /proc/uptime").split()[0])
        self.addCleanup(self.board.kill)
        self.board.expect(self, "bridge_check: ready", 240)
        return self.board

    def move_b(self):
        """B's tap into B, with B's address."""
        self.ns_a.move(self.TAP_B, self.ns_b, self.B + "/24")

    def console(self, start=0):
        return self.board.console(start)

    def wait_for(self, pattern, timeout=60, start=0):
        """The first match of the regular expression in the console from
        the mark `start` (board.mark()) on; None when none comes in time."""
        return self.board.wait_for(pattern, timeout, start)

    def wait_text(self, text, timeout=60, start=0):
        """wait_for with a plain string."""
        return self.board.wait_text(text, timeout, start)

    def expect(self, text, seconds=60, start=0):
        return self.board.expect(self, re.escape(text), seconds, start)

    def ask(self, command):
        r = scapy_run(self.ns_a, "bridge_peer.py", "ask", BOARD, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout.strip()

    def read(self, path):
        return self.ask("read " + path)

    def write(self, path, value):
        self.assertEqual(self.ask("write %s %s" % (path, value)), str(len(str(value))), path)

    def set_state(self, port, state):
        """A port state by family-7 set-link, then the port's state in sysfs
        asked until the board shows it: a window that depends on the state
        opens only once the board reports it."""
        self.assertEqual(self.ask("state %s %d" % (port, state)), "0")
        path = "/sys/class/net/%s/brport/state" % port
        self.assertTrue(wait_until(lambda: self.read(path) == str(state), 60, step=0.1),
                        "%s never showed state %d: %s\n%s" % (port, state, self.read(path), self.console()[-2000:]))

    def board_lines(self, command, prefix):
        """The answer to a command and the board's lines it printed with this
        prefix. The board prints the command's own line after the rows,
        before it answers; the console reader may still be behind."""
        mark = self.board.mark()
        answer = self.ask(command)
        self.board.expect(self, "bridge_check: %s: " % command, 60, mark)
        return answer, [l.split("bridge_check: ", 1)[1].strip() for l in self.board.lines(mark)
                        if "bridge_check: " + prefix in l]

    def fdb(self):
        n, rows = self.board_lines("fdb", "fdb ")
        self.assertEqual(len(rows), int(n), rows)
        return rows

    def ping(self, ns, target, count=2, wait=2):
        return ns.run("ping", "-n", "-c", str(count), "-W", str(wait), target, timeout=60).returncode == 0

    def frames(self, ns, tap, mac, *items):
        r = scapy_run(ns, "bridge_peer.py", "frames", tap, mac, *items, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def crossing(self, items, sender=None, watcher=None, closing=True):
        """Sends the sender's frames (DST,TYPE,TAG items, then a closing
        broadcast) and returns the tags the watcher saw arrive. Without
        `closing` the closing broadcast cannot reach the watcher either: the
        watch then ends once the board's port has taken in every frame sent
        (its receive count says so; what it forwards has left by then) and
        the watcher's own closing frame has passed its tap."""
        sender = sender or (self.ns_a, self.TAP_A, self.MAC_A)
        watcher = watcher or (self.ns_b, self.TAP_B)
        counter = "/sys/class/net/%s/statistics/rx_packets" % ("eth0" if sender[1] == self.TAP_A else "eth1")
        base = None if closing else int(self.read(counter))
        sniffer = start_peer(self, watcher[0], "bridge_peer.py", "sniff", watcher[1], "60", ready="sniffing")
        self.frames(*sender, *items, "ff:ff:ff:ff:ff:ff,88b5,end")
        if base is not None:
            self.assertTrue(wait_until(lambda: int(self.read(counter)) >= base + len(items) + 1, 60, step=0.1),
                            "the board never took the frames in")
            send_closing(watcher[0], watcher[1])
        out = sniffer.output(timeout=60)
        return [l.split(" ", 1)[1].strip() for l in out.splitlines() if l.startswith("seen ")]

    def stop(self):
        self.assertEqual(self.ask("quit"), "bye")
        self.board.expect(self, "bridge_check: done", 60)
        self.board.stop()
        self.assertNotIn("Oops", self.console())

