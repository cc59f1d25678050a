"""The ALFA, AirTight, PowerCloud, Meraki, WD, devolo and Zcomax boards
beyond the row test: their records on the booted board machine (the
records self-test), MR18's SGMII calibration from the e-fuse words of the
emulated block and the board without a word, Z1's NU801 chain after a
brightness change, MYNET-N750's PHY reset before the MDIO scan, and a key
missing from a WD board's environment."""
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
ICOUNT_LIMIT = 1_000_000_000
NAND_ONLY = ("MR18", "Z1")
# The boards and the records self-test's cases each must run (not skip).
ROWS = {
    "ALFA-AP120C": ("makers_ports", "makers_pins", "makers_radios", "makers_switch_and_phy", "makers_buttons"),
    "ALFA-AP96": ("makers_ports", "makers_pins", "alfa_ap96_spi_devices"),
    "ALFA-NX": ("makers_pins", "makers_radios"),
    "C-55": ("makers_ports", "makers_pins", "makers_radios"),
    "C-60": ("makers_ports", "makers_radios", "makers_switch_and_phy", "c60_nand_hook"),
    "CAP324": ("makers_ports", "makers_pins", "makers_radios"),
    "CR3000": ("makers_ports", "makers_radios", "makers_buttons"),
    "CR5000": ("makers_ports", "makers_pins", "makers_radios", "makers_switch_and_phy", "makers_buttons"),
    "dLAN-pro-1200-ac": ("makers_ports", "makers_radios", "makers_switch_and_phy"),
    "dLAN-pro-500-wp": ("makers_ports", "makers_radios", "makers_switch_and_phy", "makers_buttons"),
    "MR12": ("makers_ports", "makers_radios"),
    "MR16": ("makers_ports", "makers_radios"),
    "MR18": ("mr18_sgmii_and_cards",),
    "MYNET-N600": ("makers_ports", "makers_pins", "makers_radios"),
    "MYNET-N750": ("makers_ports", "makers_pins", "makers_radios", "makers_switch_and_phy"),
    "MYNET-REXT": ("makers_ports", "makers_pins", "makers_radios", "makers_switch_and_phy", "makers_buttons"),
    "Z1": ("makers_ports", "makers_pins", "makers_radios", "makers_switch_and_phy"),
    "ZCN-1523H-2": ("makers_pins", "makers_radios"),
    "ZCN-1523H-5": ("makers_pins", "makers_radios"),
}
# MR18's e-fuse words: b = 0, b = 63 and b = 5 of the calibration.
EFUSE_WORDS = ((0x40, 0x9), (0x1fc0, 0x9), (0x5, 0xe))


def lines_of(b):
    return re.sub(r"^\[ *\d+\.\d{6}\] ", "", b.decode("latin-1").replace("\r\n", "\n"), flags=re.M)


