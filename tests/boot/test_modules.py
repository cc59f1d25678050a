"""Loadable modules on the emulated board: the test modules of
tests/modules, built with clang as relocatable MIPS objects, are loaded from
the modules archive by its /init with init_module and finit_module, listed
in /proc/modules and /sys/module, and removed with delete_module; the table
of bad images and calls is refused, each with its error and its message on
the console. The relocation arithmetic, the trampolines, module memory and
the registry's reference rules are self-tests."""
import os
import re
import subprocess
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "modules.cpio")
MODULES = os.path.join(TARGET, "modules")


def relocations(name):
    """{section: [(type, symbol), ...]} of a module file, from llvm-readelf."""
    text = subprocess.run(["llvm-readelf", "-r", os.path.join(MODULES, name + ".ko")], capture_output=True,
                          text=True, check=True).stdout
    out, sec = {}, None
    for line in text.splitlines():
        m = re.match(r"Relocation section '(\S+)'", line)
        if m:
            sec = out.setdefault(m.group(1), [])
            continue
        m = re.match(r"[0-9a-f]{8}\s+[0-9a-f]{8}\s+(\S+)\s+[0-9a-f]{8}\s+(\S+)", line)
        if m and sec is not None:
            sec.append((m.group(1), m.group(2)))
    return out

# The messages each refusal leaves on the console.
REFUSAL_MESSAGES = [
    "Module len ",
    "No module found in object",
    "vtest_basic: module has no symbols (stripped?)",
    "module vtest_basic: RELA relocation unsupported",
    "vtest_common: please compile with -fno-common",
    "vtest_unknown: Unknown symbol _Z20vtest_missing_symbolv (err 0)",
    "vtest_dupexport: exports duplicate symbol _Z10dump_stackv (owned by kernel)",
    "module vtest_pair: dangerous R_MIPS_LO16 REL relocation",
    "module vtest_r26: dangerous R_MIPS_26 REL relocation",
    "module vtest_hi16: R_MIPS_HI16 REL relocation without its R_MIPS_LO16",
    "module vtest_pair: unsupported relocation type 10",
    # The bounds checks, each naming the module.
    "vtest_basic: relocation 0 of .rel.text names symbol 65535",
    "vtest_basic: symbol ",
    "has its name outside the symbol names",
    "module: section names not terminated",
    "links to section",
    "applies to section 30583",
    "patches offset 0x7ffffff0 outside its section",
    "module: the module record is malformed",
    "vtest_basic: section .bss has a bad size or alignment",
]


class ModuleFiles(unittest.TestCase):
    """The objects carry the relocations the boot tests claim to exercise."""

    def test_relocation_types(self):
        basic = relocations("vtest_basic")
        types = {t for rs in basic.values() for t, _ in rs}
        self.assertTrue({"R_MIPS_32", "R_MIPS_26", "R_MIPS_HI16", "R_MIPS_LO16"} <= types, basic)
        self.assertIn(("R_MIPS_26", "_Z6printkPKcz"), basic[".rel.text"] + basic.get(".rel.init.text", []))
        self.assertIn(("R_MIPS_26", "_Z15vtest_basic_addii"), basic[".rel.init.text"])
        self.assertIn(".rel.pdr", basic)  # not allocated: the loader skips it
        pair = relocations("vtest_pair")
        self.assertEqual([r for r in pair[".rel.text"] if r[1] == "pair_target"],
                         [("R_MIPS_HI16", "pair_target"), ("R_MIPS_HI16", "pair_target"),
                          ("R_MIPS_LO16", "pair_target")])
        self.assertIn(("R_MIPS_NONE", "pair_target"), pair[".rel.data"])
        self.assertEqual(relocations("vtest_r26")[".rel.text"], [("R_MIPS_26", "r26_odd")])
        self.assertEqual(relocations("vtest_hi16")[".rel.text"], [("R_MIPS_HI16", "hi16_a")])
        bad = relocations("bad_lo16")[".rel.text"]
        self.assertEqual(bad[:2], [("R_MIPS_HI16", "pair_target")] * 2)
        self.assertEqual(bad[2][0], "R_MIPS_LO16")
        self.assertNotEqual(bad[2][1], "pair_target")
        self.assertIn("R_MIPS_PC16", {t for rs in relocations("bad_rtype").values() for t, _ in rs})
        syms = subprocess.run(["llvm-readelf", "-s", os.path.join(MODULES, "vtest_common.ko")], capture_output=True,
                              text=True, check=True).stdout
        self.assertRegex(syms, r"COM\s+vtest_common_var")


class Modules(BootTestCase):
    def test_load_list_remove_and_refuse(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        out = b.out
        # Resolution and relocation gave the right values: the parameters,
        # the table of function pointers, a string pointer, the weak symbol.
        self.assertTrue("vtest_basic: init answer=42 label=hi table=3 word=beta add=45 weak=0" in b.lines())
        # __symbol_get moves the owner's count (1 from the use), __symbol_put
        # brings it back.
        lines = b.lines()
        for want in ("vtest_user: init add=45 symbol_get=same counts=1,2,1",
                     "vtest_user2: init add=45 symbol_get=same counts=2,3,2"):
            self.assertTrue(want in lines, "missing on the console: " + want)
        self.assertIn("vtest_enodev: init fails", out)
        self.assertIn("do_init_module: 'vtest_positive'->init suspiciously returned 1, it should follow 0/-E "
                      "convention", out)
        self.assertIn("do_init_module: loading module anyway...", out)
        self.assertIn("vtest_basic: unknown parameter 'bogus' ignored", out)
        self.assertIn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds", out)
        self.assertIn("vtest_basic: parameters 'after' after `--' ignored", out)
        # The warning of vtest_positive's exit lists the loaded modules.
        self.assertIn("Modules linked in: vtest_positive(-) vtest_noexit [last unloaded: vtest_basic]", out)
        for m in REFUSAL_MESSAGES:
            self.assertTrue(m in out, "missing on the console: " + m)

    def test_selftests(self):
        # With the archive, its /sbin/modprobe loads the module a crypto
        # lookup requests.
        b, r = selftests("module", extra=["-initrd", ARCHIVE])
        self.assertSelftestsPass(b, r)
        for name in ("relocation_arithmetic", "load_seen_by_the_notifier", "crypto_lookup_requests_and_pins_a_module",
                     "a_held_phy_pins_its_module"):
            self.assertIn(" - module." + name + "\n", b.out)
        self.assertNotIn("requests_and_pins_a_module # SKIP", b.out)

    def test_relay_selftests(self):
        b, r = selftests("relay")
        self.assertSelftestsPass(b, r)
        self.assertIn("relay: one or more items not logged [item size (65) > sub-buffer size (64)]", b.lines())

    def test_bus_error_fixup_without_strict(self):
        # The emulator leaves the address unbacked: a bus error, which the
        # module's "__dbe_table" entry turns into -14.
        b, r = selftests("module.fixup_tables", append="module_dbe", strict=False)
        self.assertSelftestsPass(b, r)
        self.assertIn("unmodelled read of 0x1c000000", b.err)

    def test_nomodule(self):
        b, r = selftests("module.nomodule_refuses_loads", append="nomodule")
        self.assertSelftestsPass(b, r)
        self.assertIn("ok 1 - module.nomodule_refuses_loads\n", b.out)

    def test_selftests_without_the_archive_skip_the_request(self):
        b, r = selftests("module")
        self.assertSelftestsPass(b, r)
        self.assertIn("ok 7 - module.crypto_lookup_requests_and_pins_a_module # SKIP", b.out)


if __name__ == "__main__":
    unittest.main()
