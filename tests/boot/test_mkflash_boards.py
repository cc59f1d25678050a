"""tools/mkflash --board: each board machine's image has its flash's size,
and holds the data its set-up reads where the board reads it: a made-up
unicast MAC address at each address its ports take theirs from, a
calibration block (word 0 0xa55a; a PCI radio's with the empty register
list, word 3 0xffff) at each radio's address, none of them inside the root
or its writable tail (tests/boot/board_rows, written from the boards'
descriptions). VESKA_BOARDS=ID[,ID...] checks only those boards' images
(their addresses then differ only from each other's). The images are made
four at a time, then checked in the table's order."""
import concurrent.futures
import os
import subprocess
import unittest

from veska_boot import EMU, board_machines, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
ONLY = tuple(b for b in os.environ.get("VESKA_BOARDS", "").replace(" ", ",").split(",") if b)


def items(board):
    with open(os.path.join(HERE, "board_rows", board)) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


class MkflashBoards(unittest.TestCase):
    def test_stored_data_where_the_board_reads_it(self):
        d = scratch_dir("veska-mkflash-boards-")
        seen = {}
        listing = subprocess.run([EMU, "-M", "help"], capture_output=True, text=True, timeout=30).stdout
        nand_only = {line.split()[0] for line in listing.splitlines() if line.startswith("  ") and "no NOR" in line}
        # One parallel chip, addressed from 0x1e000000 (32 MiB reach the boot
        # flash's end).
        parallel = {line.split()[0] for line in listing.splitlines() if line.startswith("  ") and "parallel" in line}
        machines = board_machines()
        # The device-tree and generic rows have no image of their own; any
        # other name a machine does not have is misspelt, and would check
        # nothing.
        unknown = [b for b in ONLY if b not in machines and b not in ("DTB", "Generic")]
        self.assertFalse(unknown, "VESKA_BOARDS names boards that have no machine: %s" % " ".join(unknown))
        boards = [board for board in machines if not ONLY or board in ONLY]

        def make(board):
            out = os.path.join(d, board + ".bin")
            return out, subprocess.run([MKFLASH, out, "--board", board], capture_output=True, text=True)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            made = dict(zip(boards, pool.map(make, boards)))
        for board in boards:
            with self.subTest(board=board):
                out, p = made[board]
                if board in nand_only:
                    # Nothing to write for a board with only NAND.
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn("board %s has no NOR flash" % board, p.stderr)
                    continue
                self.assertEqual(p.returncode, 0, p.stderr)
                info = dict(line.split("=", 1) for line in p.stdout.splitlines())
                with open(out, "rb") as f:
                    img = f.read()
                self.assertIn(len(img), (32 << 20,) if board in parallel else (4 << 20, 8 << 20, 16 << 20))
                # The writable tail ends with "firmware" where the boot
                # loader names one, else at "art".
                root, tail_end = int(info["rootfs"], 16), int(info.get("firmware_end", hex(len(img) - 0x10000)), 16)

                def at(addr, n):
                    off = ((addr & 0x1fffffff) - 0x1e000000 if board in parallel else addr & 0xffffff) % len(img)
                    self.assertFalse(root <= off < tail_end, "0x%x lies in the root or its tail" % addr)
                    return img[off:off + n]

                stored_macs = [int(w[2], 16) for w in items(board) if w[0] == "eth" and w[2].startswith("0x")]
                for w in items(board):
                    if w[0] == "eth" and w[2].startswith("text@"):
                        # An address kept as NUL-ended text.
                        text = info[w[2]]
                        self.assertEqual(at(int(w[2][5:], 16), 18), text.encode() + b"\0")
                    elif w[0] == "eth" and w[2].startswith("env@"):
                        # An entry of the environment block.
                        addr, key = w[2][4:].split(":")
                        block = at(int(addr, 16), 0x10000)
                        self.assertIn(b"\0%s=%s\0" % (key.encode(), info[w[2]].encode()), b"\0" + block)
                    elif w[0] == "eth" and w[2].startswith("0x"):
                        addr = int(w[2], 16)
                        mac = at(addr, 6)
                        self.assertEqual(":".join("%02x" % b for b in mac), info["mac@0x%08x" % addr])
                        self.assertEqual(mac[0] & 1, 0, "unicast")
                        self.assertNotIn(mac, (b"\0" * 6, b"\xff" * 6))
                        # Distinct from every other board's.
                        self.assertNotIn(mac, [m for b, m in seen.items() if b != board])
                        seen[board] = mac
                    elif w[0] == "radio":
                        addr = int(w[2], 16)
                        block = at(addr, 8)
                        if w[1] == "cal" and addr in stored_macs:
                            # The board's MAC address lies at the start of
                            # its on-SoC radio's block and wins there.
                            continue
                        self.assertEqual(block[:2], b"\xa5\x5a")
                        if w[1] == "pcical" and addr + 2 in stored_macs:
                            # A MAC address right behind the block's first
                            # word (WZR-HP-G450H) fills its next three.
                            self.assertEqual(":".join("%02x" % b for b in at(addr + 2, 6)),
                                             info["mac@0x%08x" % (addr + 2)])
                        elif w[1] == "pcical":
                            self.assertEqual(block[6:8], b"\xff\xff")

    def test_refusals(self):
        d = scratch_dir("veska-mkflash-boards-")
        p = subprocess.run([MKFLASH, os.path.join(d, "x.bin"), "--board", "NOSUCH"], capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("no board machine 'NOSUCH'", p.stderr)
        # A kernel that leaves the root no room in "firmware".
        big = os.path.join(d, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(7800 << 10))
        p = subprocess.run([MKFLASH, os.path.join(d, "y.bin"), "--board", "CPE510", "--kernel", big],
                           capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn('not fit the 0x7b0000-byte "firmware"', p.stderr)


if __name__ == "__main__":
    unittest.main()
