"""A scapy sniffer for the peers run in a namespace (Debian's Python, which
has scapy): it listens before it is made, and keeps what comes as it
comes, so a peer can wait on a condition of what it has seen."""
import threading
import time

from scapy.all import AsyncSniffer

# Whatever is awaited, a bound this long only ends a run that is really stuck.
BOUND = 60


class Sniffer:
    """What crosses iface for which lfilter holds (and the capture filter
    bpf, when given); with prn, each is handed to it instead of kept."""

    def __init__(self, iface, lfilter=None, bpf=None, prn=None):
        self.got = []
        up = threading.Event()
        self.sn = AsyncSniffer(iface=iface, filter=bpf, lfilter=lfilter, store=False, prn=prn or self.got.append,
                               started_callback=up.set)
        self.sn.start()
        if not up.wait(BOUND):
            raise RuntimeError("the sniffer on %s never started" % iface)

    def wait(self, cond, bound=BOUND):
        """Until cond(what came so far) holds or the bound passes; what came."""
        end = time.monotonic() + bound
        while not cond(list(self.got)) and time.monotonic() < end:
            time.sleep(0.05)
        return list(self.got)

    def stop(self):
        self.sn.stop()
        return list(self.got)
