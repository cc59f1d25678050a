"""Emulated instructions of one configuration read of the endpoint behind
the AR7240's PCIe root complex, as the kernel measures it with the cycle
counter: pci_read_config_dword through the locked accessor and the host's
configuration window."""
import re
import sys

from veska_boot import selftests

b, results = selftests("pci_bench", extra=["-M", "ar7240", "-device", "pci-ep,bar0=mem32:64K,bar1=mem32:4K"])
m = re.search(r"^(pci_config_read32 \d+ instructions)$", b.out, re.M)
if not m or not results.get("pci_bench.config_read32"):
    sys.stderr.write(b.out + b.err)
    sys.exit(1)
print(m.group(1))
