"""The profiler's counts of two bench runs that differ only in the number of
frames offered, taken apart: the functions that run the most a frame."""


def functions(path):
    counts = {}
    for line in open(path).read().splitlines()[2:]:
        count, _, fn = line.split(None, 2)
        counts[fn] = int(count)
    return counts


def print_difference(small, large, frames, top):
    a, b = functions(small), functions(large)
    diff = sorted(((b.get(f, 0) - a.get(f, 0), f) for f in set(a) | set(b)), reverse=True)
    for count, fn in diff[:top]:
        print("%10.1f  %s" % (count / frames, fn))
