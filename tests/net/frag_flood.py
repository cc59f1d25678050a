"""A bounded flood of first fragments at the board: each datagram's first
fragment only (more-fragments set, offset 0), each with an identification
of its own, so that every one opens a reassembly queue that never
completes. A fixed count at a fixed rate, sent as whole frames on the tap
(an AF_PACKET socket). The payload sizes cycle through --sizes, so that
small and full-sized fragments are both queued.

  frag_flood.py --iface IF --dst-mac MAC --src ADDR --dst ADDR
                --count C --rate R [--sizes 64,1232] [--first-id N]

ADDR are IPv4 or IPv6 addresses. Prints "sent C"."""
import argparse
import ipaddress

from scapy.all import IP, Ether, IPv6, IPv6ExtHdrFragment, Raw, get_if_hwaddr, raw  # noqa: E402
from syn_flood import send_at_rate  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--iface", required=True)
    p.add_argument("--dst-mac", required=True)
    p.add_argument("--src", required=True)
    p.add_argument("--dst", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--sizes", default="64,1232")
    p.add_argument("--first-id", type=int, default=1)
    a = p.parse_args()

    sizes = [int(s) for s in a.sizes.split(",")]
    v6 = ipaddress.ip_address(a.dst).version == 6
    src_mac = get_if_hwaddr(a.iface)
    frames = []
    for i in range(a.count):
        ident = a.first_id + i
        data = Raw(bytes((ident + j) & 0xff for j in range(sizes[i % len(sizes)])))
        if v6:
            pkt = IPv6(src=a.src, dst=a.dst, hlim=64) / IPv6ExtHdrFragment(nh=17, offset=0, m=1, id=ident) / data
        else:
            pkt = IP(src=a.src, dst=a.dst, ttl=64, proto=17, id=ident & 0xffff, flags="MF", frag=0) / data
        frames.append(raw(Ether(src=src_mac, dst=a.dst_mac) / pkt))

    send_at_rate(a.iface, frames, a.rate)


if __name__ == "__main__":
    main()
