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

Each injected segment is followed by a SYN to a closed port: the board
takes its link's frames in order and answers both at once, so once the
reset of that SYN is in, so is every answer to the segment. Challenge ACKs
are spaced by the board's own clock (the timestamps of its ACKs), not the
host's. Prints one "ok"/"not ok" line per check; exits 0 when all passed,
2 when scapy is missing."""
import socket
import sys
import time

try:
    from scapy.all import IP, TCP, Ether, conf, get_if_hwaddr, getmacbyip, sendp
    from netlib.sniffer import BOUND, Sniffer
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
    return ok


BOARD_TCP = "tcp and src host %s" % BOARD
CLOSED = 9999  # a port the board does not listen on
# The board's limit on challenge ACKs per socket (its tcp_invalid_ratelimit,
# 500 ms), in its timestamp ticks (10 ms).
SPACING = 50


def from_board(p, sport):
    return p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].sport == SINK and p[TCP].dport == sport


def tsval(p):
    return next((v[0] for k, v in p[TCP].options if k == "Timestamp"), None)


def main():
    s = socket.create_connection((BOARD, SINK), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sport = s.getsockname()[1]
    mac = getmacbyip(BOARD)
    mine = get_if_hwaddr(IFACE)
    barriers = iter(range(41000, 42000))

    # The host's data segment, and the board's ACK of it: the sequence
    # numbers to inject with.
    seen = Sniffer(IFACE, bpf="tcp port %d and tcp port %d" % (SINK, sport))
    s.sendall(b"a" * 100)

    def acknowledged(got):
        data = [p for p in got if p[IP].dst == BOARD and bytes(p[TCP].payload)]
        end = data and (data[-1][TCP].seq + len(bytes(data[-1][TCP].payload))) & 0xFFFFFFFF
        return bool(data) and any(from_board(p, sport) and p[TCP].ack == end for p in got)

    seen.wait(acknowledged)
    pkts = seen.stop()
    ours = [p for p in pkts if p.haslayer(TCP) and p[IP].dst == BOARD and p[TCP].dport == SINK]
    check(bool(ours), "the host's data segment is seen")
    if not ours:
        return
    last = ours[-1]
    state = {"rcv_nxt": (last[TCP].seq + len(bytes(last[TCP].payload))) & 0xFFFFFFFF, "challenged": None}
    snd_nxt = last[TCP].ack

    def board_ticks():
        """The board's timestamp clock now: the TSval of its ACK of one more
        byte (the board acknowledges data always)."""
        sn = Sniffer(IFACE, lambda p: from_board(p, sport), BOARD_TCP)
        s.sendall(b"t")
        state["rcv_nxt"] = (state["rcv_nxt"] + 1) & 0xFFFFFFFF
        got = sn.wait(lambda got: any(p[TCP].ack == state["rcv_nxt"] for p in got))
        sn.stop()
        stamps = [tsval(p) for p in got if p[TCP].ack == state["rcv_nxt"] and tsval(p) is not None]
        return stamps[0] if stamps else None

    def inject(flags, seq, what, want_challenge):
        # A challenge ACK follows the last by the board's spacing on its
        # own clock.
        if want_challenge and state["challenged"] is not None:
            end = time.monotonic() + BOUND
            while time.monotonic() < end:
                now = board_ticks()
                if not check(now is not None, "the board's ACK carries its timestamp"):
                    break
                if (now - state["challenged"]) & 0xFFFFFFFF >= SPACING:
                    break
                time.sleep(0.1)
        rcv_nxt = state["rcv_nxt"]
        barrier = next(barriers)
        sn = Sniffer(IFACE, lambda p: p.haslayer(TCP) and (from_board(p, sport) or
                                                           (p[TCP].sport == CLOSED and p[TCP].dport == barrier)),
                     BOARD_TCP)
        seg = TCP(sport=sport, dport=SINK, flags=flags, seq=seq(rcv_nxt), ack=snd_nxt if "A" in flags else 0,
                  window=65535)
        sendp(Ether(src=mine, dst=mac) / IP(src=s.getsockname()[0], dst=BOARD) / seg, iface=IFACE)
        # The board takes its link's frames in order and answers at once:
        # once it has reset a SYN sent after the segment, every answer to
        # the segment is in.
        sendp(Ether(src=mine, dst=mac) / IP(src=s.getsockname()[0], dst=BOARD) /
              TCP(sport=barrier, dport=CLOSED, flags="S", seq=1), iface=IFACE)
        got = sn.wait(lambda got: any(p[TCP].sport == CLOSED for p in got))
        sn.stop()
        check(any(p[TCP].sport == CLOSED for p in got), "%s: the board's reset of the SYN after it came" % what)
        got = [p for p in got if p[TCP].sport != CLOSED]
        acks = [p for p in got if p[TCP].flags == "A" and not bytes(p[TCP].payload)]
        challenges = [p for p in acks if p[TCP].ack == rcv_nxt]
        if want_challenge:
            check(len(challenges) == 1, "%s draws one challenge ACK (%d segments)" % (what, len(got)))
            if challenges and check(tsval(challenges[0]) is not None, "the challenge ACK carries its timestamp"):
                state["challenged"] = tsval(challenges[0])
        else:
            check(not got, "%s draws nothing (%d segments)" % (what, len(got)))

    inject("R", lambda n: (n + 1000) & 0xFFFFFFFF, "an in-window reset off RCV.NXT", True)
    inject("S", lambda n: n, "a SYN at RCV.NXT", True)
    inject("S", lambda n: (n + 0x40000000) & 0xFFFFFFFF, "a SYN out of the window", True)
    inject("R", lambda n: (n + 0x40000000) & 0xFFFFFFFF, "a reset out of the window", False)

    # Still alive: more data is acknowledged.
    sn = Sniffer(IFACE, lambda p: from_board(p, sport), BOARD_TCP)
    s.sendall(b"b" * 10)
    state["rcv_nxt"] = (state["rcv_nxt"] + 10) & 0xFFFFFFFF
    got = sn.wait(lambda got: any(p[TCP].ack == state["rcv_nxt"] for p in got))
    sn.stop()
    check(any(p[TCP].ack == state["rcv_nxt"] for p in got), "the connection still takes data")

    # The exact reset ends it.
    inject("R", lambda n: n, "the reset at RCV.NXT", False)
    s.close()


main()
sys.exit(1 if failed else 0)
