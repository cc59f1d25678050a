"""The boards that route their lines through the output selection, on their
board machines: the records self-test, the external watchdog that the
COMFAST boards feed (and that resets a board whose line stops changing),
the lines driven high before they are routed, and the Qihoo C301's
addresses from the boot loader's environment."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import unittest

from veska_boot import ELF, EMU, BootTestCase, run_bounded, scratch_dir, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
USER = os.path.join(os.path.dirname(os.path.realpath(ELF)), "user")
ICOUNT_LIMIT = 2_000_000_000
BOARDS = ("AP90Q", "CPE830", "BXU2000n-2-A1", "CF-E530N", "CF-E520N", "CF-E380AC-V2", "CF-E380AC-V1", "CF-E320N-V2",
          "CF-E316N-V2", "CPE870", "DW33D", "DR344", "DR531", "MC-MAC1200R", "OMY-G1", "OMY-X1", "QIHOO-C301",
          "SMART-300", "XD3200", "SR3200", "ZBT-WE1526")
CASES = ("gpio_select_pins", "gpio_select_ports", "gpio_select_radios", "gpio_select_ext_watchdog")
SWITCH_OR_PHY = ("SR3200", "XD3200", "DR344", "CF-E380AC-V1", "CF-E380AC-V2")
LOG_TIME = re.compile(r"^\[ *(\d+)\.(\d{6})\] ", re.M)


def log_ns(out, text):
    """The kernel's time stamp (ns) of the first line holding `text`."""
    for line in out.splitlines():
        m = LOG_TIME.match(line)
        if m and text in line:
            return (int(m.group(1)) * 1000000 + int(m.group(2))) * 1000
    return None


def pin_changes(trace, pin):
    out = []
    with open(trace) as f:
        for line in f:
            w = line.split()
            if len(w) == 4 and w[1] == pin:
                out.append((int(w[0]), int(w[2]), w[3]))
    return out


