"""Flash fixtures for the boot tests: images laid out by tools/mkflash, a
device-tree board with the parallel NOR chip at 0x1e000000 (its partition
nodes and parser list as the test wants), and the partition lists the
kernel prints."""
import os
import re
import subprocess

import veska_boot

HERE = os.path.dirname(os.path.abspath(__file__))
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
BOARD_DTS = os.path.join(HERE, "dt", "board.dts")


def mkflash(path, layout="plain", size="4M", options=(), corrupt=()):
    """Writes the image; returns the offsets mkflash reports."""
    cmd = [MKFLASH, path, "--layout", layout, "--size", size]
    for o in options:
        cmd += ["--option", o]
    for c in corrupt:
        cmd += ["--corrupt", c]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {k: int(v, 16) for k, v in (line.split("=") for line in out.split())}


def flash_node(size, probe=None, partitions=(), extra="", reg=None, compatible="cfi-flash"):
    """The flash node: `partitions` are (label, offset, size, read_only)."""
    lines = ['flash@1e000000 {', 'compatible = "%s";' % compatible,
             'reg = <%s>;' % (reg or "0x1e000000 0x%x" % size), 'bank-width = <2>;']
    if probe:
        lines.append('veska,part-probe = %s;' % ", ".join('"%s"' % p for p in probe))
    lines.append(extra)
    if partitions:
        lines += ['partitions {', 'compatible = "fixed-partitions";', '#address-cells = <1>;',
                  '#size-cells = <1>;']
        for part in partitions:
            label, off, sz, ro = part[:4]
            ref = part[4] + ": " if len(part) > 4 else ""
            lines.append('%sp@%x { label = "%s"; reg = <0x%x 0x%x>;%s };' % (ref, off, label, off, sz,
                                                                           " read-only;" if ro else ""))
        lines.append('};')
    lines.append('};')
    return "\n".join(lines)


def board_dtb(node, bootargs="machtype=DTB", root_nodes="", bus_nodes=""):
    """The board tree with `node` on its AHB bus, `bus_nodes` beside the
    bus and `root_nodes` at the top."""
    with open(BOARD_DTS) as f:
        src = f.read()
    src = re.sub(r'bootargs = "[^"]*";', 'bootargs = "%s";' % bootargs, src)
    src = src.replace("\t\tapb {", node + "\n\t\tapb {", 1)
    src = src.replace("\tahb {", bus_nodes + "\n" + root_nodes + "\n\tahb {", 1)
    d = veska_boot.scratch_dir("veska-flash-dt-")
    dts, dtb = os.path.join(d, "board.dts"), os.path.join(d, "board.dtb")
    with open(dts, "w") as f:
        f.write(src)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)
    return dtb


def boot_flash(image, dtb, extra=(), kernel=None, snapshot=True, **kw):
    drive = "file=%s,if=pflash,format=raw%s" % (image, ",snapshot=on" if snapshot else "")
    return veska_boot.boot(kernel, extra=["-dtb", dtb, "-drive", drive] + list(extra), **kw)


LINE = re.compile(r'^0x([0-9a-f]{12})-0x([0-9a-f]{12}) : "([^"]*)"$')


def partitions(out):
    """Every partition line, in order, as (name, start, end)."""
    res = []
    for line in out.splitlines():
        line = re.sub(r"^\[[ 0-9.]+\] ", "", line)
        m = LINE.match(line)
        if m:
            res.append((m.group(3), int(m.group(1), 16), int(m.group(2), 16)))
    return res


def log_lines(out):
    return [re.sub(r"^\[[ 0-9.]+\] ", "", l) for l in out.splitlines()]
