"""Resets and SYNs injected on a live connection to the board (run inside
the test's namespace; the board runs tcp_tool, whose sink on port 9 reads
until the end of the stream and prints what its last read returned).

The host's own kernel holds the connection; scapy watches its segments to
learn the sequence numbers and injects on the same tuple:
- a reset inside the window but not at RCV.NXT, a SYN at RCV.NXT and a SYN
  out of the window each draw one challenge ACK (ACK = RCV.NXT, no data),
  and the connection goes on carrying data;
- a reset outside the window draws nothing and changes nothing;
- a reset at exactly RCV.NXT ends the connection: the board's read gives
  -131 (connection reset).

Prints one "ok"/"not ok" line per check; exits 0 when all passed, 2 when
scapy is missing."""
import socket
import sys
import time

try:
    from scapy.all import IP, TCP, AsyncSniffer, Ether, conf, get_if_hwaddr, getmacbyip, sendp
except ImportError:
    print("# no scapy")
    sys.exit(2)

conf.verb = 0
BOARD = sys.argv[1]
IFACE = sys.argv[2]
SINK = 9
failed = 0


def check(ok, what):
    global failed
    print("%s - %s" % ("ok" if ok else "not ok", what))
    if not ok:
        failed += 1


def from_board(p, sport):
    return p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].sport == SINK and p[TCP].dport == sport


def main():
    s = socket.create_connection((BOARD, SINK), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sport = s.getsockname()[1]
    mac = getmacbyip(BOARD)
    mine = get_if_hwaddr(IFACE)
    seen = AsyncSniffer(iface=IFACE, filter="tcp port %d and tcp port %d" % (SINK, sport), store=True)
    seen.start()
    time.sleep(0.5)
    s.sendall(b"a" * 100)
    time.sleep(1.0)
    pkts = seen.stop()
    ours = [p for p in pkts if p.haslayer(TCP) and p[IP].dst == BOARD and p[TCP].dport == SINK]
    check(bool(ours), "the host's data segment is seen")
    if not ours:
        return
    last = ours[-1]
    rcv_nxt = (last[TCP].seq + len(bytes(last[TCP].payload))) & 0xFFFFFFFF
    snd_nxt = last[TCP].ack

    def inject(flags, seq, what, want_challenge):
        sniff = AsyncSniffer(iface=IFACE, filter="tcp and src host %s and tcp src port %d" % (BOARD, SINK),
                             lfilter=lambda p: from_board(p, sport), store=True)
        sniff.start()
        time.sleep(0.3)
        seg = TCP(sport=sport, dport=SINK, flags=flags, seq=seq, ack=snd_nxt if "A" in flags else 0, window=65535)
        sendp(Ether(src=mine, dst=mac) / IP(src=s.getsockname()[0], dst=BOARD) / seg, iface=IFACE)
        time.sleep(1.0)
        got = sniff.stop()
        acks = [p for p in got if p[TCP].flags == "A" and not bytes(p[TCP].payload)]
        challenges = [p for p in acks if p[TCP].ack == rcv_nxt]
        if want_challenge:
            check(len(challenges) == 1, "%s draws one challenge ACK (%d segments)" % (what, len(got)))
        else:
            check(not got, "%s draws nothing (%d segments)" % (what, len(got)))

    # The per-socket limit allows one challenge ACK per 500 ms: space them.
    inject("R", (rcv_nxt + 1000) & 0xFFFFFFFF, "an in-window reset off RCV.NXT", True)
    time.sleep(0.6)
    inject("S", rcv_nxt, "a SYN at RCV.NXT", True)
    time.sleep(0.6)
    inject("S", (rcv_nxt + 0x40000000) & 0xFFFFFFFF, "a SYN out of the window", True)
    inject("R", (rcv_nxt + 0x40000000) & 0xFFFFFFFF, "a reset out of the window", False)

    # Still alive: more data is acknowledged.
    sniff = AsyncSniffer(iface=IFACE, filter="tcp and src host %s and tcp src port %d" % (BOARD, SINK),
                         lfilter=lambda p: from_board(p, sport), store=True)
    sniff.start()
    time.sleep(0.3)
    s.sendall(b"b" * 10)
    time.sleep(1.0)
    got = sniff.stop()
    rcv_nxt = (rcv_nxt + 10) & 0xFFFFFFFF
    check(any(p[TCP].ack == rcv_nxt for p in got), "the connection still takes data")

    # The exact reset ends it.
    inject("R", rcv_nxt, "the reset at RCV.NXT", False)
    s.close()


main()
sys.exit(1 if failed else 0)
