"""Failure reports as the console shows them: every report ends with the
stack of its caller (the identification line, the stack words and the call
trace); the bad-page report lists the modules, taints the kernel and holds
back reports after 60 in a minute; a fatal exception at start-up, before the
scheduler runs, still ends in the panic."""
import re
import struct
import subprocess
import unittest

import veska_boot
from veska_boot import ENDED, EXIT_RESET, STACK_DUMP as STACK, BootTestCase, boot, selftests


def block(out, name):
    m = re.search(r"^# report %s\n(.*?)^# report (?:end|\S+ after \S+)$" % re.escape(name), out, re.M | re.S)
    return m.group(1) if m else None


class FailureReports(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b, cls.r = selftests("debug_services,failure_reports")

    def test_selftests_pass(self):
        self.assertSelftestsPass(self.b, self.r)
        self.assertEqual(len(self.r), 9)

    def test_dump_stack(self):
        self.assertRegex(block(self.b.out, "dump_stack"), "^" + STACK + "$")

    def test_bad_page_reports_rate_limited(self):
        burst = block(self.b.out, "bad_page burst")
        self.assertIsNotNone(burst, self.b.out)
        report = (r"BUG: Bad page state in process idle  pfn:[0-9a-f]{5,}\n"
                  r"page:.*\nflags: .*\npage dumped because: selftest\n"
                  r"Modules linked in:\n" + STACK)
        # 60 shown in the minute, the next 5 only counted.
        self.assertEqual(len(re.findall("^" + report, burst, re.M)), 60, burst[-3000:])
        self.assertEqual(burst.count("BUG: Bad page state in process"), 60)
        # The first taints the kernel: the reports after it say so.
        self.assertEqual(len(re.findall(r"^CPU: 0 PID: 1 Comm: idle Tainted: .*B", burst, re.M)), 59)
        after = re.search(r"^# report bad_page after burst\n(.*?)^# report end$", self.b.out, re.M | re.S).group(1)
        self.assertRegex(after, "^BUG: Bad page state: 5 messages suppressed\n" + report + "$")

    def test_allocation_failure_report(self):
        text = block(self.b.out, "alloc_failure")
        self.assertRegex(text, r"^selftest: allocation of 8 pages\n"
                               r"idle: page allocation failure: order:3, mode:0x[0-9a-f]+\n" + STACK + r"Mem-Info:\n")
        self.assertEqual(block(self.b.out, "alloc_failure nowarn"), "")

    def test_scheduling_while_atomic_report(self):
        self.assertRegex(block(self.b.out, "atomic"),
                         r"^BUG: scheduling while atomic: idle/1/0x[0-9a-f]{8}\nModules linked in:\n" + STACK + "$")

    def test_schedule_timeout_report(self):
        b, r = selftests("timer")
        self.assertSelftestsPass(b, r)
        self.assertRegex(b.out, re.compile(r"^schedule_timeout: wrong timeout value ffffffff\n" + STACK, re.M))


class WarnPlaces(BootTestCase):
    def test_warnings_name_their_fixed_place(self):
        b, r = selftests("warn_places")
        self.assertSelftestsPass(b, r)
        places = re.findall(r"^# place (\S+:\d+)\n(.*?)(?=^# place )", b.out, re.M | re.S)
        self.assertEqual(len(places), 10, b.out)
        for place, text in places:
            with self.subTest(place=place):
                self.assertRegex(text, r"^------------\[ cut here \]------------\n"
                                       r"WARNING: CPU: 0 PID: 1 at %s \S+\(\)\n" % re.escape(place))
                self.assertIn("\nCall Trace:\n", text)


def image_end_kib(path):
    # The physical end of the image's loaded segments, in KiB rounded up.
    with open(path, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from(">I", data, 28)
    phentsize, phnum = struct.unpack_from(">HH", data, 42)
    end = 0
    for i in range(phnum):
        p_type, _, _, paddr, _, memsz = struct.unpack_from(">IIIIII", data, phoff + i * phentsize)
        if p_type == 1:
            end = max(end, (paddr & 0x1fffffff) + memsz)
    return (end + 1023) // 1024


class EarlyDeath(BootTestCase):
    def test_fatal_exception_at_start_up_ends_in_the_panic(self):
        # A memory map just above the image leaves no room for the boot
        # allocations: at some sizes the first failure is an oops that comes
        # before the scheduler and the timers run, and it must not oops again.
        # Which sizes do that moves with the image, so sizes just above its
        # end are searched.
        start = image_end_kib(veska_boot.ELF)
        oopsed = 0
        for kib in range(start, start + 160, 4):
            try:
                b = boot(extra=["-m", "8M"], append=f"mem={kib}K", icount_limit=4_000_000_000,
                         strict=False, timeout=3)
            except subprocess.TimeoutExpired:
                continue
            if not re.search(r"^Oops\[#\d+\]:$", b.out, re.M):
                continue
            oopsed += 1
            self.assertEqual(b.rc, EXIT_RESET, b.out[-3000:])
            self.assertEqual(len(re.findall(r"^Oops\[#\d+\]:$", b.out, re.M)), 1, b.out[-3000:])
            self.assertRegex(b.out, re.compile(r"^Fatal exception: panic in 5 seconds\n"
                                               r"Kernel panic - not syncing: Fatal exception$", re.M))
            break
        if not oopsed:
            # With the out-of-memory killer every map of this window now ends
            # in an allocation panic (or takes longer than the time given)
            # before any oops: nothing here can reach the path under test.
            self.skipTest("no memory map above the image ends in an oops at start-up")

    def test_no_room_for_the_first_process_ends_in_the_panic(self):
        # A little further above the image, start-up's own steps fit but the
        # first process's /proc does not: the init thread cannot be made.
        # That must end in the panic and the reset, not in a board that sits
        # in its idle loop with no process at all. The sizes move with the
        # image, so a window is searched; a few boots that reach the case are
        # enough.
        start = image_end_kib(veska_boot.ELF)
        reached = 0
        for kib in range(start, start + 480, 2):
            try:
                b = boot(extra=["-m", "8M"], append=f"mem={kib}K", icount_limit=4_000_000_000,
                         strict=False, timeout=3)
            except subprocess.TimeoutExpired:
                continue
            if "proc_fill_super: get root inode failed" not in b.out:
                continue
            reached += 1
            self.assertEqual(b.rc, EXIT_RESET, b.out[-3000:])
            self.assertNotRegex(b.out, re.compile(r"^Oops\[#\d+\]:$", re.M))
            self.assertRegex(b.out, re.compile(
                r"^Kernel panic - not syncing: Could not start the init thread: -12$", re.M))
            if reached == 3:
                break
        if not reached:
            self.skipTest("no memory map above the image fails the first process's /proc")


if __name__ == "__main__":
    unittest.main()
