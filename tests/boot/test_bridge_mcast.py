"""Bridge multicast snooping as the self-test image runs it with test
ports: reports, leaves and queries of each IGMP version, malformed ones,
the querier election, router ports, every timer with short settings, the
bridge's own querier, multicast to unicast, the table limits and rebuilds
with their messages, port and bridge life, and the exported questions.
The MLD case reports SKIP until the IPv6 stack's MLD validation exists."""
import unittest

from veska_boot import BootTestCase, selftests


class BridgeMcast(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("bridge_mcast", timeout=300)
        self.assertSelftestsPass(b, r)
        for case in ("reports_and_leaves", "queries_and_routers", "own_querier_and_life",
                     "table_limits_and_rebuilds", "chain_limit_rehash", "multicast_to_unicast", "mld_snooping"):
            self.assertIn("bridge_mcast." + case, r)
        self.assertNotIn("Oops", b.out)


if __name__ == "__main__":
    unittest.main()
