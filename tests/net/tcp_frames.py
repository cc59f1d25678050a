"""Hand-made TCP segments and ICMP errors against the board (run inside the
test's namespace; the board runs tcp_probe, driven by UDP commands):

- closed ports: a SYN gets RST|ACK acknowledging ISN + 1, a segment with
  ACK gets a RST whose sequence is that acknowledgement, without ACK; a
  SYN with record route gets the option echoed with the board's address; a RST,
  a segment routed as broadcast (unicast frame to the subnet broadcast
  address), a link broadcast, a data offset of 4 and a bad checksum get no
  answer; every reset's checksum is right;
- connect(): to a multicast address -128; the board's SYN to a silent
  peer (10.231.1.3, whose ARP this script answers) is hit by ICMP errors
  quoting it: one with a sequence outside the window changes nothing, host
  unreachable ends the blocking connect with -148, port unreachable with
  -146; a non-blocking connect gives -150 and then -149;
- a stream of malformed segments (truncated headers, data offsets 0-15,
  every flag combination, options of lengths 0, 1, 2 and 255) to a closed
  port, a listener and, when the board can complete a connection and close
  it, its time-wait tuple: closed ports answer only with the reset rules,
  the board keeps answering, and its TCP entries and slab size come back.

A check that some segment draws no answer (or only some) ends once the
board has reset a SYN to a closed port sent after it: the board takes its
link's frames in order and answers at once. Every other wait is for the
frame or answer awaited, with a bound that only ends a stuck run.

Prints one "ok"/"not ok" line per check (and "# skip" lines for what the
board cannot do yet); exits 0 when all passed, 2 when scapy is missing."""
import socket
import sys
import threading
import time

try:
    from scapy.all import (ARP, ICMP, IP, TCP, IPOption_RR, Ether, Raw, conf, get_if_hwaddr, getmacbyip, send,
                           sendp, sr1)
    from netlib.sniffer import BOUND, Sniffer
except ImportError:
    print("# no scapy")
    sys.exit(2)

conf.verb = 0
BOARD = sys.argv[1]
IFACE = sys.argv[2]
CONTROL = 7010
SILENT = "10.231.1.3"  # a peer that never answers but through this script
BCAST = "10.231.1.255"
failed = 0


def check(cond, what):
    global failed
    print(("ok - " if cond else "not ok - ") + what)
    sys.stdout.flush()
    if not cond:
        failed += 1


def control(line, timeout=20):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(line.encode(), (BOARD, CONTROL))
        return s.recv(200).decode()
    except socket.timeout:
        return None
    finally:
        s.close()


def checksum_right(pkt):
    raw = IP(bytes(pkt[IP])[:pkt[IP].len])
    got = raw[TCP].chksum
    del raw[TCP].chksum
    return got == IP(bytes(raw))[TCP].chksum


CLOSED = 9999  # a port the board does not listen on
barriers = iter(range(45000, 46000))


def answered(send_them, lfilter):
    """The board's TCP segments for which lfilter holds, in answer to what
    send_them() sends: it is followed by a SYN to a closed port, and the
    board takes its link's frames in order and answers at once, so once
    the reset of that SYN is in, so is every answer to what came before."""
    barrier = next(barriers)
    sn = Sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == BOARD and
                 (lfilter(p) or (p[TCP].sport == CLOSED and p[TCP].dport == barrier)))
    send_them()
    send(IP(dst=BOARD) / TCP(sport=barrier, dport=CLOSED, flags="S", seq=1))
    got = sn.wait(lambda got: any(p[TCP].sport == CLOSED and p[TCP].dport == barrier for p in got))
    sn.stop()
    check(any(p[TCP].sport == CLOSED and p[TCP].dport == barrier for p in got),
          "the board resets the SYN that closes a window")
    return [p for p in got if not (p[TCP].sport == CLOSED and p[TCP].dport == barrier)]


