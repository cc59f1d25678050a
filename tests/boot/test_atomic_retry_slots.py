"""Every atomic read-modify-write of the images and the modules is an
ll/sc loop whose branch back to the ll runs again after a failed sc, and a
failed sc follows any interrupt or exception between the two. So the loop
must give one result however often it runs:

- every sc has its ll: the sc's status is tested by a `beqz` right after
  it, back to an ll of the same address, whose base register the loop
  leaves alone, and nothing branches into the loop past that ll;
- between the ll and the sc there is only register arithmetic, loads and
  branches out of the loop: a store is made again on each try (and may
  break the reservation every time), as is an HI/LO or coprocessor write;
  a cache operation, a sync, a call or a trap can break the reservation on
  every try, so the loop never ends;
- the instruction in the retry branch's delay slot runs once per try: it
  must give the same result however often it runs. One that reads its own
  destination (a loop counter counted on), or writes a register the loop
  reads, or stores, makes a failed sc change what the code after the loop
  sees: a copy loop that takes a reference per element then stops one
  element early and leaves its last slot unwritten.

The kernel's read-modify-writes are its own asm loops (include/veska/llsc.h)
with a nop there, which the compiler's delay-slot filler cannot reach, so
that it may fill slots from a branch's targets elsewhere; this check fails
a loop it finds harmful, or cannot read, whoever made it. A shape it does
not know fails too: a new loop form is read and allowed here first. It
reads the disassembly, so it holds whatever the timing of a run."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

from veska_boot import ELF, SELFTEST_ELF

INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")

# What may stand between an ll and its sc.
ARITHMETIC = {
    "addu", "addiu", "subu", "negu", "and", "andi", "or", "ori", "xor", "xori", "nor", "not", "move", "li",
    "lui", "sll", "srl", "sra", "sllv", "srlv", "srav", "rotr", "rotrv", "slt", "slti", "sltu", "sltiu",
    "movn", "movz", "clz", "clo", "ext", "ins", "seb", "seh", "wsbh", "mfhi", "mflo", "nop",
}
LOADS = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"}
BRANCHES = {
    "b", "beq", "bne", "beqz", "bnez", "bgez", "bgtz", "blez", "bltz", "beql", "bnel", "beqzl", "bnezl",
    "bgezl", "bgtzl", "blezl", "bltzl",
}
# What may not, by what it does (anything else is an instruction the
# check does not know, and fails as such).
FORBIDDEN = {
    "store": {"sb", "sh", "sw", "swl", "swr", "sc", "swc1", "sdc1", "swc2", "sdc2", "swxc1", "sdxc1", "suxc1"},
    "HI/LO write": {"mult", "multu", "madd", "maddu", "msub", "msubu", "div", "divu", "mthi", "mtlo", "mul"},
    "coprocessor write": {
        "mtc0", "mtc1", "mtc2", "mthc1", "mthc2", "ctc1", "ctc2", "lwc1", "ldc1", "lwc2", "ldc2", "lwxc1",
        "ldxc1", "luxc1", "tlbwi", "tlbwr", "tlbp", "tlbr", "eret", "deret", "di", "ei", "wrpgpr",
    },
    "cache operation": {"cache", "pref", "prefx", "synci"},
    "sync": {"sync"},
    "call": {"jal", "jalr", "jalr.hb", "jalx", "bal", "bgezal", "bltzal", "bgezall", "bltzall"},
    "trap": {"syscall", "break", "sdbbp", "wait", "teq", "tne", "tge", "tgeu", "tlt", "tltu", "teqi", "tnei",
             "tgei", "tgeiu", "tlti", "tltiu", "add", "addi", "sub"},
    "second ll": {"ll"},
}
KIND = {op: kind for kind, ops in FORBIDDEN.items() for op in ops}
STORES = FORBIDDEN["store"]
# And and or with an unchanged operand give one result however often
# they run.
IDEMPOTENT = {"and", "andi", "or", "ori"}


def regs(operands):
    return re.findall(r"\$\w+", operands)


def dest_and_sources(op, operands):
    r = regs(operands)
    if op in STORES or op in BRANCHES or not r:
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


def parse(line):
    m = INSN.match(line)
    if not m:
        return None
    return int(m.group(1), 16), m.group(2), m.group(3).split("<")[0].strip()


def branch_target(insn):
    """The address a branch goes to (printed relative to the branch)."""
    m = re.search(r"(-?\d+)$", insn[2])
    return insn[0] + int(m.group(1)) if m else None


def functions(text):
    """(name, instructions) of each function whose text holds an sc: only
    those are parsed. Code under no symbol is read too, as "(no symbol)"."""
    name, chunk = None, []
    for line in text.splitlines() + [""]:
        m = FUNC.match(line)
        if m or line.startswith("Disassembly of section") or line == "":
            if any("\tsc\t" in l for l in chunk):
                yield name or "(no symbol)", [i for i in map(parse, chunk) if i]
            name, chunk = (m.group(2) if m else None), []
        else:
            chunk.append(line)


def check_loop(insns, k):
    """What is wrong with the loop of the sc at insns[k], or None; and the
    loop's ll index when its shape is read."""
    sc = insns[k]
    if k + 2 >= len(insns):
        return "no retry branch after it", None
    branch, slot = insns[k + 1], insns[k + 2]
    status = regs(sc[2])[:1]
    if branch[1] != "beqz" or regs(branch[2])[:1] != status:
        return "not followed by a beqz on its status (a shape the check does not know)", None
    target = branch_target(branch)
    first = next((j for j in range(k) if insns[j][0] == target), None)
    if first is None or insns[first][1] != "ll":
        return "its retry branch does not go back to an ll before it", None
    ll = insns[first]
    if ll[2].split(",", 1)[1:] != sc[2].split(",", 1)[1:]:
        return "its ll reads another address (%s)" % ll[2], first
    base = regs(ll[2].split(",", 1)[1])
    end = slot[0]
    for insn in insns[first + 1:k]:
        where = ("%#x %s %s" % (insn[0], insn[1], insn[2])).strip()
        op = insn[1]
        if op in KIND:
            return "%s inside the loop: %s" % (KIND[op], where), first
        if op not in ARITHMETIC | LOADS | BRANCHES:
            return "an instruction the check does not know inside the loop: %s" % where, first
        if op in BRANCHES:
            t = branch_target(insn)
            if t is None or ll[0] <= t <= end:
                return "a branch inside the loop that does not leave it: %s" % where, first
        elif dest_and_sources(op, insn[2])[0] in base:
            return "the loop moves its address: %s" % where, first
    # Nothing may enter the loop past its ll: it would run an sc without one.
    for j, insn in enumerate(insns):
        if insn[1] in BRANCHES and not first <= j <= k + 1:
            t = branch_target(insn)
            if t is not None and ll[0] < t <= end:
                return "a branch at %#x enters the loop past its ll" % insn[0], first
    _, sop, soperands = slot
    if sop == "nop":
        return None, first
    # A load there may read another value on each try (or a device
    # register that changes when read): only arithmetic is harmless.
    if sop not in ARITHMETIC:
        return "retry slot %s %s" % (sop, soperands), first
    dest, sources = dest_and_sources(sop, soperands)
    reads, written = upward_reads(insns[first:k + 2])
    # Harmless only when the last run gives what one run would: the
    # destination is no input of the next try, and it is computed from
    # registers each try leaves as the last one does (written by the
    # loop, or not changed by anything in it, the slot included).
    accumulates = dest in sources and dest not in written and sop not in IDEMPOTENT
    if dest is None or accumulates or dest in reads:
        return "retry slot %s %s" % (sop, soperands), first
    return None, first


