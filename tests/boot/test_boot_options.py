"""The two start-up passes over the command line: the parser and the option
table inside the self-test image, and what a boot prints for malformed
options and for more words than the first program can take."""
import unittest

from veska_boot import ENDED, BootTestCase, boot, init_initrd, selftests

CASES = (
    "params.names_and_integers",
    "params.booleans",
    "params.strings_and_quotes",
    "params.arrays",
    "params.rest_after_dashes",
    "boot_options.early_walk",
    "boot_options.main_walk",
    "boot_options.arguments_and_environment",
    "boot_options.init_program",
    "boot_options.builtin_parameter",
    "boot_options.vectors_overflow",
    "boot_options.early_pass",
)


class BootOptions(BootTestCase):
    def test_selftests(self):
        b, r = selftests("params,boot_options")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)

    def test_messages(self):
        cases = [
            ("loglevel=x", "Malformed early option 'loglevel'"),
            ("loglevel", "Malformed early option 'loglevel'"),
            ("ipv6.disable", "Booting kernel: `' invalid for parameter `ipv6.disable'"),
            ("ipv6.disable=1x", "Booting kernel: `1x' invalid for parameter `ipv6.disable'"),
            ("initcall_blacklist=foo", "initcall_blacklist requires CONFIG_KALLSYMS"),
        ]
        for append, text in cases:
            with self.subTest(append=append):
                b = boot(append=append)
                self.assertIn(text, b.lines(), b.out)

    def test_too_many_words_for_the_first_program(self):
        cases = [
            (" ".join("w%d" % i for i in range(33)), "Too many boot init vars at `w32'"),
            (" ".join("e%d=1" % i for i in range(32)), "Too many boot env vars at `e31=1'"),
        ]
        for append, text in cases:
            with self.subTest(text=text):
                b = boot(append=append)
                at = b.out.find("Kernel panic - not syncing: " + text)
                self.assertGreater(at, 0, b.out)
                # Only once the consoles exist, after time is set up.
                self.assertLess(b.out.find("Clocks: CPU:"), at)
        # One word fewer of each fits.
        b = boot(append=" ".join("w%d" % i for i in range(32)) + " " + " ".join("e%d=1" % i for i in range(31)),
                 extra=init_initrd())
        self.assertNotIn("Too many boot", b.out)
        self.assertIn("Freeing unused kernel memory", b.out)


if __name__ == "__main__":
    unittest.main()
