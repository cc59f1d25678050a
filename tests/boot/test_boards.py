"""The TP-LINK boards with the AR934x-type GMAC configuration: each row,
chosen with "board=", runs its set-up over a flash image whose MAC base
(0x1fc00) and radio calibration (0x7f1000) the test writes, and its LEDs,
buttons, radio, USB and GPIOs are registered as its sheet says."""
import os
import unittest

from flash_fixture import mkflash
from veska_boot import BootTestCase, selftests, scratch_dir

ROWS = ("WBS510", "WBS210", "CPE510", "CPE210", "EAP120", "TL-WA830RE-v2", "TL-WA750RE", "TL-WA801ND-v2",
        "TL-WA850RE", "TL-WA860RE", "TL-WA901ND-v3", "TL-WDR3320-v2", "TL-WDR3500", "TL-WDR4300",
        "TL-WR1041N-v2", "TL-WR841N-v8", "TL-WR941ND-v5", "TL-WR842N-v2", "TL-MR3420-v2")
NAMES = {"TL-WDR4300": "TP-LINK TL-WDR3600/4300/4310", "CPE210": "TP-LINK CPE210/220",
         "TL-WR841N-v8": "TP-LINK TL-WR841N/ND v8"}


class Boards(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("veska-boards-")
        cls.image = os.path.join(cls.dir, "flash.bin")
        # The outdoor boards keep their MAC base at 0xbf830008, which an 8 MiB
        # chip answers from 0x30008 (the window repeats it), and EAP120 at
        # 0xbf030008: the same address is written at both places.
        mkflash(cls.image, layout="tplink", size="8M",
                corrupt=("0x1fc00=001122334455", "0x7f1000=a55a", "0x30008=001122334455"))

    def test_every_row_registers_its_sheet(self):
        for row in ROWS:
            with self.subTest(board=row):
                b, r = selftests("boards", machine="ar9344", append="board=" + row,
                                 extra=("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % self.image))
                self.assertSelftestsPass(b, r)
                self.assertIn("boards.sheet_devices_registered", r)
                self.assertTrue(r["boards.sheet_devices_registered"])
                self.assertNotIn("SKIP", [l for l in b.lines() if "sheet_devices" in l][0])
                if row in NAMES:
                    self.assertIn("MIPS: machine is " + NAMES[row], b.out)

    def test_dual_band_router_flash_partitions(self):
        b, r = selftests("boards", machine="ar9344", append="board=TL-WDR4300",
                         extra=("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % self.image))
        for name in ("u-boot", "kernel", "rootfs", "rootfs_data", "art", "firmware"):
            self.assertIn('"%s"' % name, b.out)
        self.assertIn("mtd: device 2 (rootfs) set to be root filesystem", b.out)


if __name__ == "__main__":
    unittest.main()
