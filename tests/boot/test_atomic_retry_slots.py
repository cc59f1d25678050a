"""Every atomic read-modify-write of the images is an ll/sc loop whose
branch back to the ll runs again after a failed sc, and a failed sc
follows any interrupt or exception between the two. The instruction in
that branch's delay slot runs once per try: it must give the same result
however often it runs. One that reads its own destination (a loop counter
counted on), or writes a register the loop reads, or stores, makes a
failed sc change what the code after the loop sees: a copy loop that
takes a reference per element then stops one element early and leaves its
last slot unwritten. The check reads the images' disassembly, so it holds
whatever the timing of a run."""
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
    for _, op, operands, _ in body:
        dest, sources = dest_and_sources(op, operands)
        reads |= {r for r in sources if r not in written and r != "$zero"}
        if dest:
            written.add(dest)
    return reads, written


def disassembly(image):
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", image], capture_output=True, check=True,
                         text=True).stdout
    func, insns = "?", []
    for line in out.splitlines():
        m = FUNC.match(line)
        if m:
            func = m.group(2)
            continue
        m = INSN.match(line)
        if m:
            operands = m.group(3).split("<")[0].strip()
            insns.append((int(m.group(1), 16), m.group(2), operands, func))
    return insns


def harmful_retry_slots(image):
    """(function, delay-slot instruction) of every ll/sc retry branch whose
    slot does not give one result however often it runs; and the number of
    retry branches seen."""
    insns = disassembly(image)
    index = {addr: i for i, (addr, _, _, _) in enumerate(insns)}
    found, loops = [], 0
    for i, (addr, op, operands, func) in enumerate(insns):
        if op != "sc" or i + 2 >= len(insns):
            continue
        _, bop, boperands, _ = insns[i + 1]
        status = regs(operands)[0]
        if bop != "beqz" or regs(boperands)[:1] != [status]:
            continue
        # The branch's target is printed relative to the branch itself.
        m = re.search(r"(-?\d+)$", boperands)
        start = index.get(insns[i + 1][0] + int(m.group(1))) if m else None
        if start is None or insns[start][1] != "ll":
            continue
        loops += 1
        _, sop, soperands, _ = insns[i + 2]
        if sop == "nop":
            continue
        dest, sources = dest_and_sources(sop, soperands)
        body = insns[start:i + 2]
        reads, written = upward_reads(body)
        # Harmless only when the last run gives what one run would: the
        # destination is no input of the next try, and it is computed from
        # registers each try leaves as the last one does (written by the
        # loop, or not changed by anything in it, the slot included).
        # (And and or with an unchanged operand give one result however
        # often they run.)
        accumulates = dest in sources and dest not in written and sop not in IDEMPOTENT
        if sop in STORES or dest is None or accumulates or dest in reads:
            found.append((func, "%s %s" % (sop, soperands)))
    return found, loops


class AtomicRetrySlots(unittest.TestCase):
    def check(self, image):
        found, loops = harmful_retry_slots(image)
        # An image without ll/sc loops would pass for nothing.
        self.assertGreater(loops, 500)
        self.assertEqual(found, [], "%d of %d retry branches" % (len(found), loops))

    def test_product_image(self):
        self.check(ELF)

    def test_selftest_image(self):
        self.check(SELFTEST_ELF)


if __name__ == "__main__":
    unittest.main()
