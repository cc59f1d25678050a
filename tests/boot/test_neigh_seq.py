"""The neighbour table through /proc in the self-test image: /proc/net/arp
lists entries and then proxy entries, without no-ARP entries, each once
whatever the read size, and /proc/net/stat/arp_cache shows the table's
statistics."""
import unittest

from veska_boot import BootTestCase, selftests


class NeighSeq(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("neigh_seq,arp")
        self.assertSelftestsPass(b, r)
        self.assertIn("neigh_seq.arp_listing_walks_entries_then_proxies", r)


if __name__ == "__main__":
    unittest.main()
