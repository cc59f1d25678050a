"""tcpdump captures that start only once tcpdump says it listens."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

from netlib.host import ns_socket, wait_until

# The closing frame's port: a datagram the capture's namespace sends past
# the end of what the test waits for. The capture holds all that came
# before it once it holds the closing frame.
CLOSING_PORT = 65432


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
    itself after so many frames; closing: the address (IPv4 or IPv6) a
    closing datagram goes to when the capture stops, so that stop() returns
    once every frame before it is written."""

    def __init__(self, case, ns, dev, expr=(), count=None, snaplen=256, path=None, opts=(), closing=None):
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
        # What the capture shows: never the closing frame, nor the port
        # unreachable it may bring back (the port's place in the quote).
        self.expr = (["(", *expr, ")", "and"] if expr else []) + [
            "not", "udp", "port", str(CLOSING_PORT), "and", "not", "(", "icmp", "and", "icmp[30:2]", "=",
            str(CLOSING_PORT), ")", "and", "not", "(", "icmp6", "and", "ip6[90:2]", "=", str(CLOSING_PORT), ")"]
        self.ns, self.closing = ns, closing
        if closing:
            expr = ["(", *expr, ")", "or", "udp", "port", str(CLOSING_PORT)] if expr else []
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

        threading.Thread(target=drain, daemon=True).start()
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
        family = socket.AF_INET6 if ":" in self.closing else socket.AF_INET
        tag = b"veska-capture-end-%d" % id(self)
        s = ns_socket(str(self.ns), family, socket.SOCK_DGRAM)
        try:
            # Out of the captured device, whatever the routes say.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.dev.encode())
            def seen():
                # Resent until seen: the first may wait for the neighbour.
                s.sendto(tag, (self.closing, CLOSING_PORT))
                return any(tag in f for _, f in self.frames())
            if not wait_until(seen, timeout, step=0.5):
                self.case.fail("tcpdump never wrote the closing frame: " + "".join(self.err))
        finally:
            s.close()

    def kill(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def text(self, *opts):
        """tcpdump's own reading of the capture, one line a frame."""
        r = subprocess.run(["tcpdump", "-n", *opts, "-r", self.path, *self.expr], capture_output=True, text=True)
        return r.stdout.splitlines()
