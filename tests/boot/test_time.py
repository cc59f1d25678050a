"""Time keeping on the emulated board: the clock source, scheduler clock and
calibration lines of the boot, the boot options of time keeping, and the
self-tests of the timer wheel, high-resolution timers, softirqs and clocks,
including a run through the 32-bit wrap of jiffies 300 s after boot."""
import re
import unittest

from veska_boot import BootTestCase, boot, selftests

HZ = 100


def calc_mult_shift(frm, to, maxsec):
    tmp = (maxsec * frm) >> 32
    sftacc = 32
    while tmp:
        tmp >>= 1
        sftacc -= 1
    for sft in range(32, 0, -1):
        m = ((to << sft) + frm // 2) // frm
        if (m >> sftacc) == 0:
            break
    return m & 0xFFFFFFFF, sft


def max_nsecs(mult, shift, maxadj, mask):
    max_cycles = min((2**64 - 1) // (mult + maxadj), mask)
    ns = ((max_cycles * (mult - maxadj)) % 2**64) >> shift
    return max_cycles, ns >> 1


def counter_lines(counter_hz):
    """What the counter's registrations print at this rate."""
    sec = 0xFFFFFFFF // counter_hz
    mult, shift = calc_mult_shift(counter_hz, 10**9, sec)
    maxadj = mult * 11 // 100
    max_cycles, idle = max_nsecs(mult, shift, maxadj, 0xFFFFFFFF)
    cs = "clocksource: MIPS: mask: 0xffffffff max_cycles: 0x%x, max_idle_ns: %d ns" % (max_cycles, idle)
    smult, sshift = calc_mult_shift(counter_hz, 10**9, 3600)
    _, wrap = max_nsecs(smult, sshift, 0, 0xFFFFFFFF)
    sc = "sched_clock: 32 bits at %dMHz, resolution %dns, wraps every %dns" % (
        counter_hz // 10**6, smult >> sshift, wrap)
    return cs, sc


# The lines looked for come early in the boot; what follows is not waited for.
EARLY = 150_000_000

CALIBRATION = re.compile(r"Calibrating delay loop\.\.\. (\d+)\.(\d\d) BogoMIPS \(lpj=(\d+)\)$", re.M)


class BootLines(BootTestCase):
    def check_board(self, machine, cpu_hz):
        b = boot(machine=machine, icount_limit=EARLY)
        cs, sc = counter_lines(cpu_hz // 2)
        self.assertIn(cs, b.lines(), b.out)
        self.assertIn(sc, b.lines(), b.out)
        m = CALIBRATION.search(b.out)
        self.assertIsNotNone(m, b.out)
        lpj = int(m.group(3))
        self.assertEqual((int(m.group(1)), int(m.group(2))), (lpj // 5000, (lpj // 50) % 100))
        # Two instructions per loop, one instruction per cycle.
        per_tick = cpu_hz // HZ // 2
        self.assertTrue(per_tick * 0.99 <= lpj <= per_tick, lpj)
        self.assertEqual(b.out.count("Calibrating delay loop"), 1)
        # The core initcall level registers the jiffies clock; the file-system
        # level switches to the counter.
        self.assertIn("clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 19112604462750000 ns",
                      b.lines())
        self.assertIn("clocksource: Switched to clocksource MIPS", b.lines())
        self.assertLess(b.out.index(cs), b.out.index("clocksource: Switched to clocksource MIPS"))
        return b

    def test_counter_and_calibration_lines(self):
        self.check_board(None, 560_000_000)
        # 400 MHz: the counter of the worked examples, 200 MHz.
        b = self.check_board("ar9331", 400_000_000)
        self.assertIn("clocksource: MIPS: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 9556302233 ns",
                      b.lines())
        self.assertIn("sched_clock: 32 bits at 200MHz, resolution 5ns, wraps every 10737418237ns", b.lines())

    def test_no_counter_falls_back_to_ticks(self):
        # A SoC revision the kernel does not know has no clock rates: no
        # counter, so no tick device; the scheduler clock counts ticks and
        # calibration keeps the unmeasured value rather than wait for ever.
        b = boot(machine="ar7161", extra=["-soc-rev", "0xa3"], icount_limit=EARLY)
        self.assertIn("sched_clock: 32 bits at 100 Hz, resolution 10000000ns, wraps every 21474836475000000ns",
                      b.lines(), b.out)
        self.assertIn("Calibrating delay loop... 0.81 BogoMIPS (lpj=4096)", b.lines(), b.out)
        self.assertNotIn("clocksource: MIPS", b.out)

    def test_preset_lpj_skips_measurement(self):
        b = boot(append="lpj=1000000", icount_limit=EARLY)
        self.assertIn("Calibrating delay loop (skipped) preset value.. 200.00 BogoMIPS (lpj=1000000)", b.lines(),
                      b.out)
        b = boot(append="lpj=0x100000", icount_limit=EARLY)
        self.assertIn("Calibrating delay loop (skipped) preset value.. 209.71 BogoMIPS (lpj=1048576)", b.lines(),
                      b.out)

    def test_deprecated_clock_option(self):
        b = boot(append="clock=pmtmr", icount_limit=EARLY)
        self.assertIn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm", b.lines(), b.out)
        b = boot(append="clock=jiffies", icount_limit=EARLY)
        self.assertIn("clocksource: clock= boot option is deprecated - use clocksource=xyz", b.lines(), b.out)


class SelfTests(BootTestCase):
    def run_suite(self, names, **kw):
        b, r = selftests(names, **kw)
        self.assertSelftestsPass(b, r)
        return b

    def test_clocks_and_tick(self):
        for machine in (None, "ar9331"):
            with self.subTest(machine=machine):
                self.run_suite("time", machine=machine)

    def test_timer_wheel(self):
        b = self.run_suite("timer")
        self.assertIn("schedule_timeout: wrong timeout value ffffffff", b.lines())

    def test_softirqs_and_tasklets(self):
        self.run_suite("softirq")

    def test_high_resolution_timers(self):
        for machine in (None, "ar9331"):
            with self.subTest(machine=machine):
                b = self.run_suite("hrtimer", machine=machine)
                self.assertIn("clocksource: Switched to clocksource MIPS", b.lines())
                self.assertEqual(b.out.count("hrtimer: interrupt took"), 1, b.out)

    def test_suspend_and_resume(self):
        # One-shot and, with "highres=off", the periodic tick.
        for machine, append in ((None, None), ("ar9331", "highres=off")):
            with self.subTest(machine=machine, append=append):
                b = self.run_suite("time_suspend", machine=machine, append=append)
                self.assertEqual(b.lines().count("hrtimers_resume() called with IRQs enabled!"), 1, b.out)
                # One reader called while suspended, one report.
                self.assertEqual(len(re.findall(r"^WARNING: CPU: 0 PID: \d+ at kernel/time/timekeeping:\d+ ",
                                                b.out, re.M)), 1, b.out)

    def test_highres_off_stays_periodic(self):
        self.run_suite("hrtimer_off", append="highres=off")

    def test_clocksource_override_keeps_jiffies(self):
        b = self.run_suite("time_override", append="clocksource=jiffies")
        self.assertNotIn("clocksource: Switched to clocksource", b.out)

    def test_jiffies_wrap_300s_after_boot(self):
        # 300 s of board time: wait lets the emulator skip to each tick.
        self.run_suite("timer_wrap", icount_limit=400_000_000_000, timeout=300)


if __name__ == "__main__":
    unittest.main()
