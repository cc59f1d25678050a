"""Emulated instructions of one 64-byte frame tagged on lan1's transmit up
to the master's queue plus one untagged from the master's 0x00F8 handler up
to lan1's protocol handler, as the kernel measures them with the cycle
counter over 1,000 frames on the TL-WR941ND's emulated 88E6060."""
import re
import sys

from veska_boot import selftests

b, results = selftests("dsa.bench_trailer_rx_tx", machine="ar9132", append="machtype=TL-WR941ND",
                       extra=["-device", "mv88e6060,id=sw0,bus=mdio0,cpu=gmac0"])
m = re.search(r"^(?:\[[^\]]*\] )?(dsa_trailer_rx_tx \d+ instructions)$", b.out, re.M)
if not m or not results.get("dsa.bench_trailer_rx_tx"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
