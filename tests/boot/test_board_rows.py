"""Every row of the kernel's board table boots to its first program: "DTB"
from the test board's device tree, "Generic" on every SoC machine (both
with the facts program as /init of a RAM disk), and every board machine
from its own flash image:
`-M ID` over the image `tools/mkflash --board ID` writes, with the board
facts program as /etc/preinit, -strict, the pin trace and an instruction
limit; the facts it prints must be the board's expectations
(tests/boot/board_rows/ID), each LED's line must blink as it drives it,
and no failure message the expectations do not allow may appear.

VESKA_BOARDS=ID[,ID...] boots only those rows (DTB and Generic are rows
too) and runs only the cases about them: a new row's test alone, in
seconds. The table's order and its number of rows are checked whatever
the filter (one boot)."""
import concurrent.futures
import functools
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
TABLE = os.path.join(HERE, "..", "..", "arch", "mips", "ath79", "machtypes.cpp")
ONLY = tuple(b for b in os.environ.get("VESKA_BOARDS", "").replace(" ", ",").split(",") if b)


def wanted(*boards):
    """Whether a case about these rows runs under VESKA_BOARDS."""
    return not ONLY or any(b in ONLY for b in boards)


def table_ids():
    """The rows' ids as the kernel's board table (arch/mips/ath79/machtypes.cpp)
    writes them, in its order."""
    with open(TABLE) as f:
        return re.findall(r'^\s*\{\s*(?:0x[0-9a-fA-F]+u?|\d+u?)\s*,\s*"([^"]+)"', f.read(), re.M)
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

# The module and hobby boards: their records self-test, and those whose
# set-ups clear pin function bits (booted with them set).
HOBBY_ROWS = ("ANTMINER-S1", "ANTMINER-S3", "ANTROUTER-R1", "Yun", "BSB", "CARAMBOLA2", "dLAN-Hotspot", "DRAGINO2",
              "EL-M150", "EL-MINI", "EW-DORIN-ROUTER", "EW-DORIN", "GL-AR150", "GL-AR300", "GL-AR300M", "DOMINO",
              "GL-INET", "GL-MIFI", "MINIBOX-V1", "GS-OOLITE", "HiWiFi-HC6361", "HORNET-UB", "ONION-OMEGA",
              "SOM9331", "TELLSTICK-ZNET-LITE", "TUBE2H", "WEIO", "WRTNODE2Q")
HOBBY_FUNC_CLEARS = ("Yun", "CARAMBOLA2", "DRAGINO2", "HORNET-UB", "SOM9331", "TELLSTICK-ZNET-LITE", "TUBE2H",
                     "WEIO")
# Those that clear bits 7 and 8 of the GMAC configuration (booted with them
# set).
HOBBY_GMAC_CLEARS = ("ANTMINER-S1", "ANTMINER-S3", "ANTROUTER-R1", "BSB", "dLAN-Hotspot", "EL-M150", "GL-AR150",
                     "DOMINO", "GL-INET", "GL-MIFI", "HiWiFi-HC6361")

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
            emu += ["-M", board, "-drive", flash_drive(board, image)]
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
        elif where == "otp":
            # The address record the row's OTP contents hold.
            base = machine_otp_mac(self.board)
        elif "@" in where:
            # An address kept as text ("text@ADDR") or under a key of an
            # environment block ("env@ADDR:KEY").
            base = self.stored[where]
        else:
            base = self.stored["mac@0x%08x" % int(where, 0)]
        return mac_plus(base, k)


@functools.lru_cache(maxsize=None)
def listed_machines():
    """The kernel's log and the ids it lists, in order, for an unknown
    "machtype="."""
    b = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", "ar9344", "-kernel", ELF, "-append",
                        "machtype=NOSUCH", "-icount-limit", str(ICOUNT_LIMIT)],
                       capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
    lines = re.sub(r"^\[ *\d+\.\d{6}\] ", "", b.stdout.decode("latin-1").replace("\r\n", "\n"),
                   flags=re.M).splitlines()
    i = lines.index("MIPS: no machine found for id 'NOSUCH', supported machines:")
    assert lines[i + 1] == "%-24s %s" % ("id", "name"), lines[i + 1]
    ids = []
    for line in lines[i + 2:]:
        m = re.match(r"^(\S+) +\S", line)
        if not m or len(line) < 26 or line[len(m.group(1)):25].strip():
            break
        ids.append(m.group(1))
    return lines, ids


