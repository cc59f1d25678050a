#!/usr/bin/env python3
"""Checks docs/road-of-a-frame.md against the road a frame really takes.

Each section of the page is a numbered list of hops, `file:function` first
on the line; a paragraph's "hops N to M and K of the IPv4 road" stands for
those hops of the page's first section. For each section the table ROADS
below names the frame that travels it: a boot of the emulator with the
frame offered on a capture back end, under the emulator's instruction trace
(-trace), and an anchor, a function only that frame reaches. Around the
anchor's first execution a window of the trace is kept (one run serves the
sections that share a boot); every address in it is turned into its chain
of functions, inlined ones included (llvm-symbolizer on the image's debug
information).

A function is entered only where the trace calls it: at the first
instruction of its out-of-line copy, or where a call site pushes its
inlined frame; coming back into it from a callee or an exception is no
entry. The check follows one frame (a burst's first) from the first hop's
last entry before the anchor: each hop must be entered by that frame, at
its first entry on the frame's stretch of the trace, after the hop before
and in the file the page names (find_road says how the frame's stretch is
told from the next frame's). A hop the frame never enters, or enters out of
the page's order, fails the check. The output names the hops that exist
only inlined, and any two neighbouring hops the frame reaches in both
orders (which a swap would not catch).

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


SWITCH_VLANS = """ifup eth0 10.231.20.1/24
set global 1 enable_vlan 1
set vlan 1 1 vid 1
set vlan 1 1 ports 0t 1 2 3 4
set vlan 1 2 vid 2
set vlan 1 2 ports 0t 5
set global 1 apply
vlan eth0 1
vlan eth0 2
hwaddr eth0.1 02:00:00:00:00:10
ifup eth0.1 10.231.21.1/24
ifup eth0.2 10.231.22.1/24
write /proc/sys/net/ipv4/ip_forward 1
sleep 60000
"""


def switch_vlan_boot(d):
    """The TL-WDR4300 (the AR8327 on GE0, make run's board) set up as a home
    router's switch by swctl.cpio's /init from the console: the LAN VLAN 1
    on ports 1-4, the WAN VLAN 2 on port 5, both tagged on the CPU port;
    eth0.1 10.231.21.1/24, eth0.2 10.231.22.1/24, forwarding on. The WAN
    host 10.231.22.2 on port 5 asks for the board's address first (the
    board learns it); then a datagram from the LAN host 10.231.21.2 on
    port 1 for it comes to the board's address (times from GE0's first
    receive)."""
    cmds = os.path.join(d, "console-in")
    with open(cmds, "w") as f:
        # What reaches the console before /init reads it is lost: blank
        # lines, which swctl passes over, go first.
        f.write("\n" * 64 + SWITCH_VLANS)
    wan_arp = arp_request(HOST_B, [10, 231, 22, 2], [10, 231, 22, 1])
    lan_out = BOARD_MAC + HOST_A + b"\x08\x00" + ipv4_udp([10, 231, 21, 2], [10, 231, 22, 2], 4000, 5001, b"road")
    args = ["-M", "ar9344", "-kernel", ELF, "-initrd", os.path.join(TARGET, "swctl.cpio"),
            "-append", "board=TL-WDR4300 ipv6.disable_ipv6=1", "-serial", "file:" + cmds,
            "-device", "ar8327,bus=mdio0,cpu=gmac0,id=cpu0,port1=p1,port5=p5"]
    for port, frames in ((1, [(3_000_000, lan_out)]), (5, [(2_500_000, wan_arp)])):
        args += pcap_netdev(d, "p%d" % port, frames)
    return args


def pb42(d, words, frames0, frames1=(), initrd=None, kernel=ELF):
    """The PB42's boot: the kernel, the archive built beside it as its RAM
    disk, the command line's words after the board's, both GMACs on
    capture back ends offered the frames."""
    return (["-M", "ar7161", "-kernel", kernel] + (["-initrd", os.path.join(TARGET, initrd)] if initrd else []) +
            ["-append", " ".join((PB42,) + words)] + PHY + pcap_pair(d, frames0, frames1))


def arp_request(mac, ip, target):
    return (b"\xff" * 6 + mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + bytes(ip) +
            bytes(6) + bytes(target) + bytes(18))


def pcap_netdev(d, name, frames):
    """A capture back end offered frames, a list of (microseconds after the
    MAC's first receive start, frame)."""
    path = os.path.join(d, "in-%s.pcap" % name)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for t, fr in frames:
            f.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(fr), len(fr)) + fr)
    return ["-netdev", "pcap,id=%s,in=%s,out=%s" % (name, path, os.path.join(d, "out-%s.pcap" % name))]


