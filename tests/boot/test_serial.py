"""The serial console on the emulated board: the boot hands the console
from the boot console to ttyS0 (16550 SoCs) or ttyATH0 (AR933x) without
losing or doubling a character; a user program on /dev/console gets
canonical input with erase, kill, EOF and echo, ICRNL and ONLCR through the
real driver; a speed change reprograms the UART's divisor; input arrives by
interrupt (the UART's status reads do not grow while the program sleeps in
read) and a 4 KiB burst arrives intact; a drained transmitter reports
empty."""
import os
import re
import select
import subprocess
import time
import unittest

import veska_boot
from veska_boot import EMU, ELF, EXIT_HALT, LOG_TIME, BootTestCase, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "console.cpio")
BURST = bytes((i * 7 + i // 64) % 94 + 33 for i in range(4095)) + b"\n"


def burst_sum(data):
    s = 0
    for c in data:
        s = (s * 31 + c) & 0xffffffff
    return s


class Session:
    """The emulator with /init = console_check, driven through its standard
    input one prompt at a time."""

    def __init__(self, machine):
        args = [EMU, "-nographic", "-no-reboot", "-strict", "-report-uart", "-M", machine, "-kernel", ELF,
                "-append", "lpj=1000000", "-initrd", ARCHIVE, "-icount-limit", "4000000000"]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""

    def expect(self, text, timeout=60):
        deadline = time.time() + timeout
        while text.replace("\n", "\r\n").encode() not in self.out:
            left = deadline - time.time()
            if left <= 0 or self.p.poll() is not None and not select.select([self.p.stdout], [], [], 0)[0]:
                raise AssertionError("no %r in %r" % (text, self.out.decode("latin-1")))
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk and self.p.poll() is not None:
                    continue
                self.out += chunk

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def finish(self):
        rest, err = self.p.communicate(timeout=60)
        self.out += rest
        return self.p.returncode, self.out.decode("latin-1"), err.decode("latin-1")


def run_session(machine, pause):
    s = Session(machine)
    s.expect("prompt line\n")
    # "ab", erase, "c", a typo killed with ^U, "xyz", carriage return: the
    # line is "xyz" (ICRNL turns the return into the newline).
    s.send(b"ab\x7fc junk\x15xyz\r")
    s.expect("prompt eof\n")
    s.send(b"\x04")
    s.expect("prompt burst\n")
    s.send(BURST)
    s.expect("prompt sleep\n")
    # The program sleeps in read meanwhile.
    time.sleep(pause)
    s.send(b"z")
    s.expect("done\n")
    return s.finish()


def status_reads(err):
    return int(re.search(r"uart-status-reads: (\d+)", err).group(1))


class Serial(BootTestCase):
    def check_machine(self, machine, console):
        rc, out, err = run_session(machine, 0.0)
        self.assertEqual(rc, EXIT_HALT, out + err)
        text = out.replace("\r\n", "\n")
        self.assertNotIn("\r", text.replace("\x7f", ""), "ONLCR: every newline is sent as CR LF")

        # The hand-over lines, once each, after the driver's announcement.
        self.assertRegex(text, r"\] (serial8250.0|ar933x-uart): %s at MMIO 0x18020000 \(irq = 11, base_baud = \d+\) is a %s\n"
                         r"\[[ .0-9]+\] console \[%s\] enabled\n\[[ .0-9]+\] bootconsole \[early0\] disabled\n"
                         % (console, "16550A" if console == "ttyS0" else "AR933X UART", console))
        # Every log record up to the program's start showed on the console
        # exactly once, in order, with nothing else in between.
        boot_text, rest = text.split("== log ==\n", 1)
        log, rest = rest.split("== end log ==\n", 1)
        # Records below the console level (7) are the ones it shows.
        log_lines = [l.split(";", 1)[1] for l in log.splitlines() if int(l.split(";", 1)[0]) & 7 < 7]
        stamped = boot_text.splitlines()
        # Each console line is one whole record with its time stamp, the
        # stamps never go back, and no record shows twice.
        times = [float(re.match(r"^\[ *(\d+\.\d{6})\] ", l).group(1)) for l in stamped]
        self.assertEqual(times, sorted(times))
        console_lines = LOG_TIME.sub("", boot_text).splitlines()
        self.assertGreater(len(console_lines), 40)
        self.assertEqual(console_lines, log_lines[:len(console_lines)])

        # Echo of the edits: "ab", erase as BS SP BS, "c", the killed line
        # erased, then "xyz" and the newline.
        self.assertIn("line [xyz] 3\n", rest)
        self.assertIn("ab\b \bc junk" + "\b \b" * 7 + "xyz\n", rest)
        self.assertIn("eof read 0\n", rest)
        self.assertIn("tcsets 9600 0\ncflag speed d\n", rest)
        # The drained transmitter reports empty (TIOCSER_TEMT).
        self.assertIn("lsr 0 1\n", rest)
        self.assertIn("burst 4096 %d\n" % burst_sum(BURST), rest)
        self.assertIn("slept 1 z", rest)
        self.assertNotIn("Kernel panic", text)
        return err

    def test_16550_console(self):
        err = self.check_machine("ar9344", "ttyS0")
        # 40 MHz / (16 * 9600) rounded.
        self.assertIn("uart-divisor: 260\n", err)

    def test_ar933x_console(self):
        err = self.check_machine("ar9331", "ttyATH0")
        # 25 MHz reference: scale 78, step 3976 gives 9600 bit/s.
        self.assertIn("uart-clock: scale 78 step 3976\n", err)

    def test_input_arrives_by_interrupt(self):
        # The same session, once answered at once and once after the program
        # slept in read for a while: a driver that polled would read the
        # status register all that time.
        rc1, out1, err1 = run_session("ar9344", 0.0)
        rc2, out2, err2 = run_session("ar9344", 1.5)
        self.assertEqual((rc1, rc2), (EXIT_HALT, EXIT_HALT), out2 + err2)
        slept = int(re.search(r"slept 1 z (\d+) ms", out2).group(1))
        self.assertGreater(slept, 100, out2)
        # Kernel messages printed meanwhile (the random pool saying it is
        # ready, say) are written by polling, a read or two per character.
        extra = max(0, len(out2) - len(out1))
        self.assertLessEqual(abs(status_reads(err2) - status_reads(err1)), 16 + 2 * extra, err1 + err2)

    def test_serial_core_selftests(self):
        b, r = selftests("serial")
        self.assertSelftestsPass(b, r)
        for name in ("serial.baud_rate_choice_and_divisors", "serial.console_output_and_options",
                     "serial.earlycon_addresses", "serial.transmit_ring_limits", "serial.ar933x_fractional_baud"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
