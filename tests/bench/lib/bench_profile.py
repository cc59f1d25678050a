"""The profiler's counts of two bench runs that differ only in the number of
frames offered, taken apart: the functions that run the most a frame, and
with the count of every address, each function's work, stack frame and
empty delay slots a frame."""
import os
import subprocess
import sys

CLASSIFY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "profile-classify")


def functions(path):
    counts = {}
    for line in open(path).read().splitlines()[2:]:
        count, _, fn = line.split(None, 2)
        counts[fn] = int(count)
    return counts


def print_difference(small, large, frames, top):
    a, b = functions(small), functions(large)
    diff = sorted(((b.get(f, 0) - a.get(f, 0), f) for f in set(a) | set(b)), reverse=True)
    for count, fn in diff[:top]:
        print("%10.1f  %s" % (count / frames, fn))


def print_classified(elf, small, large, frames, top):
    """The address files of the two runs (-profile-addresses) subtracted
    address by address, then classified: the functions a frame."""
    out = subprocess.run([sys.executable, CLASSIFY, "--minus", small, elf, large, str(frames), str(top)],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if out.returncode:
        sys.stderr.write(out.stdout + out.stderr)
        sys.exit(1)
    sys.stdout.write(out.stdout)
