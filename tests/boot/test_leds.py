"""LEDs on a SoC with each output-enable polarity: unique names with the
rename warning, the brightness, max_brightness and trigger files with their
events, the "timer" trigger's on and off times in ticks, "default-on", and
"leds-gpio" driving the emulated pins with the active-low inversion, the
default states, the skipped line and shutdown, and NU801 chains shifting
out their levels once per tick; GPIO LEDs from a "gpio-leds" node."""
import concurrent.futures
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, scratch_dir, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))

CASES = ("leds.names_files_and_the_trigger_file", "leds.timer_trigger_blinks_in_ticks",
         "leds.gpio_leds_drive_the_soc_pins", "leds.nu801_chains_shift_out_once_per_tick",
         "leds.gpio_leds_from_the_device_tree")


class Leds(BootTestCase):
    def test_both_polarities(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = list(pool.map(lambda m: (m,) + selftests("leds", machine=m), ("ar9331", "ar9344")))
        for machine, b, r in runs:
            self.assertSelftestsPass(b, r)
            for name in CASES:
                self.assertTrue(r.get(name), "%s: %s" % (machine, name))
            self.assertIn("Led tstatus renamed to tstatus_1 due to name collision\n", b.out)
            self.assertIn("leds-gpio leds-gpio.7: Skipping unavailable LED gpio 600 (tgpio:none)", b.out)


    def test_active_low_led_stays_off_at_registration(self):
        # -gpio-trace shows every level change: an active-low LED whose
        # default state is off must never be driven low while it is
        # registered. On the inverted-OE SoC a real board registers five
        # such LEDs (lines 11-15); on both SoCs the self-test's line 4 goes
        # low only when its brightness is set, and back at shutdown.
        d = scratch_dir("veska-leds-")

        def changes(path, line):
            with open(path) as f:
                return [w[2] for w in (l.split() for l in f) if len(w) >= 3 and w[1] == line]

        trace = os.path.join(d, "board.trace")
        b = boot(machine="ar9344", append="board=TL-WDR4300",
                 extra=["-initrd", os.path.join(TARGET, "initramfs.cpio"), "-gpio-trace", trace])
        self.assertIn("MIPS: machine is TP-LINK TL-WDR3600/4300/4310", b.lines())
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        for line in range(11, 16):
            self.assertEqual(changes(trace, "gpio%d" % line), [], "gpio%d" % line)

        def selftest_trace(machine):
            t = os.path.join(d, machine + ".trace")
            b, r = selftests("leds.gpio_leds_drive_the_soc_pins", machine=machine, extra=["-gpio-trace", t])
            return machine, b, r, t

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for machine, b, r, t in pool.map(selftest_trace, ("ar9331", "ar9344")):
                self.assertSelftestsPass(b, r)
                self.assertEqual(changes(t, "gpio4"), ["0", "1"], machine)


if __name__ == "__main__":
    unittest.main()
