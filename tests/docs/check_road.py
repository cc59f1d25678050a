#!/usr/bin/env python3
"""Checks docs/road-of-a-frame.md against the road a frame really takes.

Each section of the page is a numbered list of hops, `file:function` first
on the line; a paragraph's "hops N to M and K of the IPv4 road" stands for
those hops of the page's first section. For each section the table ROADS below names the
frame that travels it: a boot of the emulator with the frame offered on a
capture back end, under the emulator's instruction trace (-trace), and an
anchor, a function only that frame reaches. Around the anchor's first
execution a window of the trace is kept; every address in it is turned
into its chain of functions, inlined ones included (llvm-symbolizer on
the image's debug information), and each hop must be entered there, in the
page's order, in the file the page names. A hop the frame never executes,
or executes out of the page's order, fails the check with the functions
the frame did run around it.

usage: check_road.py [--page FILE] [--only TITLE-WORDS] [--show DIR]
(--show writes each section's window, the functions as they are entered, to DIR)
(VESKA_EMU, VESKA_ELF, VESKA_SELFTEST_ELF name the products; the defaults
are build/'s.)"""
import bisect
import concurrent.futures
import ipaddress
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EMU = os.environ.get("VESKA_EMU", os.path.join(ROOT, "build/veska-emu"))
ELF = os.environ.get("VESKA_ELF", os.path.join(ROOT, "build/veska.elf"))
SELFTEST_ELF = os.environ.get("VESKA_SELFTEST_ELF", os.path.join(ROOT, "build/veska-selftest.elf"))
TARGET = os.path.dirname(os.path.realpath(ELF))

HOP = re.compile(r"^\s*(\d+)\.\s+`([\w./+-]+\.(?:cpp|h|S)):([A-Za-z_]\w*)`")
HOPS_OF = re.compile(r"[Hh]ops ((?:\d+(?: to \d+)?(?:,? and |, )?)+) of the IPv4 road")
LINE = 21  # "0x%08x: %08x\n", one executed instruction of the trace

BOARD_MAC = bytes.fromhex("020000000010")
PEER_MAC = bytes.fromhex("0200000000aa")
PB42 = "machtype=PB42 ethaddr=02:00:00:00:00:10"
PHY = ["-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]


def sections(text):
    """[(title, [(number, path, function)])] in the page's order; a
    paragraph's "hops N to M and K of the IPv4 road" stands for those hops
    of the first section, where it stands."""
    out = []
    para = []

    def flush():
        if len(out) > 1 and para:
            for spans in HOPS_OF.findall(" ".join(para)):
                for lo, hi in re.findall(r"(\d+)(?: to (\d+))?", spans):
                    out[-1][1].extend(h for h in out[0][1] if int(lo) <= h[0] <= int(hi or lo))
        para.clear()

    for line in text.splitlines():
        if line.startswith("## "):
            flush()
            out.append((line[3:].strip(), []))
            continue
        if not out:
            continue
        m = HOP.match(line)
        if m or not line.strip():
            flush()
        if m:
            out[-1][1].append((int(m.group(1)), m.group(2), m.group(3)))
        elif line.strip() and not re.match(r"^\s*\d+\.\s", line):
            para.append(line.strip())
    flush()
    return out


# --- the frames ----------------------------------------------------------------

def checksum(data):
    if len(data) & 1:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ipv4_udp(src, dst, sport, dport, payload, ttl=64):
    total = 28 + len(payload)
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, ttl, 17, 0, bytes(src), bytes(dst))
    h = h[:10] + struct.pack("!H", checksum(h)) + h[12:]
    return h + struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def router_frames():
    """The router figure's frame (tests/bench/router.py): UDP from 10.97.0.2
    on eth0 for 10.97.1.2 on eth1, offered as a burst 13 us apart so that
    the later ones find eth1's queue in use."""
    frame = BOARD_MAC + PEER_MAC + b"\x08\x00" + ipv4_udp([10, 97, 0, 2], [10, 97, 1, 2], 4000, 5001, bytes(1472))
    return [(2_000_000 + 13 * i, frame) for i in range(16)]


