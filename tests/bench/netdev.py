"""Emulated instructions of the network-device paths, as the kernel measures
them with the cycle counter over many frames: a 64-byte frame sent with
dev_queue_xmit on "lo" until its protocol handler has it (the backlog and
the receive soft interrupt included), and a 64-byte frame handed to
netif_receive_skb inside a poll until its protocol handler has it, and one
enqueue and one dequeue of a 64-byte UDP/IPv4 frame on FQ-CoDel with 16
flows active."""
import re
import sys

from veska_boot import selftests

NAMES = ("loopback_packet", "netif_receive_frame", "fq_codel_enqueue_dequeue")

b, results = selftests("netdev_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("netdev_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
