"""The emulator's own peak resident memory (host memory, not the board's):
emu_peak_rss_jit, the selftest=all boot with host code on, as the host
counts it when the emulator has exited (ru_maxrss of that one process, what
`/usr/bin/time -v` calls its maximum resident set size). A page counts once
for each mapping that holds it, so host code mapped twice counts twice.
The run must reach its closing line with no case failed, or there is no
figure."""
import os
import re
import subprocess
import sys
import tempfile

from veska_boot import EMU, SELFTEST_ELF

with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, open(os.devnull, "rb") as null:
    proc = subprocess.Popen([EMU, "-nographic", "-no-reboot", "-jit", "on", "-kernel", SELFTEST_ELF,
                             "-append", "selftest=all"], stdin=null, stdout=out, stderr=err)
    # wait4 on this child alone: its own usage, not the largest of every
    # child this script has reaped.
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    text = out.read().decode(errors="replace")
    closing = re.search(r"^(?:\[[ \d.]+\] )?(\d+) passed, (\d+) failed", text, re.M)
    if proc.returncode != 0 or not closing or closing.group(2) != "0":
        sys.stderr.write(text[-3000:] + err.read().decode(errors="replace"))
        sys.exit(1)
print("emu_peak_rss_jit %.1f MiB" % (usage.ru_maxrss / 1024))