def bad_loops(text):
    """(place, what is wrong) of every sc in a disassembly whose loop is
    harmful or unread; and the number of loops read and found sound."""
    found, loops, seen = [], 0, 0
    for name, insns in functions(text):
        seen += sum(1 for i in insns if i[1] == "sc")
        for k, insn in enumerate(insns):
            if insn[1] != "sc":
                continue
            problem, _ = check_loop(insns, k)
            if problem:
                found.append(("%s+%#x (%#x): sc" % (name, insn[0] - insns[0][0], insn[0]), problem))
            else:
                loops += 1
    # Every sc the disassembler printed must have been read as one.
    printed = len(re.findall(r"^\s*[0-9a-f]+:\s+sc\s", text, re.M))
    if printed != seen:
        found.append(("the disassembly", "%d sc printed, %d read" % (printed, seen)))
    return found, loops


def disassemble(image):
    """Starts the disassembler; its output is read by `disassembly`."""
    return subprocess.Popen(["llvm-objdump", "-d", "-C", "--no-show-raw-insn", image], stdout=subprocess.PIPE, text=True)


def disassembly(proc):
    text = proc.stdout.read()
    if proc.wait() != 0:
        raise RuntimeError("llvm-objdump failed")
    return text


def modules():
    """The test modules the build makes, beside the kernel's image (the bad
    images made from them are not code)."""
    return sorted(glob.glob(os.path.join(os.path.dirname(os.path.realpath(ELF)), "modules", "vtest_*.ko")))


