"""Quality-of-service requests from the kernel's side: each class's
aggregate (minimum, maximum, sum), notifier calls only on a change, and a
request held through the class's misc device while it is open."""
import unittest

from veska_boot import BootTestCase, selftests


class PmQos(BootTestCase):
    def test_pm_qos_selftests_pass(self):
        b, r = selftests("pm_qos")
        self.assertSelftestsPass(b, r)
        for name in ("pm_qos.classes_aggregate_their_requests", "pm_qos.misc_device_holds_a_request_while_open"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
