"""PCI on the emulated SoC host bridges: each PCI machine boots the
self-test image with -device endpoints and bridges, and the start-up
messages show what the kernel found, numbered, sized, assigned and routed;
the PCI self-tests run on each (software buses, the SoC's own host, an
interrupt from an endpoint to a driver)."""
import concurrent.futures
import os
import re
import unittest

from veska_boot import BootTestCase, scratch_dir, selftests

LIMIT = 2_500_000_000
TESTS = ("pci_access,pci_scan,pci_cap,pci_drv,pci_bus_ops,pci_host,pci_sysfs,pci_init,pci_reset,pci_quirk,pci_vc,pci_vpd,"
         "pci_iomap,pci_pm")

EP = "pci-ep,bar0=mem32:4K,bar1=mem32:4K,irq_bar=1"


def rom_image():
    """Two 1 KiB ROM images, the second marked last, in a 64 KiB ROM BAR."""
    images = b""
    for last in (False, True):
        img = bytearray(1024)
        img[0:2] = b"\x55\xaa"
        img[0x18:0x1a] = (0x20).to_bytes(2, "little")
        img[0x20:0x24] = b"PCIR"
        img[0x30:0x32] = (2).to_bytes(2, "little")
        img[0x35] = 0x80 if last else 0
        images += bytes(img)
    path = os.path.join(scratch_dir("veska-pci-rom-"), "rom.bin")
    with open(path, "wb") as f:
        f.write(images)
    return path

ROM = rom_image()

SCENARIOS = {
    # name: (machine, -device values, extra command line)
    "ar71xx": ("ar7161", [
        EP + ",addr=17,rom=" + ROM + ",romsize=64K",
        "pci-ep,addr=18,vendor=0x168c,device=0x0029,bar0=mem32:64K",
        "pci-bridge,id=br0,addr=19",
        "pci-ep,bus=br0,addr=0,vendor=0x1234,device=0x0100,bar0=mem32:4K",
        "pci-bridge,id=br1,bus=br0,addr=1",
        "pci-ep,bus=br1,addr=0,vendor=0x1234,device=0x0101,bar0=mem32:1M,bar1=mem32:2M,"
        "bar2=mem64:1M:prefetch,bar4=io:256",
        "pci-ep,addr=20,vendor=0x1234,device=0x0102,bar0=mem32:128M",
    ], ""),
    "ar7240_empty": ("ar7240", [], ""),
    "ar7240": ("ar7240", ["pci-ep,bar0=mem32:64K,bar1=mem32:4K,irq_bar=1,caps=pcie"], ""),
    "qca9558": ("qca9558", [EP + ",bus=pci.1"], ""),
    "qca9563": ("qca9563", [EP + ",caps=pm"], ""),
    "ar9344_board": ("ar9344", ["pci-ep,vendor=0x168c,device=0x0033,class=0x028000,bar0=mem32:64K"],
                     "board=TL-WDR4300"),
    "options": ("ar7161", [EP + ",addr=17"], "pci=realloc=off,hpmemsize=4M,foo,pcie_scan_all"),
    # Every kind of BAR and PME from D0 and D1; PME from D3 only; no power management.
    "pm": ("ar7161", [
        "pci-ep,addr=17,device=0x0201,caps=pm,pme=0x03,bar0=mem32:4K,bar2=mem64:64K,bar4=io:256",
        "pci-ep,addr=18,device=0x0202,caps=pm,pme=0x18",
        "pci-ep,addr=19,device=0x0203",
    ], ""),
}


def run(machine, devices, append):
    extra = ["-M", machine]
    for d in devices:
        extra += ["-device", d]
    return selftests(TESTS, extra=extra, icount_limit=LIMIT, timeout=300,
                     append=("ignore_loglevel " + append).strip())