def echo_frames():
    """One datagram from 10.231.1.2 for the board's UDP echo (port 7777)."""
    return [(3_000_000, BOARD_MAC + PEER_MAC + b"\x08\x00" +
             ipv4_udp([10, 231, 1, 2], [10, 231, 1, 1], 4000, 7777, b"road"))]


def vlan_frames():
    """An ICMP echo request from 10.231.8.2, tagged for VLAN 8, for the
    board's eth0.8 (10.231.8.1, its own address 02:00:00:00:08:08)."""
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x78, 1) + b"road" * 5
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                    bytes([10, 231, 8, 2]), bytes([10, 231, 8, 1]))
    h = h[:10] + struct.pack("!H", checksum(h)) + h[12:]
    return [(4_000_000, bytes.fromhex("020000000808") + PEER_MAC + b"\x81\x00" + struct.pack("!H", 8) +
             b"\x08\x00" + h + icmp)]


def pb42(d, words, frames0, frames1=(), initrd=None, kernel=ELF):
    """The PB42's boot: the kernel, the archive built beside it as its RAM
    disk, the command line's words after the board's, both GMACs on
    capture back ends offered the frames."""
    return (["-M", "ar7161", "-kernel", kernel] + (["-initrd", os.path.join(TARGET, initrd)] if initrd else []) +
            ["-append", " ".join((PB42,) + words)] + PHY + pcap_pair(d, frames0, frames1))


def vlan_boot(d):
    """vlan-wire.cpio's /init makes eth0.5, eth0.7 and eth0.8 on the PB42's eth0."""
    return pb42(d, (), vlan_frames(), initrd="vlan-wire.cpio")


def arp_request(mac, ip, target):
    return (b"\xff" * 6 + mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + bytes(ip) +
            bytes(6) + bytes(target) + bytes(18))


def pcap_pair(d, frames0, frames1):
    """Both GMACs on capture back ends: eth0 offered frames0, eth1 frames1,
    each a list of (microseconds after the link came up, frame)."""
    args = []
    for unit, frames in ((0, frames0), (1, frames1)):
        path = os.path.join(d, "in%d.pcap" % unit)
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
            for t, fr in frames:
                f.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(fr), len(fr)) + fr)
        args += ["-netdev", "pcap,id=n%d,in=%s,out=%s" % (unit, path, os.path.join(d, "out%d.pcap" % unit)),
                 "-device", "gmac,unit=%d,netdev=n%d" % (unit, unit)]
    return args


HOST_A, HOST_B = bytes.fromhex("020000000a01"), bytes.fromhex("020000000b01")


def bridge_boot(d):
    """bridge.cpio's /init in its "serve" mode: br0 over eth0 and eth1. B
    (on eth1) is heard first, so that A's frame for B (on eth0) finds it in
    the forwarding table."""
    b_arp = arp_request(HOST_B, [10, 231, 9, 11], [10, 231, 9, 99])
    a_to_b = HOST_B + HOST_A + b"\x08\x00" + ipv4_udp([10, 231, 9, 10], [10, 231, 9, 11], 4000, 5001, b"road")
    return pb42(d, ("serve",), [(5_000_000, a_to_b)], [(4_000_000, b_arp)], initrd="bridge.cpio")


def bridge_routed_boot(d):
    """bridge.cpio's /init in its "routed" mode: br0 over eth0 (10.231.9.1),
    eth1 routed (10.231.10.1), forwarding on. The next hop 10.231.10.2 asks
    for the board's address first (the board learns it); then A's frame for
    it comes to br0's address (eth0's, its only port's) on eth0."""
    nh_arp = arp_request(HOST_B, [10, 231, 10, 2], [10, 231, 10, 1])
    a_out = BOARD_MAC + HOST_A + b"\x08\x00" + ipv4_udp([10, 231, 9, 10], [10, 231, 10, 2], 4000, 5001, b"road")
    return pb42(d, ("serve", "routed"), [(5_000_000, a_out)], [(4_000_000, nh_arp)], initrd="bridge.cpio")


