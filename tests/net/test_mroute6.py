"""IPv6 multicast forwarding on the PB42 board: the steps of tests/netlib/mroute.py
for IPv6 (test_mroute.py says what they do), with the IPv6 daemon's own rows."""
import unittest

from netlib.mroute import IPV6, ForwardingSteps


class Ipv6MulticastForwarding(ForwardingSteps, unittest.TestCase):
    F = IPV6
    GOT = ["got q1 hops 4", "got q2 hops 4", "got q3 hops 4", "got q4 hops 4", "got d1 hops 4", "got d2 hops 4",
           "got end hops 4"]

    def before_entry(self):
        pass

    def waiting(self):
        pass

    def after_entry(self):
        self.send("d1", "d2", "end")

    def counters(self):
        self.expect_rows("upcall", [
            "upcall 40 bytes: mbz 0 type 1 mif 0 src 2001:db8:1:0:0:0:0:2 grp ff0e:0:0:0:0:0:1:2"])
        # Seven of 50 bytes (48 of headers and a 2-byte payload, 3 for "end")
        # in on eth0 and out on eth1.
        self.ask("report")
        self.expect_rows("mif ", ["mif 0 counters: in 7/351 out 0/0", "mif 1 counters: in 0/0 out 7/351"])
        self.expect_rows("entry counters", ["entry counters: packets 7 bytes 351 wrong 0"])
        self.expect_row("ip6_mr_vif|", "ip6_mr_vif|  1 eth1              0       0       351       7 00000")
        self.expect_row("ip6_mr_cache|", "ip6_mr_cache| ff0e:0000:0000:0000:0000:0000:0001:0002 "
                        "2001:0db8:0001:0000:0000:0000:0000:0002 0          7      351        0  1:1")


if __name__ == "__main__":
    unittest.main()
