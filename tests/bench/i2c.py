"""Emulated instructions of one SMBus byte-data read through the
bit-banging algorithm (write the command, repeated start, read a byte)
with no line delays, against the self-tests' software slave, as the kernel
measures them with the cycle counter."""
import re
import sys

from veska_boot import selftests

b, results = selftests("i2c_bench")
m = re.search(r"^(i2c_smbus_byte_data_read \d+ instructions)$", b.out, re.M)
if not m or not results.get("i2c_bench.smbus_byte_data_read"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
