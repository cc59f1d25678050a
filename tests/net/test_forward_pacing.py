"""The PB42 board routing between two TAP devices (the forwarding test's
set-up, router_board.py) offered more than it can forward: A hands FRAMES
64-byte frames for B to its tap's driver as fast as the host takes them.
Every frame A offered is then accounted for: it left the board on B's
tap, or the host's own queue refused it (the tap's tx_dropped, which
matches the sender's ENOBUFS count), or the board's kernel counted it
dropped (/proc/net/dev: eth0's receive errors and drops, eth1's transmit
errors and drops). None is lost in the emulator: every frame the tap
carried reached the MAC (the monitor's rx count), the MACs lost none
(overflow, engine stopped, too long, link down) and the back ends dropped
none; the back end held frames while the board's ring was full, which
shows the ring did fill. Skipped without namespaces or /dev/net/tun; the
namespaces are always removed."""
import os
import sys
import time
import unittest

from netlib import wait_until
from router_board import RouterBoardCase

FRAMES = int(os.environ.get("VESKA_PACING_FRAMES", "40000"))
LOST = ("overflow", "too-long", "stopped", "link-down", "dropped")


class ForwardPacing(RouterBoardCase):
    def test_every_frame_not_forwarded_is_counted_outside_the_emulator(self):
        self.boot()
        c0, q0 = self.counters(), self.qdisc_drops()
        t0 = time.time()
        _, refused = self.flood(FRAMES)

        def account():
            c, q = self.counters(), self.qdisc_drops()
            board, board0, emu, emu0 = c["board"], c0["board"], c["emu"], c0["emu"]
            return {
                "forwarded": c["b"][2] - c0["b"][2],
                "host": c["a"][1] - c0["a"][1],
                "kernel": sum(board["eth0"][i] - board0["eth0"][i] for i in (1, 2)) +
                sum(board["eth1"][i] - board0["eth1"][i] for i in (4, 5)) + sum(q[d] - q0[d] for d in q),
                "queue": {d: q[d] - q0[d] for d in q},
                "carried": c["a"][0] - c0["a"][0],
                "to_mac": emu[0]["rx"] - emu0[0]["rx"],
                "held": emu[0]["held"] - emu0[0]["held"],
                "lost": {"gmac%d %s" % (u, k): emu[u][k] - emu0[u][k] for u in (0, 1) for k in LOST},
            }

        # Until the board has drained what it took: each frame offered has
        # left on B's tap or is counted dropped, or the emulator lost one.
        got = {}

        def drained():
            got.update(account())
            return got["forwarded"] + got["host"] + got["kernel"] >= FRAMES or any(got["lost"].values())

        wait_until(drained, 120, step=0.2)
        sys.stderr.write("%d frames offered: %d forwarded in %.1f s, %d refused by the host's queue, %d dropped "
                         "by the board (%s by the queues); the back end held %d\n"
                         % (FRAMES, got["forwarded"], time.time() - t0, got["host"], got["kernel"], got["queue"],
                            got["held"]))
        self.assertEqual(got["lost"], {k: 0 for k in got["lost"]}, got)
        self.assertEqual(got["forwarded"] + got["host"] + got["kernel"], FRAMES, got)
        # What the ring took, the queues passed on.
        self.assertEqual(got["queue"], {"eth0": 0, "eth1": 0}, got)
        # The host's queue refused what the sender saw refused, and what it
        # carried all reached the MAC (the board's requests with it).
        self.assertEqual(got["host"], refused, got)
        self.assertEqual(got["to_mac"], got["carried"], got)
        # The board was offered more than it forwards, and its ring filled.
        self.assertGreater(refused, 0, got)
        self.assertGreater(got["held"], 0, got)
        self.finish()


if __name__ == "__main__":
    unittest.main()