def ask(seg, frame=None):
    """The board's first answer to a segment (or a whole frame), or None."""
    got = answered(lambda: sendp(frame, iface=IFACE) if frame is not None else send(IP(dst=BOARD) / seg),
                   lambda p: p[TCP].dport == seg[TCP].sport if frame is None else p[TCP].dport == frame[TCP].sport)
    return got[0] if got else None


# --- closed ports -----------------------------------------------------------

for _ in range(5):
    if control("counts", 3):
        break
board_mac = getmacbyip(BOARD)
my_mac = get_if_hwaddr(IFACE)

r = ask(TCP(sport=41000, dport=9999, flags="S", seq=1000))
check(r is not None and r.haslayer(TCP) and r[TCP].flags == "RA" and r[TCP].ack == 1001 and r[TCP].seq == 0,
      "a SYN to a closed port gets RST|ACK acknowledging ISN + 1")
check(r is not None and checksum_right(r), "the reset's checksum is right")
r = ask(TCP(sport=41001, dport=9999, flags="A", seq=5, ack=777))
check(r is not None and r.haslayer(TCP) and r[TCP].flags == "R" and r[TCP].seq == 777,
      "an ACK to a closed port gets a RST with its acknowledgement as sequence, without ACK")
r = ask(TCP(sport=41002, dport=9999, flags="PA", seq=100, ack=1) / Raw(b"x" * 10))
check(r is not None and r[TCP].flags == "R" and r[TCP].seq == 1, "data with ACK is refused the same way")
check(ask(TCP(sport=41003, dport=9999, flags="R", seq=1)) is None, "a RST gets no answer")
r = ask(None, Ether(dst=board_mac) / IP(dst=BCAST) / TCP(sport=41004, dport=9999, flags="S"))
check(r is None, "a segment routed as broadcast gets no answer")
r = ask(None, Ether(dst="ff:ff:ff:ff:ff:ff") / IP(dst=BOARD) / TCP(sport=41005, dport=9999, flags="S"))
check(r is None, "a link broadcast gets no answer")
check(ask(TCP(sport=41006, dport=9999, flags="S", dataofs=4)) is None, "a data offset of 4 gets no answer")
check(ask(TCP(sport=41007, dport=9999, flags="S", chksum=0x1234)) is None, "a bad checksum gets no answer")
r = sr1(IP(dst=BOARD, options=[IPOption_RR(pointer=4, routers=["0.0.0.0"] * 3)]) /
        TCP(sport=41008, dport=9999, flags="S", seq=5), timeout=BOUND)
rr = [o for o in (r[IP].options if r is not None else []) if isinstance(o, IPOption_RR)]
check(r is not None and r[TCP].flags == "RA" and rr and rr[0].routers[0] == BOARD and rr[0].pointer > 4,
      "a reset to a record-route SYN echoes the option with the board's address added (%s)" %
      (rr[0].routers if rr else None))

# --- connect() and ICMP errors --------------------------------------------------

r = control("connect 224.1.2.3 80")
check(r == "connect -128", "connect() to a multicast address gives -128 (%s)" % r)


def arp_answer(p):
    if p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst == SILENT:
        sendp(Ether(dst=p[ARP].hwsrc, src=my_mac) /
              ARP(op=2, hwsrc=my_mac, psrc=SILENT, hwdst=p[ARP].hwsrc, pdst=p[ARP].psrc), iface=IFACE)


arp = Sniffer(IFACE, lambda p: p.haslayer(ARP), prn=arp_answer)


