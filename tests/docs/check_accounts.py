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
- With --bench, the bench's instruction figures stand in for the table's.

usage: check_accounts.py [ROOT] [--page FILE] [--bench FILE] [--self-test]
--self-test: also shows that the check fails when a step table's total
is moved by 2 %, and when one of its rows is moved by 2 % (the rows then
no longer add up)."""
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


def figures_now(lines):
    """{name: value} from the table under "## The figures now"."""
    start = next((i for i, l in enumerate(lines) if l.startswith("## The figures now")), None)
    if start is None:
        return {}
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    out = {}
    for _, rows in tables(lines[start:end]):
        for row in rows[1:]:
            m = NAME.match(row[0])
            v = number(row[1]) if len(row) > 1 else None
            if m and v is not None:
                out[m.group(1)] = v
    return out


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
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    page = page or os.path.join(root, "docs", "performance.md")
    with open(page) as f:
        text = f.read()
    errors = check(text, bench)
    for e in errors:
        print("%s: %s" % (page, e))
    if self_test:
        for which in ("total", "row"):
            changed = moved(text, which)
            if changed == text or not check(changed, bench):
                print("%s: moving a step table's %s by 2 %% went unnoticed" % (page, which))
                errors.append(which)
    if errors:
        return 1
    print("docs/performance.md: every account matches its figure")
    return 0


if __name__ == "__main__":
    sys.exit(main())
