#!/usr/bin/env python3
"""Keeps docs/performance.md's accounts on the figures they account for.

- The current figures are the table under "## The figures now" (`NAME` |
  value | unit ...), or with --bench FILE the `NAME VALUE UNIT` lines that
  `make bench` printed.
- A step table is the table of a "### `NAME` (FIGURE, ...)" section that
  has a **total** row. Its heading's figure and its total must each be
  within 1 % of NAME's current figure, and its plain rows (not the bold
  subtotals) must add up to its total (within 1, for rounding).
- A summary table is one whose header's second column is "now" (the
  figures-now table itself aside): each row
  naming a figure must give (as its first number) a value within 1 % of
  the current figure; where its header has a "the measurement's own"
  column, the numbers after the aim must add up to that value (within 1).
- With --bench, the bench's instruction figures stand in for the table's,
  and each instruction figure of the table must itself be within 1 % of
  what the bench printed, or within the tolerance its row states ("± 15"
  or "± 10 %", for a figure that moves from boot to boot); a figure given
  as a range ("4,985 to 5,021") must hold the bench's within that much.
  An instruction figure the bench did not print is stale too.

usage: check_accounts.py [ROOT] [--page FILE] [--bench FILE [--refresh]] [--self-test]
--refresh: first writes the bench's instruction figures into the table
(a figure with a stated tolerance only when it is past it; a range is
left for a person to widen, and named), then checks the page.
--self-test: also shows that the check fails when a step table's total
is moved by 2 %, and when one of its rows is moved by 2 % (the rows then
no longer add up), and that a bench output recorded from the table passes
while the same output with one figure moved by 2 % (or past the tolerance
its row states) fails, naming it."""
import os
import re
import sys

TOLERANCE = 0.01
NUMBER = re.compile(r"-?\d[\d,]*(?:\.\d+)?")
HEADING = re.compile(r"^### `(\w+)` \(([\d,]+)\b")
NAME = re.compile(r"^`(\w+)`")


def number(text):
    m = NUMBER.search(text.replace("**", ""))
    return float(m.group(0).replace(",", "")) if m else None


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(lines):
    """(first line number, [row cells]) of every table, the header row first
    and the separator left out."""
    out, i = [], 0
    while i < len(lines):
        if lines[i].startswith("|"):
            start, rows = i, []
            while i < len(lines) and lines[i].startswith("|"):
                if not re.match(r"^\|[\s:|-]+\|?\s*$", lines[i]):
                    rows.append(cells(lines[i]))
                i += 1
            out.append((start + 1, rows))
        else:
            i += 1
    return out


def figures_now_span(lines):
    """(first, end) of the lines of the section "## The figures now", or
    None."""
    start = next((i for i, l in enumerate(lines) if l.startswith("## The figures now")), None)
    if start is None:
        return None
    return start, next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))


def figures_now(lines):
    """{name: value} from the table under "## The figures now"."""
    span = figures_now_span(lines)
    if span is None:
        return {}
    start, end = span
    out = {}
    for _, rows in tables(lines[start:end]):
        for row in rows[1:]:
            m = NAME.match(row[0])
            v = number(row[1]) if len(row) > 1 else None
            if m and v is not None:
                out[m.group(1)] = v
    return out


TOLERANCE_SAID = re.compile(r"±\s*(\d[\d,]*(?:\.\d+)?)\s*(%?)")
RANGE = re.compile(r"^(\d[\d,]*)\s+to\s+(\d[\d,]*)$")
# What a row that states no tolerance gets: (amount, is_percent).
DEFAULT_TOLERANCE = (TOLERANCE * 100, True)


def figures_now_rows(lines):
    """(line number, name, low, high, tolerance) of each instruction figure
    in the table under "## The figures now"; low == high unless the page
    gives a range, and tolerance is (amount, is_percent)."""
    span = figures_now_span(lines)
    if span is None:
        return []
    out = []
    for i in range(span[0] + 1, span[1]):
        if not lines[i].startswith("|"):
            continue
        row = cells(lines[i])
        m = NAME.match(row[0])
        if not m or len(row) < 3 or row[2] != "instructions":
            continue
        said = row[1].replace("**", "")
        r = RANGE.match(said)
        low = high = number(said)
        if r:
            low, high = (float(x.replace(",", "")) for x in r.groups())
        if low is None:
            continue
        t = next((TOLERANCE_SAID.search(c) for c in row[3:] if TOLERANCE_SAID.search(c)), None)
        tolerance = (float(t.group(1).replace(",", "")), t.group(2) == "%") if t else DEFAULT_TOLERANCE
        out.append((i + 1, m.group(1), low, high, tolerance))
    return out


