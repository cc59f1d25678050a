"""tcpdump captures that start only once tcpdump says it listens."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

from netlib.host import ns_socket, wait_until
from netlib.loss import socket_drops, tcpdump_drops

# The closing frame's type: a frame the capture's namespace sends out of the
# captured device, to the device's own address (whatever is on the wire
# keeps it), once what the test waits for is done. The capture holds all that
# came before it once it holds the closing frame.
CLOSING_TYPE = 0x88b9


def send_closing(ns, dev):
    """A closing frame out of dev in namespace ns; its tag."""
    send_closing.count += 1
    tag = b"veska-closing-%d-%d" % (os.getpid(), send_closing.count)
    s = ns_socket(str(ns), socket.AF_PACKET, socket.SOCK_RAW, socket.htons(CLOSING_TYPE))
    try:
        s.bind((dev, 0))
        mac = s.getsockname()[4]
        s.send((mac + mac + CLOSING_TYPE.to_bytes(2, "big") + tag).ljust(60, b"\0"))
    finally:
        s.close()
    return tag


send_closing.count = 0


def sources_of_board_pings(board, ns, target, size=56, dev=""):
    """The source addresses of the board's echo requests to target (an IPv6
    address of namespace ns), as ns receives them: the board pings target
    once through its control requests (size bytes, out of dev when given),
    and what arrives until 0.3 s pass with nothing more counts."""
    raw = ns_socket(str(ns), socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    try:
        raw.settimeout(0.3)
        answer = board.ask("ping %s %d%s" % (target, size, " " + dev if dev else ""))
        if answer != "reply %d from %s" % (size, target):
            raise AssertionError("the board's ping of %s: %r\n%s" % (target, answer, board.console()[-3000:]))
        sources = set()
        try:
            while True:
                data, (src, *_rest) = raw.recvfrom(4096)
                if data[0] == 128:
                    sources.add(src.split("%")[0])
        except socket.timeout:
            pass
        return sources
    finally:
        raw.close()


def read_pcap(path):
    """[(time, frame bytes)] of a pcap file, as far as it is written."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    if len(data) < 24:
        return []
    magic = data[:4]
    end = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(end + "IIII", data[off:off + 16])
        if off + 16 + incl > len(data):
            break
        out.append((sec + frac / (1e9 if nano else 1e6), data[off + 16:off + 16 + incl]))
        off += 16 + incl
    return out