def pcap_pair(d, frames0, frames1):
    """Both GMACs on capture back ends: eth0 offered frames0, eth1 frames1."""
    args = []
    for unit, frames in ((0, frames0), (1, frames1)):
        args += pcap_netdev(d, "n%d" % unit, frames) + ["-device", "gmac,unit=%d,netdev=n%d" % (unit, unit)]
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
    learns it), then a datagram from 2001:db8:1::2 for it comes in on eth0,
    and 300 us later one from the same host for the board's UDP echo
    ([::]:7777) at 2001:db8:1::1."""
    def control(t, text):
        return (t, BOARD_MAC + PEER_MAC + b"\x08\x00" +
                ipv4_udp([10, 231, 1, 2], [10, 231, 1, 1], 4000, 5000, text.encode()))
    target = ipaddress.IPv6Address("2001:db8:2::1")
    group = ipaddress.IPv6Address("ff02::1:ff00:0:0") + (int(target) & 0xffffff)
    ns = ipv6_packet("2001:db8:2::2", str(group), 58,
                     struct.pack("!BBHI", 135, 0, 0, 0) + target.packed + b"\x01\x01" + HOST_B, hops=255)
    udp = struct.pack("!HHHH", 4000, 5001, 12, 0) + b"road"
    echo = struct.pack("!HHHH", 4000, 7777, 12, 0) + b"road"
    frames0 = [control(2_000_000, "addr eth0 2001:db8:1::1/64"), control(2_100_000, "addr eth1 2001:db8:2::1/64"),
               control(2_200_000, "write /proc/sys/net/ipv6/conf/all/forwarding 1"),
               (7_000_000, BOARD_MAC + HOST_A + b"\x86\xdd" + ipv6_packet("2001:db8:1::2", "2001:db8:2::2", 17, udp)),
               (7_000_300, BOARD_MAC + HOST_A + b"\x86\xdd" + ipv6_packet("2001:db8:1::2", "2001:db8:1::1", 17, echo))]
    frames1 = [(6_000_000, b"\x33\x33" + group.packed[-4:] + HOST_B + b"\x86\xdd" + ns)]
    return pb42(d, (), frames0, frames1, initrd="ipv6-host.cpio")


def router_boot(d):
    return pb42(d, ("selftest=router_bench.forward", "router_test=forward_nf"), router_frames(), kernel=SELFTEST_ELF)


def echo_boot(d):
    return pb42(d, (), echo_frames(), initrd="udp-echo.cpio")


# Section title (its start) -> the boot that carries its frame, the anchor
# (a function only that frame runs), the window kept around the anchor's
# first execution (instructions before and after), and the functions where
# the frame's road resumes after leaving the trace's thread of calls:
# `tx_reclaim_sent` takes back the transmit ring's oldest descriptors first,
# so the first reclaim after the frame's transmit is its buffer's;
# `qdisc_run_loop` dequeues the flow's oldest packet first; the program's
# next system call is the reader woken by the frame.
TX_DONE = ("tx_reclaim_sent",)
ROADS = {
    "Received on eth0 and forwarded to eth1 (IPv4)": (router_boot, "ip_forward_packet", 40_000, 400_000, TX_DONE),
    "A burst on a loaded port (IPv4)": (router_boot, "fq_codel_enqueue", 40_000, 400_000, ("qdisc_run_loop",) + TX_DONE),
    "Delivered to a local socket": (echo_boot, "udp_v4_receive", 40_000, 200_000, ("mips_syscall_entry",)),
    "Sent by a program": (echo_boot, "sys_sendto", 40_000, 200_000, ()),
    "A VLAN-routed frame": (switch_vlan_boot, "ip_forward_packet", 40_000, 200_000, TX_DONE),
    "Bridged between two switch ports": (bridge_boot, "br_forward_unicast", 40_000, 200_000, ()),
    "Bridged, then routed": (bridge_routed_boot, "br_pass_up", 40_000, 200_000, TX_DONE),
    "Received on eth0 and forwarded to eth1 (IPv6)": (ipv6_boot, "ip6_forward_packet", 40_000, 400_000, TX_DONE),
    "Delivered to a local socket (UDP over IPv6)": (ipv6_boot, "udpv6_receive", 40_000, 400_000,
                                                    ("mips_syscall_entry",)),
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
    """{pc: [(function, file, line)]}, outermost first, inlined frames
    included (an outer frame's line is the call site of the frame inside
    it); where the debug information names no function (assembly) the
    symbol that covers the address stands in."""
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
            path, line = (where.rsplit(":", 2) + ["0", "0"])[:2]
            frames.append((name, rel(path), line))
        out[a] = frames[::-1]
    return out


def same_instance(frames, prev, d):
    """True when the frame at depth d of two chains is one inlined copy:
    the same functions down to it, reached through the same call sites."""
    return (d < len(prev) and [f[:2] for f in frames[:d + 1]] == [f[:2] for f in prev[:d + 1]] and
            [f[2] for f in frames[:d]] == [f[2] for f in prev[:d]])


def entries(pcs, chain, syms):
    """[(index, {(function, file)})]: where the trace enters a function by a
    call; and {(index, (function, file))}: those of them that call an
    out-of-line function. An out-of-line function is entered at its
    symbol's first instruction (with whatever is inlined there); an inlined
    one where its call site pushes it: its frame is at this address and was
    not at the one before, both addresses in one symbol. Coming back into a
    function (a callee's return, an exception's) enters nothing."""
    starts = set(syms[0])
    out = []
    called = set()
    prev_sym = prev = None
    for i, pc in enumerate(pcs):
        k = bisect.bisect_right(syms[0], pc) - 1
        frames = chain.get(pc, ())
        if pc in starts:
            new = {(n, f) for n, f, _ in frames}
            if frames:
                called.add((i, frames[0][:2]))
        elif k == prev_sym and prev is not None:
            # The frames below the outermost, each identified by the path of
            # call sites that leads to it.
            new = set()
            for d in range(1, len(frames)):
                if not same_instance(frames, prev, d):
                    new.update((n, f) for n, f, _ in frames[d:])
                    break
        else:
            new = set()
        if new:
            out.append((i, new))
        prev_sym, prev = k, frames
    return out, called


def find_road(hops, events, anchor_index, resumes=()):
    """Follows the section's frame through the function entries: [(hop,
    index or None)], or a reason the road cannot be followed at all.

    The frame's road starts at the last entry of the first hop before the
    anchor. From there the hops are taken in the page's order, each at its
    first entry within a leg, a stretch of the trace that is this frame's
    alone (for a hop the page names twice, its first entry after the
    earlier place); that entry must not come before the hop before's. A hop
    with no entry in the leg is not on the frame's road: an entry of it
    elsewhere is another frame's.

    The first leg ends where a hop the frame passed before the anchor (and
    that the page does not name again after it) is called again after the
    anchor: another frame of the burst, or the next interrupt, has begun. A
    later leg ends where its own first hop is called again. The section's
    `resumes` are the functions where the frame's road picks up after it
    has waited (its buffer reclaimed in a later poll, its reader woken):
    each begins a new leg at its first entry after the hop before, unless
    the frame's leg has passed it already."""
    events, called = events
    where = {}
    for i, names in events:
        for name in names:
            where.setdefault(name, []).append(i)
    keys = [(fn, path) for _, path, fn in hops]

    def entries_of(key, lo, hi=None):
        out = where.get(key, [])
        k = bisect.bisect_left(out, lo)
        return [i for i in out[k:] if hi is None or i < hi]

    a = next((k for k, key in enumerate(keys) if anchor_index in where.get(key, ())), None)
    if a is None:
        return [(h, None) for h in hops], "the anchor is not one of the section's hops"
    first = [i for i in where.get(keys[0], ()) if i <= anchor_index]
    at = [None] * len(hops)
    if not first:
        return list(zip(hops, at)), None
    at[0] = pos = first[-1]
    first_leg = True
    leg_start = pos
    passed = [0]         # the hops of the current leg

    def leg_end(k):
        # The first leg ends where a hop the frame passed on its way to the
        # anchor is called again after it: the next frame's receive; a later
        # leg where its first hop is called again. Only calls of out-of-line
        # copies count: an inlined function's frame comes and goes as the
        # compiler interleaves its code with its caller's, and a function the
        # frame calls twice on its way (a second route lookup) is no end.
        if first_leg:
            firsts = [j for j in passed if j < a and keys[j] not in keys[a + 1:]]
            after = anchor_index
        else:
            firsts, after = passed[:1], None
        ends = [next((i for i in entries_of(keys[j], max(at[j], after or 0) + 1) if (i, keys[j]) in called), None)
                for j in firsts]
        return min((e for e in ends if e is not None), default=None)

    for k in range(1, len(hops)):
        if hops[k][2] in resumes:
            # The frame waited (in a ring, a queue, a socket): its road
            # picks up at the next entry and a new leg begins there.
            later = entries_of(keys[k], pos)
            if later and not entries_of(keys[k], leg_start, pos):
                first_leg = False
                at[k] = pos = leg_start = later[0]
                passed = [k]
            continue
        seen = [at[j] for j in passed if keys[j] == keys[k]]
        here = entries_of(keys[k], max(seen) + 1 if seen else leg_start, leg_end(k))
        if here and here[0] >= pos:
            at[k] = pos = here[0]
            passed.append(k)
    if at[a] != anchor_index:
        at[a] = None
    return list(zip(hops, at)), None


