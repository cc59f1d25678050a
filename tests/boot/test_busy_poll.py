"""Busy polling: the busy-poll feature of a device with the operation, the
polling-context id from receive offload to the packet and from the packet
to the TCP socket, and the datagram receive, the TCP receive and the socket
poll spinning on a self-test device until data, failure or time."""
import unittest

from veska_boot import BootTestCase, selftests


class BusyPoll(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("busy_poll")
        self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
