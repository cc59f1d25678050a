"""VLAN devices on PB42's eth0 (its PHY on the emulated MDIO bus), made
through the VLAN ioctl and routing netlink by a user program (vlan_check),
which checks every answer itself: names, errors, privilege, the /proc file,
following eth0's state and MTU, requests passed down to eth0, the "vlan"
link kind's validation and show, and deletion."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "vlan.cpio")


class VlanDevices(BootTestCase):
    def test_vlan_ioctl_and_netlink(self):
        b = boot(machine="ar7161", append="machtype=PB42 ethaddr=02:00:00:00:00:10",
                 extra=["-initrd", ARCHIVE, "-device", "phy,bus=mdio0,addr=20,id=0x004dd072"])
        self.assertIn("8021q: 802.1Q VLAN Support v1.8", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("RTNL: assertion failed", b.out)
        self.assertRegex(b.out, r"ok \d+ - it and its /proc file are gone")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
