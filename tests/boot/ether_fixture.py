"""The PB42 board's Ethernet for the boot tests and benchmarks: its command
line and PHY, eth0's and the peer's addresses, and the capture files the
emulator replays into the MAC (write_pcap) and writes of what it sent
(read_pcap)."""
import struct

PB42 = "machtype=PB42 ethaddr=02:00:00:00:00:10"
PHY = ["-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]
ETH0 = bytes.fromhex("020000000010")
PEER = bytes.fromhex("0200000000aa")


def write_pcap(path, frames, start_us=2_000_000, gap_us=125, burst=1, spacing_us=1):
    """Frames from start_us after the link came up, gap_us apart on average;
    with burst=N, in bursts of N frames spacing_us apart, a burst every
    N * gap_us."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            t = start_us + (i // burst) * burst * gap_us + (i % burst) * spacing_us
            f.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(fr), len(fr)))
            f.write(fr)


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    assert magic == 0xa1b2c3d4, hex(magic)
    pos, out = 24, []
    while pos < len(data):
        _, _, incl, _ = struct.unpack("<IIII", data[pos:pos + 16])
        out.append(data[pos + 16:pos + 16 + incl])
        pos += 16 + incl
    return out
