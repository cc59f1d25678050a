"""The kernel log on the emulated board: the log self-tests, the boot
console's replay of what was logged before it existed, the hand-over to a
real console, and the log's boot options."""
import re
import unittest

from veska_boot import BootTestCase, boot, selftests

TIME = re.compile(r"^\[ *\d+\.\d{6}\] ", re.M)


def lines_after(out, marker):
    i = out.find(marker)
    return out[i:] if i >= 0 else ""


class Printk(BootTestCase):
    def test_log_selftests_and_console_handover(self):
        # Without a serial console the boot console is still there to hand over.
        b, r = selftests("printk,syslog,kmsg_dump,crashlog", append="8250.nr_uarts=0")
        self.assertSelftestsPass(b, r)
        for name in ("printk.record_bytes", "printk.console_handover_from_boot_console",
                     "printk.late_console_replays_unread", "syslog.reads", "kmsg_dump.dumpers",
                     "crashlog.oops_then_panic_reports"):
            self.assertIn(name, r)
        # The boot console came late and replayed the log from the banner on.
        self.assertTrue(b.out.startswith("Veska version "), b.out[:200])
        self.assertIn("bootconsole [early0] enabled\n", b.out)
        # The hand-over, seen on the serial port: the new console announced
        # while the boot console still prints, then the boot console leaves,
        # and the output goes on through its successor.
        handover = lines_after(b.out, "console [selftest0] enabled\n")
        self.assertTrue(handover, b.out)
        self.assertIn("bootconsole [early0] disabled\n", handover)
        self.assertIn("console [selftest0] disabled\n", handover)
        self.assertIn("ok ", lines_after(handover, "bootconsole [early0] disabled\n"))
        # A second registration warns, naming the log's own source.
        self.assertRegex(b.out, re.compile(r"^WARNING: CPU: 0 PID: 1 at kernel/printk/printk:\d+ \S+\(\)\n"
                                           r"console '\S+' already registered$", re.M))

    def test_early_uart_bytes(self):
        b, r = selftests("printk.early_uart_text_ends", append="8250.nr_uarts=0")
        self.assertSelftestsPass(b, r)
        # The text stops at its zero byte and at its count; every newline
        # goes out as "\r\n".
        self.assertIn("early-uart:a\r\nbearly-uart:c\r\n", b.raw)
        self.assertNotIn("hidden", b.raw)
        self.assertNotIn("-cut", b.raw)
        self.assertNotIn("early-uart:d", b.raw)
        self.assertIn("early-uart:e\r\n\r\nfearly-uart:g\r\nhearly-uart:iearly-uart:mmearly-uart:pqearly-uart:r\r\n",
                      b.raw)
        self.assertNotIn("early-uart:rs", b.raw)
        early = b.raw[:b.raw.find("bootconsole [early0] disabled")]
        self.assertGreater(early.count("\n"), 20)
        self.assertEqual(early.count("\n"), early.count("\r\n"))

    def test_time_prefix(self):
        b = boot()
        first = b.raw.splitlines()[0]
        self.assertRegex(first, r"^\[ *\d+\.\d{6}\] Veska version ")
        # "printk.time=0" is applied with the other parameters: lines logged
        # before it keep their prefix, later ones have none.
        b = boot(append="printk.time=0")
        raw = b.raw.replace("\r\n", "\n")
        self.assertRegex(raw, re.compile(r"^\[ *\d+\.\d{6}\] Kernel command line: ", re.M))
        self.assertRegex(raw, re.compile(r"^Clocks: CPU:", re.M))

    def test_console_level_options(self):
        # Messages logged after "loglevel=3" below error level stay off the
        # console; the banner came before it.
        b = boot(append="loglevel=3")
        self.assertIn("Veska version ", b.out)
        self.assertNotIn("Kernel command line:", b.out)
        b = boot(append="loglevel=3 ignore_loglevel")
        self.assertIn("debug: ignoring loglevel setting.\n", b.out)
        self.assertIn("Kernel command line:", b.out)
        b = boot(append="keep_bootcon")
        self.assertIn("debug: skip boot console de-registration.\n", b.out)

    def test_log_buf_len(self):
        b = boot(append="log_buf_len=100k")
        self.assertNotIn("log_buf_len:", b.out)
        b = boot(append="log_buf_len=1M")
        self.assertRegex(b.out, re.compile(r"^log_buf_len: 1048576 bytes( not available)?$", re.M))


if __name__ == "__main__":
    unittest.main()