def machine_otp_mac(board):
    p = subprocess.run([EMU, "-M", board + ",help"], capture_output=True, text=True, timeout=30)
    return re.search(r"-otp mac=(\S+)", p.stdout).group(1)


def byte3_op(addr, op):
    """`addr` with its fourth byte changed by "b3|MASK" or "b3&MASK"."""
    b = bytes.fromhex(addr.replace(":", ""))
    mask = int(op[3:], 0)
    b3 = b[3] | mask if op[2] == "|" else b[3] & mask
    return ":".join("%02x" % x for x in b[:3] + bytes([b3]) + b[4:])


@functools.lru_cache(maxsize=None)
def parallel_boards():
    """The board machines whose NOR is one parallel chip (-drive if=pflash)."""
    listing = subprocess.run([EMU, "-M", "help"], capture_output=True, text=True, timeout=30).stdout
    return frozenset(line.split()[0] for line in listing.splitlines() if line.startswith("  ") and "parallel" in line)


def flash_drive(board, image):
    return "file=%s,if=%s,format=raw,snapshot=on" % (image, "pflash" if board in parallel_boards() else "mtd")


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
        cls.booted = [b for b in cls.boards if wanted(b)]
        jobs = [("DTB", dict(machine_args=["-M", "ar9344", "-dtb", dtb, "-initrd", initrd]))] if wanted("DTB") else []
        jobs += [("Generic", dict(machine_args=["-M", soc, "-initrd", initrd])) for soc in machines()
                 if wanted("Generic")]
        jobs += [(b, dict(machine_args=["-M", b, "-initrd", initrd]) if b in nand_only else dict(root=root))
                 for b in cls.booted]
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
        unknown = [b for b in ONLY if b not in self.boards and b not in ("DTB", "Generic")]
        self.assertFalse(unknown, "VESKA_BOARDS names rows the table does not have: %s" % " ".join(unknown))

    def test_every_board_boots_to_its_facts(self):
        for board in self.booted:
            with self.subTest(board=board):
                self.check(self.rows[board], expectations(board))

    def test_device_tree_and_generic_rows(self):
        if not wanted("DTB", "Generic"):
            self.skipTest("VESKA_BOARDS picks neither DTB nor Generic")
        self.assertEqual(len(self.table_rows), wanted("DTB") + wanted("Generic") * len(machines()))
        for r in self.table_rows:
            with self.subTest(board=r.board, machine=r.trace):
                self.check(r, expectations(r.board))

    def test_machines_in_the_kernels_order(self):
        # The kernel lists its table for an unknown id and stays generic;
        # the board machines are its rows, in its order.
        lines, ids = listed_machines()
        self.assertEqual(ids[:2], ["DTB", "Generic"])
        self.assertEqual(ids[2:], self.boards)
        self.assertIn("MIPS: machine is Generic AR71XX/AR724X/AR913X based board", lines)

    def test_table_holds_every_row(self):
        # The listing for an unknown id names every row of the table, once
        # each, in the table's order: the device-tree and generic rows, then
        # the board machines (whose order boot.board_table holds against the
        # kernel's lists).
        order = ["DTB", "Generic"] + self.boards
        self.assertEqual(len(order), len(table_ids()), "machines and the table's rows differ in number")
        _, ids = listed_machines()
        self.assertEqual(len(set(ids)), len(ids))
        self.assertEqual([x for x in order if x in ids], ids, "a row out of the table's order or unknown")
        self.assertEqual(ids, order, "rows missing: %s" % " ".join(x for x in order if x not in ids))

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
            drive = () if board in NAND_ROWS else ("-drive", flash_drive(board, image))
            if os.path.exists(image + ".1"):
                # The second chip of a joined pair.
                drive += ("-drive", "file=%s.1,if=mtd,format=raw,snapshot=on" % image)
            return selftests("board_records", machine=board, timeout=300, extra=drive + more)

        jobs = [(board, ()) for board in RECORD_ROWS + FIRST_GEN_RADIO_ROWS + OPENMESH_ROWS + TEXT_MAC_ROWS]
        jobs += [(board, ()) for board in NETGEAR_RADIO_ROWS + NAND_ROWS + OWN_TABLE_ROWS + BOARD_SLOT_ROWS + PCI_LINE_ROWS]
        jobs += list(RADIO_VARIANTS) + list(LINK_VARIANTS) + list(NETGEAR_RADIO_VARIANTS)
        jobs += [(board, ("blank", off)) for board, off in BLANK_BASE]
        jobs = [j for j in jobs if wanted(j[0])]
        if not jobs:
            self.skipTest("VESKA_BOARDS picks no row of this case")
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
        if not wanted("TL-WR741ND"):
            self.skipTest("VESKA_BOARDS leaves TL-WR741ND out")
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
        if not wanted("DIR-600-A1", "DAP-2695-A1"):
            self.skipTest("VESKA_BOARDS leaves DIR-600-A1 and DAP-2695-A1 out")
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

    def test_module_board_records(self):
        # The module and hobby boards' records, with the pin function and
        # GMAC configuration bits they clear set at power-on; the OTP boards
        # also with an all-zero OTP, the TellStick with a base whose fourth
        # byte is 0xff, the HC6361 with a factory line that does not parse.
        zero_otp = os.path.join(self.scratch, "zero.otp")
        with open(zero_otp, "wb") as f:
            f.write(bytes(512))
        root = os.path.join(self.scratch, "root")

        def run(job):
            board, variant = job
            image = os.path.join(self.scratch, board + ".bin")
            more = ()
            if variant in ("wrapped", "badtext"):
                if variant == "wrapped":
                    off, data = 0x1fc00, "00037fff3456"
                else:
                    off, data = 0x10180, b"fac_mac = zz".hex()
                image = os.path.join(self.scratch, "%s.%s.bin" % (board, variant))
                subprocess.run([MKFLASH, image, "--board", board, "--rootfs", root, "--corrupt",
                                "0x%x=%s" % (off, data)], check=True, capture_output=True)
            if variant == "no-otp":
                more = ("-otp", zero_otp)
            if board in HOBBY_FUNC_CLEARS:
                more += ("-reg", "0x18040028=0xf9")
            if board in HOBBY_GMAC_CLEARS:
                more += ("-reg", "0x18070000=0x180")
            drive = ("-drive", "file=%s,if=mtd,format=raw,snapshot=on" % image)
            ports = {}
            if variant == "badtext":
                # The ports' addresses as the first program sees them.
                f = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", board, "-kernel", ELF, "-strict",
                                    "-icount-limit", str(ICOUNT_LIMIT)] + list(drive),
                                   capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
                out = f.stdout.decode("latin-1").replace("\r\n", "\n")
                ports = dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))
            b, r = selftests("board_records", machine=board, timeout=300, extra=drive + more)
            return b, r, ports

        jobs = [(board, "") for board in HOBBY_ROWS]
        jobs += [(board, "no-otp") for board in ("Yun", "EW-DORIN", "EW-DORIN-ROUTER")]
        jobs += [("TELLSTICK-ZNET-LITE", "wrapped"), ("HiWiFi-HC6361", "badtext")]
        jobs = [j for j in jobs if wanted(j[0])]
        if not jobs:
            self.skipTest("VESKA_BOARDS picks no row of this case")
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = list(pool.map(run, jobs))
        for (board, variant), (b, r, ports) in zip(jobs, runs):
            with self.subTest(board=board, variant=variant):
                self.assertSelftestsPass(b, r)
                line = [l for l in b.lines() if "board_records.module_boards" in l][0]
                self.assertNotIn("SKIP", line)
                if board in ("Yun", "EW-DORIN", "EW-DORIN-ROUTER"):
                    self.assertIn("# no OTP address: the calibration block's" if variant
                                  else "# OTP address: radio without calibration or address", b.out)
                if variant == "wrapped":
                    self.assertIn("# radio address: the fourth byte wrapped", b.out)
                if variant == "badtext":
                    self.assertIn("Parsing MAC address failed.", b.out)
                    # eth1 on the fallback base, eth0 one up.
                    self.assertEqual(ports, {"ag71xx.1": "00:ba:be:00:00:00", "ag71xx.0": "00:ba:be:00:00:01"})

    @staticmethod
    def rising_edges(changes):
        return sum(1 for a, b in zip([0] + changes, changes) if (a, b) == (0, 1))

    def test_realtek_switch_rows(self):
        # The boards with both MACs behind a Realtek switch on GPIO lines:
        # their records on the booted rows; WZR-HP-G300NH with either chip
        # and with other multiplexer inputs; DIR-825 B1 and TEW-673GRU with
        # their calibration area moved, found in neither place, or valid in
        # both (the moved one wins).
        root = os.path.join(self.scratch, "root")

        def image(board, tag, *args):
            path = os.path.join(self.scratch, "%s.%s.bin" % (board, tag))
            p = subprocess.run([MKFLASH, path, "--board", board, "--rootfs", root] + list(args), check=True,
                               capture_output=True, text=True)
            return path, dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)

        rtl8366s = ("-device", "rtl8366s,sda=19,sck=20,cpu=gmac0")
        mux = ("-device", "74hc153,s0=9,s1=11,y1=12,y2=14,in=0x5a")
        moved = ("--option", "cal=0x660000")
        both = moved + ("--corrupt", "0x7f1000=a55a", "--corrupt", "0x7f5000=a55a")
        neither = ("--corrupt", "0x7f1000=ffff")
        jobs = [(b, "plain", (), ()) for b in ("DIR-825-B1", "TEW-673GRU", "WNDR3700", "NBG460N", "WZR-HP-G300NH")]
        jobs += [("WZR-HP-G300NH", "plain", (), rtl8366s), ("WZR-HP-G300NH", "plain", (), mux),
                 ("DIR-825-B1", "both", both, ()), ("DIR-825-B1", "neither", neither, ()),
                 ("TEW-673GRU", "moved", moved, ())]
        jobs = [j for j in jobs if wanted(j[0])]
        if not jobs:
            self.skipTest("VESKA_BOARDS picks no row of this case")

        def run(job):
            board, tag, mk, extra = job
            # One image a job: jobs of one board run side by side.
            path, stored = image(board, "%s%d" % (tag, jobs.index(job)), *mk)
            b, r = selftests("board_records", machine=board, timeout=300,
                             extra=("-drive", flash_drive(board, path)) + extra)
            out = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", board, "-kernel", ELF, "-strict",
                                  "-icount-limit", str(ICOUNT_LIMIT), "-drive", flash_drive(board, path)] + list(extra),
                                 capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
            text = out.stdout.decode("latin-1").replace("\r\n", "\n")
            eth = dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", text, re.M))
            return b, r, out.returncode, text, eth, stored

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(run, jobs))
        cases = {"DIR-825-B1": ("realtek_switch_ports", "realtek_calibration_area"),
                 "TEW-673GRU": ("realtek_switch_ports", "realtek_calibration_area", "realtek_tew_673gru_spi"),
                 "WNDR3700": ("realtek_switch_ports", "realtek_wndr3700_radios"),
                 "NBG460N": ("realtek_switch_ports", "realtek_nbg460n_i2c", "realtek_partition_tables"),
                 "WZR-HP-G300NH": ("realtek_switch_ports", "realtek_wzr_hp_g300nh_chips", "realtek_partition_tables")}
        for (board, tag, mk, extra), (b, r, rc, text, eth, stored) in zip(jobs, runs):
            with self.subTest(board=board, image=tag, options=extra):
                self.assertSelftestsPass(b, r)
                self.assertEqual(rc, 0, text[-2000:])
                for case in cases[board]:
                    line = [l for l in b.lines() if "board_records." + case in l][0]
                    self.assertNotIn("SKIP", line)
                if board == "WZR-HP-G300NH":
                    self.assertIn("# switch %s" % ("rtl8366s" if extra == rtl8366s else "rtl8366rb"), b.out)
                    self.assertIn("%s %s: using GPIO pins 19 (SDA) and 20 (SCK)" %
                                  (("rtl8366s",) * 2 if extra == rtl8366s else ("rtl8366rb",) * 2), text)
                    self.assertIn("# 74hc153 lines 0x%s" % ("5a" if extra == mux else "23"), b.out)
                    self.assertIn('Creating 5 MTD partitions on "physmap-flash":', text)
                if tag in ("both", "moved"):
                    # The area at 0xbf660000, tried first.
                    self.assertIn("# calibration area 0xbf660000", b.out)
                    a = stored["text@0xbf66ffa0"]
                    want = ({"ag71xx.0": a, "ag71xx.1": stored["text@0xbf66ffb4"]} if board == "DIR-825-B1" else
                            {"ag71xx.0": mac_plus(a, 2), "ag71xx.1": mac_plus(a, 3)})
                    self.assertEqual(eth, want)
                    self.assertIn("pci 0000:00:11.0: fixup device configuration", text)
                    self.assertIn("pci 0000:00:12.0: fixup device configuration", text)
                elif tag == "neither":
                    self.assertIn("no calibration data found", text)
                    self.assertIn("# no calibration area", b.out)
                    self.assertNotIn("fixup device configuration", text)
                    self.assertEqual(sorted(eth), ["ag71xx.0", "ag71xx.1"])
                    for addr in eth.values():
                        self.assertEqual(int(addr[:2], 16) & 3, 2, addr)
                elif board in ("DIR-825-B1", "TEW-673GRU"):
                    self.assertIn("# calibration area 0xbf7f0000", b.out)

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
                # An input's level stands two blanks after its direction.
                pattern = r"^ gpio-%s +\(.*\|%s *\) %s +%s" % (gpio, re.escape(label), direction, level)
                self.assertTrue(any(re.match(pattern, g) for g in r.fact("gpio")), pattern)
        # The LEDs, partitions, ports and exports are exactly those expected.
        leds = [rest.split() for key, rest in items if key == "led"]
        self.assertEqual(sorted(f.split()[0] for f in r.fact("led")), sorted(l[0] for l in leds))
        for name, gpio, active, *pin in leds:
            if active == "nu801":
                # An LED of an NU801 chain whose clock is `gpio`: each
                # shift-out clocks 16 bits for every LED of the chain; the
                # one at registration comes before the first program.
                per_shift = 16 * sum(1 for l in leds if l[2] == "nu801" and l[1] == gpio)
                rises = self.rising_edges(r.pin_changes("gpio" + gpio))
                self.assertIn("%s 0" % name, r.fact("led"))
                self.assertTrue(rises >= per_shift and rises % per_shift == 0, (name, rises))
                continue
            # An LED whose default state is on reads full brightness until
            # the first program drives it.
            lit = pin[:1] == ["on"]
            pin = pin[1:] if lit else pin
            self.assertIn("%s %d" % (name, 255 if lit else 0), r.fact("led"))
            if active == "switch":
                # An LED the switch chip drives, its LED number in place of
                # a line: on no SoC line.
                continue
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
                bits = len(w) > 2 and w[2].startswith("b3")
                k = int(w[2]) if len(w) > 2 and not local and not bits else 0
                if bits:
                    # Bits of the fourth byte set or cleared.
                    eths.append("%s %s" % (w[0], byte3_op(r.address(w[1], 0), w[2])))
                elif local:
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


