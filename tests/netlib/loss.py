"""What a host capture lost is the host's loss, never the kernel's.

A capture on a busy host drops frames (tcpdump's "dropped by kernel", a
packet socket's own drop count, a tap's rx_dropped when the host's backlog
is full) that the board sent all the same. A test that counts captured
frames hands its count to judge_count with the capture's own drop count and
the board's own counter of the same frames: the board's counters decide
whenever the host says it lost frames."""
import re
import struct
import sys

SOL_PACKET, PACKET_STATISTICS = 263, 6


def socket_drops(sock):
    """The frames the host kernel dropped on packet socket `sock` for want of
    room since the last call (reading the statistics resets them)."""
    _, drops = struct.unpack("II", sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    return drops


def tcpdump_drops(err):
    """tcpdump's own "N packets dropped by kernel" from its closing lines
    (text or lines), or None before it printed them."""
    m = re.search(r"^(\d+) packets? dropped by kernel", "".join(err) if not isinstance(err, str) else err, re.M)
    return int(m.group(1)) if m else None


def device_drops(dev):
    """Host device dev's rx_dropped: frames the host had no room for on
    their way in (from a process in the device's namespace)."""
    with open("/sys/class/net/%s/statistics/rx_dropped" % dev) as f:
        return int(f.read().strip() or 0)


def judge_count(case, what, seen, want, host_lost, board):
    """The verdict on a host capture holding `seen` of the `want` frames the
    kernel should have sent (or taken in). All there: True. More: the
    kernel's fault (a frame twice). Fewer: the host's loss when its own drop
    count `host_lost` covers the gap and the board's own counter `board`
    (how many the board counted, or None without one) shows every frame;
    then False, the case is judged on the board's counters and what the
    capture holds stands only for itself. Otherwise the case fails as the
    kernel's, with all three counts."""
    if seen == want:
        return True
    if seen < want and host_lost >= want - seen and board is not None and board >= want:
        sys.stderr.write("%s: the host's capture lost %d of %d frames (its own drop count %d); the board counted"
                         " %d: judged on the board's counters\n" % (what, want - seen, want, host_lost, board))
        return False
    case.fail("%s: the capture holds %d of %d frames; the host dropped %d by its own count; the board counted %s"
              % (what, seen, want, host_lost, "nothing" if board is None else board))
