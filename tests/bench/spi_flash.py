"""Emulated instructions of serial NOR flash operations on the emulated SPI
controller and an 8 MiB chip, as the kernel measures them with the cycle
counter: one 64 KiB mtd_read (through the memory-mapped window) and one
256-byte page programmed through bit-banged messages, the ready wait
included."""
import os
import re
import sys
import tempfile

from veska_boot import selftests

NAMES = (("read_64k", "spi_nor_read_64k"), ("program_page", "spi_nor_program_page"))

fd, path = tempfile.mkstemp(prefix="veska-spi-bench-", suffix=".img")
with os.fdopen(fd, "wb") as f:
    f.write(b"\xff" * (8 << 20))
try:
    b, results = selftests("spi_nor_bench", extra=["-drive", "file=%s,if=mtd,format=raw,snapshot=on" % path])
finally:
    os.unlink(path)
status = 0
for case, name in NAMES:
    m = re.search(r"^(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("spi_nor_bench." + case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
