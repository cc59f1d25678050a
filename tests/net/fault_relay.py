"""A fault relay between the emulator's `-netdev socket,udp=` back end and a
host TAP device: every frame the board sends arrives here as one UDP
datagram and goes out on the tap, and every frame the tap gives goes back
to the board as one datagram. On the way, a script per direction decides
what happens to TCP data segments (segments with payload, first
transmissions only: a resend of a sequence already seen always passes, so
each chosen loss is a single loss):

  {"drop_every": N}        drop every Nth data segment
  {"drop": [i, j, ...]}    drop these data segments (1 = the first)
  {"drop_bytes": [B, ...]} drop the segments carrying these stream bytes
                           (counted from 1 after the SYN), e.g. the last
  {"reorder_every": N, "by": K}
                           hold every Nth data segment back until K more
                           frames of its direction have passed (or the
                           direction is idle for 0.1 s)
  {"dup_every": N}         send every Nth data segment twice
  {"seed": S}              shifts where the periodic choices fall (phase
                           S mod N), so runs with the same seed match
  {"flows": [port, ...]}   only segments to or from these TCP ports count

The script is JSON: {"to_board": RULES, "from_board": RULES}, RULES one
entry or a list of them (a segment goes by the first entry whose flows
hold it, each entry counting its own segments). Every action is one line
of the log, with the seconds since the start: "12.345678 drop from_board
19>40112 seq 72401 len 1448 #50"; resends that passed are "resend" lines,
and the SYN of a flow a rule covers a "syn" line.
The log starts with "relay: ready" and ends with the counts.

Run in the namespace that holds the tap (it attaches by name):
  fault_relay.py --tap IF --listen 127.0.0.1:P --board 127.0.0.1:Q
                 --script JSON --log FILE"""
import argparse
import fcntl
import json
import os
import select
import signal
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def tcp_of(frame):
    """(sport, dport, seq, flags, payload length) of an IPv4 TCP frame, or None."""
    if len(frame) < 14 + 20 + 20 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    if ip[9] != 6 or len(ip) < ihl + 20:
        return None
    total = struct.unpack("!H", ip[2:4])[0]
    tcp = ip[ihl:]
    sport, dport, seq = struct.unpack("!HHI", tcp[:8])
    doff = (tcp[12] >> 4) * 4
    flags = tcp[13]
    return sport, dport, seq, flags, total - ihl - doff


class Rule:
    """One script entry: what to do with the data segments it counts."""

    def __init__(self, s):
        self.s = s
        self.flows = set(s.get("flows", []))
        self.count = 0
        seed = s.get("seed", 0)
        self.phase = {k: (seed % s[k]) if s.get(k) else 0 for k in ("drop_every", "reorder_every", "dup_every")}

    def covers(self, sport, dport):
        return not self.flows or sport in self.flows or dport in self.flows

    def every(self, key):
        n = self.s.get(key)
        return bool(n) and (self.count + self.phase[key]) % n == 0


class Direction:
    """One direction's rules and its per-flow state."""

    def __init__(self, name, script, log, t0):
        self.name, self.log, self.t0 = name, log, t0
        if isinstance(script, dict):
            script = [script]
        self.rules = [Rule(r) for r in (script or [])]
        self.high = {}  # flow -> highest sequence end sent (first transmissions)
        self.isn = {}  # flow -> ISN
        self.held = []  # [frame, segments still to pass]
        self.stats = {"syn": 0, "drop": 0, "hold": 0, "dup": 0, "resend": 0, "pass": 0}

    def frames(self, frame):
        """The frames to send for one that arrived, in order."""
        t = tcp_of(frame)
        if t is None:
            return [frame]
        sport, dport, seq, flags, plen = t
        flow = (sport, dport)
        if flags & 0x02:  # SYN: a new flow
            self.isn[flow] = seq
            self.high[flow] = (seq + 1) & 0xFFFFFFFF
        rule = next((r for r in self.rules if r.covers(sport, dport)), None)
        where = "%s %d>%d seq %d len %d" % (self.name, sport, dport, seq, plen)
        if rule is not None and flags & 0x02:
            self.act("syn", where, None)  # when a flow began, by the host's clock
        if plen <= 0 or rule is None:
            return self.release(frame)
        end = (seq + plen) & 0xFFFFFFFF
        high = self.high.get(flow)
        if high is not None and (((end - high) & 0xFFFFFFFF) >= 0x80000000 or end == high):
            return self.act("resend", where, self.release(frame))  # a resend always passes
        self.high[flow] = end
        rule.count += 1
        where += " #%d" % rule.count
        s = rule.s
        isn = self.isn.get(flow)
        if isn is not None:
            first, past = (seq - isn) & 0xFFFFFFFF, (end - isn) & 0xFFFFFFFF
            if any(first <= b < past for b in s.get("drop_bytes", [])):
                return self.act("drop", where + " bytes", [])
        if rule.count in s.get("drop", []) or rule.every("drop_every"):
            return self.act("drop", where, [])
        if rule.every("reorder_every"):
            self.held.append([frame, s.get("by", 3)])
            self.act("hold", where, None)
            return self.release(None)
        if rule.every("dup_every"):
            return self.act("dup", where, self.release(frame) + [frame])
        return self.release(frame)

    def act(self, what, where, out):
        self.stats[what] += 1
        self.log.write("%.6f %s %s\n" % (time.monotonic() - self.t0, what, where))
        return out

    def flush(self):
        out = [h[0] for h in self.held]
        self.held = []
        return out

    def release(self, frame):
        """frame (if any) followed by held frames whose wait is over."""
        out = [] if frame is None else [frame]
        if frame is not None:
            for h in self.held:
                h[1] -= 1
        due = [h for h in self.held if h[1] <= 0]
        self.held = [h for h in self.held if h[1] > 0]
        out += [h[0] for h in due]
        self.stats["pass"] += len(out)
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tap", required=True)
    ap.add_argument("--listen", required=True)
    ap.add_argument("--board", required=True)
    ap.add_argument("--script", default="{}")
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    script = json.loads(a.script)
    log = open(a.log, "w")
    t0 = time.monotonic()
    to_board = Direction("to_board", script.get("to_board"), log, t0)
    from_board = Direction("from_board", script.get("from_board"), log, t0)

    tap = open_tap(a.tap)
    lh, lp = a.listen.rsplit(":", 1)
    bh, bp = a.board.rsplit(":", 1)
    board = (bh, int(bp))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind((lh, int(lp)))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    log.write("relay: ready\n")
    log.flush()
    last_flush = time.monotonic()
    while not stop:
        try:
            r, _, _ = select.select([tap, sock], [], [], 0.1 if to_board.held or from_board.held else 0.5)
        except InterruptedError:
            continue
        if not r:
            # A held segment at the end of a burst waits no longer than this.
            for f in from_board.flush():
                os.write(tap, f)
            for f in to_board.flush():
                sock.sendto(f, board)
        if sock in r:
            try:
                frame = sock.recv(65536)
            except BlockingIOError:
                frame = None
            if frame:
                for f in from_board.frames(frame):
                    try:
                        os.write(tap, f)
                    except OSError:
                        pass
        if tap in r:
            frame = os.read(tap, 65536)
            for f in to_board.frames(frame):
                sock.sendto(f, board)
        if time.monotonic() - last_flush > 0.5:
            log.flush()
            last_flush = time.monotonic()
    log.write("relay: done to_board %s from_board %s\n" % (json.dumps(to_board.stats), json.dumps(from_board.stats)))
    log.close()


if __name__ == "__main__":
    main()
