"""The Realtek switches' shared logic in self-tests on ar9344 with chips on
three pairs of GPIO lines (and without them): the port VLAN id slots up to their exhaustion,
VLAN port lists, start-up errors and the board probe of the chip type."""
import unittest

from veska_boot import BootTestCase, selftests

CHIPS = ["-device", "rtl8366rb,sda=14,sck=15", "-device", "rtl8366s,sda=16,sck=17",
         "-device", "rtl8366rb,sda=18,sck=19,chip-id=0x1234"]


class Rtl8366(BootTestCase):
    def test_selftests(self):
        b, r = selftests("rtl8366", machine="ar9344", extra=CHIPS)
        self.assertSelftestsPass(b, r)
        for name in ("pvid_reuses_fills_recycles_and_runs_out", "vlan_ports_list_only_real_ports",
                     "set_vlan_ports_keeps_a_set_pvid", "start_up_errors_give_back_the_lines",
                     "detect_chip_type_rtl8366rb", "detect_chip_type_rtl8366s", "detect_chip_type_other_id",
                     "rtl8366s_initial_values_and_attributes"):
            self.assertTrue(r.get("rtl8366." + name), name)
        for message in ("all VLAN member configurations are in use", "no platform data specified",
                        "rtl8366_smi: gpio_request failed for 21, err=-16", "Found an RTL8366RB switch",
                        "Found an RTL8366S switch", "rtl8366s.7: applying initvals",
                        "Found an Unknown RTL8366 switch (id=0x1234)"):
            self.assertIn(message, b.out)
        # Without the chips the probe cases skip.
        b, r = selftests("rtl8366", machine="ar9344")
        self.assertSelftestsPass(b, r)
        self.assertRegex(b.out, r"ok \d+ - rtl8366.detect_chip_type_rtl8366s # SKIP")


if __name__ == "__main__":
    unittest.main()