def outside(low, high, tolerance, got):
    """Whether got lies past the figure (or range) and its tolerance."""
    amount, percent = tolerance
    slack_low = low * amount / 100 if percent else amount
    slack_high = high * amount / 100 if percent else amount
    return not low - slack_low <= got <= high + slack_high


def stale_figures(lines, bench):
    """The table's instruction figures that the bench's output contradicts."""
    errors = []
    for line, name, low, high, tolerance in figures_now_rows(lines):
        got = bench.get(name)
        where = "line %d (%s)" % (line, name)
        if got is None:
            errors.append("%s: the bench printed no figure %s" % (where, name))
        elif outside(low, high, tolerance, got):
            said = "%g" % low if low == high else "%g to %g" % (low, high)
            within = "%g%s" % (tolerance[0], " %" if tolerance[1] else "")
            errors.append("%s: the page says %s, the bench printed %g (more than %s off)" % (where, said, got, within))
    return errors


def refresh(text, bench):
    """The page with the table's instruction figures set to the bench's
    (one with a stated tolerance only when past it), and the ranges past
    theirs, which one run cannot set, as messages."""
    lines = text.splitlines()
    left = []
    for line, name, low, high, tolerance in figures_now_rows(lines):
        got = bench.get(name)
        if got is None or got == low == high:
            continue
        stated = tolerance != DEFAULT_TOLERANCE
        if (low != high or stated) and not outside(low, high, tolerance, got):
            continue
        if low != high:
            left.append("line %d (%s): a range over several runs, and the bench printed %g: widen it by hand"
                        % (line, name, got))
            continue
        c = cells(lines[line - 1])
        c[1] = "{:,}".format(int(got)) if got == int(got) else "%g" % got
        lines[line - 1] = "| " + " | ".join(c) + " |"
    return "\n".join(lines) + ("\n" if text.endswith("\n") else ""), left


def bench_figures(path):
    out = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^(\w+) (-?[\d.]+) instructions$", line.strip())
            if m:
                out[m.group(1)] = float(m.group(2))
    return out


def near(a, b):
    return abs(a - b) <= TOLERANCE * max(abs(b), 1)


def check(text, bench=None):
    lines = text.splitlines()
    errors = []
    now = figures_now(lines)
    if not now:
        return ["no table under \"## The figures now\""]
    if bench is not None:
        errors += stale_figures(lines, bench)
        now = dict(now, **bench)
    # Which section heading each line is under.
    heading_at, current = [], None
    for line in lines:
        if line.startswith("#"):
            current = line
        heading_at.append(current)
    for start, rows in tables(lines):
        header = rows[0]
        head = heading_at[start - 1] or ""
        total = [r for r in rows if r and r[0].replace("*", "").strip().lower() == "total"]
        m = HEADING.match(head)
        if m and total:
            name, said = m.group(1), float(m.group(2).replace(",", ""))
            t = number(total[0][1])
            figure = now.get(name)
            where = "line %d (%s)" % (start, name)
            if figure is None:
                errors.append("%s: no current figure %s" % (where, name))
                continue
            if not near(said, figure):
                errors.append("%s: the heading says %g, the figure is %g" % (where, said, figure))
            if t is None or not near(t, figure):
                errors.append("%s: the total is %s, the figure is %g" % (where, t, figure))
            parts = [number(r[1]) for r in rows[1:] if len(r) > 1 and not r[0].startswith("**")]
            s = sum(p for p in parts if p is not None)
            if t is not None and abs(s - t) > 1:
                errors.append("%s: the rows add up to %g, the total is %g" % (where, s, t))
        elif len(header) > 1 and header[1].lower() == "now" and not head.startswith("## The figures now"):
            own = next((k for k, c in enumerate(header) if c.startswith("the measurement")), None)
            aim = next((k for k, c in enumerate(header) if c == "aim"), None)
            for k, row in enumerate(rows[1:]):
                n = NAME.match(row[0])
                if not n or len(row) < 2:
                    continue
                name, v = n.group(1), number(row[1])
                where = "line %d (%s)" % (start + k + 2, name)
                figure = now.get(name)
                if figure is None:
                    errors.append("%s: no current figure %s" % (where, name))
                    continue
                if v is None or not near(v, figure):
                    errors.append("%s: it gives %s, the figure is %g" % (where, v, figure))
                if own is not None and aim is not None and v is not None:
                    s = sum(number(c) or 0 for c in row[aim + 1:own + 1])
                    if abs(s - v) > 1:
                        errors.append("%s: its parts add up to %g, not %g" % (where, s, v))
    return errors


