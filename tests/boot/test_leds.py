"""LEDs on a SoC with each output-enable polarity: unique names with the
rename warning, the brightness, max_brightness and trigger files with their
events, the "timer" trigger's on and off times in ticks, "default-on", and
"leds-gpio" driving the emulated pins with the active-low inversion, the
default states, the skipped line and shutdown, and NU801 chains shifting
out their levels once per tick; GPIO LEDs from a "gpio-leds" node."""
import concurrent.futures
import unittest

from veska_boot import BootTestCase, selftests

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


if __name__ == "__main__":
    unittest.main()
