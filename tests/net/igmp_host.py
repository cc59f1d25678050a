"""Runs inside the test's network namespace, beside the PB42 board on the TAP
device: drives the board's igmp_ctl over UDP, sends IGMP queries and
reports made with scapy, and watches the board's IGMP messages on a packet
socket. Prints "ok NAME" or "not ok NAME: why" per check and exits 0 when
every check passed. Arguments: TAP name, board address, pcap path for the
join's tcpdump capture, and the checks to make: "v3" (reports, IGMPv3 and
malformed queries), "v2v1" (the older versions' queries, from a board that
joins the same groups first) or "all" (the default: both, on one board).

Every window and delay is on the board's own clock: a thread asks the board
its uptime over and over, and each frame (stamped by the host kernel as it
arrives) lies between the reading answered last before it and the first
asked after it. A window ends once the board's clock has passed its end
and the capture has read all that came before that reading."""
import socket
import struct
import subprocess
import sys
import threading
import time

import logging

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, IPOption_Router_Alert, Raw, sendp  # noqa: E402

from netlib.clock import SO_TIMESTAMPNS, BoardClock, kernel_time  # noqa: E402

IFNAME, BOARD, PCAP = sys.argv[1], sys.argv[2], sys.argv[3]
PHASE = sys.argv[4] if len(sys.argv) > 4 else "all"
BOARD_MAC = bytes.fromhex("020000000010")
PEER = "10.231.1.2"
CTL_PORT = 7790
ETH_P_ALL = 0x0003

results = []


def check(name, cond, why=""):
    results.append((name, bool(cond), why))
    print(("ok %s" % name) if cond else ("not ok %s: %s" % (name, why)), flush=True)
    return cond


# Whatever is awaited, a bound this long only ends a run that is really stuck.
BOUND = 120
clock_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
clock_sock.settimeout(2)


def uptime():
    """The board's uptime, or None when its answer was lost."""
    clock_sock.sendto(b"uptime", (BOARD, CTL_PORT))
    try:
        while True:
            data = clock_sock.recvfrom(8192)[0].decode("latin-1")
            if data.startswith("uptime:"):
                return float(data.split()[1])
    except socket.timeout:
        return None


class Capture:
    """IGMP frames the board sent, with the host kernel's time of each."""

    def __init__(self):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.s.bind((IFNAME, 0))
        self.s.settimeout(0.2)
        self.frames = []
        self.latest = 0.0  # the time of the last frame read, of any kind
        self.lock = threading.Lock()
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            try:
                data, anc, _, _ = self.s.recvmsg(65536, 64)
            except socket.timeout:
                continue
            t = kernel_time(anc) or time.time()
            with self.lock:
                self.latest = max(self.latest, t)
                if data[6:12] == BOARD_MAC and data[12:14] == b"\x08\x00" and data[23] == 2:
                    self.frames.append((t, data))

    def caught_up(self, t):
        """Until every frame that arrived before host time t is read (the
        clock's answers keep coming, so a later one will)."""
        end = time.time() + BOUND
        while time.time() < end:
            with self.lock:
                if self.latest >= t:
                    return
            time.sleep(0.02)
        raise AssertionError("the capture fell behind")

    def since(self, t0):
        with self.lock:
            return [parse(t, d) for t, d in self.frames if t >= t0]


clock = None


def window(cap, seconds, t0):
    """What the board sent from host time t0 on, once `seconds` of its own
    clock have passed from now."""
    r = clock.wait_past(clock.now() + seconds)
    cap.caught_up(r[1])
    return cap.since(t0)


def ip4(b):
    return socket.inet_ntoa(b)


def parse(t, d):
    ihl = (d[14] & 15) * 4
    tot = struct.unpack("!H", d[16:18])[0]
    ip_hdr = d[14:14 + ihl]
    igmp = d[14 + ihl:14 + tot]
    m = {"t": t, "mac": d[0:6], "ihl": d[14] & 15, "tos": d[15], "id": struct.unpack("!H", d[18:20])[0],
         "frag": struct.unpack("!H", d[20:22])[0], "ttl": d[22], "src": ip4(d[26:30]), "dst": ip4(d[30:34]),
         "opts": ip_hdr[20:], "type": igmp[0], "igmp": igmp, "csum_ok": inet_csum(igmp) == 0, "records": []}
    if igmp[0] == 0x22:
        n = struct.unpack("!H", igmp[6:8])[0]
        off = 8
        for _ in range(n):
            rtype, _aux, ns = struct.unpack("!BBH", igmp[off:off + 4])
            srcs = [ip4(igmp[off + 8 + 4 * i:off + 12 + 4 * i]) for i in range(ns)]
            m["records"].append((rtype, ip4(igmp[off + 4:off + 8]), srcs))
            off += 8 + 4 * ns
    else:
        m["group"] = ip4(igmp[4:8])
    return m


