"""Emulated instructions of user address-space work, measured by the kernel
with the cycle counter around user programs: one first-touch fault on an
anonymous page (from the exception to the return to user), one read fault
on a file page already in the page cache (without fault-around), and a fork of a
process with 1 MiB of touched anonymous memory with the child's exit and
the parent's wait; and one fault on an anonymous page swapped out to the
RAM test disk."""
import re
import sys

from veska_boot import selftests

NAMES = ("page_fault_anon", "page_fault_file", "fork_exit_wait", "swap_fault_in")

b, results = selftests("vm_bench")
status = 0
for name in NAMES:
    m = re.search(r"^(?:\[[^\]]*\] )?(%s \d+ instructions)$" % name, b.out, re.M)
    if not m or not results.get("vm_bench." + name):
        sys.stderr.write(b.out + b.err)
        status = 1
        continue
    print(m.group(1))
sys.exit(status)
