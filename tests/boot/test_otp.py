"""The MAC address in the AR934x OTP memory, from contents this script
lays out byte by byte (records are read downwards from byte 511): a code-0
record, a code-3 record, both (the later one wins), and a status that never
reads done; and the blank OTP of a board booted without contents."""
import os
import tempfile
import unittest

from veska_boot import BootTestCase, selftests, scratch_dir

CODE0_MAC = bytes([0x00, 0x03, 0x7f, 0xaa, 0xbb, 0x01])
CODE3_MAC = bytes([0x00, 0x03, 0x7f, 0xaa, 0xbb, 0x03])


def code0(otp, at, mac):
    """Header at at..at-3 (code 0, length 8), the address from at-6 down."""
    otp[at], otp[at - 1], otp[at - 2], otp[at - 3] = 0x00, 0x00, 0x80, 0x00
    for k in range(6):
        otp[at - 6 - k] = mac[k]
    return at - 14


def code3(otp, at, mac):
    """Header (code 3, length 8), then one piece: offset 2, size 6, the
    address from at-6 down."""
    otp[at], otp[at - 1], otp[at - 2], otp[at - 3] = 0x60, 0x00, 0x80, 0x00
    otp[at - 4], otp[at - 5] = 2, 6
    for k in range(6):
        otp[at - 6 - k] = mac[k]
    return at - 14


def contents(kind):
    otp = bytearray(512)
    at = 511
    if kind in ("code0", "both", "stuck"):
        at = code0(otp, at, CODE0_MAC)
    if kind in ("code3", "both"):
        at = code3(otp, at, CODE3_MAC)
    return bytes(otp)


class Otp(BootTestCase):
    def test_records(self):
        d = scratch_dir("veska-otp-")
        for kind in ("code0", "code3", "both", "stuck", None):
            with self.subTest(kind=kind):
                extra = []
                if kind:
                    path = os.path.join(d, kind + ".bin")
                    with open(path, "wb") as f:
                        f.write(contents(kind))
                    extra = ["-otp", path + (",status=1" if kind == "stuck" else "")]
                b, r = selftests("ath79_otp", machine="ar9344",
                                 append="lpj=1000000" + (" otp_test=" + kind if kind else ""), extra=extra)
                self.assertSelftestsPass(b, r)
                self.assertTrue(r.get("ath79_otp.mac_address_records"), b.out[-2000:])

    def test_only_the_ar933x_and_ar934x_have_it(self):
        b, r = selftests("ath79_otp", machine="ar7161", append="lpj=1000000")
        self.assertIn("ok 1 - ath79_otp.mac_address_records # SKIP only the AR933x and AR934x have OTP memory",
                      b.lines())
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(bytes(512))
            f.flush()
            b, _ = selftests("ath79_otp", machine="ar7161", extra=["-otp", f.name])
        self.assertIn("-otp: only the AR933x and AR934x have OTP memory", b.err)


if __name__ == "__main__":
    unittest.main()
