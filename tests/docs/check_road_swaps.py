#!/usr/bin/env python3
"""Shows that the road check holds the page to its order: each section's
frame is traced once, then every two neighbouring hops of each section are
swapped in a copy of the page and the copy is checked against the same
traces. Every swap must fail the swapped section, unless the road check
names the pair as one the frame reaches in both orders; a few swaps that a
check counting every return into a function (or every frame of a burst)
would let pass must fail outright.

usage: check_road_swaps.py [--page FILE]
(the products as for check_road.py)"""
import os
import re
import sys

import check_road  # beside this script, so on the path Python starts it with

# (section title's start, two neighbouring hops' functions): swaps that must
# fail and may not be excused as reached in both orders.
MUST_FAIL = [
    ("Received on eth0 and forwarded to eth1 (IPv4)", "fib_lookup_flow_remembered", "fib_lookup_flow"),
    ("Received on eth0 and forwarded to eth1 (IPv4)", "dev_xmit_via_qdisc", "ag71xx_xmit_frame"),
    ("Received on eth0 and forwarded to eth1 (IPv4)", "ag71xx_xmit_frame", "tx_reclaim_sent"),
    ("Delivered to a local socket", "sock_queue_rcv_skb", "sock_def_readable"),
]


def swapped_pages(text):
    """(section title, the two hops, the page with their `file:function`s
    swapped) for every two neighbouring numbered hops of every section."""
    lines = text.splitlines(True)
    title = None
    prev = None
    for k, line in enumerate(lines):
        if line.startswith("## "):
            title, prev = line[3:].strip(), None
            continue
        m = check_road.HOP.match(line)
        if not m:
            if line.strip() and not re.match(r"^\s*\d+\.\s", line):
                prev = None  # a paragraph between two lists: not neighbours
            continue
        if title and prev is not None:
            j, pm = prev
            a, b = "%s:%s" % (pm.group(2), pm.group(3)), "%s:%s" % (m.group(2), m.group(3))
            if a != b:
                copy = list(lines)
                copy[j] = lines[j].replace("`%s`" % a, "`%s`" % b, 1)
                copy[k] = line.replace("`%s`" % b, "`%s`" % a, 1)
                yield title, ((int(pm.group(1)), a), (int(m.group(1)), b)), "".join(copy)
        prev = (k, m)


def main(argv):
    page = os.path.join(check_road.ROOT, "docs", "road-of-a-frame.md")
    if argv[:1] == ["--page"] and len(argv) == 2:
        page = argv[1]
    elif argv:
        print(__doc__)
        return 2
    with open(page) as f:
        text = f.read()
    secs = check_road.sections(text)
    work = [(t, h, check_road.road_of(t)) for t, h in secs if h and check_road.road_of(t)]
    syms = check_road.load_symbols()
    traces = check_road.trace_all(work, syms)
    failures = []
    excused = {}
    for title, hops, road in work:
        traced = traces[title]
        if isinstance(traced, str):
            failures.append(traced)
            continue
        errs, remarks = check_road.judge(title, hops, traced, syms, road[4])
        if errs:
            failures.append("the page itself fails: " + errs[0])
        excused[title] = [r for r in remarks if "reached in both orders" in r]
    roads = {t: r for t, _, r in work}
    swaps = failed = 0
    seen_must = set()
    for title, ((na, a), (nb, b)), copy in swapped_pages(text):
        if title not in excused:
            continue
        swaps += 1
        hops = dict(check_road.sections(copy))[title]
        errs, _ = check_road.judge(title, hops, traces[title], syms, roads[title][4])
        fa, fb = a.split(":")[1], b.split(":")[1]
        must = next((m for m in MUST_FAIL if title.startswith(m[0]) and {fa, fb} == set(m[1:])), None)
        named = any(("hops %d %s and %d %s" % (na, a, nb, b)) in r for r in excused[title])
        if must:
            seen_must.add(must)
        if errs:
            failed += 1
        elif must or not named:
            failures.append("%s: hops %d %s and %d %s swapped still pass%s" %
                            (title, na, a, nb, b, "" if named else ", and the check does not name them"))
    for title, _, _ in work:
        for r in excused.get(title, ()):
            print(r)
    failures += ["%r has no neighbouring hops %s and %s to swap" % m for m in MUST_FAIL if m not in seen_must]
    for f in failures:
        print(f)
    print("%d swaps of neighbouring hops, %d fail the road check" % (swaps, failed))
    return 1 if failures or not swaps else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
