"""The host peers the network tests start in their namespaces."""
import os
import shutil
import subprocess
import threading
import time

from netlib.host import NET, PY, scaled, wait_until


class Peer:
    """A long-running host program in a namespace, ended at the case's end.
    Its standard output is read line by line into .lines."""

    def __init__(self, case, ns, *argv, text=True, stdin=False, merge=False, stdout=None):
        """stdin: True for a pipe, or a file; stdout: a file for the output
        instead (then nothing is read)."""
        self.p = ns.popen(*argv, stdout=stdout or subprocess.PIPE,
                          stderr=subprocess.STDOUT if merge else subprocess.PIPE,
                          stdin=subprocess.PIPE if stdin is True else stdin or subprocess.DEVNULL, text=text)
        case.addCleanup(self.end)
        self.text = text
        self.lines = []
        self._changed = threading.Condition()
        if stdout is None:
            threading.Thread(target=self._read, daemon=True).start()
        else:
            self.done = True

    def _read(self):
        for line in self.p.stdout:
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self.done = True
            self._changed.notify_all()

    def wait_line(self, want, timeout=60):
        """The first output line holding `want`, waiting for it; None past the
        bound (scaled) or at the program's end."""
        deadline = time.monotonic() + scaled(timeout)
        with self._changed:
            while True:
                for l in self.lines:
                    if (want if self.text else want.encode()) in l:
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "done", False):
                    return None
                self._changed.wait(min(left, 1.0))

    def output(self, timeout=60):
        """Waits for the program's end (killing it past the bound, scaled);
        all it printed."""
        try:
            self.p.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            self.end()
        with self._changed:
            self._changed.wait_for(lambda: getattr(self, "done", False), timeout=10)
            return ("" if self.text else b"").join(self.lines)

    def stderr(self):
        try:
            return self.p.stderr.read() if self.p.stderr and self.p.poll() is not None else ""
        except (OSError, ValueError):
            return ""

    def end(self, sig=None):
        if self.p.poll() is None:
            if sig:
                self.p.send_signal(sig)
            else:
                self.p.terminate()
            try:
                self.p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def start_peer(case, ns, script, *args, ready="ready", timeout=60):
    """One of tests/net's scapy peers run by Debian's Python, once it has
    printed its `ready` line."""
    p = Peer(case, ns, PY, os.path.join(NET, script), *args)
    if ready and not p.wait_line(ready, timeout):
        case.fail("%s %s never said %r: %s%s" % (script, " ".join(args), ready, "".join(p.lines), p.stderr()))
    return p


def scapy_run(ns, script, *args, timeout=120):
    """One of tests/net's scapy peers run to its end."""
    return ns.run(PY, os.path.join(NET, script), *args, timeout=timeout)


def radvd(case, ns, conf_text, dir_):
    """radvd in the foreground with its own configuration and pid file."""
    conf, pid = os.path.join(dir_, "radvd.conf"), os.path.join(dir_, "radvd.pid")
    with open(conf, "w") as f:
        f.write(conf_text)
    return Peer(case, ns, "radvd", "-n", "-C", conf, "-p", pid, "-m", "stderr")


def iperf3_server(case, ns, addr, *extra, port=5201):
    """iperf3 -s -1 on addr:port, once it is bound (its port shows in ss)."""
    p = Peer(case, ns, "iperf3", "-s", "-B", addr, "-p", str(port), "-1", *extra)
    listening = wait_until(lambda: ":%d " % port in ns.run("ss", "-Hltn").stdout or p.p.poll() is not None, 60)
    if not listening or p.p.poll() is not None:
        case.fail("iperf3 did not listen: " + "".join(p.lines) + p.stderr())
    return p


def nc_listener(case, ns, *args, port, udp=False, stdin=False, stdout=None):
    """nc -l (netcat-openbsd) once its socket is bound."""
    p = Peer(case, ns, "nc", *(("-u",) if udp else ()), "-l", *args, text=False, stdin=stdin, stdout=stdout)
    kind = "-Hlun" if udp else "-Hltn"
    if not wait_until(lambda: ":%d " % port in ns.run("ss", kind).stdout or p.p.poll() is not None, 60) \
            or p.p.poll() is not None:
        case.fail("nc did not listen on %d" % port)
    return p


def vlan_relay(case, ns, mine, tap, vid):
    """vlan_relay.py: a host VLAN device the host kernel lacks."""
    return start_peer(case, ns, "vlan_relay.py", mine, tap, str(vid), ready="relay: up")


def have(*tools):
    return all(shutil.which(t) for t in tools)