# Copies of the kernel's loops (arch_atomic_dec_return's, llsc.h's
# compare-and-exchange, the futex's) as sound fixtures, and each made
# wrong in one way. `bad_` functions must be found, `good_` ones not.
FIXTURE = r"""
    .set noreorder
    .text
    .macro fn name
    .globl \name
    .type \name, @function
\name:
    .endm
fn good_dec_return
1:  ll $2, 8($4)
    addiu $3, $2, -1
    sc $3, 8($4)
    beqz $3, 1b
     addiu $3, $2, -1
    jr $ra
     move $2, $3
fn good_cmpxchg
1:  ll $2, 0($4)
    bne $2, $5, 2f
     move $3, $6
    sc $3, 0($4)
    beqz $3, 1b
     nop
2:  jr $ra
     nop
fn bad_store_moved_in
1:  ll $2, 8($4)
    addiu $3, $2, -1
    sw $3, 0($5)
    sc $3, 8($4)
    beqz $3, 1b
     addiu $3, $2, -1
    jr $ra
     move $2, $3
fn bad_sc_alone
    addiu $3, $2, -1
    sc $3, 8($4)
    beqz $3, 1b
     nop
1:  jr $ra
     nop
fn bad_status_not_tested
1:  ll $2, 8($4)
    addiu $3, $2, -1
    sc $3, 8($4)
    bnez $3, 2f
     nop
    b 1b
     nop
2:  jr $ra
     nop
fn bad_other_address
1:  ll $2, 8($4)
    addiu $3, $2, 1
    sc $3, 12($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_hilo
1:  ll $2, 0($4)
    mult $2, $5
    mflo $3
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_coprocessor
1:  ll $2, 0($4)
    mtc0 $2, $12, 0
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_cache
1:  ll $2, 0($4)
    cache 0x15, 0($4)
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_sync
1:  ll $2, 0($4)
    sync
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_call
1:  ll $2, 0($4)
    jalr $25
     nop
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_unknown_insn
1:  ll $2, 0($4)
    add.s $f0, $f1, $f2
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_inner_loop
1:  ll $2, 0($4)
3:  addiu $2, $2, -1
    bnez $2, 3b
     nop
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_moves_address
1:  ll $2, 0($4)
    addiu $4, $4, 4
    sc $2, 0($4)
    beqz $2, 1b
     nop
    jr $ra
     nop
fn bad_entered_past_ll
    bnez $5, 3f
     nop
1:  ll $2, 0($4)
3:  addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     nop
    jr $ra
     nop
fn bad_slot_counts
1:  ll $2, 0($4)
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     addiu $6, $6, 1
    jr $ra
     move $2, $6
fn bad_slot_stores
1:  ll $2, 0($4)
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     sw $2, 0($5)
    jr $ra
     nop
fn bad_slot_loads
1:  ll $2, 0($4)
    addiu $3, $2, 1
    sc $3, 0($4)
    beqz $3, 1b
     lw $7, 0($5)
    jr $ra
     move $2, $7
fn bad_slot_feeds_loop
1:  ll $2, 0($4)
    addu $3, $2, $5
    sc $3, 0($4)
    beqz $3, 1b
     addiu $5, $2, 1
    jr $ra
     nop
"""


class AtomicRetrySlots(unittest.TestCase):
    def test_images_and_modules(self):
        # The disassemblers run at once; each object is read in turn.
        mods = modules()
        self.assertGreater(len(mods), 10, "no test modules beside %s" % ELF)
        procs = [(obj, disassemble(obj)) for obj in [ELF, SELFTEST_ELF] + mods]
        for obj, proc in procs:
            with self.subTest(obj=os.path.basename(obj)):
                found, loops = bad_loops(disassembly(proc))
                # An image without ll/sc loops would pass for nothing.
                if obj in (ELF, SELFTEST_ELF):
                    self.assertGreater(loops, 500)
                self.assertEqual(found, [], "%d bad of %d loops" % (len(found), len(found) + loops))

    def test_seeded_bad_loops_fail(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, obj = os.path.join(tmp, "loops.s"), os.path.join(tmp, "loops.o")
            with open(src, "w") as f:
                f.write(FIXTURE)
            subprocess.run(["llvm-mc", "-triple=mips-unknown-elf", "-mcpu=mips32r2", "-filetype=obj", src, "-o", obj],
                           check=True)
            found, loops = bad_loops(disassembly(disassemble(obj)))
        names = re.findall(r"^fn (\w+)$", FIXTURE, re.M)
        flagged = {place.split("+")[0]: problem for place, problem in found}
        self.assertEqual(sorted(flagged), sorted(n for n in names if n.startswith("bad_")), found)
        self.assertEqual(loops, 2)
        self.assertIn("store inside the loop", flagged["bad_store_moved_in"])
        self.assertIn("does not go back to an ll", flagged["bad_sc_alone"])
        self.assertIn("shape the check does not know", flagged["bad_status_not_tested"])
        self.assertIn("HI/LO write", flagged["bad_hilo"])
        self.assertIn("coprocessor write", flagged["bad_coprocessor"])
        self.assertIn("cache operation", flagged["bad_cache"])
        self.assertIn("sync", flagged["bad_sync"])
        self.assertIn("call", flagged["bad_call"])
        self.assertIn("does not know", flagged["bad_unknown_insn"])
        self.assertIn("enters the loop", flagged["bad_entered_past_ll"])


if __name__ == "__main__":
    unittest.main()
