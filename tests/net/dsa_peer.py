"""Plays the switch on a CPU link without one: sends, from IFNAME, one ARP
request per TRAILER:TARGET_IP argument, each frame ending in that 4-byte
trailer (hex), and prints for each "TRAILER reply REPLY_TRAILER" with the
last four bytes of the ARP reply that came back for it, or
"TRAILER none"."""
import sys

from scapy.all import ARP, Ether, conf, get_if_hwaddr, sendp, sniff  # noqa: E402

conf.verb = 0
ifname = sys.argv[1]
src = get_if_hwaddr(ifname)
for k, arg in enumerate(sys.argv[2:]):
    trailer, target = arg.split(":")
    sender = "10.231.%d.%d" % (int(target.split(".")[2]), 100 + k)
    req = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=src) / ARP(op=1, hwsrc=src, psrc=sender, pdst=target))
    req = req.ljust(60, b"\0") + bytes.fromhex(trailer)
    got = sniff(iface=ifname, timeout=3, count=1, started_callback=lambda r=req: sendp(r, iface=ifname),
                lfilter=lambda p, s=sender: ARP in p and p[ARP].op == 2 and p[ARP].pdst == s)
    print("%s %s" % (trailer, ("reply " + bytes(got[0])[-4:].hex()) if got else "none"), flush=True)
