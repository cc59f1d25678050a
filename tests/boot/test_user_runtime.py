"""The test programs of tests/user are static, non-PIC MIPS32r2 big-endian
executables at 0x400000, and the rule that packs them makes a newc archive
that GNU cpio reads back with the programs and the tree in place."""
import os
import struct
import subprocess
import unittest

import veska_boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
USER = os.path.join(TARGET, "user")

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
SHT_REL, SHT_RELA, SHT_DYNSYM = 9, 4, 11
EF_MIPS_PIC, EF_MIPS_CPIC, EF_MIPS_ARCH = 0x2, 0x4, 0xF0000000
E_MIPS_ARCH_32R2 = 0x70000000


def elf_facts(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF"
    ident = data[4:6]  # class, data encoding
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, e_flags, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, _) = struct.unpack(">HHIIIIIHHHHHH", data[16:52])
    phdrs = [struct.unpack(">IIIIIIII", data[e_phoff + i * e_phentsize:e_phoff + i * e_phentsize + 32])
             for i in range(e_phnum)]
    shtypes = [struct.unpack(">I", data[e_shoff + i * e_shentsize + 4:e_shoff + i * e_shentsize + 8])[0]
               for i in range(e_shnum)]
    return ident, e_type, e_machine, e_entry, e_flags, phdrs, shtypes


class UserPrograms(unittest.TestCase):
    def programs(self):
        names = sorted(os.listdir(USER))
        self.assertIn("hello", names)
        self.assertIn("rt_check", names)
        # Three programs are built otherwise on purpose: the interpreter checks'
        # interpreter of its own addresses and the program that names it, and
        # the program in the linker's default layout, whose read-only data
        # comes first at the linker's own base.
        return [os.path.join(USER, n) for n in names if n not in ("ld_check", "interp_main", "lld_layout")]

    def test_static_non_pic_big_endian_at_0x400000(self):
        for path in self.programs():
            with self.subTest(program=os.path.basename(path)):
                ident, e_type, machine, entry, flags, phdrs, shtypes = elf_facts(path)
                self.assertEqual(ident, b"\x01\x02")  # 32-bit, big-endian
                self.assertEqual(e_type, 2)  # ET_EXEC
                self.assertEqual(machine, 8)  # MIPS
                self.assertEqual(flags & EF_MIPS_ARCH, E_MIPS_ARCH_32R2)
                self.assertEqual(flags & (EF_MIPS_PIC | EF_MIPS_CPIC), 0)
                types = [p[0] for p in phdrs]
                self.assertNotIn(PT_INTERP, types)
                self.assertNotIn(PT_DYNAMIC, types)
                for t in (SHT_REL, SHT_RELA, SHT_DYNSYM):
                    self.assertNotIn(t, shtypes)
                loads = [p for p in phdrs if p[0] == PT_LOAD]
                self.assertEqual(loads[0][2], 0x400000)  # p_vaddr
                text = loads[0]
                self.assertTrue(text[2] <= entry < text[2] + text[5])
                for p in loads:
                    self.assertEqual(p[1] % 4096, p[2] % 4096)  # offset and address agree per page
                    self.assertLessEqual(p[4], p[5])  # filesz <= memsz

    def test_archive_holds_programs_and_tree(self):
        archive = os.path.join(TARGET, "user-rt.cpio")
        with open(archive, "rb") as f:
            self.assertEqual(f.read(6), b"070701")
        listing = subprocess.run(["cpio", "-itv", "--quiet", "-F", archive], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
        entries = {line.split()[-1]: line.split() for line in listing}
        self.assertEqual(sorted(entries), ["bin", "bin/hello", "dev", "etc", "etc/issue", "init"])
        for name, fields in entries.items():
            self.assertEqual(fields[2:4], ["root", "root"], name)
        self.assertTrue(entries["init"][0].startswith("-rwxr-xr-x"))
        self.assertTrue(entries["dev"][0].startswith("d"))
        self.assertEqual(int(entries["init"][4]), os.path.getsize(os.path.join(USER, "rt_check")))


if __name__ == "__main__":
    unittest.main()
