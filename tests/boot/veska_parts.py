"""One test file as several ctest entries, so that a long file's cases run
beside each other instead of one after another.

A file that is split names its parts in a tuple of string literals,

    PARTS = ("first", "second", ...)

which the build reads to register one entry "NAME.PART" for each, and ends
with `veska_parts.main(PARTS)`. Each test belongs to exactly one part: the
part its method or its class is marked with (@part("second")), or the first
part when neither is. An entry runs its part alone (VESKA_PART names it);
run without VESKA_PART the file runs every part, as before. So every case
runs once across the entries, whatever is added later."""
import os
import sys
import time
import unittest

ENV = "VESKA_PART"


def part(name):
    """Marks a test method or a whole TestCase class as the part `name`'s."""
    def mark(obj):
        obj.veska_part = name
        return obj
    return mark


def part_of(test, default):
    method = getattr(test, test._testMethodName, None)
    return getattr(method, "veska_part", None) or getattr(type(test), "veska_part", None) or default


def flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from flatten(t)
        else:
            yield t


def selection(parts, chosen, module):
    """The module's tests in `chosen` (all of them for None), in the
    loader's order; fails on a test marked with a part not in `parts`."""
    tests = list(flatten(unittest.defaultTestLoader.loadTestsFromModule(module)))
    for t in tests:
        p = part_of(t, parts[0])
        if p not in parts:
            sys.exit("%s is marked with part %r, which is not in PARTS %r" % (t.id(), p, parts))
    return [t for t in tests if chosen is None or part_of(t, parts[0]) == chosen]


class TimedResult(unittest.TextTestResult):
    """Each test's host seconds beside its result, to balance the parts."""

    def startTest(self, test):
        self.started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        self.stream.writeln("  %s: %.1f s" % (test.id().split(".", 1)[-1], time.monotonic() - self.started))
        super().stopTest(test)


def main(parts, module="__main__"):
    """Runs the part that VESKA_PART names, or the whole file without it;
    command-line arguments select tests as unittest.main's do."""
    if sys.argv[1:]:
        unittest.main(module=module)
        return
    chosen = os.environ.get(ENV) or None
    if chosen is not None and chosen not in parts:
        sys.exit("no part %r in this file: %s" % (chosen, " ".join(parts)))
    tests = selection(parts, chosen, sys.modules[module] if isinstance(module, str) else module)
    if not tests:
        sys.exit("part %r holds no test" % chosen)
    result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(unittest.TestSuite(tests))
    sys.exit(0 if result.wasSuccessful() else 1)