class Connect:
    """A board command run in the background, its SYN caught on the wire."""

    def __init__(self, line, dport):
        self.answer = None
        self.syns = []
        self.dport = dport
        self.sniff = Sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].dst == SILENT, prn=self.seen)
        self.thread = threading.Thread(target=self.run, args=(line,), daemon=True)
        self.thread.start()

    def seen(self, p):
        if p[TCP].dport == self.dport and p[TCP].flags == "S":
            self.syns.append(p)

    def run(self, line):
        self.answer = control(line, timeout=60)

    def wait_syn(self, n=1):
        """The first SYN once `n` have come (the board retransmits its
        SYN while the connect goes on), or None past the bound."""
        end = time.monotonic() + BOUND
        while len(self.syns) < n and time.monotonic() < end:
            time.sleep(0.05)
        return self.syns[0] if len(self.syns) >= n else None

    def done(self, secs):
        self.thread.join(secs)
        self.sniff.stop()
        return self.answer


def icmp_about(syn, code, seq_shift=0):
    quoted = bytes(syn[IP])[:20 + 8]
    if seq_shift:
        q = IP(quoted)
        t = bytearray(bytes(q)[20:28])
        seq = (int.from_bytes(t[4:8], "big") + seq_shift) & 0xffffffff
        t[4:8] = seq.to_bytes(4, "big")
        quoted = bytes(q)[:20] + bytes(t)
    send(IP(src="10.231.1.2", dst=BOARD) / ICMP(type=3, code=code) / Raw(quoted))


c = Connect("connect %s 7020" % SILENT, 7020)
syn = c.wait_syn()
if syn is None:
    c.done(1)
    print("# skip: the board sends no SYN yet (%s)" % c.answer)
else:
    icmp_about(syn, 1, seq_shift=100000)
    # The connect goes on: the board sends its SYN again after the error.
    sent = len(c.syns)
    check(c.wait_syn(sent + 1) is not None and c.answer is None,
          "host unreachable with a sequence outside the window changes nothing")
    icmp_about(syn, 1)
    r = c.done(20)
    check(r == "connect -148", "host unreachable quoting the SYN ends connect() with -148 (%s)" % r)

    c = Connect("connect %s 7021" % SILENT, 7021)
    syn = c.wait_syn()
    if syn is not None:
        icmp_about(syn, 3)
    r = c.done(20)
    check(syn is not None and r == "connect -146", "port unreachable ends connect() with -146 (%s)" % r)

    r = control("nbconnect %s 7022" % SILENT)
    check(r == "nbconnect -150 -149", "a non-blocking connect gives -150, then -149 (%s)" % r)

# --- malformed segments -------------------------------------------------------------


