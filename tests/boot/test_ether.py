"""The SoC Ethernet MACs on the PB42 reference board: probe messages and
addresses, link handling through the PHY state machine against the
emulator's PHY, and frames replayed from a capture file that come back with
their addresses swapped, byte for byte."""
import os
import re
import tempfile
import unittest

from ether_fixture import ETH0, PB42, PEER, PHY, read_pcap, write_pcap
from veska_boot import BootTestCase, SELFTEST_ELF, boot, selftests


def bounce_frames(count):
    """Frames of the bounced ethertype from 60 to 1514 bytes."""
    frames = []
    for i in range(count):
        size = 60 + (i * 97) % 1455
        payload = bytes((i + k) & 0xff for k in range(size - 14))
        frames.append(ETH0 + PEER + b"\x88\xb5" + payload)
    return frames


def ran(b, case):
    """The case passed and was not skipped."""
    return re.search(r"^ok \d+ - %s$" % re.escape(case), b.out, re.M) is not None


class Pb42Probe(BootTestCase):
    def test_probe_messages_and_addresses(self):
        b = boot(machine="ar7161", append=PB42, extra=PHY)
        for text in ("libphy: ag71xx_mdio: probed",
                     "eth0: Atheros AG71xx at 0xb9000000, irq 4, mode:MII",
                     "ag71xx ag71xx.0: connected to PHY at ag71xx-mdio.0:14 [uid=004dd072, driver=Atheros 8035 ethernet]",
                     "eth1: Atheros AG71xx at 0xba000000, irq 5, mode:RMII"):
            self.assertIn(text, b.out)
        self.assertNotIn("unmodelled", b.err)

    def test_no_phy_fails_eth0_only(self):
        # Without a PHY at address 20 eth0 cannot connect; eth1 is a fixed link.
        b = boot(machine="ar7161", append=PB42)
        self.assertIn("no PHY found with phy_mask=00100000", b.out)
        self.assertIn("eth0: Atheros AG71xx at 0xba000000, irq 5, mode:RMII", b.out)
        self.assertNotIn("mode:MII", b.out)


class Pb42Link(BootTestCase):
    def run_cases(self, extra=(), append=""):
        return selftests("ag71xx", machine="ar7161", append=PB42 + (" " + append if append else ""),
                         extra=PHY[:1] + [PHY[1] + "".join(extra)], icount_limit=6_000_000_000)

    def test_gigabit_partner(self):
        b, r = self.run_cases()
        self.assertSelftestsPass(b, r)
        self.assertIn("eth0: link up (1000Mbps/Full duplex)", b.out)
        self.assertIn("eth1: link up (100Mbps/Full duplex)", b.out)
        self.assertIn("eth0: link down", b.out)

    def test_fast_ethernet_partner(self):
        b, r = self.run_cases(extra=[",partner=100full"])
        self.assertSelftestsPass(b, r)
        self.assertIn("eth0: link up (100Mbps/Full duplex)", b.out)

    def test_marvell_phy_decodes_its_own_status(self):
        b, r = selftests("ag71xx", machine="ar7161", append=PB42, icount_limit=6_000_000_000,
                         extra=["-device", "phy,bus=mdio0,addr=20,id=0x01410cc2,vendor=marvell,partner=100full"])
        self.assertSelftestsPass(b, r)
        self.assertIn("[uid=01410cc2, driver=Marvell 88E1111]", b.out)
        self.assertIn("eth0: link up (100Mbps/Full duplex)", b.out)

    def test_msg_level_silences_link_messages(self):
        b, r = self.run_cases(append="ag71xx.msg_level=0")
        self.assertSelftestsPass(b, r)
        self.assertNotIn("link up", b.out)


    def test_cable_pulled_and_back(self):
        # Link up comes at about 2.9 s of emulated time (320 MHz): the cable
        # goes at 4 s and comes back at 7 s.
        b, r = selftests("ag71xx", machine="ar7161", append=PB42 + " ag71xx_test=wire",
                         extra=PHY + ["-netdev", "pcap,id=n0", "-device", "gmac,unit=0,netdev=n0",
                                      "-at", "1280000000,set_link n0 off", "-at", "2240000000,set_link n0 on"],
                         icount_limit=8_000_000_000)
        self.assertSelftestsPass(b, r)
        self.assertTrue(ran(b, "ag71xx.wire_down_and_up"), b.out)


class Pb42Frames(BootTestCase):
    def test_bounce_byte_exact(self):
        frames = bounce_frames(1200)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.pcap"), os.path.join(d, "out.pcap")
            write_pcap(src, frames)
            b, r = selftests("ag71xx", machine="ar7161", append=PB42 + " ag71xx_test=bounce",
                             extra=PHY + ["-netdev", f"pcap,id=n0,in={src},out={dst}",
                                          "-device", "gmac,unit=0,netdev=n0"],
                             icount_limit=8_000_000_000)
            self.assertSelftestsPass(b, r)
            self.assertTrue(ran(b, "ag71xx.bounce"), b.out)
            out = read_pcap(dst)
        # The board's own IPv6 traffic (DAD probe, MLD reports, router
        # solicitations) leaves eth0 as well; only the bounced ones count.
        own = [fr for fr in out if fr[12:14] == b"\x86\xdd"]
        self.assertTrue(all(fr[6:12] == ETH0 for fr in own))
        out = [fr for fr in out if fr[12:14] != b"\x86\xdd"]
        want = [PEER + ETH0 + fr[12:] for fr in frames]
        self.assertEqual(len(out), len(want))
        for i, (got, exp) in enumerate(zip(out, want)):
            self.assertEqual(got, exp, f"frame {i} of {len(exp)} bytes differs")

    def test_refill_failure_loses_nothing_taken(self):
        frames = bounce_frames(600)
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in.pcap")
            write_pcap(src, frames)
            b, r = selftests("ag71xx", machine="ar7161", append=PB42 + " ag71xx_test=refill",
                             extra=PHY + ["-netdev", f"pcap,id=n0,in={src}",
                                          "-device", "gmac,unit=0,netdev=n0"],
                             icount_limit=8_000_000_000)
        self.assertSelftestsPass(b, r)
        self.assertTrue(ran(b, "ag71xx.refill_failure"), b.out)


if __name__ == "__main__":
    unittest.main()