def inet_csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


ctl_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl_sock.settimeout(2)


def ctl(cmd):
    """A command to the board; its answer without the echoed command, "ok N"
    or the file read (the first may wait for ARP, so answers to earlier
    tries are passed over)."""
    tag = cmd + ":"
    for _ in range(6):
        ctl_sock.sendto(cmd.encode(), (BOARD, CTL_PORT))
        deadline = time.time() + 2
        while time.time() < deadline:
            try:
                data = ctl_sock.recvfrom(8192)[0].decode("latin-1")
            except socket.timeout:
                break
            if data.startswith(tag):
                return data[len(tag):].strip()
    return "no answer"


def records_for(frames, group):
    return [(m, r) for m in frames if m["type"] == 0x22 for r in m["records"] if r[1] == group]


RA = [IPOption_Router_Alert()]


def send_igmp(payload, dst="224.0.0.1", src=PEER):
    mac = "01:00:5e:%02x:%02x:%02x" % (int(dst.split(".")[1]) & 0x7F, int(dst.split(".")[2]), int(dst.split(".")[3]))
    sendp(Ether(dst=mac, src="02:00:00:00:00:aa") / IP(src=src, dst=dst, ttl=1, tos=0xC0, proto=2, options=RA) /
          Raw(payload), iface=IFNAME, verbose=False)


def igmp_msg(body, fix_csum=True):
    b = bytearray(body)
    b[2:4] = b"\0\0"
    if fix_csum:
        b[2:4] = struct.pack("!H", inet_csum(bytes(b)))
    return bytes(b)


def query2(code, group="0.0.0.0"):
    return igmp_msg(struct.pack("!BBH4s", 0x11, code, 0, socket.inet_aton(group)))


def query3(code, group="0.0.0.0", srcs=(), qrv=2, nsrcs=None):
    n = len(srcs) if nsrcs is None else nsrcs
    body = struct.pack("!BBH4sBBH", 0x11, code, 0, socket.inet_aton(group), qrv, 125, n)
    body += b"".join(socket.inet_aton(s) for s in srcs)
    return igmp_msg(body)


def settle(cap, quiet=1.5, limit=8.0):
    """Until the board has sent nothing for `quiet` seconds of its clock
    (`limit` at the most)."""
    start, first = time.time(), clock.now()
    while True:
        r = clock.reading_after(time.time())
        cap.caught_up(r[1])
        sent = cap.since(start)
        last = clock.bracket(sent[-1]["t"])[1] if sent else first
        if r[2] - last >= quiet or r[2] - first >= limit:
            return


def header_ok(m, dst):
    return (m["ihl"] == 6 and m["tos"] == 0xC0 and m["ttl"] == 1 and m["frag"] == 0x4000 and m["id"] == 0 and
            m["opts"] == b"\x94\x04\x00\x00" and m["dst"] == dst and m["src"] == BOARD and m["csum_ok"])


def main():
    global clock
    cap = Capture()
    answer = ctl("igmp")
    clock = BoardClock(uptime)
    check("board answers", answer != "no answer", answer)
    have_proc = not answer.startswith("ok -")
    if not have_proc:
        print("# /proc/net/igmp is absent (%s): its checks are skipped" % answer, flush=True)

    if PHASE in ("all", "v3"):
        reports_and_v3(cap, have_proc)
    else:
        # The groups the IGMPv3 checks leave joined.
        ctl("join 239.1.2.3")
        ctl("join 239.1.2.4")
        ctl("srcjoin 239.1.2.5 10.231.1.5")
        ctl("srcjoin 239.1.2.5 10.231.1.6")
        settle(cap)
    if PHASE in ("all", "v2v1"):
        older_versions(cap, have_proc)

    clock.stop()
    ctl("quit")
    cap.stop = True
    failed = [n for n, ok, _ in results if not ok]
    print("%d checks, %d failed" % (len(results), len(failed)))
    return 1 if failed else 0


