"""Emulated instructions of a module load and removal through the system
calls, and of one export lookup by name, as the kernel measures them with
the cycle counter."""
import re
import sys

from veska_boot import selftests

NAMES = (("load_and_delete", "module_load_delete"), ("find_symbol", "module_find_symbol"))

b, results = selftests("module_bench")
status = 0
for case, figure in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % figure, b.out, re.M)
    if not m or not results.get("module_bench." + case):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
