"""Every row of the kernel's board table boots to its first program: "DTB"
from the test board's device tree, "Generic" on every SoC machine (both
with the facts program as /init of a RAM disk), and every board machine
from its own flash image:
`-M ID` over the image `tools/mkflash --board ID` writes, with the board
facts program as /etc/preinit, -strict, the pin trace and an instruction
limit; the facts it prints must be the board's expectations
(tests/boot/board_rows/ID), each LED's line must blink as it drives it,
and no failure message the expectations do not allow may appear."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import unittest

from veska_boot import ELF, EMU, BootTestCase, board_machines, machines, scratch_dir, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = os.path.join(HERE, "board_rows")
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
USER = os.path.join(os.path.dirname(os.path.realpath(ELF)), "user")
ICOUNT_LIMIT = 1_000_000_000
# The rows whose records no program sees: the records self-test checks them
# on the booted board machine.
RECORD_ROWS = ("AP132", "AP135-020", "AP136-020", "AP136-010", "AP143", "AP152", "AP147-010", "AP96", "DB120", "PB44",
               "TL-MR11U", "TL-MR3040", "TL-MR3040-v2", "TL-MR13U", "TL-MR3020", "TL-WA701ND-v2", "TL-WA7210N-v2",
               "TL-WA801ND-v3", "TL-WDR6500-v2", "TL-MR10U", "TL-WR703N", "TL-WR710N", "TL-WR720N-v3",
               "TL-WR741ND-v4", "TL-MR3220-v2", "TL-WR802N-v1", "TL-WR810N", "TL-WR841N-v9", "TL-WR841N-v11",
               "TL-WR842N-v3", "ARCHER-C7", "ARCHER-C5", "ARCHER-C7-V2", "TL-WDR4900-v2", "RE450",
               "TL-WA901ND-v4", "TL-WPA8630", "TL-WR1043ND-v2", "TL-WR1043ND-v4", "TL-WR941ND-v6", "TL-WR940N-v4",
               "UBNT-LS-SR71", "UBNT-LSX", "UBNT-RSPRO", "UBNT-RS", "UBNT-UF-AC-PRO", "UBNT-UF-AC-LITE",
               "UBNT-AGWP", "UBNT-AGW", "UBNT-RM-TI", "UBNT-RM-XW", "UBNT-LOCO-XW", "UBNT-NM-XW", "UAP-PRO",
               "UBNT-UOP", "UBNT-U20", "UBNT-UF", "UBNT-AR", "UBNT-NM", "UBNT-RM", "UBNT-BM", "UBNT-XM")
# The OpenMesh rows whose records the OpenMesh case checks.
OPENMESH_ROWS = ("MR1750", "MR900", "MR900v2", "MR600", "MR600v2", "OM2P-HS", "OM5P", "OM5P-AN", "OM5P-AC",
                 "OM5P-ACv2")
# The rows that keep their addresses as text: their radios' records.
TEXT_MAC_ROWS = ("DAP-2695-A1", "DGL-5500-A1", "DHP-1565-A1", "DIR-505-A1", "DIR-615-E4", "DIR-615-E1", "DIR-600-A1",
                 "DIR-615-C1", "DIR-615-I1", "DIR-835-A1", "DIR-825-C1", "DIR-869-A1", "TEW-632BRP", "TEW-712BR",
                 "TEW-732BR", "TEW-823DRU", "WRT160NL")
# The NETGEAR rows whose PCI radio drives its own lines; WNR2000V3 also with
# an address in its calibration block and with MAC 0 ending in 0xff (flash
# offsets of the stored bytes).
NETGEAR_RADIO_ROWS = ("WPN824N", "WNR1000V2", "WNR612V2", "WNR2000V3", "WNR2200")
NETGEAR_RADIO_VARIANTS = (("WNR2000V3", ("stored", 0x3f108c, "02aabbccddee")),
                          ("WNR2000V3", ("stored", 0x3f0000, "0003040506ff0003040506fe")))
# The boards with only NAND: their radios and controller, booted without an
# image.
NAND_ROWS = ("R6100", "WNDR4300", "WNDR3700_V4")
# The rows with the kernel's own partition table: offsets and read-only flags.
OWN_TABLE_ROWS = ("WRT400N", "TL-WR841N-v1.5")
# The rows whose cards in slots 17 and 18 get the board's own records.
BOARD_SLOT_ROWS = ("ALL0305", "EAP7660D")
# The rows whose PCI radios drive lines of their own.
PCI_LINE_ROWS = ("WHR-HP-GN", "WHR-G301N", "WHR-HP-G300N", "WZR-HP-AG300H", "WZR-HP-G300NH2", "WZR-HP-G450H",
                 "ALL0315N")
# The first generation's PCI radio rows: their card's record only.
FIRST_GEN_RADIO_ROWS = ("TL-WR841N-v7", "TL-MR3420", "TL-MR3220", "TL-WA901ND", "TL-WR741ND")
# The radio record of the AR933x rows on the other strap and revision: the
# 25-MHz byte follows the reference clock, the revision operation only the
# first revision.
RADIO_VARIANTS = (("TL-WR703N", ("-reg", "0x180600ac=1")), ("TL-WR703N", ("-soc-rev", "0x1112")),
                  ("TL-MR3020", ("-reg", "0x180600ac=1")))
# RE450's PLL words: the link at each speed of the PHY's partner.
RE450_PHY = "phy,bus=mdio-gpio,addr=4,id=0x004dd072,partner="
LINK_VARIANTS = (("RE450", ("-device", RE450_PHY + "10full")), ("RE450", ("-device", RE450_PHY + "100full")))
# A blank MAC base (its flash offset): random port addresses, a radio
# address of zeros.
BLANK_BASE = (("TL-WR841N-v9", 0x1fc00), ("TL-WDR6500-v2", 0xfc00), ("ARCHER-C7", 0x1fc00))

# Failure messages of the board helpers and of the MAC's PHY connection:
# a board shows one only where its expectations allow it.
FAILURES = (r"Oops", r"\bBUG\b", r"ar71xx: invalid", r"ar71xx: no gbit available", r"ar71xx: cannot register",
            r"no MAC address found", r"no PHY found with phy_mask", r"unable to request GPIO",
            r"invalid calibration data")


def expectations(board):
    items = []
    with open(os.path.join(ROWS, board)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, rest = line.partition(" ")
                items.append((key, rest))
    return items


def mac_plus(text, k):
    n = (int(text.replace(":", ""), 16) + k) & ((1 << 48) - 1)
    return ":".join("%02x" % (n >> (40 - 8 * i) & 0xff) for i in range(6))


class Row:
    """One board's boot and what it showed."""

    def __init__(self, board, scratch, root=None, machine_args=None):
        """A board machine from its mkflash image of `root`, or (the DTB and
        Generic rows) a SoC machine with `machine_args`."""
        self.board = board
        self.stored = {}
        self.facts = []
        tag = board + ("@" + machine_args[1] if machine_args else "")
        self.trace = os.path.join(scratch, tag + ".trace")
        emu = [EMU, "-nographic", "-no-reboot", "-kernel", ELF, "-strict", "-gpio-trace", self.trace,
               "-icount-limit", str(ICOUNT_LIMIT)]
        if machine_args:
            self.mkflash = subprocess.CompletedProcess([], 0, "", "")
            emu += machine_args
        else:
            image = os.path.join(scratch, board + ".bin")
            p = subprocess.run([MKFLASH, image, "--board", board, "--rootfs", root], capture_output=True, text=True)
            self.mkflash = p
            self.stored = dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)
            if p.returncode:
                self.rc, self.out, self.err = None, "", p.stderr
                return
            emu += ["-M", board, "-drive", "file=%s,if=mtd,format=raw,snapshot=on" % image]
            if os.path.exists(image + ".1"):
                emu += ["-drive", "file=%s.1,if=mtd,format=raw,snapshot=on" % image]
        b = subprocess.run(emu, capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        self.rc = b.returncode
        self.out = re.sub(r"^\[ *\d+\.\d{6}\] ", "", b.stdout.decode("latin-1").replace("\r\n", "\n"), flags=re.M)
        self.err = b.stderr.decode("latin-1")
        m = re.search(r"^facts: begin\n(.*?)^facts: end\n", self.out, re.M | re.S)
        if m:
            self.facts = [tuple(line.split(": ", 1)) for line in m.group(1).splitlines() if ": " in line]

    def fact(self, key):
        return [v for k, v in self.facts if k == key]

    def pin_changes(self, pin):
        changes = []
        with open(self.trace) as f:
            for line in f:
                w = line.split()
                if len(w) == 4 and w[1] == pin:
                    changes.append(int(w[2]))
        return changes

    def address(self, where, k):
        if where == "ethaddr":
            base = self.ethaddr
        elif "@" in where:
            # An address kept as text ("text@ADDR") or under a key of an
            # environment block ("env@ADDR:KEY").
            base = self.stored[where]
        else:
            base = self.stored["mac@0x%08x" % int(where, 0)]
        return mac_plus(base, k)


def machine_ethaddr(board):
    p = subprocess.run([EMU, "-M", board + ",help"], capture_output=True, text=True, timeout=30)
    m = re.search(r"-bootenv ethaddr=(\S+)", p.stdout) or re.search(r"-myloader \d+,(\S+)", p.stdout)
    return m.group(1) if m else None


class BoardRows(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_dir("veska-board-rows-")
        root = os.path.join(cls.scratch, "root")
        for d in ("etc", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(root, "etc", "preinit"))
        # The device-tree row and the generic row on every SoC run the
        # facts program as /init of a RAM disk.
        ramdisk = os.path.join(cls.scratch, "ramdisk")
        for d in ("proc", "sys", "dev"):
            os.makedirs(os.path.join(ramdisk, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(ramdisk, "init"))
        initrd = os.path.join(cls.scratch, "facts.cpio")
        with open(initrd, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], input=b"init\nproc\nsys\ndev\n", stdout=out,
                           cwd=ramdisk, check=True)
        dtb = os.path.join(cls.scratch, "board.dtb")
        with open(os.path.join(HERE, "dt", "board.dts")) as f:
            dts = f.read().replace('bootargs = "machtype=DTB";', 'bootargs = "machtype=DTB loglevel=8";')
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], input=dts.encode(), check=True)
        cls.boards = board_machines()
        # The boards with only NAND: no image of theirs, the facts program
        # as /init of a RAM disk.
        listing = subprocess.run([EMU, "-M", "help"], capture_output=True, text=True, timeout=30).stdout
        nand_only = {line.split()[0] for line in listing.splitlines() if line.startswith("  ") and "no NOR" in line}
        jobs = [("DTB", dict(machine_args=["-M", "ar9344", "-dtb", dtb, "-initrd", initrd]))]
        jobs += [("Generic", dict(machine_args=["-M", soc, "-initrd", initrd])) for soc in machines()]
        jobs += [(b, dict(machine_args=["-M", b, "-initrd", initrd]) if b in nand_only else dict(root=root))
                 for b in cls.boards]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            rows = list(pool.map(lambda job: Row(job[0], cls.scratch, **job[1]), jobs))
        cls.table_rows = [r for r in rows if r.board in ("DTB", "Generic")]
        cls.rows = {r.board: r for r in rows if r not in cls.table_rows}
        for r in cls.rows.values():
            r.ethaddr = machine_ethaddr(r.board)

    def test_every_board_has_expectations(self):
        self.assertTrue(self.boards)
        for board in self.boards:
            self.assertTrue(os.path.exists(os.path.join(ROWS, board)), board)

    def test_every_board_boots_to_its_facts(self):
        for board in self.boards:
            with self.subTest(board=board):
                self.check(self.rows[board], expectations(board))

    def test_device_tree_and_generic_rows(self):
        self.assertEqual(len(self.table_rows), 1 + len(machines()))
        for r in self.table_rows:
            with self.subTest(board=r.board, machine=r.trace):
                self.check(r, expectations(r.board))

    def test_machines_in_the_kernels_order(self):
        # The kernel lists its table for an unknown id and stays generic;
        # the board machines are its rows, in its order.
        b = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", "ar9344", "-kernel", ELF, "-append",
                            "machtype=NOSUCH", "-icount-limit", str(ICOUNT_LIMIT)],
                           capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        lines = re.sub(r"^\[ *\d+\.\d{6}\] ", "", b.stdout.decode("latin-1").replace("\r\n", "\n"),
                       flags=re.M).splitlines()
        i = lines.index("MIPS: no machine found for id 'NOSUCH', supported machines:")
        self.assertEqual(lines[i + 1], "%-24s %s" % ("id", "name"))
        ids = []
        for line in lines[i + 2:]:
            m = re.match(r"^(\S+) +\S", line)
            if not m or len(line) < 26 or line[len(m.group(1)):25].strip():
                break
            ids.append(m.group(1))
        self.assertEqual(ids[:2], ["DTB", "Generic"])
        self.assertEqual(ids[2:], self.boards)
        self.assertIn("MIPS: machine is Generic AR71XX/AR724X/AR913X based board", lines)

    def test_records_on_the_booted_rows(self):
        def run(job):
            board, more = job
            image = os.path.join(self.scratch, board + ".bin")
            if more and more[0] in ("blank", "stored"):
                data = "ffffffffffff" if more[0] == "blank" else more[2]
                image = os.path.join(self.scratch, "%s.%s%x.bin" % (board, more[0], more[1]))
                subprocess.run([MKFLASH, image, "--board", board, "--rootfs", os.path.join(self.scratch, "root"),
                                "--corrupt", "0x%x=%s" % (more[1], data)], check=True, capture_output=True)
                more = ()
            drive = () if board in NAND_ROWS else ("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % image)
            if os.path.exists(image + ".1"):
                # The second chip of a joined pair.
                drive += ("-drive", "file=%s.1,if=mtd,format=raw,snapshot=on" % image)
            return selftests("board_records", machine=board, timeout=300, extra=drive + more)

        jobs = [(board, ()) for board in RECORD_ROWS + FIRST_GEN_RADIO_ROWS + OPENMESH_ROWS + TEXT_MAC_ROWS]
        jobs += [(board, ()) for board in NETGEAR_RADIO_ROWS + NAND_ROWS + OWN_TABLE_ROWS + BOARD_SLOT_ROWS + PCI_LINE_ROWS]
        jobs += list(RADIO_VARIANTS) + list(LINK_VARIANTS) + list(NETGEAR_RADIO_VARIANTS)
        jobs += [(board, ("blank", off)) for board, off in BLANK_BASE]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = list(pool.map(run, jobs))
        for (board, more), (b, r) in zip(jobs, runs):
            with self.subTest(board=board, options=more):
                self.assertSelftestsPass(b, r)
                if board == "RE450":
                    speed = more[1].rsplit("=", 1)[1][:-4] if more else "1000"
                    self.assertIn("# eth0 link at %s Mbit/s" % speed, b.out)
                if "blank" in more:
                    self.assertIn("# blank MAC base: random port address, radio all zero", b.out)
                elif "stored" in more:
                    self.assertIn("# radio address from the calibration block" if more[1] == 0x3f108c
                                  else "# radio address derived, last byte 01", b.out)
                elif "-reg" in more:
                    self.assertIn("Ref:40.000MHz", b.out)
                elif "-soc-rev" in more:
                    self.assertIn("SoC: Atheros AR9331 rev 2", b.out)
                for case in ("ports_and_switch", "routed_pins", "pci_radios", "bus_devices"):
                    self.assertIn("board_records." + case, r)
                line = [l for l in b.lines() if "board_records.ports_and_switch" in l][0]
                if board in RECORD_ROWS:
                    self.assertNotIn("SKIP", line)
                for case, rows in (("reference_switch_chips", ("AP132", "AP135-020", "AP136-020", "AP136-010",
                                                                "AP152", "UBNT-UF-AC-PRO", "UAP-PRO", "DAP-2695-A1",
                                                                "TEW-823DRU", "DGL-5500-A1", "DIR-869-A1",
                                                                "DHP-1565-A1", "DIR-835-A1", "DIR-825-C1")),
                                   ("text_mac_radios", TEXT_MAC_ROWS),
                                   ("ubnt_gmac_phys_and_radios", ("UBNT-UF-AC-PRO", "UBNT-UF-AC-LITE", "UBNT-AGWP",
                                                                  "UBNT-RM-TI", "UBNT-RM-XW", "UBNT-LOCO-XW",
                                                                  "UBNT-NM-XW", "UAP-PRO", "UBNT-UOP", "UBNT-U20",
                                                                  "UBNT-BM", "UBNT-RS", "UBNT-AGW")),
                                   ("first_gen_pci_radio", FIRST_GEN_RADIO_ROWS), ("openmesh", OPENMESH_ROWS),
                                   ("netgear_pci_radio", NETGEAR_RADIO_ROWS), ("nand_boards", NAND_ROWS),
                                   ("own_partition_tables", OWN_TABLE_ROWS), ("board_slot_records", BOARD_SLOT_ROWS),
                                   ("pci_radio_lines", PCI_LINE_ROWS)):
                    if board in rows:
                        line = [l for l in b.lines() if "board_records." + case in l][0]
                        self.assertNotIn("SKIP", line)
                if board in RECORD_ROWS and board.startswith(("TL-", "ARCHER", "RE450")):
                    line = [l for l in b.lines() if "board_records.radio_records" in l][0]
                    self.assertNotIn("SKIP", line)

    def test_bad_stored_data(self):
        # A radio block without its 0xa55a word leaves the card as
        # enumerated; a blank MAC area gives the ports random locally
        # administered addresses.
        root = os.path.join(self.scratch, "root")
        image = os.path.join(self.scratch, "bad.bin")
        subprocess.run([MKFLASH, image, "--board", "TL-WR741ND", "--rootfs", root, "--corrupt", "0x3f1000=ffff",
                        "--corrupt", "0x1fc00=ffffffffffff"], check=True, capture_output=True)
        b = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", "TL-WR741ND", "-kernel", ELF, "-strict",
                            "-icount-limit", str(ICOUNT_LIMIT), "-drive",
                            "file=%s,if=mtd,format=raw,snapshot=on" % image],
                           capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        out = b.stdout.decode("latin-1")
        self.assertEqual(b.returncode, 0, out[-2000:])
        self.assertIn("pci 0000:00:00.0: invalid calibration data", out)
        self.assertNotIn("fixup device configuration", out)
        addrs = re.findall(r"^eth: ag71xx\.\d eth\d ([0-9a-f:]{17})\r?$", out, re.M)
        self.assertTrue(addrs, out[-2000:])
        for a in addrs:
            first = int(a[:2], 16)
            self.assertEqual(first & 3, 2, a)

    def test_addresses_kept_as_text(self):
        # A quoted entry gives the address without its quotes; a key the
        # environment lacks leaves its port a random address, and a fixed-
        # location lookup names the key it missed.
        root = os.path.join(self.scratch, "root")
        quoted = b'lan_mac="00:11:22:33:44:55"\0'

        def boot(job):
            board, off, data = job
            image = os.path.join(self.scratch, "%s.text%x.%s.bin" % (board, off, data.hex()[:8]))
            subprocess.run([MKFLASH, image, "--board", board, "--rootfs", root, "--corrupt",
                            "0x%x=%s" % (off, data.hex())], check=True, capture_output=True)
            b = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", board, "-kernel", ELF, "-strict",
                                "-icount-limit", str(ICOUNT_LIMIT), "-drive",
                                "file=%s,if=mtd,format=raw,snapshot=on" % image],
                               capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
            out = b.stdout.decode("latin-1").replace("\r\n", "\n")
            return b.returncode, out, dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))

        # The DAP-2695's block holds "lanmac=" (25 bytes with its NUL) first.
        jobs = [("DIR-600-A1", 0x30000, b"xxxx"), ("DIR-600-A1", 0x30000, quoted), ("DAP-2695-A1", 0x40019, b"xx")]
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            (rc1, out1, eth1), (rc2, out2, eth2), (rc3, out3, eth3) = pool.map(boot, jobs)
        for rc, out in ((rc1, out1), (rc2, out2), (rc3, out3)):
            self.assertEqual(rc, 0, out[-2000:])
        self.assertEqual(sorted(eth1), ["ag71xx.0", "ag71xx.1"], out1[-2000:])
        for addr in eth1.values():
            self.assertEqual(int(addr[:2], 16) & 3, 2, addr)
        self.assertEqual(eth2, {"ag71xx.0": "00:11:22:33:44:55", "ag71xx.1": "00:11:22:33:44:56"})
        self.assertIn("no MAC address found for wanmac=", out3)
        self.assertNotIn("no MAC address found for lanmac=", out3)
        self.assertEqual(int(eth3["ag71xx.1"][:2], 16) & 3, 2, eth3)
        self.assertEqual(int(eth3["ag71xx.0"][:2], 16) & 3, 0, eth3)

    def check(self, r, items):
        self.assertEqual(r.mkflash.returncode, 0, r.mkflash.stderr)
        out = r.out
        self.assertEqual(r.rc, 0, out[-3000:] + r.err)
        self.assertIn("reboot: Power down", out)
        allowed = [rest for key, rest in items if key == "allow"]
        # A port behind a switch whose driver has not landed finds no PHY.
        allowed += ["%s: no PHY found" % rest.split()[0] for key, rest in items if key == "waiting"]
        for line in out.splitlines():
            if any(re.search(f, line) for f in FAILURES):
                self.assertTrue(any(a in line for a in allowed), "unexpected: " + line)
        if ("console", "none") in items:
            # Nothing the first program writes reaches a console: only the
            # kernel's own lines can be checked.
            for key, rest in items:
                if key == "name":
                    self.assertIn("MIPS: machine is " + rest, out)
            self.assertEqual(r.facts, [])
            return
        for key, rest in items:
            if key == "name":
                self.assertIn("MIPS: machine is " + rest, out)
                self.assertEqual(r.fact("machine"), [rest])
            elif key == "message":
                self.assertIn(rest, out)
            elif key == "device" or key == "keys":
                self.assertIn(rest, r.fact("platform"))
            elif key == "line":
                gpio, rest2 = rest.split(" ", 1)
                label, direction, level = rest2.rsplit(" ", 2)
                pattern = r"^ gpio-%s +\(.*\|%s *\) %s %s" % (gpio, re.escape(label), direction, level)
                self.assertTrue(any(re.match(pattern, g) for g in r.fact("gpio")), pattern)
        # The LEDs, partitions, ports and exports are exactly those expected.
        leds = [rest.split() for key, rest in items if key == "led"]
        self.assertEqual(sorted(f.split()[0] for f in r.fact("led")), sorted(l[0] for l in leds))
        for name, gpio, active, *pin in leds:
            # An LED whose default state is on reads full brightness until
            # the first program drives it.
            lit = pin[:1] == ["on"]
            pin = pin[1:] if lit else pin
            self.assertIn("%s %d" % (name, 255 if lit else 0), r.fact("led"))
            on = 0 if active == "low" else 1
            # An LED on an expander is seen on the expander's pin.
            traced = pin[0] if pin else "gpio" + gpio
            changes = r.pin_changes(traced)
            if lit and changes[:1] == [1 - on] and len(changes) == 3:
                # A lit LED on a pin already at its active level: driving
                # it on again changes nothing.
                changes = [on] + changes
            self.assertEqual(changes[-4:], [on, 1 - on, on, 1 - on], name)
        parts = [rest for key, rest in items if key == "part"]
        got = []
        for line in r.fact("mtd")[1:]:
            m = re.match(r'^mtd\d+: [0-9a-f]{8} [0-9a-f]{8} "(.*)"$', line)
            self.assertTrue(m, line)
            got.append(m.group(1))
        self.assertEqual(got, parts)
        eths = []
        random_ports = set()
        for key, rest in items:
            if key == "eth":
                w = rest.split()
                local = w[2:] == ["local"]
                k = int(w[2]) if len(w) > 2 and not local else 0
                if local:
                    # The locally administered form of the address.
                    a = r.address(w[1], 0)
                    eths.append("%s %02x%s" % (w[0], int(a[:2], 16) | 2, a[2:]))
                elif w[1] == "random":
                    # A port the board gives no address: a random locally
                    # administered unicast one.
                    random_ports.add(w[0])
                    eths.append("%s random" % w[0])
                else:
                    eths.append("%s %s" % (w[0], r.address(w[1], k)))
        got = []
        for f in r.fact("eth"):
            dev, ifname, addr = f.split()
            self.assertRegex(ifname, r"^eth\d$")
            if dev in random_ports:
                self.assertEqual(int(addr[:2], 16) & 3, 2, f)
                addr = "random"
            got.append("%s %s" % (dev, addr))
        # A port waiting for its switch's driver is checked where it came up.
        waiting = {rest.split()[0] for key, rest in items if key == "waiting"}
        present = {g.split()[0] for g in got}
        self.assertEqual(sorted(got), sorted(e for e in eths if e.split()[0] not in waiting or e.split()[0] in present))
        exports = sorted(rest.split()[0] + " " + rest.split()[1] for key, rest in items if key == "export")
        self.assertEqual(sorted(f.split()[0] + " " + f.split()[-1] for f in r.fact("export")), exports)


if __name__ == "__main__":
    unittest.main()
