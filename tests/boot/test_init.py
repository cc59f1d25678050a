"""The end of start-up: the init thread (pid 1) runs every initcall of the
image's table in table order; with no "/init" in the initial root it
mounts the real root, which no file system type can mount yet, so start-up
ends in the root-mount panic, which restarts the board. The scheduler, kthread, process and pid self-tests run in the init
thread."""
import os
import re
import shutil
import struct
import subprocess
import unittest

from veska_boot import ELF, EXIT_RESET, BootTestCase, boot, machines, selftests, scratch_dir

# The panic output needs a console: the boot console stays until a real
# serial driver registers one. lpj= skips the calibration loop.
APPEND = "lpj=1000000"
NO_ROOT = "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
NO_INIT = ("Kernel panic - not syncing: No working init found.  Try passing init= option to kernel. "
           "See Veska Documentation/init.txt for guidance.")
CALLING = re.compile(r"^calling  (\S+) @ (\d+)$", re.M)
RETURNED = re.compile(r"^initcall (\S+) returned (-?\d+) after (\d+) usecs$", re.M)


def symbols(image):
    out = subprocess.run(["llvm-nm", image], capture_output=True, text=True, check=True).stdout
    return {m.group(2): int(m.group(1), 16) for m in re.finditer(r"^([0-9a-f]+) \S (\S+)$", out, re.M)}


def initcall_table(image):
    """The function addresses of the initcall table, in table order."""
    syms = symbols(image)
    with open(image, "rb") as f:
        data = f.read()
    # ELF32 big-endian program headers: map the table's address to the file.
    phoff, = struct.unpack_from(">I", data, 28)
    phentsize, phnum = struct.unpack_from(">HH", data, 42)
    start, end = syms["__initcall_start"], syms["__initcall_end"]
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(">IIIII", data, phoff + i * phentsize)
        if p_type == 1 and p_vaddr <= start and end <= p_vaddr + p_filesz:
            words = data[p_offset + start - p_vaddr:p_offset + end - p_vaddr]
            return list(struct.unpack(">%dI" % (len(words) // 4), words))
    raise AssertionError("initcall table not in a loaded segment")


class Init(BootTestCase):
    def test_every_machine_ends_in_no_init_panic(self):
        for m in machines():
            with self.subTest(machine=m):
                b = boot(machine=m, append=APPEND + " initcall_debug loglevel=8")
                # The initcalls run in pid 1.
                self.assertEqual({pid for _, pid in CALLING.findall(b.out)}, {"1"}, b.out)
                self.assertIn(NO_ROOT, b.out)
                # The serial console took over from the boot console.
                self.assertRegex(b.out, r"console \[tty(S|ATH)0\] enabled\nbootconsole \[early0\] disabled\n")
                self.assertNotIn("Warning: unable to open an initial console.", b.out)
                # The panic time-out restarts the board.
                self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)
                # pid 1 is the init thread, pid 2 kthreadd, pid 0 the idle task.
                st, r = selftests("kthread.first_threads", machine=m, append=APPEND)
                self.assertSelftestsPass(st, r)

    def test_initcall_debug_runs_the_table_in_order(self):
        b = boot(append=APPEND + " initcall_debug loglevel=8")
        called = CALLING.findall(b.out)
        returned = RETURNED.findall(b.out)
        table = initcall_table(ELF)
        self.assertTrue(table, "empty initcall table")
        # Every entry once, in table order, from the init thread (pid 1),
        # each with its result line.
        self.assertEqual([int(a, 16) for a, _ in called], table, b.out)
        self.assertEqual({pid for _, pid in called}, {"1"})
        self.assertEqual([a for a, _ in called], [a for a, _, _ in returned])
        # All of them before the first program.
        last = b.out.rindex("initcall ")
        self.assertLess(last, b.out.index(NO_ROOT))
        # Without the option nothing is reported.
        quiet = boot(append=APPEND + " loglevel=8")
        self.assertEqual(CALLING.findall(quiet.out), [])
        self.assertIn(NO_ROOT, quiet.out)

    def test_requested_init_that_fails(self):
        # An "/init" in the RAM disk keeps the root where it is; it is a
        # script whose interpreter is missing, so it fails, the requested
        # program fails, and without one the fall-back list ends in its panic.
        d = scratch_dir("veska-init-")
        self.addCleanup(shutil.rmtree, d)
        os.mkdir(os.path.join(d, "tree"))
        with open(os.path.join(d, "tree", "init"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(d, "tree", "init"), 0o755)
        archive = os.path.join(d, "initrd")
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], input=b"init\n", stdout=out,
                           cwd=os.path.join(d, "tree"), check=True)
        b = boot(append=APPEND + " init=/bin/foo", extra=["-initrd", archive])
        self.assertIn("Failed to execute /init (error -2)", b.out)
        self.assertIn("Kernel panic - not syncing: Requested init /bin/foo failed (error -2).", b.out)
        self.assertNotIn("No working init found", b.out)
        self.assertNotIn("VFS: Unable to mount root fs", b.out)
        self.assertEqual(b.rc, EXIT_RESET, b.err)
        b = boot(append=APPEND, extra=["-initrd", archive])
        self.assertIn(NO_INIT, b.out)

    def test_selftests(self):
        b, r = selftests("kthread,sched,fork,pid", append=APPEND, icount_limit=40_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for name in ("kthread.first_threads", "kthread.pingpong_completions", "sched.fair_share_by_nice",
                     "sched.rt_preempts_at_reschedule_point", "sched.no_lost_wakeup_ring",
                     "fork.wait_for_children", "pid.wrap_to_reserved_and_exhaustion"):
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
