#!/usr/bin/env python3
"""mkbad.py OUTDIR GOOD.ko PAIR.ko: writes OUTDIR/bad_*.ko, each a copy of
a good test module with one fault the module loader must refuse.

From GOOD.ko: a truncated image (its header and section table moved to
the front first, so the cut leaves a section outside the image), a wrong
machine, the n32 and 64-bit-FP flags, no module record section, no symbol
table, a REL section retyped as RELA, and one image per bounds check: a
relocation's symbol index, a symbol's section index, a symbol's name
offset, a symbol string table without its final NUL, a relocation
section linked to something other than the symbol table, one applying to a
section that does not exist, a relocation offset outside its section, a
zero-filled section larger than a module block, and a module name that
fills its 60 bytes. From PAIR.ko: its R_MIPS_NONE entry
turned into a type the loader does not handle, and the LO16 that closes its
two HI16 relocations pointed at another symbol (the assembler would pair
them again)."""
import os
import struct
import sys

SHT_SYMTAB, SHT_RELA, SHT_REL = 2, 4, 9
SHF_ALLOC = 2


class Elf:
    def __init__(self, data):
        self.d = bytearray(data)
        self.shoff, = struct.unpack_from(">I", self.d, 32)
        self.shnum, self.shstrndx = struct.unpack_from(">HH", self.d, 48)
        self.secs = [list(struct.unpack_from(">10I", self.d, self.shoff + 40 * i)) for i in range(self.shnum)]

    def put_sec(self, i):
        struct.pack_into(">10I", self.d, self.shoff + 40 * i, *self.secs[i])

    def name(self, i):
        off = self.secs[self.shstrndx][4] + self.secs[i][0]
        return bytes(self.d[off:self.d.index(b"\0", off)]).decode()

    def find(self, name):
        return next(i for i in range(self.shnum) if self.name(i) == name)

    def symtab(self):
        return next(i for i in range(self.shnum) if self.secs[i][1] == SHT_SYMTAB)

    def first_rel(self):
        for i in range(self.shnum):
            s = self.secs[i]
            if s[1] == SHT_REL and s[5] >= 8 and self.secs[s[7]][2] & SHF_ALLOC:
                return i
        raise ValueError("no REL section applying to a loaded section")

    def defined_symbol(self):
        st = self.secs[self.symtab()]
        for off in range(st[4] + 16, st[4] + st[5], 16):
            shndx, = struct.unpack_from(">H", self.d, off + 14)
            if 0 < shndx < 0xff00:
                return off
        raise ValueError("no defined symbol")


def truncated(e):
    shtab = bytes(e.d[e.shoff:e.shoff + 40 * e.shnum])
    body = bytes(e.d[52:])
    delta = 40 * e.shnum
    hdr = bytearray(e.d[:52])
    struct.pack_into(">I", hdr, 32, 52)
    out = Elf(bytes(hdr) + shtab + body)
    for i in range(1, out.shnum):
        out.secs[i][4] += delta
        out.put_sec(i)
    return out.d[:len(out.d) // 2]


def machine(e):
    struct.pack_into(">H", e.d, 18, 3)
    return e.d


def flags(bit):
    def f(e):
        v, = struct.unpack_from(">I", e.d, 36)
        struct.pack_into(">I", e.d, 36, v | bit)
        return e.d
    return f


def norecord(e):
    i = e.find(".gnu.linkonce.this_module")
    off = e.secs[e.shstrndx][4] + e.secs[i][0]
    e.d[off:off + 14] = b".gnu.linkonce_"
    return e.d


def stripped(e):
    i = e.symtab()
    e.secs[i][1] = 1
    e.put_sec(i)
    return e.d


def rela(e):
    i = e.first_rel()
    e.secs[i][1] = SHT_RELA
    e.put_sec(i)
    return e.d


def symindex(e):
    i = e.first_rel()
    off = e.secs[i][4]
    _, info = struct.unpack_from(">II", e.d, off)
    struct.pack_into(">I", e.d, off + 4, (0xffff << 8) | (info & 0xff))
    return e.d


def shndx(e):
    struct.pack_into(">H", e.d, e.defined_symbol() + 14, e.shnum + 5)
    return e.d


def stname(e):
    struct.pack_into(">I", e.d, e.defined_symbol(), 0xfffff0)
    return e.d


def strtab_nul(e):
    s = e.secs[e.secs[e.symtab()][6]]
    e.d[s[4] + s[5] - 1] = ord("x")
    return e.d


def shlink(e):
    i = e.first_rel()
    e.secs[i][6] = i
    e.put_sec(i)
    return e.d


def shinfo(e):
    i = e.first_rel()
    e.secs[i][7] = 0x7777
    e.put_sec(i)
    return e.d


def reloffset(e):
    i = e.first_rel()
    struct.pack_into(">I", e.d, e.secs[i][4], 0x7ffffff0)
    return e.d


def bss(e):
    """A zero-filled section larger than any module block."""
    i = next(i for i in range(e.shnum) if e.secs[i][1] == 8 and e.secs[i][2] & SHF_ALLOC)
    e.secs[i][5] = 0x20000000
    e.put_sec(i)
    return e.d


def name_unterminated(e):
    s = e.secs[e.find(".gnu.linkonce.this_module")]
    e.d[s[4] + 12:s[4] + 72] = b"A" * 60
    return e.d


def rtype(e):
    for i in range(e.shnum):
        s = e.secs[i]
        if s[1] != SHT_REL:
            continue
        for off in range(s[4], s[4] + s[5], 8):
            _, info = struct.unpack_from(">II", e.d, off)
            if info & 0xff == 0:
                struct.pack_into(">I", e.d, off + 4, (info & ~0xff) | 10)
                return e.d
    raise ValueError("no R_MIPS_NONE entry")


def lo16(e):
    """The first LO16 names the symbol of the entry after it (another)."""
    for i in range(e.shnum):
        s = e.secs[i]
        if s[1] != SHT_REL:
            continue
        entries = [struct.unpack_from(">II", e.d, off) for off in range(s[4], s[4] + s[5], 8)]
        for k, (_, info) in enumerate(entries):
            if info & 0xff == 6 and k > 0 and entries[k - 1][1] & 0xff == 5:
                other = next(inf >> 8 for _, inf in reversed(entries) if inf >> 8 != info >> 8)
                struct.pack_into(">I", e.d, s[4] + 8 * k + 4, (other << 8) | 6)
                return e.d
    raise ValueError("no HI16/LO16 pair")


FROM_GOOD = {
    "truncated": truncated, "machine": machine, "n32": flags(0x20), "fp64": flags(0x200),
    "norecord": norecord, "stripped": stripped, "rela": rela, "symindex": symindex, "shndx": shndx,
    "stname": stname, "strtab_nul": strtab_nul, "shlink": shlink, "shinfo": shinfo,
    "reloffset": reloffset, "name_unterminated": name_unterminated, "bss": bss,
}


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        return 2
    outdir, good, pair = sys.argv[1:]
    good_data = open(good, "rb").read()
    for name, fn in FROM_GOOD.items():
        with open(os.path.join(outdir, "bad_%s.ko" % name), "wb") as f:
            f.write(fn(Elf(good_data)))
    pair_data = open(pair, "rb").read()
    with open(os.path.join(outdir, "bad_rtype.ko"), "wb") as f:
        f.write(rtype(Elf(pair_data)))
    with open(os.path.join(outdir, "bad_lo16.ko"), "wb") as f:
        f.write(lo16(Elf(pair_data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
