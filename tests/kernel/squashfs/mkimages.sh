#!/usr/bin/env bash
# Builds the compressed read-only images the self-tests mount, with
# Debian's mksquashfs, from a tree made here: OUT/tree.img (4 KiB blocks,
# fragments, lookup table), OUT/noexport.img (no lookup table, 128 KiB
# blocks, no fragments) and OUT/{gzip,lzo,lz4,lzma,zstd}.img (refused
# compressors).
set -euo pipefail
# The images carry their own fixed times (-all-time, -mkfs-time), which the
# self-tests read back; mksquashfs refuses those options beside a
# SOURCE_DATE_EPOCH from the environment.
unset SOURCE_DATE_EPOCH
T=1700000000
out=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$out"

# File contents are a byte pattern of the file's size, so a reader can
# check every byte without a copy of the tree.
pattern() {  # size file
  python3 - "$1" "$2" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, 'wb') as f:
    f.write(bytes((i * 7 + n) & 0xff for i in range(n)))
PY
}
for n in 0 1 4095 4096 4097 5000 65536 200000; do pattern "$n" "$tree/f$n"; done
# A sparse file: 8 KiB of data, 64 KiB of hole, 4 KiB of data.
pattern 8192 "$tree/sparse"
truncate -s $((8192 + 65536)) "$tree/sparse"
pattern 4096 "$tree/tail"
cat "$tree/tail" >> "$tree/sparse"
rm "$tree/tail"
mkdir -p "$tree/d1/d2/d3" "$tree/big" "$tree/ac"
echo deep > "$tree/d1/d2/d3/leaf"
for i in $(seq -w 1 300); do : > "$tree/big/e$i"; done
: > "$tree/ac/a"
: > "$tree/ac/c"
ln -s f4096 "$tree/link"
ln -s "$(printf 'x%.0s' $(seq 1 4095))" "$tree/longlink"
ln "$tree/f1" "$tree/hard"

mksquashfs "$tree" "$out/tree.img" -comp xz -b 4096 -noappend -no-xattrs -all-time $T -mkfs-time $T \
  -p "/dev_c c 644 0 0 1 3" -p "/dev_b b 600 0 0 31 2" -p "/fifo i 644 0 0 f" -p "/sock i 600 0 0 s" -p "/owned f 640 1000 100 echo owned" -quiet >/dev/null
mksquashfs "$tree" "$out/noexport.img" -comp xz -b 131072 -noappend -no-xattrs -no-exports -no-fragments \
  -all-time $T -mkfs-time $T -quiet >/dev/null
# 64 KiB blocks, as the benchmarks read them.
mksquashfs "$tree" "$out/b64k.img" -comp xz -b 65536 -noappend -no-xattrs -all-time $T -mkfs-time $T -quiet >/dev/null
# Every other compressor mksquashfs offers: each refused by name.
for comp in gzip lzo lz4 lzma zstd; do
  mksquashfs "$tree/d1" "$out/$comp.img" -comp "$comp" -noappend -all-time $T -mkfs-time $T -quiet >/dev/null
done