class GpioSelectBoards(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_dir("veska-gpio-select-")
        cls.root = os.path.join(cls.scratch, "root")
        for d in ("etc", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(cls.root, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(cls.root, "etc", "preinit"))

    def image(self, board, *corrupt):
        tag = board + "".join("." + c.replace("=", "-") for c in corrupt)
        image = os.path.join(self.scratch, tag + ".bin")
        cmd = [MKFLASH, image, "--board", board, "--rootfs", self.root]
        for c in corrupt:
            cmd += ["--corrupt", c]
        p = subprocess.run(cmd, check=True, capture_output=True, text=True)
        stored = dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)
        drives = ["-drive", "file=%s,if=mtd,format=raw,snapshot=on" % image]
        if os.path.exists(image + ".1"):
            drives += ["-drive", "file=%s.1,if=mtd,format=raw,snapshot=on" % image]
        return drives, stored

    def boot(self, board, *more, corrupt=(), trace=None):
        drives, stored = self.image(board, *corrupt)
        args = [EMU, "-nographic", "-no-reboot", "-kernel", ELF, "-M", board, "-strict", "-icount-limit",
                str(ICOUNT_LIMIT)] + drives + list(more)
        if trace:
            args += ["-gpio-trace", trace]
        p = run_bounded(args, 300)
        out = p.stdout.decode("latin-1").replace("\r\n", "\n")
        return p.returncode, out, p.stderr.decode("latin-1"), stored

    def test_records_on_every_board(self):
        def run(board):
            drives, _ = self.image(board)
            return selftests("board_records", machine=board, timeout=300, extra=drives)

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = list(pool.map(run, BOARDS))
        for board, (b, r) in zip(BOARDS, runs):
            with self.subTest(board=board):
                self.assertSelftestsPass(b, r)
                cases = CASES + (("gpio_select_switch_and_phy",) if board in SWITCH_OR_PHY else ())
                for case in cases:
                    line = [l for l in b.lines() if "board_records." + case in l]
                    self.assertTrue(line, case)
                    self.assertNotIn("SKIP", line[0], case)

    def test_external_watchdog_kept_fed(self):
        # The line is requested high, toggled once during the set-up (before
        # the flash chip is probed) and every 500 ms after; the watchdog on
        # it keeps quiet through a five-second wait.
        trace = os.path.join(self.scratch, "cf-e316n-v2.trace")
        rc, out, err, _ = self.boot("CF-E316N-V2", "-append", "facts_wait=5000", trace=trace)
        self.assertEqual(rc, 0, out[-3000:] + err)
        self.assertIn("reboot: Power down", out)
        self.assertNotIn("ext-wdt", err)
        self.assertRegex(out, r"gpio-16 +\(.*\|PT7A7514 watchdog *\) out")
        changes = pin_changes(trace, "gpio16")
        self.assertGreater(len(changes), 10)
        first = changes[0][0]
        self.assertLess(log_ns(out, "MIPS: machine is"), first)
        self.assertLess(first, log_ns(out, "m25p80 spi0.0"))
        levels = [c[1] for c in changes]
        self.assertEqual(levels[:4], [0, 1, 0, 1])
        self.assertTrue(all(c[2] == "soc" for c in changes))
        # The first kick re-arms the timer 50 ticks on, and the tick keeps
        # them: 500 ms apart from the second toggle on (to within the few
        # nanoseconds by which the timer interrupt's entry can vary).
        gaps = [b[0] - a[0] for a, b in zip(changes, changes[1:])]
        self.assertTrue(490_000_000 <= gaps[0] <= 500_000_000, gaps[0])
        for gap in gaps[1:]:
            self.assertLess(abs(gap - 500_000_000), 1_000, gaps)

    def test_external_watchdog_resets_a_still_line(self):
        # CF-E520N feeds no watchdog: its LED line changes as the set-up
        # makes it an output and then stays, and the watchdog on it resets
        # the board a second later.
        rc, out, err, _ = self.boot("CF-E520N", "-device", "ext-wdt,gpio=11", "-append", "facts_wait=5000")
        self.assertEqual(rc, 3, out[-3000:] + err)
        self.assertIn("veska-emu: ext-wdt: GPIO 11 unchanged for 1000 ms: board reset", err)
        self.assertIn("MIPS: machine is COMFAST CF-E520N", out)
        self.assertNotIn("reboot: Power down", out)
        # Without the model it boots to its facts and powers off, with no
        # watchdog line requested.
        for board in ("CF-E520N", "CF-E530N"):
            rc, out, err, _ = self.boot(board)
            self.assertEqual(rc, 0, out[-3000:] + err)
            self.assertIn("facts: end", out)
            self.assertNotIn("PT7A7514", out)

    def test_lines_driven_high_before_routing(self):
        # Each line first turns into a low output, then is driven high,
        # during the set-up: before the flash chip is probed.
        for board, lines in (("AP90Q", (16, 4)), ("CPE830", (16, 4, 0, 1, 2, 3)), ("CPE870", (0, 1, 2, 3))):
            with self.subTest(board=board):
                trace = os.path.join(self.scratch, board + ".trace")
                rc, out, err, _ = self.boot(board, trace=trace)
                self.assertEqual(rc, 0, out[-3000:] + err)
                probe = log_ns(out, "m25p80 spi0.0")
                for line in lines:
                    c = pin_changes(trace, "gpio%d" % line)
                    self.assertEqual([x[1] for x in c[:2]], [0, 1], line)
                    self.assertLess(c[1][0], probe, line)

    def test_environment_addresses(self):
        # The ports from "lanmac=" and "wanmac=", the radio from
        # "wlan24mac=" (the records self-test); a key the block lacks leaves
        # its port random and names itself.
        rc, out, err, stored = self.boot("QIHOO-C301")
        self.assertEqual(rc, 0, out[-3000:] + err)
        eth = dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))
        self.assertEqual(eth, {"ag71xx.1": stored["env@0xbf058010:lanmac"],
                               "ag71xx.0": stored["env@0xbf058010:wanmac"]})
        self.assertNotIn("no MAC address found", out)
        # The block holds "wlan24mac=" (28 bytes with its NUL), then
        # "lanmac=" (25), then "wanmac=": spoil the last key's name.
        rc, out, err, stored = self.boot("QIHOO-C301", corrupt=("0x58045=%s" % b"xx".hex(),))
        self.assertEqual(rc, 0, out[-3000:] + err)
        self.assertIn("no MAC address found for wanmac=", out)
        self.assertNotIn("no MAC address found for lanmac=", out)
        eth = dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))
        self.assertEqual(eth["ag71xx.1"], stored["env@0xbf058010:lanmac"])
        self.assertEqual(int(eth["ag71xx.0"][:2], 16) & 3, 2, eth)


if __name__ == "__main__":
    unittest.main()
