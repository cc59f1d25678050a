"""Hand-made UDP datagrams to the board's echo port (run inside the test's
namespace): a zero checksum is accepted, a length field of 7 is dropped, a
length field below the payload trims it, a bad checksum is dropped without
an answer, a closed port draws a port unreachable quoting the datagram
(within 576 bytes) unless the datagram's checksum is bad, every echo's
checksum is right, the board's corked sends leave as one datagram and
SO_NO_CHECK sends a zero checksum. Prints one "ok"/"not ok" line per check; exits 0 when all
passed, 2 when scapy is missing."""
import sys

try:
    from scapy.all import ICMP, IP, UDP, IPerror, Raw, conf, sr1
except ImportError:
    print("# no scapy")
    sys.exit(2)

conf.verb = 0
BOARD = sys.argv[1]
ECHO = int(sys.argv[2])
CLOSED = int(sys.argv[3])
failed = 0


def check(cond, what):
    global failed
    print(("ok - " if cond else "not ok - ") + what)
    if not cond:
        failed += 1


def ask(udp, payload, timeout=2):
    return sr1(IP(dst=BOARD) / udp / Raw(payload), timeout=timeout)


def checksum_right(pkt):
    raw = IP(bytes(pkt[IP])[:pkt[IP].len])
    got = raw[UDP].chksum
    del raw[UDP].chksum
    return got == IP(bytes(raw))[UDP].chksum


# Warm the board's neighbour entry for us.
for _ in range(3):
    if ask(UDP(sport=40000, dport=ECHO), b"warm"):
        break

r = ask(UDP(sport=40001, dport=ECHO, chksum=0), b"zero sum")
check(r is not None and r.haslayer(Raw) and r[Raw].load == b"zero sum", "a datagram without checksum is echoed")
check(r is not None and checksum_right(r), "the echo's checksum is right")

r = ask(UDP(sport=40002, dport=ECHO, len=7), b"seven")
check(r is None, "a length field of 7 is dropped")

# (without a checksum: one over the whole payload would not match the trimmed datagram)
r = ask(UDP(sport=40003, dport=ECHO, len=8 + 4, chksum=0), b"abcdefghij")
check(r is not None and r.haslayer(Raw) and r[Raw].load == b"abcd", "a length field below the payload trims it")

r = ask(UDP(sport=40004, dport=ECHO, chksum=0x1234), b"bad sum")
check(r is None, "a bad checksum is dropped")

r = ask(UDP(sport=40005, dport=CLOSED), b"x" * 1400)
ok = r is not None and r.haslayer(ICMP) and r[ICMP].type == 3 and r[ICMP].code == 3
check(ok, "a closed port answers port unreachable")
check(ok and len(r[IP]) <= 576 and r.haslayer(IPerror) and r[IPerror].dst == BOARD,
      "quoting the datagram within 576 bytes")

r = ask(UDP(sport=40006, dport=CLOSED, chksum=0x1234), b"bad sum, closed port")
check(r is None, "a bad checksum to a closed port draws nothing")

for size in (0, 100, 1472):
    r = ask(UDP(sport=40100 + size, dport=ECHO), bytes(range(256)) * (size // 256) + bytes(size % 256))
    # (short frames carry Ethernet padding: the UDP length tells the size)
    check(r is not None and r[UDP].len == 8 + size and checksum_right(r), "a %d-byte echo with its sum" % size)

# The board's own sends: a corked datagram, and one without checksum.
r = ask(UDP(sport=40300, dport=ECHO), b"cork")
check(r is not None and r[UDP].len == 308 and bytes(r[UDP].payload)[:300] == b"a" * 100 + b"b" * 200,
      "100 and 200 corked bytes leave as one datagram of UDP length 308")
check(r is not None and checksum_right(r), "with a right checksum")
r = ask(UDP(sport=40301, dport=ECHO), b"nocheck")
check(r is not None and r[UDP].chksum == 0, "SO_NO_CHECK sends checksum 0")

sys.exit(1 if failed else 0)
