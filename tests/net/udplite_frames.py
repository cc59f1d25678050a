"""Hand-made UDP-Lite datagrams (IP protocol 136) to the board's UDP-Lite
echo sockets (run inside the test's namespace). The length field is the
checksum coverage: with coverage 8 only the header is summed, so a
corrupted payload is still accepted; coverage 7, a coverage beyond the
datagram and a zero checksum are dropped. A socket that set a receive
coverage of 20 takes partial sums only that wide, one that set 0 takes
whole sums only; sockets with a send coverage of 16 and of 200 answer
100 data bytes with length fields 16 and 108, and every answer's sum is
checked here. Prints one "ok"/"not ok" line per check; exits 0 when all
passed, 2 when scapy is missing.

Arguments: board address, then the ports of the plain echo, receive
coverage 20, receive coverage 0, send coverage 16 and send coverage 200."""
import socket
import struct
import sys

try:
    from scapy.all import IP, Packet, Raw, ShortField, XShortField, bind_layers, checksum, conf, sr1
except ImportError:
    print("# no scapy")
    sys.exit(2)

conf.verb = 0
BOARD = sys.argv[1]
PLAIN, RCOV20, RCOV0, SCOV16, SCOV200 = (int(a) for a in sys.argv[2:7])
failed = 0


def lite_sum(src, dst, data, cov):
    """The checksum a datagram `data` (header with a zero checksum field,
    and payload) carries for coverage `cov` (0: all of it)."""
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 136, len(data))
    c = checksum(pseudo + data[:cov or len(data)])
    return c or 0xFFFF


class UDPLite(Packet):
    name = "UDP-Lite"
    fields_desc = [ShortField("sport", 53), ShortField("dport", 53), ShortField("cscov", 0),
                   XShortField("chksum", None)]

    def post_build(self, p, pay):
        p += pay
        if self.chksum is None:
            ip = self.underlayer
            c = lite_sum(ip.src, ip.dst, p[:6] + b"\0\0" + p[8:], self.cscov)
            p = p[:6] + struct.pack("!H", c) + p[8:]
        return p

    def hashret(self):
        return struct.pack("!H", self.sport ^ self.dport)

    def answers(self, other):
        return isinstance(other, UDPLite) and self.sport == other.dport and self.dport == other.sport


bind_layers(IP, UDPLite, proto=136)


def check(cond, what):
    global failed
    print(("ok - " if cond else "not ok - ") + what)
    if not cond:
        failed += 1


def lite(port, payload, cov, sport, **kw):
    return IP(dst=BOARD) / UDPLite(sport=sport, dport=port, cscov=cov, **kw) / Raw(payload)


def ask(pkt, timeout=2):
    return sr1(pkt, timeout=timeout)


def answer_right(r, payload, cov):
    """The answer echoes `payload` with length field `cov` and a sum over
    the covered bytes that verifies."""
    if r is None or not r.haslayer(UDPLite):
        return False
    data = bytes(r[IP])[r[IP].ihl * 4:r[IP].len]
    field = struct.unpack("!H", data[4:6])[0]
    pseudo = socket.inet_aton(r[IP].src) + socket.inet_aton(r[IP].dst) + struct.pack("!BBH", 0, 136, len(data))
    return field == cov and data[8:] == payload and checksum(pseudo + data[:field or len(data)]) == 0


DATA = bytes((i * 11 + 5) & 0xFF for i in range(100))

# The first datagram may wait for the board's neighbour entry.
for _ in range(3):
    if ask(lite(PLAIN, b"warm", 0, 41000)):
        break

r = ask(lite(PLAIN, DATA, 0, 41001))
check(answer_right(r, DATA, 108), "a fully covered datagram is echoed with a full sum")

# Coverage 8: the sum covers the header; the payload changes afterwards.
raw = bytearray(bytes(lite(PLAIN, DATA, 8, 41002)))
raw[-1] ^= 0xFF
raw[-50] ^= 0x55
r = ask(IP(bytes(raw)))
bad = bytes(raw[28:])
check(answer_right(r, bad, 108), "coverage 8 with a corrupted payload is accepted")

# Short datagrams have their sum checked on arrival: over the coverage too.
SHORT = DATA[:20]
raw = bytearray(bytes(lite(PLAIN, SHORT, 8, 41007)))
raw[-1] ^= 0xFF
r = ask(IP(bytes(raw)))
check(answer_right(r, bytes(raw[28:]), 28), "a 28-byte datagram of coverage 8 with a corrupted payload is accepted")
raw = bytearray(bytes(lite(PLAIN, SHORT, 8, 41008)))
raw[20 + 7] ^= 0x5A
r = ask(IP(bytes(raw)))
check(r is None, "one whose covered header does not match its sum is dropped")

# (the IPv4 header is 20 bytes: this is byte 12 of the 20 covered)
raw = bytearray(bytes(lite(PLAIN, DATA, 20, 41003)))
raw[20 + 12] ^= 0xFF
check(ask(IP(bytes(raw))) is None, "a corrupted byte inside the coverage is dropped")
check(ask(lite(PLAIN, DATA, 7, 41004)) is None, "coverage 7 is dropped")
check(ask(lite(PLAIN, DATA, 200, 41005)) is None, "coverage 200 on a 108-byte datagram is dropped")
check(ask(lite(PLAIN, DATA, 0, 41006, chksum=0)) is None, "a zero checksum is dropped")

# Receive coverage 20: narrower partial sums are refused.
check(ask(lite(RCOV20, DATA, 8, 41010)) is None, "receive coverage 20 drops coverage 8")
check(answer_right(ask(lite(RCOV20, DATA, 20, 41011)), DATA, 108), "and takes coverage 20")
check(answer_right(ask(lite(RCOV20, DATA, 0, 41012)), DATA, 108), "and full coverage")

# An explicit receive coverage of 0: only whole sums.
check(ask(lite(RCOV0, DATA, 8, 41020)) is None, "receive coverage 0 drops coverage 8")
check(ask(lite(RCOV0, DATA, 100, 41021)) is None, "and coverage 100 of 108")
check(answer_right(ask(lite(RCOV0, DATA, 108, 41022)), DATA, 108), "and takes coverage 108 of 108")

# The board's send coverage.
check(answer_right(ask(lite(SCOV16, DATA, 0, 41030)), DATA, 16), "send coverage 16 sends length field 16")
check(answer_right(ask(lite(SCOV200, DATA, 0, 41031)), DATA, 108), "send coverage 200 sends length field 108")

sys.exit(1 if failed else 0)