class Pci(BootTestCase):
    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(max(1, min(len(SCENARIOS), (os.cpu_count() or 2) // 2))) as pool:
            futures = {k: pool.submit(run, *v) for k, v in SCENARIOS.items()}
            cls.runs = {k: f.result() for k, f in futures.items()}

    def passed(self, name):
        b, results = self.runs[name]
        self.assertSelftestsPass(b, results)
        return b

    def test_start_up_messages_on_every_pci_machine(self):
        for name in ("ar71xx", "ar7240", "qca9558", "qca9563"):
            b = self.passed(name)
            self.assertIn("PCI host bridge to bus 0000:00\n", b.out, name)
            self.assertRegex(b.out, r"pci_bus 0000:00: root bus resource \[mem 0x1[02]000000-0x1[0-9a-f]ffffff\]")
            self.assertIn("No busn resource found for root bus, will use [bus 00-ff]", b.out, name)

    def test_ar71xx_slots_bridges_windows_and_interrupts(self):
        b = self.passed("ar71xx")
        out = b.out
        # The endpoint at 17 has the two-image ROM: its file is read, not skipped.
        self.assertRegex(out, r"\nok \d+ - pci_sysfs\.rom_file_maps_and_sizes_the_rom\n")
        self.assertRegex(out, r"\nok \d+ - pci_sysfs\.slots_names_addresses_and_links\n")
        self.assertIn("pci 0000:00:11.0: [1234:0001] type 00 class 0xff0000", out)
        self.assertIn("pci 0000:00:11.0: reg 0x10: [mem 0x00000000-0x00000fff]", out)
        # Bridges are numbered depth first.
        self.assertIn("pci 0000:01:00.0: [1234:0100]", out)
        self.assertIn("pci 0000:02:00.0: [1234:0101]", out)
        self.assertIn("reg 0x18: [mem 0x00000000-0x000fffff 64bit pref]", out)
        self.assertIn("reg 0x20: [io  0x0000-0x00ff]", out)
        # Window sizes: the 2 MiB BAR first, the I/O BAR finds no space.
        self.assertIn("pci 0000:02:00.0: BAR 4: no space for [io  size 0x0100]", out)
        self.assertIn("pci 0000:02:00.0: BAR 4: failed to assign [io  size 0x0100]", out)
        self.assertIn("pci 0000:00:13.0: BAR 8: assigned [mem 0x10000000-0x103fffff]", out)
        self.assertIn("pci 0000:01:01.0: BAR 9: assigned [mem 0x10400000-0x104fffff 64bit pref]", out)
        self.assertIn("pci 0000:02:00.0: BAR 1: assigned [mem 0x10000000-0x101fffff]", out)
        self.assertIn("pci 0000:02:00.0: BAR 0: assigned [mem 0x10200000-0x102fffff]", out)
        self.assertIn("pci 0000:01:00.0: BAR 0: assigned [mem 0x10300000-0x10300fff]", out)
        self.assertIn("PCI bridge to [bus 01-02]", out)
        self.assertIn("PCI bridge to [bus 02]", out)
        # 128 MiB does not fit the 112 MiB window, and start-up goes on.
        self.assertIn("pci 0000:00:14.0: BAR 0: failed to assign [mem size 0x08000000]", out)
        self.assertIn("pci 0000:00:11.0: using irq 40 for pin 1", out)
        self.assertIn("pci 0000:00:12.0: using irq 41 for pin 1", out)
        # Behind bridges the pin is swizzled up to the root slot; the map
        # only names bus 0, so they get no line.
        self.assertIn("pci 0000:01:00.0: no irq found for pin 1", out)
        self.assertIn("pci 0000:02:00.0: no irq found for pin 2", out)
        self.assertIn("pci 0000:00:14.0: no irq found for pin 1", out)
        self.assertIn("PCI: CLS 0 bytes, default 32", out)

    def test_pcie_link_down_answers_nothing(self):
        b, results = self.runs["ar7240_empty"]
        self.assertSelftestsPass(b, results)
        self.assertIn("ar724x-pci ar724x-pci: PCIe link is down", b.out)
        self.assertNotRegex(b.out, r"pci 0000:00:00\.0: \[")
        self.assertTrue(b.out.count("# SKIP") >= 1)

    def test_pcie_root_complexes_and_their_interrupts(self):
        b = self.passed("ar7240")
        self.assertIn("pci 0000:00:00.0: using irq 40 for pin 1", b.out)
        q = self.passed("qca9558")
        self.assertIn("ar724x-pci ar724x-pci.0: PCIe link is down", q.out)
        self.assertIn("PCI host bridge to bus 0001:01", q.out)
        self.assertIn("pci 0001:01:00.0: BAR 0: assigned [mem 0x12000000-0x12000fff]", q.out)
        self.assertIn("pci 0001:01:00.0: using irq 41 for pin 1", q.out)
        s = self.passed("qca9563")
        self.assertIn("pci 0000:00:00.0: BAR 0: assigned [mem 0x12000000-0x12000fff]", s.out)

    def test_bar_mappings_and_sleep_states(self):
        b = self.passed("pm")
        results = self.runs["pm"][1]
        for case in ("pci_iomap.each_kind_of_bar", "pci_iomap.port_bar_through_the_port_map",
                     "pci_iomap.managed_mappings_go_with_the_driver",
                     "pci_pm.state_chosen_for_each_system_sleep", "pci_pm.wake_armed_only_from_states_with_pme"):
            self.assertTrue(results.get(case), case)
            self.assertNotIn(case + " # SKIP", b.out)

    def test_function_resets_ran(self):
        for name in ("ar7240", "qca9563"):
            _, results = self.runs[name]
            self.assertTrue(results.get("pci_reset.function_reset_restores_the_configuration"), name)
        b = self.passed("ar7240")
        self.assertNotIn("pci_reset.function_reset_restores_the_configuration # SKIP", b.out)

    def test_board_radio_fix_up_and_flags(self):
        b = self.passed("ar9344_board")
        # No flash: the calibration area is not the radio's.
        self.assertIn("pci 0000:00:00.0: invalid calibration data", b.out)
        self.assertIn("pci 0000:00:00.0: [168c:0033] type 00 class 0x028000", b.out)
        self.assertIn("pci 0000:00:00.0: using irq 40 for pin 1", b.out)

    def test_boot_option_words(self):
        b = self.passed("options")
        self.assertIn("PCI: Unknown option `foo'\n", b.out)


if __name__ == "__main__":
    unittest.main()
