"""The network core below the sockets as the self-test image runs it:
per-namespace operations and the namespace lookups, secure sequence
numbers and port offsets, /proc/sys/net with net.core and its
permissions, the netfilter hook core with queueing and re-injection,
netfilter logging, socket-option ranges and IPv4's checksum helpers, and
neighbour tables with their state machine, timers and proxy entries."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "netns,secure_seq,net_sysctl,netfilter,nf_log,nf_sockopt,nf_ipv4,neigh,rtnetlink,fib_rules,lwtunnel,genetlink,neigh_netlink,neigh_sysctl"


class NetCore(BootTestCase):
    def test_suites_pass(self):
        # The neighbour timeline waits out probes and collection runs; idle
        # time is free.
        b, r = selftests(SUITES, icount_limit=20_000_000_000, timeout=600)
        self.assertSelftestsPass(b, r)
        for suite in SUITES.split(","):
            self.assertTrue(any(k.startswith(suite + ".") for k in r), suite)


if __name__ == "__main__":
    unittest.main()
