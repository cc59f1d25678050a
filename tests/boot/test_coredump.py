"""Core dumps from user programs: the core-dump archive's /init crashes
children with a null-pointer write under different limits, patterns and
identities and checks the files, names and wait statuses (TAP), and runs a
helper for a "|" pattern. One core comes out on the console as hex lines;
here it is rebuilt and read by gdb-multiarch, which must find the crashing
function and the faulting address, and its notes are checked in order."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "coredump.cpio")
PROGRAM = os.path.join(TARGET, "user", "coredump_check")

NT_PRSTATUS, NT_PRFPREG, NT_PRPSINFO, NT_AUXV, NT_SIGINFO, NT_FILE = 1, 2, 3, 6, 0x53494749, 0x46494c45


def rebuild_core(out):
    m = re.search(r"COREDUMP-BEGIN \S+\n(.*?)COREDUMP-END (\d+)", out, re.S)
    if not m:
        return None
    data = bytearray(int(m.group(2)))
    for line in m.group(1).splitlines():
        if line.startswith("CORE "):
            _, off, hx = line.split(" ")
            chunk = bytes.fromhex(hx)
            data[int(off, 16):int(off, 16) + len(chunk)] = chunk
    return bytes(data)


def notes(core):
    """(type, name, data) of the PT_NOTE segment, in file order."""
    phoff, = struct.unpack_from(">I", core, 28)
    phnum, = struct.unpack_from(">H", core, 44)
    for i in range(phnum):
        p_type, p_offset, _, _, p_filesz = struct.unpack_from(">5I", core, phoff + 32 * i)
        if p_type == 4:
            break
    else:
        return []
    result, pos, end = [], p_offset, p_offset + p_filesz
    while pos < end:
        namesz, descsz, ntype = struct.unpack_from(">3I", core, pos)
        pos += 12
        name = core[pos:pos + namesz - 1].decode()
        pos += (namesz + 3) & ~3
        result.append((ntype, name, core[pos:pos + descsz]))
        pos += (descsz + 3) & ~3
    return result


class CoreDumps(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = boot(extra=["-initrd", ARCHIVE], icount_limit=4_000_000_000, timeout=300)

    def test_checks_pass(self):
        self.assertNotIn("Kernel panic", self.b.out)
        self.assertNotIn("not ok", self.b.out)
        self.assertIn("ok 21 - the helper read the dump on its input", self.b.lines())
        self.assertRegex(self.b.out, r"Process \d+\(init\) has RLIMIT_CORE set to 1\nAborting core")
        self.assertIn("Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump "
                      "path required.", self.b.lines())
        self.assertRegex(self.b.out, r"Pid \d+\(init\) can only dump core to fully qualified path!\nSkipping core dump")
        self.assertIn("reboot: Power down", self.b.lines(), self.b.out[-3000:])
        self.assertEqual(self.b.rc, EXIT_HALT, self.b.err)

    def test_notes_in_order(self):
        core = rebuild_core(self.b.out)
        self.assertIsNotNone(core, "no core on the console")
        self.assertEqual(core[:7], b"\x7fELF\x01\x02\x01")
        ns = notes(core)
        self.assertEqual([(t, n) for t, n, _ in ns],
                         [(NT_PRSTATUS, "CORE"), (NT_PRPSINFO, "CORE"), (NT_SIGINFO, "CORE"),
                          (NT_AUXV, "CORE"), (NT_FILE, "CORE"), (NT_PRFPREG, "CORE")])
        prstatus, psinfo, siginfo, auxv, files, fpregs = (d for _, _, d in ns)
        self.assertEqual(len(prstatus), 256)
        self.assertEqual(struct.unpack_from(">I", prstatus, 0)[0], 11)  # signal
        self.assertEqual(struct.unpack_from(">h", prstatus, 12)[0], 11)  # current signal
        regs = struct.unpack_from(">45I", prstatus, 72)
        self.assertEqual(regs[41], 0x24)  # BadVAddr, after lo, hi and EPC
        self.assertEqual(struct.unpack_from(">I", prstatus, 252)[0], 1)  # FP note follows
        self.assertEqual(len(psinfo), 128)
        self.assertEqual(psinfo[1:2], b"R")
        self.assertEqual(psinfo[32:37], b"init\0")
        self.assertEqual(psinfo[48:54], b"/init ")  # the argument area, zeros as spaces
        signo, code, _, addr = struct.unpack_from(">iiiI", siginfo, 0)
        self.assertEqual((signo, addr), (11, 0x24))
        self.assertEqual(auxv[-8:], b"\0" * 8)
        self.assertEqual(len(auxv) % 8, 0)
        self.assertEqual(len(fpregs), 264)
        # The file mappings: count, page size, (start, end, offset) each, then
        # the names. The program's own segments come from its file; the
        # program mapped two pages of /bin/core_helper itself.
        count, page = struct.unpack_from(">2I", files, 0)
        ranges = [struct.unpack_from(">3I", files, 8 + 12 * i) for i in range(count)]
        names = files[8 + 12 * count:].split(b"\0")[:count]
        self.assertEqual(page, 4096)
        found = dict(zip(names, ranges))
        self.assertIn(b"/init", found)
        start, end, pgoff = found[b"/bin/core_helper"]
        self.assertEqual((end - start, pgoff), (8192, 0))

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_gdb_reads_the_core(self):
        core = rebuild_core(self.b.out)
        self.assertIsNotNone(core, "no core on the console")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "core")
            with open(path, "wb") as f:
                f.write(core)
            p = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "bt", "-ex", "info registers",
                                PROGRAM, path], capture_output=True, text=True, timeout=120)
        out = p.stdout + p.stderr
        self.assertIn("Program terminated with signal SIGSEGV", out)
        self.assertRegex(out, r"#0 .* in .*crash_in_named_function \(v=(v@entry=)?7\)")
        self.assertRegex(out, r"#1 .* in .*crash_child \(")
        # The row of sr, lo, hi, bad, cause and pc, then its values.
        m = re.search(r"^\s+sr\s+lo\s+hi\s+bad\s+cause\s+pc\s*\n\s+(\S+) (\S+) (\S+) (\S+) (\S+) (\S+)", out, re.M)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(4), 16), 0x24, out)  # BadVAddr: the null record's field
        self.assertEqual((int(m.group(5), 16) >> 2) & 0x1f, 3, out)  # cause: TLB store

    def test_selftests(self):
        b, r = selftests("coredump")
        self.assertSelftestsPass(b, r)
        self.assertIn("ok 3 - coredump.output_limit_alignment_and_zero_fill", b.lines())


if __name__ == "__main__":
    unittest.main()
