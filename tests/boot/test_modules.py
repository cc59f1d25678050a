"""Loadable modules on the emulated board: the test modules of
tests/modules, built with clang as relocatable MIPS objects, are loaded from
the modules archive by its /init with init_module and finit_module, listed
in /proc/modules and /sys/module, and removed with delete_module; the table
of bad images and calls is refused, each with its error and its message on
the console. The relocation arithmetic, the trampolines, module memory and
the registry's reference rules are self-tests."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "modules.cpio")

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
]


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
        self.assertIn("vtest_basic: init answer=42 label=hi table=3 word=beta weak=0", b.lines())
        self.assertIn("vtest_user: init add=45 symbol_get=same", out)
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


if __name__ == "__main__":
    unittest.main()
