"""Namespaces, their devices and the host's tools."""
import atexit
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PID = os.getpid()
# The folder of the network tests and their peers.
NET = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "net")
# Debian's Python, which has scapy, for the peers run in a namespace.
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def scaled(seconds):
    """A host-time bound stretched by how busy the machine is: with more
    runnable work than cores everything takes that much longer, and a bound
    here only ends a run that is really stuck. None stays None."""
    if seconds is None:
        return None
    return seconds * max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))


def wait_until(cond, timeout, step=0.05):
    """cond()'s first true value, polled until the bound (scaled); None
    past it."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        v = cond()
        if v or time.monotonic() > deadline:
            return v or None
        time.sleep(step)


def scratch(case, prefix):
    """A fresh directory removed when the case ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, d, True)
    return d


def why_not(*tools, scapy=False, tun=True):
    """Why the test cannot run here, or None: a missing tool, no TUN device,
    no scapy, or no right to make network namespaces."""
    for tool in ("ip",) + tools:
        if not shutil.which(tool):
            return "no " + tool
    if tun and not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if scapy and subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no python3-scapy"
    probe = "veska-probe-%d" % PID
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def ns_socket(ns, family, kind, proto=0):
    """A socket of namespace ns, made by this thread from inside it."""
    here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(there, CLONE_NEWNET):
            raise OSError(ctypes.get_errno(), "setns " + ns)
        try:
            return socket.socket(family, kind, proto)
        finally:
            if _libc.setns(here, CLONE_NEWNET):
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(here)
        os.close(there)


def run_in(ns, *args, **kw):
    """A command in namespace ns (a name or a Namespace), run to its end."""
    kw.setdefault("capture_output", True)
    if "timeout" in kw:
        kw["timeout"] = scaled(kw["timeout"])
    return subprocess.run(["ip", "netns", "exec", str(ns), *args], **kw)


class Namespace:
    """A network namespace of the test's own, "veska-TAG-PID". IPv6 is off
    unless asked for, so that the host's own reports and probes stay off
    the wire. Removed by remove(), by the case's cleanup when made with
    a case, and at the process's exit whatever happened."""

    def __init__(self, tag, case=None, ipv6=False, name=None):
        self.name = name or "veska-%s-%d" % (tag, PID)
        ip("netns", "add", self.name)
        atexit.register(self.remove)
        if case is not None:
            case.addCleanup(self.remove)
        v = 0 if ipv6 else 1
        self.sysctl("net.ipv6.conf.all.disable_ipv6=%d" % v, "net.ipv6.conf.default.disable_ipv6=%d" % v)

    def __str__(self):
        return self.name

    def run(self, *args, text=True, **kw):
        """A command in the namespace, run to its end; its output is kept."""
        kw.setdefault("timeout", 120)
        return run_in(self.name, *args, text=text, **kw)

    def popen(self, *args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kw)

    def ip(self, *args, check=True):
        return ip("-n", self.name, *args, check=check)

    def sysctl(self, *settings):
        for s in settings:
            self.run("sysctl", "-qw", s)

    def tap(self, dev, addr=None, mac=None, up=True, nodad=False):
        """A TAP device of the namespace, for the emulator to attach."""
        self.ip("tuntap", "add", "dev", dev, "mode", "tap")
        self.address(dev, addr, mac, up, nodad)
        return dev

    def veth(self, dev, peer, peer_dev, addr=None, mac=None, up=True):
        """A veth pair: dev here, peer_dev in namespace peer (or here)."""
        if peer is None or peer is self:
            self.ip("link", "add", dev, "type", "veth", "peer", "name", peer_dev)
        else:
            self.ip("link", "add", dev, "type", "veth", "peer", "name", peer_dev, "netns", str(peer))
        self.address(dev, addr, mac, up)
        return dev

    def move(self, dev, to, addr=None, mac=None, up=True, nodad=False):
        """Moves dev into namespace `to` and sets it up there."""
        self.ip("link", "set", dev, "netns", str(to))
        to.address(dev, addr, mac, up, nodad)

    def address(self, dev, addr=None, mac=None, up=True, nodad=False):
        if mac:
            self.ip("link", "set", dev, "address", mac)
        for a in ([addr] if isinstance(addr, str) else addr or ()):
            self.ip("addr", "add", a, "dev", dev, *(["nodad"] if nodad else []))
        if up:
            self.ip("link", "set", dev, "up")

    def socket(self, family, kind, proto=0):
        return ns_socket(self.name, family, kind, proto)

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def tap_namespace(case, tag, addr="10.231.1.2/24", tap="vtap0", mac=None, ipv6=False, why=None):
    """The common fixture: a namespace of the case's own holding one TAP
    device for the board's GE0; skips the case with the reason `why`
    (a why_not() result) first."""
    if why:
        case.skipTest(why)
    ns = Namespace(tag, case, ipv6=ipv6)
    ns.tap(tap, addr, mac)
    return ns
