"""IPv6 address configuration in the self-test image: address types, the
records with their hash and lookups, interface identifiers, the stable
privacy identifier against a model of one SHA-1 compression, DAD and router
solicitation timing without a neighbour-discovery sender, source selection,
labels, message time stamps, device events, the prefix messages of
advertised prefixes, the settings' restart while the routing-netlink lock is
busy, and the one workqueue that runs DAD and aging."""
import re
import struct
import unittest

from veska_boot import BootTestCase, selftests


def sha1_compress(block):
    """One SHA-1 compression of a 64-byte block from the initial state."""
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = list(struct.unpack(">16I", block))
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    for i in range(16, 80):
        w.append(rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1))
    a, b, c, d, e = h
    for i in range(80):
        if i < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif i < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif i < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rol(a, 5) + (f & 0xFFFFFFFF) + e + k + w[i]) & 0xFFFFFFFF, a, rol(b, 30), c, d
    return [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]


class AddressConfiguration(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("addrconf", icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for case in ("address_type_vectors", "records_add_find_order", "interface_identifiers",
                     "stable_privacy_identifier", "dad_and_solicitation_timing", "source_selection_vectors",
                     "label_vectors", "message_time_stamps", "device_events", "prefix_option_rules",
                     "busy_lock_restarts_the_write", "work_runs_on_its_workqueue",
                     "anycast_socket_after_unregister"):
            self.assertTrue(r.get("addrconf." + case), case)
        # secret 2001:db8::1, prefix 2001:db8:1::, hardware address
        # 02:00:00:00:00:10, DAD counter 0
        block = (bytes.fromhex("20010db8000000000000000000000001") + bytes.fromhex("20010db800010000") +
                 bytes.fromhex("020000000010") + bytes(26) + bytes([0]) + bytes(7))
        self.assertEqual(len(block), 64)
        d = sha1_compress(block)
        m = re.search(r"addrconf: stable id ([0-9a-f]{16})", b.out)
        self.assertTrue(m, b.out[-2000:])
        self.assertEqual(m.group(1), "%08x%08x" % (d[0], d[1]))


if __name__ == "__main__":
    unittest.main()
