"""CUBIC, software segmentation and receive coalescing, the counter tables,
the metrics store, SYN cookies and fast open:
their self-tests pass, and a boot with tcp_cubic.beta= changes CUBIC's
decrease and the scale computed at registration."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpExtras(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests("tcp_cubic,ip_offload,tcp_metrics,syncookies,tcp_fastopen")
        self.assertSelftestsPass(b, r)
        self.assertFalse(r.get("tcp_cubic.beta_from_the_command_line") is None, b.out)

    def test_cubic_beta_on_the_command_line(self):
        b, r = selftests("tcp_cubic", append="tcp_cubic.beta=600")
        self.assertSelftestsPass(b, r)
        self.assertIn("ok", b.out)
        self.assertRegex(b.out, r"(?m)^ok \d+ - tcp_cubic.beta_from_the_command_line$")


if __name__ == "__main__":
    unittest.main()
