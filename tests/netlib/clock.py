"""The board's own clock as the host sees it: its uptime asked over and
over, each reading kept with the host times it was asked and answered. A
frame the host stamped at time t was sent by the board at or after the
reading answered last before t, and before the reading asked first after
t: bracket(t) gives those two board times."""
import bisect
import socket
import struct
import threading
import time

# Whatever is awaited, a bound this long only ends a run that is really stuck.
BOUND = 120


class BoardClock:
    """ask() returns the board's uptime in seconds, or None when the board
    did not answer (it is asked again). Ended by stop() or at the end of
    the program."""

    def __init__(self, ask):
        self.ask = ask
        self.readings = []  # (host time asked, host time answered, uptime)
        self.sent = []
        self.changed = threading.Condition()
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()
        # Made once the board has told its time: every host time from here
        # on has a reading before it.
        self.now()

    def _run(self):
        while self.running:
            sent = time.time()
            try:
                uptime = self.ask()
            except OSError:
                uptime = None
            if uptime is None:
                continue
            with self.changed:
                self.readings.append((sent, time.time(), uptime))
                self.sent.append(sent)
                self.changed.notify_all()

    def stop(self):
        self.running = False

    def reading_after(self, t):
        """The first reading asked after host time t, waiting for it."""
        with self.changed:
            if not self.changed.wait_for(lambda: self.readings and self.readings[-1][0] > t, BOUND):
                raise AssertionError("the board stopped telling its uptime")
            # The readings go one at a time: in the order they were asked.
            return self.readings[bisect.bisect_right(self.sent, t)]

    def now(self):
        """The board's time at least as late as this call."""
        return self.reading_after(time.time())[2]

    def wait_past(self, when):
        """Until a reading shows the board's clock at `when` or later; that
        reading."""
        end = time.monotonic() + BOUND
        while True:
            r = self.reading_after(time.time())
            if r[2] >= when:
                return r
            if time.monotonic() > end:
                raise AssertionError("the board's clock stands at %.2f, short of %.2f" % (r[2], when))

    def bracket(self, t):
        """(low, high): the board's times between which it sent a frame that
        reached the host at host time t (or between which it took one the
        host sent at t)."""
        high = self.reading_after(t)[2]
        with self.changed:
            # Answered before t means asked before t: among those, the last
            # answered before t holds the highest uptime.
            asked = self.readings[:bisect.bisect_right(self.sent, t)]
            before = [u for _, answered, u in asked[-3:] if answered < t]
        if not before:
            raise AssertionError("no reading of the board's clock before %.3f" % t)
        low = max(before)
        return low, high


SO_TIMESTAMPNS = 35  # the socket option: each frame with the host kernel's time


def kernel_time(ancillary):
    """The host kernel's time stamp of a frame from recvmsg's ancillary data
    on a socket with SO_TIMESTAMPNS, or None."""
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            return sec + nsec / 1e9
    return None
