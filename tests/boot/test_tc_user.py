"""Traffic-control and forwarding-table messages from a user program on the
PB42's eth0: the qdisc and class errors, the notifications on groups 3
and 4, automatic handles, dumps, and three messages compared byte for byte
with messages packed here from their tables (big-endian, as the board)."""
import os
import re
import struct
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "tc.cpio")


def attr(atype, payload):
    """One attribute: length, type, payload, padding to 4."""
    data = struct.pack(">HH", 4 + len(payload), atype) + payload
    return data + b"\0" * (-len(data) % 4)


def nlmsg(mtype, flags, seq, pid, body):
    return struct.pack(">IHHII", 16 + len(body), mtype, flags, seq, pid) + body


def codel_us(us):
    """Microseconds through the 1024-ns clock and back, as the qdisc keeps them."""
    return (((us * 1000) >> 10) << 10) // 1000


def fq_codel_golden(ifindex, seq, pid):
    tcm = struct.pack(">BBHiIII", 0, 0, 0, ifindex, 0x20000, 0xFFFFFFFF, 2)
    options = b"".join(attr(t, struct.pack(">I", v)) for t, v in [
        (1, codel_us(5000)),   # target
        (2, 10240),            # limit
        (3, codel_us(100000)), # interval
        (4, 1),                # ecn
        (6, 1514),             # quantum: MTU and Ethernet header
        (8, 64),               # drop batch
        (9, 32 << 17),         # memory limit
        (5, 1024),             # flows
    ])
    xstats = struct.pack(">10I", 0, *([0] * 9))
    stats2 = (attr(4, xstats) +
              attr(1, struct.pack(">QII", 0, 0, 0)) +
              attr(3, struct.pack(">5I", 0, 0, 0, 0, 0)))
    compat = struct.pack(">QIIIIIIII", 0, 0, 0, 0, 0, 0, 0, 0, 0)
    body = (tcm + attr(1, b"fq_codel\0") + attr(2, options) + attr(7, stats2) +
            attr(3, compat) + attr(4, xstats))
    return nlmsg(36, 0, seq, pid, body)


def fdb_golden(ifindex, flags, seq, pid):
    ndm = struct.pack(">BBHiHBB", 7, 0, 0, ifindex, 0x80, 0x02, 0)
    mac = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
    return nlmsg(28, flags, seq, pid, ndm + attr(2, mac))


def seq_pid(raw):
    return struct.unpack(">II", raw[8:16])


class TrafficControlMessages(BootTestCase):
    def test_tc_checks_and_golden_messages(self):
        b = boot(machine="ar7161", append="machtype=PB42", extra=["-initrd", ARCHIVE])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        ifindex = int(re.search(r"eth0 index (\d+)", b.out).group(1))
        golden = {m.group(1): bytes.fromhex(m.group(2))
                  for m in re.finditer(r"golden (\S+) ([0-9a-f]+)", b.out)}
        self.assertEqual(set(golden), {"fq_codel_qdisc", "fdb_notify", "fdb_dump"})
        raw = golden["fq_codel_qdisc"]
        self.assertEqual(raw.hex(), fq_codel_golden(ifindex, *seq_pid(raw)).hex())
        # The notification has port 0 and sequence 0; the dump entry is multi-part.
        self.assertEqual(golden["fdb_notify"].hex(), fdb_golden(ifindex, 0, 0, 0).hex())
        raw = golden["fdb_dump"]
        self.assertEqual(raw.hex(), fdb_golden(ifindex, 0x2, *seq_pid(raw)).hex())
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
