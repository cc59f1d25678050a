"""Tagged and untagged test frames between two switch-port hosts of a
SwitchBoardCase (booted with its monitor): five broadcasts of the test's
own ethertype 0x88b5 from one host (tagged with a VLAN id when given), and
tcpdump's lines of them on another host."""
import socket

from netlib import Capture, ns_socket, wait_until
from switch_board import port_ns, tap_name

COUNT = 5


def send_frames(case, n, vid=None):
    """COUNT frames out of port n's host, the next once the switch has
    taken the one before (its port's in counter)."""
    tag = b"\x81\x00" + vid.to_bytes(2, "big") if vid else b""
    s = ns_socket(port_ns(n), socket.AF_PACKET, socket.SOCK_RAW)
    try:
        s.bind((tap_name(n), 0))
        frame = b"\xff" * 6 + s.getsockname()[4] + tag + b"\x88\xb5" + bytes(46)
        for _ in range(COUNT):
            before = case.counts()[("port", n)]
            s.send(frame)
            case.assertTrue(wait_until(lambda: case.counts()[("port", n)] > before, 60, step=0.05),
                            "the switch never took a frame on port %d" % n)
    finally:
        s.close()


def capture(case, n, sender, vid=None):
    """tcpdump's lines on port n's host of the sender's frames: the capture
    listens before the first goes, and ends (on a closing frame) once the
    switch has taken them all, whatever it did with them."""
    cap = Capture(case, port_ns(n), tap_name(n), "ether proto 0x88b5 or (vlan and ether proto 0x88b5)")
    send_frames(case, sender, vid)
    cap.stop()
    return [line for line in cap.text("-e") if "88b5" in line or "vlan" in line]
