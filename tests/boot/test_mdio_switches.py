"""The IC+ and RTL8306 switch drivers' self-tests on ar9344 (with the
Realtek chips of the switch self-test boot beside them): the IC+ write
routine, model identification and VLAN state on a fixture bus, and the
RTL8306 fixup, set-up, apply and port lists on a paged fixture chip."""
import unittest

from veska_boot import BootTestCase, selftests

CHIPS = ["-device", "rtl8366rb,sda=14,sck=15", "-device", "rtl8366s,sda=16,sck=17",
         "-device", "rtl8366rb,sda=18,sck=19,chip-id=0x1234"]


class MdioSwitches(BootTestCase):
    def test_selftests(self):
        b, r = selftests("ip17xx,rtl8306", machine="ar9344", extra=CHIPS)
        self.assertSelftestsPass(b, r)
        for name in ("ip17xx.write_waits_reads_back_and_reports_failures", "ip17xx.models_and_refusals",
                     "ip17xx.ip175c_vlan_state", "ip17xx.ip175d_vlan_table",
                     "rtl8306.fixup_setup_apply_and_vlan_ports"):
            self.assertTrue(r.get(name), name)
        for message in ("IP17xx: Unable to write MII register 29,23: error -5",
                        "IP17xx: Found an unknown IC+ switch with model number 19, revision 0.",
                        "Registering RTL8306SD switch with Chip ID: 0x5988, version: 0x0002"):
            self.assertIn(message, b.out)


if __name__ == "__main__":
    unittest.main()
