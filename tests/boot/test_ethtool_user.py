"""The interface ioctls and ethtool over an IPv4 datagram socket, from a
user program on PB42: eth0 with its AR8035 PHY on the emulated MDIO bus,
and "lo". The program (ethtool_check) checks every answer itself."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ethtool.cpio")


class EthtoolOverASocket(BootTestCase):
    def test_ioctl_and_ethtool_tables(self):
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                 extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072"])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertRegex(b.out, r"ok \d+ - eth0's link comes up through its PHY")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