class BoardMakers(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_dir("veska-board-makers-")
        cls.root = os.path.join(cls.scratch, "root")
        for d in ("etc", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(cls.root, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(cls.root, "etc", "preinit"))
        ramdisk = os.path.join(cls.scratch, "ramdisk")
        for d in ("proc", "sys", "dev"):
            os.makedirs(os.path.join(ramdisk, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(ramdisk, "init"))
        cls.initrd = os.path.join(cls.scratch, "facts.cpio")
        with open(cls.initrd, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], input=b"init\nproc\nsys\ndev\n", stdout=out,
                           cwd=ramdisk, check=True)

    def image(self, board, *corrupt):
        """The board's drives (none for a NAND-only board) and mkflash's lines."""
        if board in NAND_ONLY:
            return (), {}
        tag = "".join("." + c.replace("=", "-") for c in corrupt)
        out = os.path.join(self.scratch, board + tag + ".bin")
        cmd = [MKFLASH, out, "--board", board, "--rootfs", self.root]
        for c in corrupt:
            cmd += ["--corrupt", c]
        p = subprocess.run(cmd, capture_output=True, text=True, check=True)
        drive = ("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % out)
        if os.path.exists(out + ".1"):
            drive += ("-drive", "file=%s.1,if=mtd,format=raw,snapshot=on" % out)
        return drive, dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)

    def boot(self, board, *more, image=()):
        drive = image if image else self.image(board)[0]
        emu = [EMU, "-nographic", "-no-reboot", "-kernel", ELF, "-strict", "-icount-limit", str(ICOUNT_LIMIT),
               "-M", board] + list(drive) + list(more)
        if board in NAND_ONLY:
            emu += ["-initrd", self.initrd]
        b = run_bounded(emu, 300)
        return b.returncode, lines_of(b.stdout), b.stderr.decode("latin-1")

    def test_records_on_the_booted_boards(self):
        def run(board):
            return selftests("board_records", machine=board, timeout=300, extra=self.image(board)[0])

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = list(pool.map(run, ROWS))
        for board, (b, r) in zip(ROWS, runs):
            with self.subTest(board=board):
                self.assertSelftestsPass(b, r)
                for case in ROWS[board]:
                    line = [l for l in b.lines() if "board_records." + case in l]
                    self.assertTrue(line, case)
                    self.assertNotIn("SKIP", line[0], case)

    def test_mr18_sgmii_calibration_from_the_efuse(self):
        def run(word):
            return selftests("board_records", machine="MR18", timeout=300, extra=("-efuse", "0x%x" % word))

        words = [w for w, _ in EFUSE_WORDS] + [0x2000]
        with concurrent.futures.ThreadPoolExecutor(len(words)) as pool:
            runs = list(pool.map(run, words))
        for word, (b, r) in zip(words, runs):
            with self.subTest(word=hex(word)):
                self.assertSelftestsPass(b, r)
                self.assertTrue(r.get("board_records.mr18_sgmii_and_cards"), b.out)
                want = dict(EFUSE_WORDS).get(word)
                if want is None:
                    # The low 13 bits are zero: no calibration, no port.
                    self.assertIn("failed to read EFUSE for ethernet cal", b.out)
                    self.assertIn("# no e-fuse word: no Ethernet port", b.out)
                    self.assertNotIn("SGMII cal value", b.out)
                    self.assertNotIn("eth0: Atheros AG71xx", b.out)
                else:
                    self.assertIn("SGMII cal value = 0x%x" % want, b.out)
                    self.assertIn("# SGMII calibration %x in GMAC register 0x18" % want, b.out)
                    self.assertIn("eth0: Atheros AG71xx at 0xb9000000, irq 4, mode:RGMII", b.out)
                    self.assertNotIn("failed to read EFUSE", b.out)

    def test_efuse_only_on_the_qca955x(self):
        b = subprocess.run([EMU, "-nographic", "-M", "ar9344", "-efuse", "0x40", "-kernel", ELF], capture_output=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertNotEqual(b.returncode, 0)
        self.assertIn("-efuse: only the QCA955x has the e-fuse block", b.stderr.decode())

    def test_z1_nu801_chain_after_a_brightness_change(self):
        # The facts program waits long enough for the chain's update after
        # its brightness changes: every shift-out, the one at registration
        # and the update, clocks 16 bits for each of the three LEDs.
        trace = os.path.join(self.scratch, "z1.trace")
        rc, out, err = self.boot("Z1", "-gpio-trace", trace, "-append", "facts_wait=200")
        self.assertEqual(rc, 0, out[-2000:] + err)
        changes = {"gpio14": [], "gpio15": []}
        with open(trace) as f:
            for line in f:
                w = line.split()
                if len(w) == 4 and w[1] in changes:
                    changes[w[1]].append(int(w[2]))
        clock = changes["gpio14"]
        rises = sum(1 for a, b in zip([0] + clock, clock) if (a, b) == (0, 1))
        self.assertEqual(rises % 48, 0, rises)
        self.assertGreater(rises, 48)

    def test_mynet_n750_resets_the_phys_before_the_scan(self):
        mdio = os.path.join(self.scratch, "n750.mdio")
        rc, out, err = self.boot("MYNET-N750", "-trace-mdio", mdio)
        self.assertEqual(rc, 0, out[-2000:] + err)
        with open(mdio) as f:
            first = [line.strip() for line in f][:6]
        self.assertEqual(first[:5], ["mdio0 addr %d reg 0x0 write 0x9040" % a for a in range(5)])
        self.assertIn("read", first[5])

    def test_a_key_missing_from_the_environment(self):
        # MYNET-N600's block holds "wlan24mac=" (28 bytes with its NUL) and
        # "wlan5mac=" (27) before "lanmac=": without that key MAC 1 is
        # random, and the lookup names the key it missed.
        drive, stored = self.image("MYNET-N600", "0x58047=787878")
        rc, out, err = self.boot("MYNET-N600", image=drive)
        self.assertEqual(rc, 0, out[-2000:] + err)
        self.assertIn("no MAC address found for lanmac=", out)
        self.assertNotIn("no MAC address found for wanmac=", out)
        facts = dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))
        self.assertEqual(int(facts["ag71xx.1"][:2], 16) & 3, 2, facts)
        self.assertEqual(facts["ag71xx.0"], stored["env@0xbf058010:wanmac"])


if __name__ == "__main__":
    unittest.main()
