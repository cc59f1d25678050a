"""Panic and warnings as the console shows them, and the synchronisation and
deferred-work suites that run in the init thread: the framed warning report with its
source line, consecutive end-of-trace ids, the panic message and notifier,
and the restart after "panic" seconds (a reset ends the emulator with status
3 under -no-reboot). With panic=0 the board stays stopped; a negative value
restarts at once; panic_on_warn turns a warning into a panic."""
import re
import unittest

from veska_boot import EXIT_ICOUNT, EXIT_RESET, STACK_DUMP, BootTestCase, boot, selftests, SELFTEST_ELF

SUITES = "panic,notifier,wait,locking,rcu,workqueue,smpboot,irq_thread"
# The default machine (ar9344) runs its CPU at 560 MHz, one instruction a cycle.
CPU_HZ = 560_000_000
PANIC_CASE = "selftest=panic.fatal_paths panic_selftest=panic"


def icount(b):
    m = re.search(r"^icount: (\d+)$", b.err, re.M)
    return int(m.group(1))


def panic_boot(extra_append, **kw):
    return boot(SELFTEST_ELF, append=PANIC_CASE + " " + extra_append, extra=["-report-icount"], **kw)


class Panic(BootTestCase):
    def test_suites_pass(self):
        # Idle time is skipped, but counts: one case waits five emulated minutes.
        b, r = selftests(SUITES, icount_limit=400_000_000_000)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)

        # The framed report of a warning, naming the source without its
        # extension and the line the case printed.
        line = re.search(r"^# warning at line (\d+)$", b.out, re.M).group(1)
        report = re.search(
            r"^------------\[ cut here \]------------\n"
            r"WARNING: CPU: 0 PID: 1 at tests/kernel/kernel/panic_selftest:(\d+) \S+\(\)\n"
            r"# selftest warning 42\n"
            r"Modules linked in:\n" + STACK_DUMP +
            r"---\[ end trace ([0-9a-f]{16}) \]---$", b.out, re.M)
        self.assertIsNotNone(report, b.out)
        self.assertEqual(report.group(1), line)
        # Every warning report carries its stack.
        blocks = re.findall(r"^------------\[ cut here \]------------\n(.*?)^---\[ end trace", b.out, re.M | re.S)
        self.assertGreaterEqual(len(blocks), 4)
        for block in blocks:
            self.assertIn("\nCall Trace:\n", block)
        # A WARN_ONCE site reports once although it fired twice.
        self.assertEqual(b.out.count("# selftest warning once\n"), 1)

        # Every end-of-trace line advances the id by one.
        ids = [int(x, 16) for x in re.findall(r"^---\[ end trace ([0-9a-f]{16}) \]---$", b.out, re.M)]
        self.assertGreaterEqual(len(ids), 4)
        self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))))

        # The state dump while an item of "events" runs.
        pid = re.search(r"^# worker pid (\d+)$", b.out, re.M).group(1)
        self.assertRegex(b.out, re.compile(
            r"^Showing busy workqueues and worker pools:\n"
            r"workqueue events: flags=0x0\n"
            r"  pwq 0: cpus=0 node=0 flags=0x0 nice=0 active=1/256\n"
            r"    in-flight: %s:\S+\n"
            r"pool 0: cpus=0 node=0 flags=0x0 nice=0 workers=\d+ idle:( \d+)+$" % pid, re.M))

        # A refused request says why, except when the requester only probes.
        self.assertEqual(len(re.findall(r"^genirq: Flags mismatch irq \d+\. 00000080 \(selftest\) vs\. "
                                        r"00000000 \(selftest\)$", b.out, re.M)), 1, b.out)
        self.assertRegex(b.out, r"(?m)^genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq \d+$")

        for v in ("600", "-5"):
            self.assertIn("workqueue: max_active %s requested for wqtest-clamp is out of range, "
                          "clamping between 1 and 512\n" % v, b.out)

    def test_panic_restarts_after_the_timeout(self):
        counts = {}
        for seconds in (1, 3):
            with self.subTest(panic=seconds):
                b = panic_boot("panic=%d" % seconds, icount_limit=3_000_000_000)
                self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)
                self.assertIn("Kernel panic - not syncing: selftest panic 7\n", b.out)
                self.assertIn('# panic notifier: event 0, panic_on_warn 0, message "selftest panic 7"\n', b.out)
                self.assertIn("Rebooting in %d seconds..\n" % seconds, b.out)
                self.assertNotIn("---[ end Kernel panic", b.out)
                counts[seconds] = icount(b)
        # The count-down idles on the counter (the self-test case
        # panic.count_down_waits_on_the_counter measures its length): two
        # more seconds of it execute next to nothing.
        self.assertLess(abs(counts[3] - counts[1]), CPU_HZ // 100)

    def test_panic_timeout_zero_stays_stopped(self):
        b = panic_boot("panic=0", icount_limit=800_000_000)
        self.assertEqual(b.rc, EXIT_ICOUNT, b.out + b.err)
        self.assertIn("Kernel panic - not syncing: selftest panic 7\n", b.out)
        self.assertIn("---[ end Kernel panic - not syncing: selftest panic 7\n", b.out)
        self.assertNotIn("Rebooting in", b.out)

    def test_negative_timeout_restarts_at_once(self):
        b = panic_boot("panic=-1", icount_limit=800_000_000)
        self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)
        self.assertNotIn("Rebooting in", b.out)
        # Only the restart path's own grace period after the panic.
        self.assertLess(icount(b), 400_000_000)

    def test_panic_on_warn(self):
        b = boot(SELFTEST_ELF, append="selftest=panic.fatal_paths panic_selftest=warn", icount_limit=3_000_000_000)
        self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)
        self.assertRegex(b.out, re.compile(
            r"^------------\[ cut here \]------------\n"
            r"WARNING: CPU: 0 PID: 1 at tests/kernel/kernel/panic_selftest:\d+ \S+\(\)\n"
            r"Kernel panic - not syncing: panic_on_warn set \.\.\.$", re.M))
        # Cleared before the panic, so a warning on the way down only prints.
        self.assertIn('# panic notifier: event 0, panic_on_warn 0, message "panic_on_warn set ...\n"\n', b.out)
        self.assertNotIn("# still running", b.out)


if __name__ == "__main__":
    unittest.main()
