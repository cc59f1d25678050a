"""Services the network core gives every device, as the self-test image
runs them: the destination cache, the device ioctls, ethtool and the
segmentation helpers for drivers, the
/sys/class/net and /proc/net files, FQ-CoDel and the
qdisc registry with its shared tables, and 802.2 LLC, SNAP and STP."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "netdev_dst,netdev_ioctl,netdev_ethtool,netdev_tso,netdev_sysfs,netdev_procfs,netdev_fq_codel,netdev_qdisc_api,netdev_llc"


class NetdevServices(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
