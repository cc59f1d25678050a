#!/usr/bin/env python3
"""Keeps the maintainer's pages from going stale.

- Every `file:function` named in docs/road-of-a-frame.md must be a file of
  the tree that defines that function (a C++ definition starting at the
  line's beginning, or an assembly label).
- docs/README.md must link every page of docs/, and every link it has must
  be a page that exists.

usage: check_docs.py [ROOT] [--page FILE]   (ROOT defaults to the checkout)"""
import os
import re
import sys

HOP = re.compile(r"`([\w./+-]+\.(?:cpp|h|S)):([A-Za-z_]\w*)`")
ATTRIBUTE = re.compile(r"__attribute__\s*\(\(.*?\)\)|\[\[.*?\]\]")


def defines(text, name):
    """True when the source text defines name: a line at column 0 whose
    declaration part (before the name, attributes removed) holds no call,
    assignment or statement, with the name's parameter list opening after
    it and the line not a declaration ending in ';'; or an assembly label
    (name: at column 0, or LEAF(name)/NESTED(name)/END-free macros)."""
    call = re.compile(r"\b%s\s*\(" % re.escape(name))
    label = re.compile(r"^(?:%s:|(?:LEAF|NESTED|FEXPORT|EXPORT)\(%s[,)])" % (re.escape(name), re.escape(name)))
    for line in text.splitlines():
        if not line or line[0] in " \t#/*}":
            if label.match(line):
                return True
            continue
        if label.match(line):
            return True
        stripped = ATTRIBUTE.sub("", line)
        m = call.search(stripped)
        if not m:
            continue
        prefix = stripped[:m.start()]
        if any(c in prefix for c in "({=;"):
            continue
        if stripped.rstrip().endswith(";"):
            continue
        return True
    return False


def check_road(root, page):
    errors = []
    with open(page) as f:
        text = f.read()
    hops = HOP.findall(text)
    if not hops:
        errors.append("%s names no file:function" % page)
    cache = {}
    for path, name in hops:
        full = os.path.join(root, path)
        if path not in cache:
            try:
                with open(full, errors="replace") as f:
                    cache[path] = f.read()
            except OSError:
                cache[path] = None
        if cache[path] is None:
            errors.append("%s: %s: no such file" % (page, path))
        elif not defines(cache[path], name):
            errors.append("%s: %s does not define %s" % (page, path, name))
    return errors, len(hops)


def check_index(root):
    docs = os.path.join(root, "docs")
    index = os.path.join(docs, "README.md")
    with open(index) as f:
        text = f.read()
    linked = set(re.findall(r"\]\(([\w.-]+\.md)\)", text))
    pages = {p for p in os.listdir(docs) if p.endswith(".md") and p != "README.md"}
    errors = ["docs/README.md does not list %s" % p for p in sorted(pages - linked)]
    errors += ["docs/README.md links %s, which does not exist" % p for p in sorted(linked - pages)]
    return errors


def main(argv):
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    page = None
    args = list(argv)
    if "--page" in args:
        i = args.index("--page")
        page = args[i + 1]
        del args[i:i + 2]
    if args:
        root = os.path.abspath(args[0])
    page = page or os.path.join(root, "docs", "road-of-a-frame.md")
    errors, hops = check_road(root, page)
    errors += check_index(root)
    for e in errors:
        print(e)
    if errors:
        print("%d stale name%s" % (len(errors), "" if len(errors) == 1 else "s"))
        return 1
    print("%d hops checked, docs/README.md lists every page" % hops)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