def ipv6_packet(src, dst, nh, payload, hops=64):
    """An IPv6 header and payload; an ICMPv6 or UDP payload gets its checksum."""
    src, dst = ipaddress.IPv6Address(src).packed, ipaddress.IPv6Address(dst).packed
    if nh in (17, 58):
        at = 6 if nh == 17 else 2
        pseudo = src + dst + struct.pack("!IxxxB", len(payload), nh)
        payload = payload[:at] + struct.pack("!H", checksum(pseudo + payload)) + payload[at + 2:]
    return struct.pack("!IHBB", 0x60000000, len(payload), nh, hops) + src + dst + payload


def ipv6_boot(d):
    """ipv6-host.cpio's /init serves control requests on UDP port 5000
    (10.231.1.1 on eth0): eth0 gets 2001:db8:1::1/64, eth1 2001:db8:2::1/64,
    forwarding goes on. Once the addresses have passed their probes, the
    next hop 2001:db8:2::2 on eth1 solicits the board's address (the board
    learns it), then a datagram from 2001:db8:1::2 for it comes in on eth0."""
    def control(t, text):
        return (t, BOARD_MAC + PEER_MAC + b"\x08\x00" +
                ipv4_udp([10, 231, 1, 2], [10, 231, 1, 1], 4000, 5000, text.encode()))
    target = ipaddress.IPv6Address("2001:db8:2::1")
    group = ipaddress.IPv6Address("ff02::1:ff00:0:0") + (int(target) & 0xffffff)
    ns = ipv6_packet("2001:db8:2::2", str(group), 58,
                     struct.pack("!BBHI", 135, 0, 0, 0) + target.packed + b"\x01\x01" + HOST_B, hops=255)
    udp = struct.pack("!HHHH", 4000, 5001, 12, 0) + b"road"
    frames0 = [control(2_000_000, "addr eth0 2001:db8:1::1/64"), control(2_100_000, "addr eth1 2001:db8:2::1/64"),
               control(2_200_000, "write /proc/sys/net/ipv6/conf/all/forwarding 1"),
               (7_000_000, BOARD_MAC + HOST_A + b"\x86\xdd" + ipv6_packet("2001:db8:1::2", "2001:db8:2::2", 17, udp))]
    frames1 = [(6_000_000, b"\x33\x33" + group.packed[-4:] + HOST_B + b"\x86\xdd" + ns)]
    return pb42(d, (), frames0, frames1, initrd="ipv6-host.cpio")


def router_boot(d):
    return pb42(d, ("selftest=router_bench.forward", "router_test=forward_nf"), router_frames(), kernel=SELFTEST_ELF)


def echo_boot(d):
    return pb42(d, (), echo_frames(), initrd="udp-echo.cpio")


# Section title (its start) -> the boot that carries its frame, the anchor
# (a function only that frame runs), and the window kept around the
# anchor's first execution: instructions before and after.
ROADS = {
    "Received on eth0 and forwarded to eth1 (IPv4)": (router_boot, "ip_forward_packet", 40_000, 400_000),
    "Delivered to a local socket": (echo_boot, "udp_v4_receive", 40_000, 200_000),
    "Sent by a program": (echo_boot, "sys_sendto", 40_000, 200_000),
    "A VLAN-routed frame": (vlan_boot, "vlan_rx_to_device", 40_000, 200_000),
    "Bridged between two switch ports": (bridge_boot, "br_forward_unicast", 40_000, 200_000),
    "Bridged, then routed": (bridge_routed_boot, "br_pass_up", 40_000, 200_000),
    "Received on eth0 and forwarded to eth1 (IPv6)": (ipv6_boot, "ip6_forward_packet", 40_000, 200_000),
}


# --- the trace -------------------------------------------------------------------

