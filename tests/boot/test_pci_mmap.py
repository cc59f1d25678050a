"""A user program maps the BARs of an emulated endpoint: the PCI mapping
archive's /init maps its memory BARs through the sysfs "resourceN" files
and through the /proc/bus/pci function file, writes registers through one
mapping and reads them through the other, and checks the refusals (page
offsets past a BAR, lengths past its end, I/O space and ports, a shared
write mapping of a read-only open). It powers the board off when every
check passed; a failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "pci-mmap.cpio")

EP = "pci-ep,vendor=0x168c,device=0x0033,class=0x028000,bar0=mem32:64K,bar1=mem32:4K,bar4=io:256"


class PciMmap(BootTestCase):
    def test_bars_map_through_sysfs_and_proc(self):
        b = boot(machine="ar9344", append="board=TL-WDR4300", extra=["-initrd", ARCHIVE, "-device", EP])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        # Page 16 of the 64 KiB BAR is refused with the warning naming the
        # process, the function and the BAR.
        self.assertIn('process "init" tried to map 0x00001000 bytes at page 0x00000010 on 0000:00:00.0 BAR 0',
                      b.out)


if __name__ == "__main__":
    unittest.main()