def reports_and_v3(cap, have_proc):
    # --- Reports on join and leave -------------------------------------------
    dump = subprocess.Popen(["tcpdump", "-n", "-i", IFNAME, "-c", "2", "-w", PCAP, "igmp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    said = ""
    while "listening on" not in said and dump.poll() is None:
        said += dump.stderr.readline()
    check("tcpdump listens", "listening on" in said, said)
    t0 = time.time()
    check("join 239.1.2.3", ctl("join 239.1.2.3") == "ok 0")
    got = records_for(window(cap, 3.0, t0), "239.1.2.3")
    check("join: two reports", len(got) == 2, repr(got))
    if len(got) == 2:
        (m1, r1), (m2, r2) = got
        (low1, high1), (low2, high2) = clock.bracket(m1["t"]), clock.bracket(m2["t"])
        # The gap on the board's clock at its widest.
        check("join: second within 1 s of the first", 0 < high2 - low1 <= 1.1,
              "%.3f to %.3f" % (low2 - high1, high2 - low1))
        check("join: IPv4 header (IHL 6, TOS 0xc0, TTL 1, DF, router alert) to 224.0.0.22",
              header_ok(m1, "224.0.0.22") and header_ok(m2, "224.0.0.22"), repr(m1))
        check("join: to the IGMPv3 routers' MAC", m1["mac"] == bytes.fromhex("01005e000016"), m1["mac"].hex())
        check("join: one CHANGE_TO_EXCLUDE with no sources", m1["records"] == [(4, "239.1.2.3", [])] and
              m2["records"] == [(4, "239.1.2.3", [])], repr(m1["records"]))
    try:
        dump.wait(timeout=10)
    except subprocess.TimeoutExpired:
        dump.kill()
    r = subprocess.run(["tcpdump", "-n", "-vv", "-r", PCAP], capture_output=True, text=True)
    check("tcpdump -vv decodes the join", "igmp v3 report, 1 group record(s)" in r.stdout and
          "[gaddr 239.1.2.3 to_ex { }]" in r.stdout, r.stdout + r.stderr)
    if have_proc:
        t = ctl("igmp")
        check("/proc/net/igmp lists 224.0.0.1 with users 1", "E0000001     1" in t or "E0000001\t1" in t or
              any(l.split()[:2] == ["E0000001", "1"] for l in t.splitlines()), t)

    t0 = time.time()
    check("leave 239.1.2.3", ctl("leave 239.1.2.3") == "ok 0")
    got = records_for(window(cap, 3.0, t0), "239.1.2.3")
    check("leave: two CHANGE_TO_INCLUDE reports with no sources",
          len(got) == 2 and all(r == (3, "239.1.2.3", []) for _, r in got) and
          all(header_ok(m, "224.0.0.22") for m, _ in got), repr(got))

    # Link-local groups follow igmp_link_local_mcast_reports.
    check("llm 0", ctl("llm 0") == "ok 0")
    t0 = time.time()
    ctl("join 224.0.0.251")
    check("224.0.0.251 not reported while the setting is 0", not records_for(window(cap, 2.5, t0), "224.0.0.251"))
    ctl("leave 224.0.0.251")
    ctl("llm 1")
    t0 = time.time()
    ctl("join 224.0.0.251")
    check("224.0.0.251 reported while the setting is 1", len(records_for(window(cap, 2.5, t0), "224.0.0.251")) == 2)
    ctl("leave 224.0.0.251")
    settle(cap)
    check("224.0.0.1 is never reported", not records_for(cap.since(0), "224.0.0.1"))

    # --- IGMPv3 queries --------------------------------------------------------
    ctl("join 239.1.2.3")
    ctl("join 239.1.2.4")
    t0 = time.time()
    ctl("srcjoin 239.1.2.5 10.231.1.5")
    inc = [r for _, r in records_for(window(cap, 1.5, t0), "239.1.2.5")]
    check("an include source is announced", any(r[0] in (3, 5) and r[2] == ["10.231.1.5"] for r in inc), repr(inc))
    ctl("srcjoin 239.1.2.5 10.231.1.6")
    settle(cap)
    # Exclude mode: blocking a source, then unblocking it.
    ctl("join 239.1.2.6")
    settle(cap)
    t0 = time.time()
    check("block a source", ctl("block 239.1.2.6 10.231.1.4") == "ok 0")
    recs = [r for _, r in records_for(window(cap, 2.5, t0), "239.1.2.6")]
    check("blocking in exclude mode sends BLOCK_OLD_SOURCES twice", recs == [(6, "239.1.2.6", ["10.231.1.4"])] * 2,
          repr(recs))
    t0 = time.time()
    check("unblock the source", ctl("unblock 239.1.2.6 10.231.1.4") == "ok 0")
    recs = [r for _, r in records_for(window(cap, 2.5, t0), "239.1.2.6")]
    check("unblocking sends ALLOW_NEW_SOURCES twice", recs == [(5, "239.1.2.6", ["10.231.1.4"])] * 2, repr(recs))
    ctl("leave 239.1.2.6")
    settle(cap)

    t0 = time.time()
    send_igmp(query3(10))
    got = [m for m in window(cap, 1.5, t0) if m["type"] == 0x22]
    recs = [r for m in got for r in m["records"]]
    # From the query's arrival (after the board's last answer before it was
    # sent) to the report, on the board's clock at its widest.
    delay = got and clock.bracket(got[0]["t"])[1] - clock.bracket(t0)[0]
    check("general query (code 10): current state within 1 s", got and delay <= 1.2 and
          (2, "239.1.2.3", []) in recs and (2, "239.1.2.4", []) in recs, "%r in %s s" % (recs, delay))
    settle(cap)

    t0 = time.time()
    send_igmp(query3(10, "239.1.2.4"), dst="239.1.2.4")
    recs = [r for m in window(cap, 1.5, t0) if m["type"] == 0x22 for r in m["records"]]
    check("group query answered for that group only", recs == [(2, "239.1.2.4", [])], repr(recs))
    settle(cap)

    t0 = time.time()
    send_igmp(query3(10, "239.1.2.5", ["10.231.1.6", "10.231.1.9"]), dst="239.1.2.5")
    recs = [r for m in window(cap, 1.5, t0) if m["type"] == 0x22 for r in m["records"]]
    check("group-and-source query lists only the queried sources", recs == [(1, "239.1.2.5", ["10.231.1.6"])],
          repr(recs))
    settle(cap)

    # --- Malformed queries -------------------------------------------------------
    t0 = time.time()
    q = bytearray(query3(10))
    for n in (9, 10, 11):
        send_igmp(igmp_msg(bytes(q[:n])))
    bad = bytearray(query2(100))
    bad[2] ^= 0x10
    send_igmp(bytes(bad))
    send_igmp(query3(10, nsrcs=2, srcs=["10.231.1.5"]))
    got = window(cap, 2.0, t0)
    check("malformed queries change nothing", not got, repr(got))
    if have_proc:
        check("still V3 after malformed queries", "V3" in ctl("igmp"))



def older_versions(cap, have_proc):
    # --- IGMPv2 -------------------------------------------------------------------
    t0 = time.time()
    send_igmp(query2(100))
    if have_proc:
        t = ctl("igmp")
        check("an IGMPv2 query switches to V2", "V2" in t, t)
    v2 = [m for m in window(cap, 10.5, t0) if m["type"] == 0x16]
    groups = {m["group"] for m in v2}
    check("IGMPv2 reports within 10 s, to their groups", {"239.1.2.3", "239.1.2.4", "239.1.2.5"} <= groups and
          all(m["dst"] == m["group"] and header_ok(m, m["group"]) for m in v2), repr(v2))
    t0 = time.time()
    ctl("leave 239.1.2.3")
    lv = [m for m in window(cap, 1.0, t0) if m["type"] == 0x17]
    check("the reporter's leave goes to 224.0.0.2", len(lv) == 1 and lv[0]["group"] == "239.1.2.3" and
          header_ok(lv[0], "224.0.0.2"), repr(lv))
    t0 = time.time()
    ctl("join 239.1.2.3")
    window(cap, 1.0, t0)
    send_igmp(igmp_msg(struct.pack("!BBH4s", 0x16, 0, 0, socket.inet_aton("239.1.2.3"))), dst="239.1.2.3")
    # The board has taken the report once it answers a reading asked after
    # it (its link's frames in order).
    clock.now()
    t0 = time.time()
    ctl("leave 239.1.2.3")
    got = window(cap, 1.5, t0)
    check("after another host's report the leave is silent", not [m for m in got if m["type"] == 0x17], repr(got))

    # --- IGMPv1 -------------------------------------------------------------------
    ctl("join 239.1.2.3")
    t0 = time.time()
    send_igmp(query2(0))
    if have_proc:
        t = ctl("igmp")
        check("an IGMPv1 query switches to V1", "V1" in t, t)
    got = window(cap, 10.5, t0)
    v1 = [m for m in got if m["type"] == 0x12]
    check("IGMPv1 reports (0x12) within 10 s", "239.1.2.3" in {m["group"] for m in v1}, repr(got))
    t0 = time.time()
    ctl("leave 239.1.2.3")
    ctl("leave 239.1.2.4")
    got = window(cap, 1.5, t0)
    check("no leaves under IGMPv1", not [m for m in got if m["type"] in (0x17, 0x22)], repr(got))


if __name__ == "__main__":
    sys.exit(main())
