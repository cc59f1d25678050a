"""A board's LED, key and PCI radio records take each kind of number as its
own type (a GPIO line, an active level, a key code, a radio, a MAC address
source), so that two arguments given in the wrong order, or a bare number
where a kind is meant, do not compile: the mistake is found at build time
and not on the board. Each swapped record is compiled alone with the
kernel's own flags and must fail on its own line; the records written
right, and the example of docs/adding-a-board.md, must compile."""
import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from veska_boot import ELF

HEAD = """#include "board_desc.h"
#include "board_helpers.h"
using namespace ath79_board;
"""

GOOD = [
    'led("x:green:system", gpio_num{14})',
    'led("x:green:system", gpio_num{14}, kActiveHigh)',
    'led_on("x:green:lan", gpio_num{13}, kActiveLow)',
    'key("reset", gpio_num{11}, kKeyRestart)',
    'key("reset", gpio_num{11}, kKeyRestart, kActiveHigh)',
    'slide("rfkill", gpio_num{7}, kKeyRfkill, kActiveLow)',
    'pci_wmac_pair(0xbfff1000, mac_at(0xbfff120c), 0xbfff5000, {})',
    'pci_wmac_gpio_init(kRadio0, 0x3c0, 0x280)',
    'pci_wmac_led(kRadio1, gpio_num{5})',
    'pci_wmac_led_name(kRadio0, "x:green:wlan")',
]

# (what is wrong, the record): each must fail to compile.
BAD = [
    ("key code and GPIO swapped", 'key("reset", kKeyRestart, gpio_num{11})'),
    ("key code and bare GPIO swapped", 'key("reset", kKeyRestart, 11)'),
    ("bare number as GPIO", 'key("reset", 11, kKeyRestart)'),
    ("bare number as key code", 'key("reset", gpio_num{11}, 408)'),
    ("bool as active level", 'key("reset", gpio_num{11}, kKeyRestart, false)'),
    ("level and GPIO swapped", 'led("x", false, 14)'),
    ("typed level and GPIO swapped", 'led("x", kActiveHigh, gpio_num{14})'),
    ("bool as LED level", 'led("x", gpio_num{14}, false)'),
    ("bool as lit LED level", 'led_on("x", gpio_num{14}, true)'),
    ("bool as switch level", 'slide("x", gpio_num{7}, kKeyRfkill, true)'),
    ("MAC and calibration swapped", "pci_wmac_pair(0xbfff120c, 0xbfff1000, 0xbfff520c, 0xbfff5000)"),
    ("typed MAC and calibration swapped", "pci_wmac_pair(mac_at(0xbfff120c), 0xbfff1000, mac_at(0xbfff520c), 0xbfff5000)"),
    ("a MAC source a radio pair cannot take", "pci_wmac_pair(0xbfff1000, mac_stored(0xbfff0000), 0xbfff5000, {})"),
    ("mask and radio swapped", "pci_wmac_gpio_init(0x10, kRadio0, 0)"),
    ("bare number as radio", "pci_wmac_gpio_init(0, 0x10, 0x10)"),
    ("GPIO and radio swapped", "pci_wmac_led(gpio_num{5}, kRadio1)"),
]


def howto_records():
    """The records of docs/adding-a-board.md's example, compiled with the
    right ones so that the page shows what builds."""
    page = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "adding-a-board.md")
    with open(page) as f:
        return "".join(re.findall(r"^```cpp\n(.*?)^```", f.read(), re.M | re.S))


def board_compile_command():
    """The compiler's words for a board file, as the kernel's build gives
    them, reading a snippet in their place and making nothing."""
    target = os.path.dirname(os.path.realpath(ELF))
    with open(os.path.join(target, "compile_commands.json")) as f:
        entry = next(e for e in json.load(f) if e["file"].endswith("arch/mips/ath79/mach-hobby.cpp"))
    words, out = shlex.split(entry["command"]), []
    skip = False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-c"):
            skip = True
        elif w != "-g":
            out.append(w)
    # A snippet defines its tables and uses none of them.
    return out + ["-fsyntax-only", "-Wno-unused-const-variable", "-I" + os.path.dirname(entry["file"])], entry["directory"]


class BoardArgTypes(unittest.TestCase):
    def test_records(self):
        cmd, cwd = board_compile_command()
        line = HEAD.count("\n") + 1
        with tempfile.TemporaryDirectory() as tmp:
            def start(name, records, tail=""):
                path = os.path.join(tmp, name + ".cpp")
                with open(path, "w") as f:
                    f.write(HEAD + "".join("[[maybe_unused]] constexpr auto r%d = %s;\n" % (i, r)
                                           for i, r in enumerate(records)) + tail)
                return path, subprocess.Popen(cmd + [path], cwd=cwd, stderr=subprocess.PIPE, text=True)

            example = howto_records()
            self.assertIn("led(", example)
            good = start("good", GOOD, example)
            bad = [(what, record, start("bad%d" % i, [record])) for i, (what, record) in enumerate(BAD)]
            path, proc = good
            err = proc.communicate()[1]
            self.assertEqual(proc.returncode, 0, err)
            for what, record, (path, proc) in bad:
                with self.subTest(what):
                    err = proc.communicate()[1]
                    self.assertNotEqual(proc.returncode, 0, "%s compiles: %s" % (what, record))
                    # The record's own line fails, not the header around it.
                    self.assertIn("%s:%d:" % (os.path.basename(path), line), err, err)


if __name__ == "__main__":
    unittest.main()