def swaps_that_pass(hops, events, anchor_index, resumes=()):
    """The neighbouring hops the frame reaches in either order: swapped,
    the road still holds."""
    out = []
    for k in range(len(hops) - 1):
        if hops[k][1:] == hops[k + 1][1:]:
            continue
        sw = list(hops)
        sw[k], sw[k + 1] = sw[k + 1], sw[k]
        matched, why = find_road(sw, events, anchor_index, resumes)
        if not why and all(i is not None for _, i in matched):
            out.append((hops[k], hops[k + 1]))
    return out


def trace_boot(boot, group, syms, tmp, show=None):
    """Runs one boot under the trace for the sections its frames travel
    (group: [(title, road)]); one window is kept, around the first of their
    anchors. {title: (the function entries and calls, the anchor's index
    among the executed instructions, the image) or an error's text}."""
    elf = SELFTEST_ELF if boot is router_boot else ELF
    out = {}
    anchors = {}
    for title, road in group:
        addrs = syms[elf].get(road[1])
        if addrs:
            anchors[title] = set(addrs)
        else:
            out[title] = "%s: the anchor %s is not in %s" % (title, road[1], elf)
    if not anchors:
        return out
    d = tempfile.mkdtemp(dir=tmp)
    log = os.path.join(d, "console")
    before = max(road[2] for _, road in group)
    after = max(road[3] for _, road in group)
    got = trace_window(boot(d), sorted(set().union(*anchors.values())), before, after, log)
    if got is None:
        with open(log, errors="replace") as f:
            tail = f.read()[-2000:]
        for title in anchors:
            out[title] = "%s: the run ended before its frame reached %s\n%s" % (title, dict(group)[title][1], tail)
        return out
    pcs, _ = got
    chain = chains(elf, pcs, syms[elf, "sorted"])
    events, called = entries(pcs, chain, syms[elf, "sorted"])
    for title, addrs in anchors.items():
        anchor_index = next((i for i, pc in enumerate(pcs) if pc in addrs), None)
        if anchor_index is None:
            out[title] = "%s: the frame did not reach %s within the trace's window" % (title, dict(group)[title][1])
            continue
        out[title] = (events, called), anchor_index, elf
        if show:
            os.makedirs(show, exist_ok=True)
            with open(os.path.join(show, re.sub(r"\W+", "_", title).strip("_") + ".txt"), "w") as f:
                for i, names in events:
                    f.write("%+8d %s\n" % (i - anchor_index, " ".join(sorted("%s:%s" % (fl, n) for n, fl in names))))
    return out