class ErasedEnvironment(BootTestCase):
    def test_erased_environment_is_reported(self):
        # Without "ethaddr=" in the environment these boards say so, once
        # for their one lookup, and the ports take random addresses.
        scratch = scratch_dir("veska-board-noenv-")
        root = os.path.join(scratch, "root")
        for d in ("etc", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(os.path.join(USER, "board_facts"), os.path.join(root, "etc", "preinit"))

        def boot(board):
            image = os.path.join(scratch, "%s.noenv.bin" % board)
            p = subprocess.run([MKFLASH, image, "--board", board, "--rootfs", root], check=True,
                               capture_output=True, text=True)
            env = [k for k in (line.split("=", 1)[0] for line in p.stdout.splitlines()) if k.endswith(":ethaddr")]
            off = int(env[0][4:].split(":")[0], 16) & 0xffffff
            subprocess.run([MKFLASH, image, "--board", board, "--rootfs", root, "--corrupt",
                            "0x%x=%s" % (off, "ff" * 4096)], check=True, capture_output=True)
            b = subprocess.run([EMU, "-nographic", "-no-reboot", "-M", board, "-kernel", ELF, "-strict",
                                "-icount-limit", str(ICOUNT_LIMIT), "-drive", flash_drive(board, image)],
                               capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
            out = b.stdout.decode("latin-1").replace("\r\n", "\n")
            return b.returncode, out, dict(re.findall(r"^eth: (ag71xx\.\d) eth\d ([0-9a-f:]{17})$", out, re.M))

        boards = {b: n for b, n in {"NBG6616": 2, "NBG6716": 2, "EPG5000": 1, "ESR1750": 1}.items() if wanted(b)}
        if not boards:
            self.skipTest("VESKA_BOARDS leaves the rows with an environment block out")
        with concurrent.futures.ThreadPoolExecutor(len(boards)) as pool:
            runs = dict(zip(boards, pool.map(boot, boards)))
        for board, ports in boards.items():
            rc, out, eth = runs[board]
            with self.subTest(board=board):
                self.assertEqual(rc, 0, out[-2000:])
                self.assertEqual(out.count("no MAC address found for ethaddr=\n"), 1, out[-4000:])
                self.assertEqual(len(eth), ports, out[-2000:])
                for addr in eth.values():
                    self.assertEqual(int(addr[:2], 16) & 3, 2, (addr, eth))


if __name__ == "__main__":
    unittest.main()
