"""Packet sockets from a user program on PB42 (eth0 without a wire, and
"lo", whose transmit comes back as received): the archive's /init
(packet_check) checks creation, binding, every packet type with its
address record, filters, statistics, the virtual-net header, sends, the
legacy type, ioctls, /proc/net/packet, device events, options,
memberships, the rings and fanout groups, then powers the board off."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "packet.cpio")


class PacketSockets(BootTestCase):
    def test_packet_checks_pass(self):
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                 extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072"],
                 icount_limit=20000000000, timeout=300)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out[-4000:])
        self.assertIn("Tx-ring is not supported.", b.out)
        self.assertEqual(b.out.count("tpacket_rcv: packet too big, clamped from 5000 to 3966. macoff=82"), 1, b.out[-4000:])
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
