"""Helpers for boot scenarios: run an image on the emulated board and look at
what it printed."""
import atexit
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

# The fixtures the tests pack (squashfs and flash images) keep their trees'
# own times, which the tests read back: a SOURCE_DATE_EPOCH meant for the
# build's images would replace them all.
os.environ.pop("SOURCE_DATE_EPOCH", None)

EMU = os.environ.get("VESKA_EMU", "build/veska-emu")
ELF = os.environ.get("VESKA_ELF", "build/veska.elf")
SELFTEST_ELF = os.environ.get("VESKA_SELFTEST_ELF", "build/veska-selftest.elf")
TOOLS = os.environ.get("VESKA_TOOLS", "build/host")

# Exit statuses of the emulator.
EXIT_HALT = 0
EXIT_STRICT = 2
EXIT_RESET = 3
EXIT_ICOUNT = 4

# A boot that ran to its end: the processor halted, or the board reset after
# the panic that ends start-up while no first program exists.
ENDED = (EXIT_HALT, EXIT_RESET)

DEFAULT_ICOUNT_LIMIT = 2_000_000_000


# The stack dump that ends failure reports: the identification line, the
# stack words and the call trace.
STACK_DUMP = (r"CPU: 0 PID: \d+ Comm: \S+ (?:Not tainted|Tainted: .*) \S+ #\d+\n"
              r"Stack :.*\n(?:\t .*\n)*"
              r"Call Trace:\n(?:\[<[0-9a-f]{8}>\] \S+\n)+\n")

# The console's time prefix of each log line ("printk.time").
LOG_TIME = re.compile(r"^\[ *\d+\.\d{6}\] ", re.M)


class Boot:
    def __init__(self, rc, out, err):
        self.rc = rc
        # `out` is the console text without the time prefixes; `raw` is
        # exactly what the board sent.
        self.out = LOG_TIME.sub("", out.replace("\r\n", "\n"))
        self.raw = out
        self.err = err

    def lines(self):
        return self.out.splitlines()


# A run's host bound is on the processor time the emulator has had, which a
# busy host slows as much as it slows the emulator; the host's clock bounds
# it only at this many times as long, for a program that waits on nothing.
WALL_GUARD = 10


def cpu_seconds(pid):
    """The processor time (user and system, all threads) process pid has had."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_bounded(args, timeout, stdin=subprocess.DEVNULL):
    """subprocess.run(args, capture_output=True, timeout=timeout), the bound
    on the program's processor time: on a busy host the run takes longer
    and still ends by itself; past the bound it is killed and
    subprocess.TimeoutExpired raised, as subprocess.run does."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin)
    got = {}

    def drain(name, f):
        got[name] = f.read()

    readers = [threading.Thread(target=drain, args=(n, f), daemon=True)
               for n, f in (("out", p.stdout), ("err", p.stderr))]
    for r in readers:
        r.start()
    wall_end = time.monotonic() + timeout * WALL_GUARD
    while True:
        try:
            p.wait(timeout=0.5)
            break
        except subprocess.TimeoutExpired:
            pass
        if cpu_seconds(p.pid) > timeout or time.monotonic() > wall_end:
            p.kill()
            p.wait()
            for r in readers:
                r.join()
            raise subprocess.TimeoutExpired(args, timeout, got.get("out"), got.get("err"))
    for r in readers:
        r.join()
    return subprocess.CompletedProcess(args, p.returncode, got.get("out", b""), got.get("err", b""))


def boot(image=None, machine=None, append=None, extra=(), icount_limit=DEFAULT_ICOUNT_LIMIT,
         timeout=120, strict=True):
    """One run of the emulator to its end; what the board printed. The run's
    real bound is icount_limit, in the board's instructions; `timeout` is
    the last guard, in the emulator's processor seconds (see run_bounded)."""
    args = [EMU, "-nographic", "-no-reboot", "-kernel", image or ELF]
    if machine:
        args += ["-M", machine]
    if append is not None:
        args += ["-append", append]
    if strict:
        args += ["-strict"]
    if icount_limit:
        args += ["-icount-limit", str(icount_limit)]
    args += list(extra)
    p = run_bounded(args, timeout)
    return Boot(p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1"))


def machines():
    """The SoC machines the emulator offers, from `-M help`."""
    p = subprocess.run([EMU, "-M", "help"], capture_output=True, timeout=30)
    names = []
    for line in p.stdout.decode().splitlines()[1:]:
        if line.startswith("Boards"):
            break
        m = re.match(r"^\s+(\S+)\s", line)
        if m:
            names.append(m.group(1))
    return names


def board_machines():
    """The board machines the emulator offers (`-M ID`), in the table's order."""
    p = subprocess.run([EMU, "-M", "help"], capture_output=True, timeout=30)
    lines = p.stdout.decode().splitlines()
    start = lines.index("Boards (-M ID):") + 1
    return [line.split()[0] for line in lines[start:] if line.startswith("  ")]


def tool(name):
    return os.path.join(TOOLS, name)


def scratch_dir(prefix):
    """A fresh directory under the system's temporary directory, removed
    with everything in it when the test process exits."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d


def image_with_cmdline(text, image=None):
    """A copy of the image with `text` in its built-in command-line buffer."""
    d = scratch_dir("veska-boot-")
    out = os.path.join(d, "image.elf")
    shutil.copy(image or ELF, out)
    subprocess.run([tool("veska-cmdline"), out, text], check=True)
    return out


_INIT_INITRD = None


def init_initrd():
    """Emulator options passing a RAM disk that holds an "/init", so that
    start-up keeps rootfs as the root instead of mounting one and goes on
    to the first program."""
    global _INIT_INITRD
    if _INIT_INITRD is None:
        d = scratch_dir("veska-init-initrd-")
        with open(os.path.join(d, "init"), "w") as f:
            f.write("#!/bin/sh\n")
        _INIT_INITRD = os.path.join(d, "initrd.cpio")
        with open(_INIT_INITRD, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], input=b"init\n", stdout=out, cwd=d,
                           check=True)
    return ["-initrd", _INIT_INITRD]


def selftests(names, image=None, **kw):
    """Boots the self-test image with selftest=NAMES; returns (boot, results)
    where results maps 'suite.case' to True/False."""
    extra_append = kw.pop("append", None)
    append = "selftest=" + names + (" " + extra_append if extra_append else "")
    b = boot(image or SELFTEST_ELF, append=append, **kw)
    results = {}
    for line in b.lines():
        m = re.match(r"^(not )?ok \d+ - (\S+)(?: # SKIP .*)?$", line)
        if m:
            results[m.group(2)] = m.group(1) is None
        # A name of the list that matched no case is a failure of its own.
        m = re.match(r"^not ok \d+ - (no case matches '.*')$", line)
        if m:
            results[m.group(1)] = False
    return b, results


class BootTestCase(unittest.TestCase):
    def assertSelftestsPass(self, b, results, expect_some=True):
        if expect_some:
            self.assertTrue(results, "no self-test ran:\n" + b.out + b.err)
        failed = [k for k, v in results.items() if not v]
        self.assertEqual(failed, [], b.out)
        m = re.search(r"^(\d+) passed, (\d+) failed(?:, \d+ skipped)?$", b.out, re.M)
        self.assertIsNotNone(m, "no closing line:\n" + b.out)
        self.assertEqual(int(m.group(2)), 0, b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

