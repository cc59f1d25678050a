"""The PCI functions as a host tool sees them: the product image boots a
board with an emulated endpoint, and the PCI archive's /init prints
/proc/bus/pci/devices and each function's configuration bytes from
/proc/bus/pci. The host's lspci reads the bytes back from that dump, and
its identity, class, BARs and interrupt line must agree with the kernel's
own table and with the device the emulator was given."""
import os
import re
import shutil
import subprocess
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, scratch_dir

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "pci.cpio")

# vendor, device, class; BAR index -> (kind, size)
VENDOR, DEVICE, CLASS = 0x168C, 0x0033, 0x028000
BARS = {0: ("mem32", 0x10000), 1: ("mem32", 0x1000), 2: ("mem64", 0x100000)}
EP = ("pci-ep,vendor=%#06x,device=%#06x,class=%#08x,bar0=mem32:64K,bar1=mem32:4K,bar2=mem64:1M:prefetch"
      % (VENDOR, DEVICE, CLASS))


def proc_devices(out):
    """The /proc/bus/pci/devices rows /init printed, by slot name."""
    rows = {}
    for line in re.findall(r"^pcidev: (.*)$", out, re.M):
        f = line.rstrip("\t").split("\t")
        busdevfn, ids, irq = int(f[0], 16), int(f[1], 16), int(f[2], 16)
        starts = [int(x, 16) for x in f[3:10]]
        sizes = [int(x, 16) for x in f[10:17]]
        name = "%02x:%02x.%d" % (busdevfn >> 8, (busdevfn >> 3) & 0x1F, busdevfn & 7)
        rows[name] = {"vendor": ids >> 16, "device": ids & 0xFFFF, "irq": irq, "starts": starts, "sizes": sizes}
    return rows


def lspci_read(dump_path):
    """lspci's view of the dump: per slot, ids, class, regions and line."""
    p = subprocess.run(["lspci", "-F", dump_path, "-n", "-vv"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    seen = {}
    for block in p.stdout.strip().split("\n\n"):
        head = re.match(r"^(\S+) ([0-9a-f]{4}): ([0-9a-f]{4}):([0-9a-f]{4})", block)
        assert head, p.stdout
        regions = {int(n): (int(a, 16), kind)
                   for n, a, kind in re.findall(r"Region (\d+): Memory at ([0-9a-f]+) \(([^)]*)\)", block)}
        irq = re.search(r"routed to IRQ (\d+)", block)
        seen[head.group(1)] = {"class": int(head.group(2), 16), "vendor": int(head.group(3), 16),
                               "device": int(head.group(4), 16), "regions": regions,
                               "irq": int(irq.group(1)) if irq else None}
    return seen, p.stdout


@unittest.skipUnless(shutil.which("lspci"), "pciutils is not installed")
class LspciCrossCheck(BootTestCase):
    def test_lspci_reads_back_what_the_kernel_lists(self):
        b = boot(machine="ar9344", append="board=TL-WDR4300", extra=["-initrd", ARCHIVE, "-device", EP])
        self.assertNotIn("Kernel panic", b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        rows = proc_devices(b.out)
        self.assertEqual(list(rows), ["00:00.0"], b.out)
        dump = "\n".join(re.findall(r"^pcidump: ?(.*)$", b.out, re.M)) + "\n"
        self.assertNotIn("#", dump, b.out)
        path = os.path.join(scratch_dir("veska-lspci-"), "dump.txt")
        with open(path, "w") as f:
            f.write(dump)
        seen, text = lspci_read(path)
        self.assertEqual(sorted(seen), sorted(rows), text)
        for name, row in rows.items():
            got = seen[name]
            self.assertEqual((got["vendor"], got["device"]), (row["vendor"], row["device"]), text)
            self.assertEqual((got["vendor"], got["device"], got["class"]), (VENDOR, DEVICE, CLASS >> 8), text)
            self.assertEqual(got["irq"], row["irq"], text)
            self.assertEqual(sorted(got["regions"]), sorted(BARS), text)
            for bar, (kind, size) in BARS.items():
                addr, desc = got["regions"][bar]
                self.assertEqual(addr, row["starts"][bar] & ~0xF, text)
                self.assertEqual(row["sizes"][bar], size, b.out)
                self.assertIn("64-bit" if kind == "mem64" else "32-bit", desc)
                self.assertEqual(addr % size, 0)
                self.assertIn("BAR %d: assigned [mem %#010x-%#010x" % (bar, addr, addr + size - 1), b.out)


if __name__ == "__main__":
    unittest.main()
