"""Every atomic read-modify-write of the images is an ll/sc loop whose
branch back to the ll runs again after a failed sc, and a failed sc
follows any interrupt or exception between the two. The instruction in
that branch's delay slot runs once per try: it must give the same result
however often it runs. One that reads its own destination (a loop counter
counted on), or writes a register the loop reads, or stores, makes a
failed sc change what the code after the loop sees: a copy loop that
takes a reference per element then stops one element early and leaves its
last slot unwritten. The kernel's read-modify-writes are its own asm
loops (include/veska/llsc.h) with a nop there, which the compiler's
delay-slot filler cannot reach, so that it may fill slots from a branch's
targets elsewhere; this check fails a harmful slot in any loop, whoever
made it. It reads the images' disassembly, so it holds whatever the
timing of a run."""
import re
import subprocess
import unittest

from veska_boot import ELF, SELFTEST_ELF

INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
STORES = {"sb", "sh", "sw", "swl", "swr", "sc", "swc1", "sdc1"}
IDEMPOTENT = {"and", "andi", "or", "ori"}


def regs(operands):
    return re.findall(r"\$\w+", operands)


def dest_and_sources(op, operands):
    r = regs(operands)
    if op in STORES or op.startswith("b") or not r:
        # sc also writes its status, which the branch reads: the loop's
        # own instructions never matter as destinations here.
        return None, r
    return r[0], r[1:]


def upward_reads(body):
    """The registers the loop reads before it writes them (what a retry
    needs to find as the first try left it), and those it writes."""
    written, reads = set(), set()
    for _, op, operands in body:
        dest, sources = dest_and_sources(op, operands)
        reads |= {r for r in sources if r not in written and r != "$zero"}
        if dest:
            written.add(dest)
    return reads, written


def disassemble(image):
    """Starts the disassembler; its output is read by harmful_retry_slots."""
    return subprocess.Popen(["llvm-objdump", "-d", "--no-show-raw-insn", image], stdout=subprocess.PIPE, text=True)


def parse(line):
    m = INSN.match(line)
    if not m:
        return None
    return int(m.group(1), 16), m.group(2), m.group(3).split("<")[0].strip()


def harmful_retry_slots(proc):
    """(function, delay-slot instruction) of every ll/sc retry branch whose
    slot does not give one result however often it runs; and the number of
    retry branches seen. Only the lines around each sc are parsed."""
    lines = proc.stdout.read().splitlines()
    if proc.wait() != 0:
        raise RuntimeError("llvm-objdump failed")
    found, loops = [], 0
    for i, line in enumerate(lines):
        if "\tsc\t" not in line or i + 2 >= len(lines):
            continue
        sc, branch, slot = parse(line), parse(lines[i + 1]), parse(lines[i + 2])
        if not (sc and branch and slot) or branch[1] != "beqz" or regs(branch[2])[:1] != regs(sc[2])[:1]:
            continue
        # The branch's target is printed relative to the branch itself.
        m = re.search(r"(-?\d+)$", branch[2])
        if not m:
            continue
        target = branch[0] + int(m.group(1))
        body = [sc, branch]
        for back in range(i - 1, max(i - 64, -1), -1):
            insn = parse(lines[back])
            if not insn:
                break
            body.insert(0, insn)
            if insn[0] == target:
                break
        if body[0][0] != target or body[0][1] != "ll":
            continue
        loops += 1
        _, sop, soperands = slot
        if sop == "nop":
            continue
        dest, sources = dest_and_sources(sop, soperands)
        reads, written = upward_reads(body)
        # Harmless only when the last run gives what one run would: the
        # destination is no input of the next try, and it is computed from
        # registers each try leaves as the last one does (written by the
        # loop, or not changed by anything in it, the slot included).
        # (And and or with an unchanged operand give one result however
        # often they run.)
        accumulates = dest in sources and dest not in written and sop not in IDEMPOTENT
        if sop in STORES or dest is None or accumulates or dest in reads:
            func = next((FUNC.match(l).group(2) for l in reversed(lines[:i]) if FUNC.match(l)), "?")
            found.append((func, "%s %s" % (sop, soperands)))
    return found, loops


class AtomicRetrySlots(unittest.TestCase):
    def test_both_images(self):
        # Both disassemblers run at once; each image is read in turn.
        procs = [(image, disassemble(image)) for image in (ELF, SELFTEST_ELF)]
        for image, proc in procs:
            with self.subTest(image=image):
                found, loops = harmful_retry_slots(proc)
                # An image without ll/sc loops would pass for nothing.
                self.assertGreater(loops, 500)
                self.assertEqual(found, [], "%d of %d retry branches" % (len(found), loops))


if __name__ == "__main__":
    unittest.main()
