#!/usr/bin/env python3
"""Keeps the maintainer's pages from going stale.

- Every `file:function` named in docs/road-of-a-frame.md must be a file of
  the tree that defines that function (a C++ definition starting at the
  line's beginning, or an assembly label).
- docs/README.md must link every page of docs/, and every link it has must
  be a page that exists.
- A code block marked "```cpp PATH" is the file PATH of the tree, byte for
  byte: a file the build compiles, so the page's example builds.
- Every command of the how-to pages (HOWTOS below) runs as printed, from
  the checkout's root, and succeeds: the pages mark them as fenced blocks
  "```sh docs-check"; their placeholders are filled from HOWTOS, and a line
  "# expect: TEXT" in a block asks for TEXT in what the block printed. The
  commands use the build in build/ (`make build` first).
- The README's boot story holds: `make run` itself, from a scratch copy of
  the flash image and under an instruction limit, prints the lines of the
  README's block "```text make-run" in order ("..." for any lines, N for a
  number) and ends with status 0 (the board powered off), and the place
  preinit reports for the journalling file system is the one the README
  names.

usage: check_docs.py [ROOT] [--page FILE] [--no-run]
(ROOT defaults to the checkout; --no-run leaves the commands out)"""
import os
import re
import subprocess
import sys
import tempfile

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


# The how-to pages and what their placeholders stand for when the check
# runs them: a row, a self-test case, tests and a figure that exist and are
# quick; {tmp} is a scratch directory of the check's own.
HOWTOS = {
    "adding-a-board.md": {"ID": "TL-WDR4300", "FILE": "{tmp}/board.bin", "DIR": "{tmp}/root"},
    "adding-a-test.md": {"SUITE.CASE": "lib_bitmap.word_size", "AREA": "lib_bitmap", "NET_AREA": "tap",
                         "HOST_SUITE": "BoardMachines"},
    "adding-a-figure.md": {"NAME": "ip6_forward_packet"},
}
BLOCK = re.compile(r"^```sh docs-check\n(.*?)^```\s*$", re.M | re.S)
TIMEOUT = 300


def fill(text, values, tmp):
    for key in sorted(values, key=len, reverse=True):
        text = re.sub(r"(?<!\w)%s(?!\w)" % re.escape(key), values[key].format(tmp=tmp), text)
    return text


def check_howtos(root):
    """Runs each how-to page's commands; the errors, and how many blocks ran."""
    errors = []
    ran = 0
    for page, values in HOWTOS.items():
        path = os.path.join(root, "docs", page)
        with open(path) as f:
            text = f.read()
        blocks = list(BLOCK.finditer(text))
        if not blocks:
            errors.append("docs/%s has no command marked \"```sh docs-check\"" % page)
        with tempfile.TemporaryDirectory(prefix="docs-check-") as tmp:
            for m in blocks:
                line = text.count("\n", 0, m.start()) + 1
                script = fill(m.group(1), values, tmp)
                expect = re.findall(r"^# expect: (.*)$", script, re.M)
                try:
                    p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=root,
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       errors="replace", timeout=TIMEOUT)
                    out, rc = p.stdout + p.stderr, p.returncode
                except subprocess.TimeoutExpired as e:
                    out, rc = (e.stdout or b"").decode(errors="replace"), "a timeout of %d s" % TIMEOUT
                ran += 1
                missing = [x for x in expect if x not in out]
                if rc != 0 or missing:
                    why = ("exit status %s" % rc) if rc != 0 else "no %r in its output" % missing[0]
                    errors.append("docs/%s:%d: the commands fail as printed (%s):\n%s\n%s" %
                                  (page, line, why, script.rstrip(), out[-3000:].rstrip()))
    return errors, ran


EXAMPLE = re.compile(r"^```cpp (\S+)\n(.*?)^```\s*$", re.M | re.S)


def check_examples(root):
    """A page's code block marked "```cpp PATH" is the file PATH as it
    stands, a file the build compiles (a test module): the example builds
    because the file does. The errors, and how many blocks were compared."""
    errors = []
    n = 0
    docs = os.path.join(root, "docs")
    for page in sorted(os.listdir(docs)):
        if not page.endswith(".md"):
            continue
        with open(os.path.join(docs, page)) as f:
            text = f.read()
        for m in EXAMPLE.finditer(text):
            n += 1
            path = os.path.join(root, m.group(1))
            try:
                with open(path) as f:
                    same = f.read() == m.group(2)
            except OSError:
                errors.append("docs/%s: its example %s does not exist" % (page, m.group(1)))
                continue
            if not same:
                errors.append("docs/%s: its example differs from %s, which is what the build compiles" %
                              (page, m.group(1)))
    return errors, n


