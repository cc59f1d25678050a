"""200 concurrent TCP connections from a host Python client to the board's
poll-driven echo server (tcp_tool, port 7), each echoing its own 4 KiB
block: every block comes back intact, /proc/net/tcp on the board lists all
200 established connections while they are open, and its entry count is
back at the baseline once they are closed (connections waiting out
TIME_WAIT are not sockets left behind and are not counted). The board has no /proc/slabinfo
or socket statistics file, so its table entries stand for the socket
count. Skipped like the other namespace tests."""
import json
import re
import unittest

from tcp_board import BOARD, PY, TcpBoardCase, in_ns

CLIENT = r"""
import json, re, socket, sys, time
board, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def control_once(line):
    c = socket.create_connection((board, 5000), timeout=30)
    c.sendall(line)
    c.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        d = c.recv(4096)
        if not d:
            break
        out += d
    c.close()
    return out.decode()

def control(line):
    # The query itself is not under test; a reset of it (seen now and then
    # right after the 200 echoes) is retried and reported on stderr.
    for attempt in range(3):
        try:
            return control_once(line)
        except ConnectionResetError:
            sys.stderr.write("control query reset, attempt %d\n" % (attempt + 1))
            time.sleep(0.5)
    return control_once(line)

conns, blocks = [], []
for i in range(n):
    s = socket.create_connection((board, 7), timeout=60)
    conns.append(s)
    block = bytes((i * 131 + k * 7) & 0xff for k in range(size))
    blocks.append(block)
    s.sendall(block)
good = 0
for s, block in zip(conns, blocks):
    got = b""
    while len(got) < size:
        d = s.recv(size - len(got))
        if not d:
            break
        got += d
    good += got == block
during = control(b"proc\n")
for s in conns:
    s.close()
# The board finishes its side of 200 closes: wait for the baseline. A
# connection whose FIN the board sent first (a control query under load,
# or a simultaneous close) waits in TIME_WAIT for a minute: those are not
# sockets left behind, so they are not counted.
def live(text):
    m = re.match(r"entries (\d+) echo-established (\d+)", text)
    tw = re.search(r" 06:(\d+)", text)
    return (int(m.group(1)) - (int(tw.group(1)) if tw else 0), int(m.group(2))) if m else None
# The board's pace is its own: the bound only ends a run that is stuck.
deadline = time.monotonic() + 120
while True:
    after = control(b"proc\n")
    if live(after) == (int(sys.argv[4]), 0) or time.monotonic() > deadline:
        break
    time.sleep(0.5)  # the readings' pace
print(json.dumps({"good": good, "during": during, "after": after}))
"""


class TcpMany(TcpBoardCase):
    def test_200_echo_connections(self):
        self.boot()
        # A first connection settles ARP; the baseline follows.
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        base = self.nc(5000, b"proc\n").decode()
        m0 = re.search(r"entries (\d+) echo-established (\d+)", base)
        self.assertTrue(m0, base + self.console())
        # Entries that are sockets, not connections waiting out TIME_WAIT.
        base_live = int(m0.group(1)) - sum(int(n) for n in re.findall(r" 06:(\d+)", base))
        r = in_ns(PY, "-c", CLIENT, BOARD, "200", "4096", str(base_live), timeout=600, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
        res = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(res["good"], 200, self.console())
        m1 = re.search(r"entries (\d+) echo-established (\d+)", res["during"])
        self.assertTrue(m1, res["during"])
        self.assertEqual(int(m1.group(2)), 200, res["during"])
        m2 = re.search(r"entries (\d+) echo-established (\d+)", res["after"])
        self.assertTrue(m2, res["after"])
        after_live = int(m2.group(1)) - sum(int(n) for n in re.findall(r" 06:(\d+)", res["after"]))
        self.assertEqual(after_live, base_live, res["after"])
        self.assertEqual(int(m2.group(2)), 0, res["after"])
        self.assertTrue(self.wait_console(r"tcp_tool: echo connections 200"), self.console())
        self.finish()


if __name__ == "__main__":
    unittest.main()
