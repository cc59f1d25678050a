#!/usr/bin/env bash
# Builds the partition-table fixtures the self-tests load into the RAM test
# disk: tables written by Debian's sfdisk and sgdisk on image files, damaged
# copies made with dd, and a few sectors no tool writes (a looping extended
# chain, a FAT boot sector without a table, an AIX label). Each image is
# stored sparse, as its nonzero sectors: a big-endian count, then per sector
# its number and its 512 bytes.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

sparse() {  # image name
  python3 - "$1" "$out/$2.bin" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
secs = [(i, data[i * 512:(i + 1) * 512]) for i in range(len(data) // 512)]
secs = [(i, s) for i, s in secs if any(s)]
with open(dst, 'wb') as f:
    f.write(struct.pack('>I', len(secs)))
    for i, s in secs:
        f.write(struct.pack('>I', i) + s)
PY
}

dos() {  # name size script
  truncate -s "$2" "$work/$1.img"
  printf '%b' "$3" | sfdisk -q --no-reread --no-tell-kernel "$work/$1.img" >/dev/null
  sparse "$work/$1.img" "$1"
}

# Two primaries; the second a RAID member.
dos dos2 2M 'label: dos\nlabel-id: 0x0a1b2c3d\nstart=2048, size=1024, type=83\nstart=3072, size=1024, type=fd\n'
# One primary and an extended partition with four logicals.
dos dosext 4M 'label: dos\nlabel-id: 0x11223344\nstart=2048, size=1024, type=83\nstart=3072, size=5120, type=5\nstart=4096, size=512, type=83\nstart=5120, size=512, type=83\nstart=6144, size=512, type=83\nstart=7168, size=512, type=83\n'
# A second partition that runs past the end of a 4096-sector disk: the
# image is larger than the disk the tests load it into.
dos doseod 4M 'label: dos\nlabel-id: 0x55667788\nstart=2048, size=1024, type=83\nstart=3072, size=2048, type=83\nstart=6000, size=1000, type=83\n'

# A GUID table: one partition named "root" of the RAID type. The disk's
# own GUID is given too, so the fixture is the same at every build.
truncate -s 4M "$work/gpt.img"
sgdisk -o -U fedcba98-7654-3210-fedc-ba9876543210 -n 1:2048:+1M -c 1:root -t 1:A19D880F-05FC-4D3B-A006-743F0F84911E \
  -u 1:01234567-89ab-cdef-0123-456789abcdef "$work/gpt.img" >/dev/null
sparse "$work/gpt.img" gpt
# Its alternate header broken (the last sector), then its primary (LBA 1).
cp "$work/gpt.img" "$work/gptalt.img"
dd if=/dev/zero of="$work/gptalt.img" bs=512 seek=8191 count=1 conv=notrunc status=none
sparse "$work/gptalt.img" gptalt
cp "$work/gpt.img" "$work/gptpri.img"
dd if=/dev/zero of="$work/gptpri.img" bs=512 seek=1 count=1 conv=notrunc status=none
sparse "$work/gptpri.img" gptpri
# Only the protective record: both headers gone.
cp "$work/gptpri.img" "$work/pmbr.img"
dd if=/dev/zero of="$work/pmbr.img" bs=512 seek=8191 count=1 conv=notrunc status=none
sparse "$work/pmbr.img" pmbr
# Without its protective MBR: used only with "gpt".
cp "$work/gpt.img" "$work/gptnombr.img"
dd if=/dev/zero of="$work/gptnombr.img" bs=512 seek=0 count=1 conv=notrunc status=none
sparse "$work/gptnombr.img" gptnombr

# Sectors no tool makes.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def record(boot, typ, start, n):
    return struct.pack('<B3sB3sII', boot, b'\0\0\0', typ, b'\0\0\0', start, n)
def mbr(recs, head=b''):
    s = bytearray(512)
    s[:len(head)] = head
    for i, r in enumerate(recs):
        s[446 + 16 * i:462 + 16 * i] = r
    s[510:512] = b'\x55\xaa'
    return s
def write(name, sectors, size=4096):
    img = bytearray(size * 512)
    for n, s in sectors.items():
        img[n * 512:(n + 1) * 512] = s
    open('%s/%s.img' % (work, name), 'wb').write(img)
# An extended chain whose link points back at itself: no logical inside.
write('loop', {0: mbr([record(0, 0x05, 2048, 2048)]),
               2048: mbr([record(0, 0x05, 0, 2048)])})
# A FAT boot sector: no valid boot indicator, plausible FAT fields.
fat = bytearray(512)
fat[0:3] = b'\xeb\x3c\x90'
fat[14:16] = struct.pack('<H', 1)
fat[16] = 2
fat[21] = 0xf8
fat[446] = 0x29
fat[510:512] = b'\x55\xaa'
write('fat', {0: fat})
# An AIX label with its LVM mark in sector 7.
aix = bytearray(512)
aix[0:4] = b'\xc9\xc2\xd4\xc1'
lvm = bytearray(512)
lvm[0:4] = b'_LVM'
write('aix', {0: aix, 7: lvm})
PY
for n in loop fat aix; do sparse "$work/$n.img" "$n"; done
