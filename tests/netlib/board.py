"""The board in the emulator, inside a namespace, with its console as a
stream and its own clock."""
import os
import re
import socket
import subprocess
import threading
import time

from netlib.host import scaled
from veska_boot import ELF, EMU

PB42_PHY = ("-device", "phy,bus=mdio0,addr=20,id=0x004dd072")
BAD = ("Kernel panic", "Oops", "WARNING:")


def archive(name):
    """A user archive built beside the kernel image."""
    return os.path.join(os.path.dirname(os.path.realpath(ELF)), name)


class Board:
    """The emulator run in namespace ns. ports: its network back ends, each
    a TAP device name (attached to GMAC unit N in order) or a whole
    "-netdev" value; append: the command line's words after the machine
    type; extra: more emulator options. uptime: a function returning the
    board's own uptime in seconds (its programs answer it their own way);
    board_uptime and wait_board_clock need it."""

    def __init__(self, ns, initrd, ports=(), append="", machine="ar7161", machtype="PB42",
                 ethaddr="02:00:00:00:00:10", icount=2_000_000_000_000, extra=(), phy=PB42_PHY, stdin=False,
                 uptime=None, gmacs=True, kernel=None, monitor=None):
        cmd = [EMU, "-nographic", "-no-reboot", "-icount-limit", str(icount), "-M", machine, "-kernel", kernel or ELF]
        if initrd:
            cmd += ["-initrd", initrd]
        words = []
        if machtype:
            words.append("machtype=" + machtype)
        if ethaddr:
            words.append("ethaddr=" + ethaddr)
        if append:
            words.append(append)
        cmd += ["-append", " ".join(words)]
        cmd += list(phy or ())
        for unit, port in enumerate(ports):
            netdev = port if "," in port else "tap,id=t%d,ifname=%s,script=no,downscript=no" % (unit, port)
            cmd += ["-netdev", netdev]
            if gmacs:
                cmd += ["-device", "gmac,unit=%d,netdev=t%d" % (unit, unit)]
        cmd += list(extra)
        self.monitor_path = monitor
        if monitor:
            cmd += ["-monitor", "unix:%s,server=on,wait=off" % monitor]
        self.ns = ns
        self.emu = subprocess.Popen(["ip", "netns", "exec", str(ns), *cmd], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, encoding="latin-1",
                                    stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, bufsize=1)
        self.uptime_source = uptime
        self._text = []
        self._len = 0
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.emu.stdout:
            with self._changed:
                self._text.append(line)
                self._len += len(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    # -- the console ---------------------------------------------------------
    def console(self, start=0):
        with self._changed:
            return "".join(self._text)[start:]

    def lines(self, start=0):
        return self.console(start).splitlines()

    def mark(self):
        """Where the console stands now: a start for wait_for and console."""
        with self._changed:
            return self._len

    def wait_for(self, pattern, timeout=120, start=0):
        """The first match of the regular expression in the console from
        `start` on, waiting for it; None when the bound passes or the
        emulator ends without it."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + scaled(timeout)
        with self._changed:
            while True:
                m = rx.search("".join(self._text), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and self.emu.poll() is not None):
                    return None
                self._changed.wait(min(left, 1.0))

    def wait_text(self, text, timeout=120, start=0):
        """wait_for with a plain string."""
        return Board.wait_for(self, re.escape(text), timeout, start)

    def expect(self, case, pattern, timeout=120, start=0):
        """wait_for, failing the case with the console when nothing comes."""
        m = Board.wait_for(self, pattern, timeout, start)
        if not m:
            case.fail("no %r on the console:\n%s" % (pattern, self.console()[-4000:]))
        return m

    def send(self, line):
        """A line to the board's console."""
        self.emu.stdin.write(line + "\n")
        self.emu.stdin.flush()

    def monitor(self, line):
        """One command to the emulator's monitor (made with monitor=PATH);
        its reply, or None while the monitor does not answer yet."""
        try:
            with socket.socket(socket.AF_UNIX) as m:
                m.settimeout(10)
                m.connect(self.monitor_path)
                m.sendall(line.encode() + b"\n")
                reply = b""
                while b"(veska-emu) " not in reply:
                    chunk = m.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                return reply.decode(errors="replace")
        except OSError:
            return None

    # -- the board's own clock ----------------------------------------------
    def board_uptime(self):
        """The board's uptime in seconds, read by the function the Board was
        made with (uptime=): the board's program answers it its own way,
        a control request that reads /proc/uptime, say (bridge_board.py,
        test_mcast_member.py). Neither the console nor the emulator tells
        the board's time now, so a Board made without uptime= cannot read
        it and says so."""
        if self.uptime_source is None:
            raise RuntimeError("board_uptime needs the Board made with uptime=: a function that asks the "
                               "board's program for its /proc/uptime")
        return float(self.uptime_source())

    def wait_board_clock(self, when, timeout=120):
        """Until the board's uptime reaches `when`: its timers run by its own
        clock, which a loaded emulator keeps behind the host's. Returns
        the uptime reached; raises past the bound (scaled)."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            now = self.board_uptime()
            if now >= when:
                return now
            if time.monotonic() > deadline:
                raise AssertionError("the board's clock stands at %.2f, short of %.2f" % (now, when))
            time.sleep(0.1)

    # -- the end -----------------------------------------------------------
    def alive(self):
        return self.emu.poll() is None

    def wait_exit(self, timeout=60):
        try:
            return self.emu.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=60):
        """Ends the emulator (after a quit the test asked for, waits for it
        to end by itself first) and closes its pipes."""
        if self.emu.poll() is None and timeout:
            self.wait_exit(timeout)
        if self.emu.poll() is None:
            self.emu.kill()
            self.emu.wait()
        self._reader.join(timeout=10)
        for f in (self.emu.stdin, self.emu.stdout):
            try:
                if f:
                    f.close()
            except OSError:
                pass

    def kill(self):
        self.stop(timeout=0)

    def assert_clean(self, case, bad=BAD):
        text = self.console()
        for b in bad:
            case.assertNotIn(b, text, text[-4000:])


def boot(case, ns, initrd, ready, ready_timeout=240, **kw):
    """A Board, killed when the case ends, once `ready` is on its console."""
    b = Board(ns, initrd, **kw)
    case.addCleanup(b.kill)
    b.expect(case, ready, ready_timeout)
    return b
