"""Packet buffers, checksums, the flow dissector, the network utilities and
netlink attributes, as the self-test image runs them; and the checks that
stop the system, each in a boot of its own: writing past the end of a
buffer's area, pushing below its start, reallocating the head of a buffer
that has two users, and a flow dissector description without its basic
key."""
import re
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "skb_alloc,skb_clone,skb_data,skb_csum,skb_vlan,skb_queue,skb_gro,skb_segment,skb_flow,net_utils,nlattr,skb_fuzz"
OVERRUN = (r"^skbuff: (skb_over_panic|skb_under_panic): text:[0-9a-f]{8} len:(\d+) put:(\d+) "
           r"head:([0-9a-f]{8}) data:([0-9a-f]{8}) tail:0x([0-9a-f]+) end:0x([0-9a-f]+) dev:<NULL>$")


class Skbuff(BootTestCase):
    def test_suites_pass(self):
        # The rate-limit case waits two 5-second windows; idle time is free.
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)
        # Each case that stops the system is skipped unless named.
        self.assertNotIn("skbuff: skb_over_panic", b.out)

    def test_put_past_end_stops(self):
        b, _ = selftests("skb_death.put_past_end")
        m = re.search(OVERRUN, b.out, re.M)
        self.assertIsNotNone(m, b.out)
        before = int(re.search(r"^# skb len before (\d+)$", b.out, re.M).group(1))
        self.assertEqual(m.group(1), "skb_over_panic")
        # The length is reported already raised by what was asked for.
        self.assertEqual(int(m.group(2)), before + 2)
        self.assertEqual(m.group(3), "2")
        self.assertGreater(int(m.group(6), 16), int(m.group(7), 16))
        self.assertIn("Kernel bug detected", b.out)
        self.assertNotIn("not ok", b.out)

    def test_push_below_head_stops(self):
        b, _ = selftests("skb_death.push_below_head")
        m = re.search(OVERRUN, b.out, re.M)
        self.assertIsNotNone(m, b.out)
        self.assertEqual(m.group(1), "skb_under_panic")
        self.assertEqual(m.group(3), "4")
        # data lies one byte below head.
        self.assertEqual(int(m.group(5), 16), int(m.group(4), 16) - 1)
        self.assertIn("Kernel bug detected", b.out)

    def test_expand_head_with_two_users_stops(self):
        b, _ = selftests("skb_death.expand_head_with_two_users")
        self.assertIn("# expanding a buffer with two users", b.lines())
        self.assertIn("Kernel bug detected", b.out)
        self.assertNotIn("not ok", b.out)

    def test_dissector_without_basic_key_stops(self):
        b, _ = selftests("skb_death.dissector_without_basic_key")
        self.assertIn("# dissector without basic key", b.lines())
        self.assertIn("Kernel bug detected", b.out)
        self.assertNotIn("not ok", b.out)


if __name__ == "__main__":
    unittest.main()
