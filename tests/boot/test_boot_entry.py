"""What boot_entry does with the processor, the zero area and the boot
loader's registers, checked from inside the self-test image."""
import re
import unittest

from veska_boot import BootTestCase, image_with_cmdline, selftests, SELFTEST_ELF


def loader_words(out):
    m = re.search(r"# boot_loader_args (\S+) (\S+) (\S+) (\S+) dtb (\S+)", out)
    return [int(x, 16) for x in m.groups()] if m else None


class BootEntry(BootTestCase):
    def test_zero_area_cleared_over_garbage(self):
        # The log ring is left uncleared: its records and their readers work
        # over whatever the memory held.
        b, r = selftests("boot,printk", extra=["-bss-fill", "0xa5"])
        self.assertSelftestsPass(b, r)
        self.assertIn("boot.zero_area_cleared", r)
        self.assertTrue(any(k.startswith("printk.") for k in r), b.out)
        self.assertNotIn("\xa5", b.raw)

    def test_registers_kept_and_dtb_only_with_minus_two(self):
        # With raw registers there is no argument vector, so the image's own
        # command-line buffer selects the tests.
        img = image_with_cmdline("selftest=boot.loader_words_kept", SELFTEST_ELF)
        cases = [
            ((0xFFFFFFFE, 0x80F00000, 0x12345678, 0x9ABCDEF0), 0x80F00000),
            ((0xFFFFFFFD, 0x80F00000, 0x0, 0xFFFFFFFF), 0),
            ((0x0, 0x80F00000, 0x1, 0x2), 0),
        ]
        for regs, dtb in cases:
            with self.subTest(a0=hex(regs[0])):
                b, r = selftests("boot.loader_words_kept", image=img, append=None,
                                 extra=["-boot-regs", ",".join(hex(x) for x in regs)])
                self.assertSelftestsPass(b, r)
                self.assertEqual(loader_words(b.out), list(regs) + [dtb], b.out)

    def test_processor_state_and_stack(self):
        b, r = selftests("boot")
        self.assertSelftestsPass(b, r)
        for name in ("boot.processor_state", "boot.initial_stack", "boot.loader_words_kept"):
            self.assertTrue(r.get(name), name)


if __name__ == "__main__":
    unittest.main()