def symbols(elf):
    """{short name: [address]} of the image's functions, and their
    (addresses, names) in address order."""
    out = {}
    order = []
    r = subprocess.run(["llvm-nm", "-C", "--defined-only", elf], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "tTwW":
            continue
        name = parts[2].split("(", 1)[0].rsplit("::", 1)[-1]
        out.setdefault(name, []).append(int(parts[0], 16))
        order.append((int(parts[0], 16), name))
    order.sort()
    return out, ([a for a, _ in order], [n for _, n in order])


def trace_window(args, anchor_addrs, before, after, log):
    """The executed addresses from `before` instructions ahead of the first
    execution of one of anchor_addrs up to `after` instructions past it,
    and the anchor's index in that list; None when the run ended first."""
    d = tempfile.mkdtemp(prefix="road-")
    fifo = os.path.join(d, "trace")
    os.mkfifo(fifo)
    pats = [b"0x%08x: " % a for a in anchor_addrs]
    with open(log, "wb") as out:
        p = subprocess.Popen([EMU, "-nographic", "-no-reboot", "-icount-limit", "2000000000", "-trace", fifo] + args,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            with open(fifo, "rb") as f:
                keep = before * LINE
                held = b""
                found = -1
                while True:
                    chunk = f.read(1 << 22)
                    if not chunk:
                        return None
                    start = max(0, len(held) - LINE)
                    held += chunk
                    hits = [i for i in (held.find(pat, start) for pat in pats) if i >= 0]
                    if hits:
                        found = min(hits)
                        break
                    if len(held) > keep + LINE:
                        cut = len(held) - keep
                        cut -= cut % LINE
                        held = held[cut:]
                lead = held[:found]
                lead = lead[len(lead) % LINE:][-keep:] if keep else b""
                rest = held[found:]
                while len(rest) < after * LINE:
                    chunk = f.read(1 << 22)
                    if not chunk:
                        break
                    rest += chunk
                rest = rest[:after * LINE]
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            shutil.rmtree(d, ignore_errors=True)
    pcs = [int(l[2:10], 16) for l in (lead + rest).split(b"\n") if len(l) == LINE - 1]
    return pcs, len(lead) // LINE


def rel(path):
    """A source path of the debug information as the page writes it:
    relative to the checkout that built the image."""
    m = re.match(r".*?/((?:arch|init|kernel|mm|fs|block|crypto|lib|drivers|net|ipc|security|include|tests)/.*)", path)
    return m.group(1) if m else path


def chains(elf, pcs, syms):
    """{pc: [(function, file)]}, innermost first, inlined frames included;
    where the debug information names no function (assembly) the symbol
    that covers the address stands in."""
    uniq = sorted(set(pcs))
    r = subprocess.run(["llvm-symbolizer", "--obj=" + elf, "--inlining", "--functions=short"],
                       input="".join("0x%x\n" % a for a in uniq), capture_output=True, text=True, check=True)
    blocks = r.stdout.split("\n\n")
    out = {}
    for a, block in zip(uniq, blocks):
        lines = [l for l in block.splitlines() if l]
        frames = []
        for name, where in zip(lines[0::2], lines[1::2]):
            if name == "??":
                k = bisect.bisect_right(syms[0], a) - 1
                name = syms[1][k] if k >= 0 else name
            name = re.sub(r"<.*>$", "", name)  # a template's instance goes by the template's name
            frames.append((name, rel(where.rsplit(":", 2)[0])))
        out[a] = frames
    return out


def entries(pcs, chain):
    """[(index, {(function, file)})]: where each function's frame begins
    (present at this address and not at the one before)."""
    out = []
    prev = set()
    for i, pc in enumerate(pcs):
        now = set(chain.get(pc, ()))
        new = now - prev
        if new:
            out.append((i, new))
        prev = now
    return out


def find_road(hops, events, anchor_index):
    """Matches hops to function entries around the anchor: the hops after
    the anchor's at their earliest entries in order, those before it at
    their latest. [(hop, index or None)]."""
    def matches(hop, names):
        _, path, fn = hop
        return any(n == fn and f == path for n, f in names)

    at = [None] * len(hops)
    a = next((k for k, h in enumerate(hops)
              if any(matches(h, names) for i, names in events if i == anchor_index)), None)
    if a is None:
        return [(h, None) for h in hops], "the anchor is not one of the section's hops"
    at[a] = anchor_index
    pos = anchor_index
    for k in range(a + 1, len(hops)):
        nxt = next((i for i, names in events if i >= pos and matches(hops[k], names)), None)
        if nxt is not None:
            at[k] = pos = nxt
    pos = anchor_index
    for k in range(a - 1, -1, -1):
        prv = next((i for i, names in reversed(events) if i <= pos and matches(hops[k], names)), None)
        if prv is not None:
            at[k] = pos = prv
    return list(zip(hops, at)), None


def near(events, index, span=6):
    """The functions entered just around an index, for a failure's report."""
    names = []
    for i, ns in events:
        if abs(i - index) < 4000:
            names.extend(sorted("%s:%s" % (os.path.relpath(f, ROOT) if f.startswith("/") else f, n) for n, f in ns))
    return names[:span]


def check_section(title, hops, road, syms, tmp, show=None):
    boot, anchor, before, after = road
    elf = SELFTEST_ELF if boot is router_boot else ELF
    addrs = syms[elf].get(anchor)
    if not addrs:
        return ["%s: the anchor %s is not in %s" % (title, anchor, elf)]
    d = tempfile.mkdtemp(dir=tmp)
    log = os.path.join(d, "console")
    got = trace_window(boot(d), addrs, before, after, log)
    if got is None:
        with open(log, errors="replace") as f:
            tail = f.read()[-2000:]
        return ["%s: the run ended before its frame reached %s\n%s" % (title, anchor, tail)]
    pcs, anchor_index = got
    chain = chains(elf, pcs, syms[elf, "sorted"])
    events = entries(pcs, chain)
    if show:
        os.makedirs(show, exist_ok=True)
        with open(os.path.join(show, re.sub(r"\W+", "_", title).strip("_") + ".txt"), "w") as f:
            for i, names in events:
                f.write("%+8d %s\n" % (i - anchor_index, " ".join(sorted("%s:%s" % (fl, n) for n, fl in names))))
    matched, why = find_road(hops, events, anchor_index)
    if why:
        return ["%s: %s (%s)" % (title, why, anchor)]
    errors = []
    last = None
    for (n, path, fn), i in matched:
        if i is None:
            where = "after %s" % last if last else "before the anchor"
            errors.append("%s: hop %d %s:%s is not executed by the frame in the page's order (%s)" %
                          (title, n, path, fn, where))
        else:
            last = "%s:%s" % (path, fn)
    return errors


def main(argv):
    page = os.path.join(ROOT, "docs", "road-of-a-frame.md")
    only = show = None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--page":
            page = args.pop(0)
        elif a == "--only":
            only = args.pop(0)
        elif a == "--show":
            show = args.pop(0)
        else:
            print(__doc__)
            return 2
    for tool in ("llvm-nm", "llvm-symbolizer"):
        if not shutil.which(tool):
            print("%s is missing (the llvm package)" % tool)
            return 1
    with open(page) as f:
        secs = sections(f.read())
    errors = []
    work = []
    for title, hops in secs:
        road = next((r for t, r in ROADS.items() if title.startswith(t)), None)
        if only and only not in title:
            continue
        if not hops:
            errors.append("%s: names no hop" % title)
        elif road is None:
            errors.append("%s: no frame travels it in tests/docs/check_road.py's ROADS" % title)
        else:
            work.append((title, hops, road))
    if only and not any(only in title for title, _ in secs):
        # A misspelt --only would otherwise check nothing and pass.
        print("--only '%s' matches no section of %s" % (only, page))
        return 1
    syms = {}
    for elf in (ELF, SELFTEST_ELF):
        syms[elf], syms[elf, "sorted"] = symbols(elf)
    with tempfile.TemporaryDirectory() as tmp:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda w: (w[0], len(w[1]), check_section(*w, syms, tmp, show)), work))
    for title, n, errs in results:
        print("%s: %d hops%s" % (title, n, "" if not errs else ", %d not on the frame's road" % len(errs)))
        errors += errs
    for e in errors:
        print(e)
    if errors:
        return 1
    print("every hop of %d sections is executed by its frame, in the page's order" % len(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
