"""Tagged and untagged test frames between two switch-port hosts of a
SwitchBoardCase: five broadcasts of the test's own ethertype 0x88b5 from
one host (tagged with a VLAN id when given), and tcpdump's lines of them
on another host."""
import subprocess

from switch_board import PY, port_ns, tap_name


def send_frames(case, n, vid=None):
    tag = "b'\\x81\\x00' + bytes([%d >> 8, %d & 0xff]) + " % (vid, vid) if vid else ""
    code = ("import socket, time\n"
            "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
            "s.bind(('%s', 0))\n"
            "f = b'\\xff' * 6 + s.getsockname()[4] + %sb'\\x88\\xb5' + bytes(46)\n"
            "for _ in range(5):\n"
            "    s.send(f)\n"
            "    time.sleep(0.05)\n") % (tap_name(n), tag)
    r = case.in_ns(n, PY, "-c", code)
    case.assertEqual(r.returncode, 0, r.stderr)


def capture(case, n, sender, vid=None):
    """tcpdump's lines on port n's host while the sender's frames pass
    (8 s of the host's clock from its start: the frames that must not come
    have nothing to close the window with)."""
    dump = subprocess.Popen(["ip", "netns", "exec", port_ns(n), "timeout", "8", "tcpdump", "-e", "-n", "-l",
                             "-i", tap_name(n), "ether proto 0x88b5 or (vlan and ether proto 0x88b5)"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    case.addCleanup(lambda: dump.poll() is None and dump.kill())
    # The frames go once tcpdump listens.
    said = ""
    while "listening on" not in said and dump.poll() is None:
        said += dump.stderr.readline()
    case.assertIn("listening on", said, said)
    send_frames(case, sender, vid)
    out, _ = dump.communicate(timeout=30)
    return [line for line in out.splitlines() if "88b5" in line or "vlan" in line]