def load_symbols():
    """symbols() of both images, read side by side."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        got = dict(zip((ELF, SELFTEST_ELF), pool.map(symbols, (ELF, SELFTEST_ELF))))
    syms = {}
    for elf, (names, order) in got.items():
        syms[elf], syms[elf, "sorted"] = names, order
    return syms


def trace_all(work, syms, show=None):
    """Each section's trace ({title: as trace_boot gives}): one run of the
    emulator for the sections that share a boot, the runs side by side (a
    handful: each is one emulator and its reader)."""
    groups = {}
    for title, _, road in work:
        groups.setdefault(road[0], []).append((title, road))
    traces = {}
    with tempfile.TemporaryDirectory() as tmp:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(groups), 8))) as pool:
            for got in pool.map(lambda g: trace_boot(g[0], g[1], syms, tmp, show), groups.items()):
                traces.update(got)
    return traces


def road_of(title):
    """The ROADS entry of a section, by its title's start (the longest that
    fits)."""
    fits = [t for t in ROADS if title.startswith(t)]
    return ROADS[max(fits, key=len)] if fits else None


def judge(title, hops, traced, syms, resumes=()):
    """The section's errors against its trace, and its remarks: the hops
    only inlined in the image (entered where a call site pushes them) and
    the neighbouring hops the frame reaches in both orders (a swap of them
    would pass)."""
    events, anchor_index, elf = traced
    matched, why = find_road(hops, events, anchor_index, resumes)
    if why:
        return ["%s: %s" % (title, why)], []
    errors = []
    last = None
    for (n, path, fn), i in matched:
        if i is None:
            where = "after %s" % last if last else "before the anchor"
            errors.append("%s: hop %d %s:%s is not executed by the frame in the page's order (%s)" %
                          (title, n, path, fn, where))
        else:
            last = "%s:%s" % (path, fn)
    remarks = []
    if not errors:
        inlined = sorted({"%s:%s" % (path, fn) for _, path, fn in hops if fn not in syms[elf]})
        if inlined:
            remarks.append("%s: only inlined (entered where a call site pushes them): %s" % (title, ", ".join(inlined)))
        for x, y in swaps_that_pass(hops, events, anchor_index, resumes):
            remarks.append("%s: reached in both orders: hops %d %s:%s and %d %s:%s" %
                           (title, x[0], x[1], x[2], y[0], y[1], y[2]))
    return errors, remarks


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
        road = road_of(title)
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
    syms = load_symbols()
    traces = trace_all(work, syms, show)
    results = []
    for title, hops, road in work:
        traced = traces[title]
        errs, remarks = ([traced], []) if isinstance(traced, str) else judge(title, hops, traced, syms, road[4])
        results.append((title, len(hops), errs, remarks))
    for title, n, errs, remarks in results:
        print("%s: %d hops%s" % (title, n, "" if not errs else ", %d not on the frame's road" % len(errs)))
        for r in remarks:
            print("  " + r)
        errors += errs
    for e in errors:
        print(e)
    if errors:
        return 1
    print("every hop of %d sections is executed by its frame, in the page's order" % len(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