def malformed(dport, sport0, src=None, fixed_sport=None):
    """Truncated headers, every data offset, every flag combination and odd
    options, each its own source port (or all from one, for a time-wait
    tuple); returns what was sent and the answers seen."""
    pkts = []
    for n in range(0, 20, 3):
        pkts.append(IP(dst=BOARD, proto=6) / Raw(bytes(TCP(sport=sport0, dport=dport, flags="S"))[:n]))
    for off in range(16):
        pkts.append(IP(dst=BOARD) / TCP(sport=sport0 + 1 + off, dport=dport, flags="S", seq=7, dataofs=off))
    for flags in range(256):
        pkts.append(IP(dst=BOARD) / TCP(sport=sport0 + 20 + flags, dport=dport, flags=flags, seq=1000 + flags,
                                        ack=5000) / Raw(b"abc"))
    for i, opt in enumerate([b"\x02\x00\x05\xb4", b"\x08\x01\x00\x00", b"\x03\x02\x00\x00", b"\x04\xff\x00\x00",
                             b"\x08\x0a" + b"\x00" * 10 + b"\x05\x01\x00\x00", b"\x22\x03\x00\x00"]):
        pkts.append(IP(dst=BOARD) / TCP(sport=sport0 + 300 + i, dport=dport, flags="S", seq=9,
                                        options=[]) / Raw(b""))
        raw = bytes(pkts[-1][TCP])
        hdr = bytearray(raw[:20])
        hdr[12] = ((20 + len(opt)) // 4) << 4
        pkts[-1] = IP(dst=BOARD, proto=6) / Raw(bytes(hdr) + opt)
    for p in pkts:
        if src:
            p[IP].src = src
        if fixed_sport is not None and p.haslayer(TCP):
            p[TCP].sport = fixed_sport
    # One call for the lot, which keeps its socket and route: a call a
    # segment cost the test a minute. The gap keeps the stream well inside
    # what the board's receive ring holds at once.
    answers = answered(lambda: send(pkts, inter=0.005), lambda p: p[TCP].sport == dport)
    return pkts, answers


def settled(base):
    """The board's counts once its TCP entries are back at those of `base`
    (the host's resets of the listener's answers take it back), or the
    last counts past the bound."""
    got = [None]

    def back():
        got[0] = control("counts")
        return got[0] is not None and base is not None and got[0].split()[2] == base.split()[2]

    end = time.monotonic() + BOUND
    while not back() and time.monotonic() < end:
        time.sleep(0.2)
    return got[0]


r = control("listen 7011")
check(r == "listen 0", "the board listens on 7011 (%s)" % r)
before = control("counts")
pkts, answers = malformed(9998, 42000)
bad = [a for a in answers if a[TCP].flags not in ("R", "RA")]
check(not bad, "a closed port answers malformed segments only with resets (%d answers)" % len(answers))
check(all(checksum_right(a) for a in answers), "every such reset's checksum is right")
by_port = {a[TCP].dport: a for a in answers}
check(all(p[TCP].sport not in by_port for p in pkts if p.haslayer(TCP) and p[TCP].flags & 0x04),
      "no segment with RST is answered")

pkts, answers = malformed(7011, 43000)
check(control("counts") is not None, "the board still answers after the stream to the listener")

after = settled(before)
print("# counts before %s after %s" % (before, after))
if before and after:
    b, a = before.split(), after.split()
    check(b[2] == a[2], "the TCP entries are back at their baseline")
    if int(b[4]) >= 0:
        check(int(a[4]) <= int(b[4]) + 64, "the slab size is back near its baseline")

# A time-wait tuple: the board connects to this script acting as 10.231.1.3,
# closes first, and waits in TIME-WAIT after the script's FIN.
PEER_ISN = 0x50000000
c = Connect("connect %s 7030" % SILENT, 7030)
syn = c.wait_syn()
tw_port = None
if syn is not None:
    send(IP(src=SILENT, dst=BOARD) / TCP(sport=7030, dport=syn[TCP].sport, flags="SA", seq=PEER_ISN,
                                         ack=syn[TCP].seq + 1, window=8192))
    r = c.done(20)
    check(r == "connect 0", "the board completes a connection to the scripted peer (%s)" % r)
    if r == "connect 0":
        tw_port = syn[TCP].sport
        fs = Sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].sport == tw_port
                     and p[TCP].flags & 0x01)
        control("close")
        fins = fs.wait(bool)
        fs.stop()
        check(bool(fins), "the board's close sends its FIN")
        if fins:
            f = fins[0]
            # The board takes the FIN before the next control request (its
            # link's frames in order): the counts below see the time-wait.
            send(IP(src=SILENT, dst=BOARD) / TCP(sport=7030, dport=tw_port, flags="FA", seq=PEER_ISN + 1,
                                                 ack=f[TCP].seq + 1, window=8192))
else:
    c.done(1)
    print("# skip: no connection for a time-wait tuple")
if tw_port:
    base = control("counts")
    pkts, answers = malformed(tw_port, 0, src=SILENT, fixed_sport=7030)
    check(all(a[TCP].flags in ("A", "R", "RA") for a in answers),
          "the time-wait tuple answers only with ACKs and resets (%d answers)" % len(answers))
    after = settled(base)
    print("# time-wait counts before %s after %s" % (base, after))
    check(after is not None and base is not None and after.split()[2] == base.split()[2],
          "the time-wait socket is still the only change")

arp.stop()
sys.exit(1 if failed else 0)