# `make run`'s boot takes about 120 million instructions; the limit only
# ends a boot that would never power off.
RUN_LIMIT = 4_000_000_000
RUN_BLOCK = re.compile(r"^```text make-run\n(.*?)^```\s*$", re.M | re.S)
JOURNAL = re.compile(r"^preinit: rootfs_data is mounted on (\S+)$", re.M)


def run_pattern(line):
    """A line of the README's block as a regular expression over one
    console line: N is a number (digits, or digits.digits), a run of blanks
    any run (the log's times are padded to their width), the rest as is."""
    parts = re.split(r"(?<!\w)N(?:\.N)?(?!\w)", line)
    text = [r"\s+".join(re.escape(w) for w in re.split(r"\s+", p)) for p in parts]
    return re.compile("^" + r"\d+(?:\.\d+)?".join(text) + "$")


def check_readme_boot(root):
    """Boots `make run` as the README tells it and compares its console with
    the README's block; the errors."""
    readme = os.path.join(root, "README.md")
    with open(readme) as f:
        text = f.read()
    m = RUN_BLOCK.search(text)
    if not m:
        return ["README.md has no block \"```text make-run\" of what `make run` shows"]
    want = m.group(1).rstrip("\n").split("\n")
    with tempfile.TemporaryDirectory(prefix="docs-check-run-") as tmp:
        flash = os.path.join(tmp, "flash.bin")
        # -o build: the images as built, nothing remade; the flash a copy, so
        # the build's own copy keeps what its board wrote.
        cmd = ["make", "-s", "-o", "build", "run", "FLASH=" + flash, "EMU_ARGS=-icount-limit %d" % RUN_LIMIT]
        # Not the settings of a make this check may run under (make test's).
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        try:
            p = subprocess.run(cmd, cwd=root, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               errors="replace", timeout=TIMEOUT, env=env)
            out, rc = p.stdout + p.stderr, p.returncode
        except subprocess.TimeoutExpired as e:
            out, rc = (e.stdout or b"").decode(errors="replace"), "a timeout of %d s" % TIMEOUT
    errors = []
    lines = out.replace("\r", "").split("\n")
    at, gap = 0, True  # the block starts anywhere in the console
    for line in want:
        if line == "...":
            gap = True
            continue
        pat = run_pattern(line)
        found = next((i for i in range(at, len(lines) if gap else min(at + 1, len(lines))) if pat.match(lines[i])),
                     None)
        if found is None:
            errors.append("README.md: `make run` does not show %r%s" % (line, " next" if not gap else " after that"))
            break
        at, gap = found + 1, False
    if rc != 0:
        errors.append("README.md: `make run` ends with status %s, not 0 (the board powered off)" % rc)
    journal = JOURNAL.search(out)
    prose = text[:m.start()] + text[m.end():]
    if journal and "journalling file system at %s" % journal.group(1) not in prose:
        errors.append("README.md: preinit puts the journalling file system at %s, which the README does not say "
                      "(\"journalling file system at %s\")" % (journal.group(1), journal.group(1)))
    if errors:
        errors[-1] += "\n" + out[-3000:].rstrip()
    return errors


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
    run = "--no-run" not in args
    if not run:
        args.remove("--no-run")
    if "--page" in args:
        i = args.index("--page")
        page = args[i + 1]
        del args[i:i + 2]
    if args:
        root = os.path.abspath(args[0])
    page = page or os.path.join(root, "docs", "road-of-a-frame.md")
    errors, hops = check_road(root, page)
    errors += check_index(root)
    more, examples = check_examples(root)
    errors += more
    ran = 0
    if run:
        more, ran = check_howtos(root)
        errors += more
        errors += check_readme_boot(root)
    for e in errors:
        print(e)
    if errors:
        print("%d stale name%s" % (len(errors), "" if len(errors) == 1 else "s"))
        return 1
    print("%d hops checked, docs/README.md lists every page, %d example%s as built%s" %
          (hops, examples, "" if examples == 1 else "s",
           ", %d how-to command blocks ran, the README's boot story holds" % ran if run else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
