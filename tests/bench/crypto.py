"""Emulated instructions of one AES-128 block through the cipher transform
and of one get and put of a per-CPU reference count, as the kernel measures
them with the cycle counter over many calls."""
import re
import sys

from veska_boot import selftests

CASES = (("crypto_bench", "aes_encrypt_16"), ("percpu_bench", "percpu_ref_get_put"))

b, results = selftests(",".join(sorted({suite for suite, _ in CASES})))
status = 0
for suite, name in CASES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get(suite + "." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