def moved(text, which):
    """The page with the first step table's total (which="total") or its
    first row (which="row") moved up by 2 % (at least 1)."""
    lines = text.splitlines()
    for start, rows in tables(lines):
        if not any(r[0] == "**total**" for r in rows):
            continue
        for j in range(start - 1, len(lines)):
            if not lines[j].startswith("|"):
                break
            c = cells(lines[j])
            if (which == "total" and c[0] == "**total**") or (which == "row" and j >= start + 1):
                v = number(c[1])
                if v is None:
                    continue
                bold = c[1].startswith("**")
                c[1] = ("**%d**" if bold else "%d") % max(round(v * 1.02), v + 1)
                lines[j] = "| " + " | ".join(c) + " |"
                return "\n".join(lines)
    return text


def recorded_bench(text, moved_name=None, by=0.0):
    """A bench output as `make bench` prints it, recorded from the table's
    own figures (a range's low end), with one figure moved by a share."""
    out = []
    for _, name, low, _, _ in figures_now_rows(text.splitlines()):
        v = low * (1 + by) if name == moved_name else low
        out.append("%s %d instructions" % (name, round(v)))
    return "\n".join(out) + "\n"


def stale_bench_self_test(page, text):
    """The recorded output passes; one figure 2 % off fails, and so does a
    figure with a stated tolerance moved past it (but not within it)."""
    import tempfile
    rows = figures_now_rows(text.splitlines())
    plain = next((r for r in rows if r[4] == DEFAULT_TOLERANCE and r[2] == r[3] and r[2] >= 100), None)
    said = next((r for r in rows if r[4] != DEFAULT_TOLERANCE), None)
    cases = [(None, 0.0, True)]
    if plain:
        cases += [(plain[1], 0.02, False), (plain[1], -0.02, False)]
    if said:
        amount, percent = said[4]
        share = amount / 100 if percent else amount / said[2]
        cases += [(said[1], share * 0.5, True), (said[1], -share * 0.5, True),
                  (said[1], share * 1.5 + 0.01, False), (said[1], -min(share * 1.5 + 0.01, 0.99), False)]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        for name, by, passes in cases:
            path = os.path.join(d, "bench.txt")
            with open(path, "w") as f:
                f.write(recorded_bench(text, name, by))
            errors = check(text, bench_figures(path))
            named = any(name and "(%s)" % name in e for e in errors)
            if passes and errors:
                failures.append("a bench output recorded from the page fails: %s" % errors[0])
            elif not passes and not named:
                failures.append("moving %s by %.1f %% in a recorded bench output went unnoticed" % (name, by * 100))
    if not plain:
        failures.append("no instruction figure to move in the table")
    return ["%s: %s" % (page, f) for f in failures]


def main():
    args = sys.argv[1:]
    self_test = "--self-test" in args
    if self_test:
        args.remove("--self-test")
    page = bench = None
    if "--page" in args:
        i = args.index("--page")
        page = args[i + 1]
        del args[i:i + 2]
    if "--bench" in args:
        i = args.index("--bench")
        bench = bench_figures(args[i + 1])
        del args[i:i + 2]
    do_refresh = "--refresh" in args
    if do_refresh:
        args.remove("--refresh")
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    page = page or os.path.join(root, "docs", "performance.md")
    with open(page) as f:
        text = f.read()
    if do_refresh:
        if bench is None:
            print("--refresh needs --bench FILE")
            return 2
        new, left = refresh(text, bench)
        if new != text:
            with open(page, "w") as f:
                f.write(new)
            print("%s: the figures now set from the bench" % page)
        for e in left:
            print("%s: %s" % (page, e))
        text = new
    errors = check(text, bench)
    for e in errors:
        print("%s: %s" % (page, e))
    if self_test:
        for which in ("total", "row"):
            changed = moved(text, which)
            if changed == text or not check(changed, bench):
                print("%s: moving a step table's %s by 2 %% went unnoticed" % (page, which))
                errors.append(which)
        for e in stale_bench_self_test(page, text):
            print(e)
            errors.append(e)
    if errors:
        return 1
    print("docs/performance.md: every account matches its figure")
    return 0


if __name__ == "__main__":
    sys.exit(main())
