"""A bounded flood of TCP segments at the board: a fixed count at a fixed
rate, from a range of addresses the caller's namespace owns, each from a
port of its own, sent as whole frames on the tap (an AF_PACKET socket), so
the host's TCP never sees them. The caller drops the board's answers to
those addresses (nftables) so that the host sends no resets.

  syn_flood.py --iface IF --dst-mac MAC --dst ADDR --port P
               --first ADDR --addresses N --count C --rate R
               [--flags S|A] [--seed S]

The addresses are IPv4 or IPv6 ones (hop limit 64 like the TTL).

--flags S (the default) sends SYNs with an MSS option of 1460; A sends
ACKs with random sequence and acknowledgement numbers. Prints "sent C"."""
import argparse
import ipaddress
import random
import socket
import time

from scapy.all import IP, TCP, Ether, IPv6, get_if_hwaddr, raw  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--iface", required=True)
    p.add_argument("--dst-mac", required=True)
    p.add_argument("--dst", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--first", required=True)
    p.add_argument("--addresses", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--flags", default="S", choices=["S", "A"])
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()

    rng = random.Random(a.seed)
    first = ipaddress.ip_address(a.first)
    src_mac = get_if_hwaddr(a.iface)
    frames = []
    for i in range(a.count):
        src = str(first + i % a.addresses)
        sport = 20000 + i
        if a.flags == "S":
            seg = TCP(sport=sport, dport=a.port, flags="S", seq=rng.getrandbits(32), window=29200,
                      options=[("MSS", 1460)])
        else:
            seg = TCP(sport=sport, dport=a.port, flags="A", seq=rng.getrandbits(32), ack=rng.getrandbits(32),
                      window=29200)
        header = IPv6(src=src, dst=a.dst, hlim=64) if first.version == 6 else IP(src=src, dst=a.dst, ttl=64)
        frames.append(raw(Ether(src=src_mac, dst=a.dst_mac) / header / seg))

    send_at_rate(a.iface, frames, a.rate)


def send_at_rate(iface, frames, rate):
    """Sends the whole frames on iface, rate a second; prints "sent N"."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    start = time.monotonic()
    for i, f in enumerate(frames):
        due = start + i / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        s.send(f)
    s.close()
    print("sent %d" % len(frames), flush=True)


if __name__ == "__main__":
    main()
