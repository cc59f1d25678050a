"""The image layout the boot loader and the packing tools rely on."""
import subprocess
import unittest

from veska_boot import ELF, SELFTEST_ELF, tool


def info(image):
    out = subprocess.run([tool("veska-imageinfo"), image], capture_output=True, check=True, text=True).stdout
    facts = {}
    for line in out.splitlines():
        if line.startswith("sym "):
            _, name, value = line.split(" ", 2)
            facts["sym " + name] = value
        else:
            key, _, value = line.partition(" ")
            facts[key] = value
    return facts


class Layout(unittest.TestCase):
    def check(self, image):
        f = info(image)
        self.assertEqual(f["load_segments"], "1")
        self.assertEqual(f["load_vaddr"], "0x80060000")
        self.assertEqual(f["load_paddr"], "0x00060000")
        self.assertEqual(f["load_offset"], "0x1000")
        self.assertEqual(f["load_flags"], "7")  # read, write, execute
        self.assertEqual(f["entry"], f["sym boot_entry"].split()[0])
        self.assertEqual(f["leading_zero_words"], "256")
        # j boot_entry: opcode 2 with the target's word index.
        entry = int(f["entry"], 16)
        self.assertEqual(int(f["word_at_0x400"], 16), 0x08000000 | ((entry >> 2) & 0x03FFFFFF))
        self.assertEqual(f["marker_at_0x408"], "CMDLINE:")
        addr, size = f["sym builtin_cmdline_buffer"].split()
        self.assertEqual(addr, "0x80060410")
        self.assertEqual(size, "1024")
        self.assertEqual(int(f["sym init_thread_union"].split()[0], 16) % 8192, 0)
        # The zero-initialised area is in memory, not in the file, and comes last.
        memsz, filesz = int(f["load_memsz"], 16), int(f["load_filesz"], 16)
        bss = int(f["sym __bss_start"].split()[0], 16)
        self.assertGreater(memsz, filesz)
        self.assertGreaterEqual(bss, 0x80060000 + filesz)

    def test_product_image(self):
        self.check(ELF)

    def test_selftest_image(self):
        self.check(SELFTEST_ELF)

    def test_no_selftests_in_product(self):
        syms = subprocess.run(["llvm-nm", ELF], capture_output=True, check=True, text=True).stdout.splitlines()
        # The table bounds exist in every image; the table itself must be empty.
        defined = [s for s in syms if "selftest" in s and s.split()[-2] not in ("w", "U")
                   and not s.endswith(("__start_selftests", "__stop_selftests"))]
        start = [int(s.split()[0], 16) for s in syms if s.endswith("__start_selftests")]
        stop = [int(s.split()[0], 16) for s in syms if s.endswith("__stop_selftests")]
        self.assertEqual(start, stop)
        self.assertEqual(defined, [])


if __name__ == "__main__":
    unittest.main()
