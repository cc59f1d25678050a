"""The device-tree board of the boot tests (dt/board.dts), compiled by dtc
with the command line and the changes a test asks for."""
import os
import re
import subprocess

from veska_boot import scratch_dir

BOARD_DTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dt", "board.dts")


def compile_board(bootargs="machtype=DTB", misc=None, subs=()):
    """The board's tree with the given "bootargs" (and the miscellaneous
    interrupt controller's compatible, and other (old, new) text
    replacements), compiled by dtc."""
    with open(BOARD_DTS) as f:
        src = f.read()
    src, n = re.subn(r'bootargs = "[^"]*";', 'bootargs = "%s";' % bootargs, src)
    assert n == 1
    if misc:
        subs = (('"qca,ar7240-misc-intc"', '"%s"' % misc),) + tuple(subs)
    for old, new in subs:
        assert old in src, old
        src = src.replace(old, new)
    d = scratch_dir("veska-dt-")
    dts, dtb = os.path.join(d, "board.dts"), os.path.join(d, "board.dtb")
    with open(dts, "w") as f:
        f.write(src)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)
    return dtb