class Capture:
    """tcpdump on dev in namespace ns with filter `expr`, packet-buffered
    into a file of its own. Made only once tcpdump has said it listens, so
    that whatever the test sends after is seen. count: tcpdump ends by
    itself after so many frames; closing (the default): stop() returns once
    every frame before a closing frame is written (stop it while the board
    runs: a tap without its emulator sends nothing)."""

    def __init__(self, case, ns, dev, expr=(), count=None, snaplen=256, path=None, opts=(), closing=True):
        if path is None:
            fd, path = tempfile.mkstemp(prefix="veska-cap-", suffix=".pcap")
            os.close(fd)
            case.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        self.path = path
        self.case = case
        args = ["tcpdump", "--immediate-mode", "-U", "-n", "-s", str(snaplen), "-i", dev, "-w", path, *opts]
        if count:
            args += ["-c", str(count)]
        if isinstance(expr, str):
            expr = expr.split()
        self.dev = dev
        # What the capture shows: never the closing frame. Its test goes
        # first: a "vlan" in the test's own filter moves the offsets of
        # all that follows it.
        self.expr = ["not", "ether", "proto", str(CLOSING_TYPE)] + (["and", "(", *expr, ")"] if expr else [])
        self.ns, self.closing = ns, closing and not count
        if self.closing and expr:
            expr = ["ether", "proto", str(CLOSING_TYPE), "or", "(", *expr, ")"]
        self.p = subprocess.Popen(["ip", "netns", "exec", str(ns), *args, *expr], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        case.addCleanup(self.kill)
        self.err = []
        listening = threading.Event()

        def drain():
            for line in self.p.stderr:
                self.err.append(line)
                if "listening on" in line:
                    listening.set()
            listening.set()

        self.drainer = threading.Thread(target=drain, daemon=True)
        self.drainer.start()
        listening.wait(120)
        if self.p.poll() is not None or not any("listening on" in l for l in self.err):
            case.fail("tcpdump did not start on %s: %s" % (dev, "".join(self.err)))

    def frames(self):
        """[(time, frame bytes)] captured so far (the closing frame too)."""
        return read_pcap(self.path)

    def wait(self, cond=None, timeout=60):
        """Waits until cond(frames) holds (by default: tcpdump ended after
        its count) or the bound passes; the frames."""
        if cond is None:
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
            return self.frames()
        wait_until(lambda: cond(self.frames()), timeout, step=0.1)
        return self.frames()

    def stop(self, cond=None, timeout=60):
        """wait(), or the closing frame, then ends tcpdump; the frames."""
        if cond is not None or "-c" in self.p.args:
            self.wait(cond, timeout)
        elif self.closing and self.p.poll() is None:
            self.close(timeout)
        self.kill()
        return self.frames()

    def close(self, timeout):
        tag = send_closing(self.ns, self.dev)
        if not wait_until(lambda: any(tag in f for _, f in self.frames()), timeout, step=0.05):
            self.case.fail("tcpdump never wrote the closing frame: " + "".join(self.err))

    def kill(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.drainer.join(timeout=10)

    def dropped(self):
        """The frames the host lost to this capture by tcpdump's own count
        ("dropped by kernel"), once it has ended; None when it did not say
        (killed, or ended by its count)."""
        return tcpdump_drops(self.err)

    def text(self, *opts):
        """tcpdump's own reading of the capture, one line a frame."""
        r = subprocess.run(["tcpdump", "-n", *opts, "-r", self.path, *self.expr], capture_output=True, text=True)
        return r.stdout.splitlines()


class Sniffer:
    """A packet socket of the test's own on dev in namespace ns: every frame,
    with its direction, from the moment it is made (no tool to wait for).
    stop() sends a closing frame and returns once it has come by, so every
    frame the device saw before is in."""

    def __init__(self, case, ns, dev):
        self.ns, self.dev, self.case = ns, dev, case
        self.s = ns_socket(str(ns), socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.s.bind((dev, 0))
        self.s.settimeout(0.2)
        self.got = []  # (host time, frame, outgoing)
        self.drops = 0
        self.running = True
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        case.addCleanup(self._end)

    def _run(self):
        while self.running:
            try:
                data, addr = self.s.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.got.append((time.time(), data, addr[2] == socket.PACKET_OUTGOING))

    def frames(self, outgoing=False):
        """[(time, frame)] that arrived (and, with outgoing, those sent)."""
        return [(t, f) for t, f, out in list(self.got) if (outgoing or not out) and f[12:14] != b"\x88\xb9"]

    def wait(self, cond, timeout=60):
        """Until cond(frames()) holds or the bound passes; the frames."""
        wait_until(lambda: cond(self.frames()), timeout, step=0.05)
        return self.frames()

    def dropped(self):
        """The frames the host dropped on this socket for want of room so
        far, by the socket's own statistics (netlib.loss)."""
        if self.running:
            self.drops += socket_drops(self.s)
        return self.drops

    def stop(self, timeout=60):
        tag = send_closing(self.ns, self.dev)
        if not wait_until(lambda: any(tag in f for _, f, _ in list(self.got)), timeout, step=0.02):
            self.case.fail("the closing frame never came by on " + self.dev)
        self._end()
        return self.frames()

    def _end(self):
        if self.running:
            self.drops += socket_drops(self.s)
            self.running = False
            self.t.join(timeout=5)
            self.s.close()
