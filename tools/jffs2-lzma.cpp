// The host's side of the flash journalling file system's lzma nodes, coded by
// the same LZMA SDK sources and with the same properties as the kernel's
// compressor (level 9, an 8 KiB dictionary, lc 0, lp 0, pb 0, 273 fast
// bytes; the node holds the bare stream, without properties, sizes or end
// mark). No packaged tool writes such nodes, so this one makes them for the
// kernel to read and reads the ones the kernel wrote.
//
//   jffs2-lzma encode [-e ERASESIZE] IN OUT
//     Copies a big-endian image, storing each uncompressed data node of a
//     regular file as lzma where that saves space. A node keeps its place:
//     the space it no longer needs becomes a padding node, so every other
//     node keeps its offset. An image with summaries is refused: their
//     records would name the old lengths.
//   jffs2-lzma decode [-e ERASESIZE] IMG [DIR]
//     Walks every node of a big-endian image, checks its header, node, name
//     and data CRCs, decodes every compressed data node (lzma and the
//     byte-run coder) and rebuilds the tree: one line per name on standard
//     output ("PATH MODE UID GID SIZE", in octal mode), regular files written
//     under DIR and symbolic links made there when DIR is given. The last
//     line counts the nodes ("nodes N inodes N dirents N lzma N rtime N
//     zero N none N"). Any damaged node or data that does not decode is
//     reported on standard error, and the exit status is 1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

constexpr u16 MAGIC = 0x1985;
constexpr u16 ACCURATE = 0x2000;
constexpr u16 NODETYPE_DIRENT = 0xe001, NODETYPE_INODE = 0xe002, NODETYPE_PADDING = 0x2004,
              NODETYPE_SUMMARY = 0x2006;
constexpr u8 COMPR_NONE = 0x00, COMPR_ZERO = 0x01, COMPR_RTIME = 0x02, COMPR_LZMA = 0x08;
constexpr u32 HEADER = 12, INODE_HEADER = 68, DIRENT_HEADER = 40;
constexpr u32 END_MARKER = 0xdeadc0de;
constexpr u32 S_TYPE = 0170000, S_REG = 0100000, S_DIR = 0040000, S_LNK = 0120000;

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (24 - 8 * i));
}
u32 pad4(u32 n) { return (n + 3) & ~3u; }

// The file system's CRC: reflected 0xEDB88320, seed 0, no final inversion.
u32 crc32(const u8 *p, size_t len) {
  static u32 table[256];
  if (!table[1])
    for (u32 i = 0; i < 256; i++) {
      u32 c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  u32 crc = 0;
  while (len--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

// The header CRC counts the accurate bit as set, so that clearing it in
// place (obsoleting the node) leaves the CRC valid.
u32 header_crc(const u8 *node) {
  u8 h[8];
  memcpy(h, node, 8);
  put16(h + 2, be16(h + 2) | ACCURATE);
  return crc32(h, 8);
}

// --- the SDK's coder with the kernel's properties ----------------------------

void *sdk_alloc(void *, size_t size) { return size ? malloc(size) : nullptr; }
void sdk_free(void *, void *address) { free(address); }
ISzAlloc sdk_alloc_pair = {sdk_alloc, sdk_free};

void lzma_set_props(CLzmaEncProps *props) {
  LzmaEncProps_Init(props);
  props->level = 9;
  props->dictSize = 8192;
  props->lc = 0;
  props->lp = 0;
  props->pb = 0;
  props->fb = 273;
}

struct Lzma {
  CLzmaEncHandle enc = nullptr;
  Byte props[LZMA_PROPS_SIZE];
  SizeT props_size = sizeof props;

  bool init() {
    enc = LzmaEnc_Create(&sdk_alloc_pair);
    if (!enc) return false;
    CLzmaEncProps p;
    lzma_set_props(&p);
    return LzmaEnc_SetProps(enc, &p) == SZ_OK && LzmaEnc_WriteProperties(enc, props, &props_size) == SZ_OK;
  }
  ~Lzma() {
    if (enc) LzmaEnc_Destroy(enc, &sdk_alloc_pair, &sdk_alloc_pair);
  }
  // The encoded stream if it fits `limit` bytes.
  bool encode(const u8 *src, u32 len, u32 limit, std::vector<u8> &out) {
    out.resize(limit);
    SizeT n = limit;
    if (LzmaEnc_MemEncode(enc, out.data(), &n, src, len, 0, nullptr, &sdk_alloc_pair, &sdk_alloc_pair) !=
        SZ_OK)
      return false;
    out.resize(n);
    return true;
  }
  // Decoded exactly as the kernel does: stop when the output is full; an
  // error, an unfinished stream or a short output fails.
  bool decode(const u8 *src, u32 len, u8 *out, u32 dlen) {
    SizeT dl = dlen, sl = len;
    ELzmaStatus status;
    SRes ret = LzmaDecode(out, &dl, src, &sl, props, (unsigned)props_size, LZMA_FINISH_ANY, &status,
                          &sdk_alloc_pair);
    return ret == SZ_OK && status != LZMA_STATUS_NOT_FINISHED && dl == dlen;
  }
};

// The byte-run coder's decoder, bounded: pairs past the input or a run past
// the output make the data corrupt.
bool rtime_decode(const u8 *src, u32 len, u8 *out, u32 dlen) {
  u32 positions[256] = {};
  u32 p = 0, q = 0;
  while (q < dlen) {
    if (p + 2 > len) return false;
    u8 v = src[p], r = src[p + 1];
    p += 2;
    out[q++] = v;
    u32 b = positions[v];
    positions[v] = q;
    if (r > dlen - q) return false;
    for (u32 i = 0; i < r; i++) out[q + i] = out[b + i];
    q += r;
  }
  return true;
}

// --- the node walk --------------------------------------------------------------

int errors;

void complain(const char *fmt, u32 offset) {
  fprintf(stderr, "jffs2-lzma: ");
  fprintf(stderr, fmt, offset);
  fputc('\n', stderr);
  errors++;
}

// Calls visit(offset, node, padded length) for every node whose header is
// sound, block by block, as the mount's scan steps: erased words and filler
// are skipped a word at a time, an end marker ends the file system.
template <typename Visit>
void walk(const std::vector<u8> &img, u32 erase, Visit visit) {
  for (u32 block = 0; block < img.size(); block += erase) {
    u32 end = std::min<u32>(block + erase, (u32)img.size());
    if (end - block >= 4 && be32(&img[block]) == END_MARKER) return;
    for (u32 off = block; off + HEADER <= end;) {
      const u8 *n = &img[off];
      u16 magic = be16(n);
      if (magic != MAGIC) {
        off += 4;
        continue;
      }
      u32 totlen = be32(n + 4);
      if (header_crc(n) != be32(n + 8) || totlen < HEADER || totlen > end - off) {
        complain(
            header_crc(n) != be32(n + 8) ? "bad header CRC at 0x%08x" : "node at 0x%08x runs off its block",
            off);
        off += 4;
        continue;
      }
      visit(off, n, std::min(pad4(totlen), end - off));
      off += pad4(totlen);
    }
  }
}

bool read_file(const char *path, std::vector<u8> &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file(const std::string &path, const u8 *data, size_t len) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, len, f) == len;
  return fclose(f) == 0 && ok;
}

// --- encode --------------------------------------------------------------------

int encode(std::vector<u8> &img, u32 erase, const char *out) {
  Lzma lz;
  if (!lz.init()) {
    fprintf(stderr, "jffs2-lzma: cannot set up the LZMA encoder\n");
    return 1;
  }
  unsigned coded = 0, summaries = 0;
  std::vector<u8> packed;
  walk(img, erase, [&](u32 off, const u8 *, u32 padded) {
    u8 *n = &img[off];
    u16 type = be16(n + 2);
    if (type == NODETYPE_SUMMARY) summaries++;
    if (type != NODETYPE_INODE || padded < INODE_HEADER) return;
    u32 csize = be32(n + 48), dsize = be32(n + 52);
    if ((be32(n + 20) & S_TYPE) != S_REG || n[56] != COMPR_NONE || csize == 0 || csize != dsize ||
        INODE_HEADER + csize > be32(n + 4) || crc32(n, 60) != be32(n + 64) ||
        crc32(n + 68, csize) != be32(n + 60))
      return;
    if (!lz.encode(n + INODE_HEADER, csize, csize, packed)) return;
    u32 old_len = pad4(INODE_HEADER + csize), new_len = pad4(INODE_HEADER + (u32)packed.size());
    // What is freed must hold a padding node's header, or be nothing.
    if (new_len != old_len && new_len + HEADER > old_len) return;
    memset(n + INODE_HEADER, 0, old_len - INODE_HEADER);
    memcpy(n + INODE_HEADER, packed.data(), packed.size());
    put32(n + 4, INODE_HEADER + (u32)packed.size());
    put32(n + 8, header_crc(n));
    put32(n + 48, (u32)packed.size());
    n[56] = COMPR_LZMA;
    n[57] = 0;
    put32(n + 60, crc32(n + INODE_HEADER, packed.size()));
    put32(n + 64, crc32(n, 60));
    if (new_len < old_len) {
      u8 *pad = n + new_len;
      put16(pad, MAGIC);
      put16(pad + 2, NODETYPE_PADDING);
      put32(pad + 4, old_len - new_len);
      put32(pad + 8, header_crc(pad));
    }
    coded++;
  });
  if (summaries) {
    fprintf(stderr, "jffs2-lzma: the image holds summaries; code it before summarising\n");
    return 1;
  }
  if (errors || !write_file(out, img.data(), img.size())) {
    if (!errors) fprintf(stderr, "jffs2-lzma: cannot write %s: %s\n", out, strerror(errno));
    return 1;
  }
  printf("lzma %u\n", coded);
  return 0;
}

// --- decode --------------------------------------------------------------------

struct DataNode {
  u32 version, offset, isize, mode, uid, gid;
  std::vector<u8> data;  // dsize bytes, decoded
};

struct Dirent {
  u32 version, ino;
};

int decode(const std::vector<u8> &img, u32 erase, const char *dir) {
  Lzma lz;
  if (!lz.init()) {
    fprintf(stderr, "jffs2-lzma: cannot set up the LZMA coder\n");
    return 1;
  }
  if (dir && mkdir(dir, 0755) && errno != EEXIST) {
    fprintf(stderr, "jffs2-lzma: cannot make %s: %s\n", dir, strerror(errno));
    return 1;
  }
  std::map<u32, std::vector<DataNode>> inodes;
  std::map<std::pair<u32, std::string>, Dirent> names;
  unsigned nodes = 0, ninodes = 0, ndirents = 0, counts[256] = {};
  walk(img, erase, [&](u32 off, const u8 *n, u32 padded) {
    nodes++;
    u16 type = be16(n + 2);
    u32 totlen = be32(n + 4);
    if (!(type & ACCURATE)) return;  // obsolete
    if (type == NODETYPE_INODE) {
      if (totlen < INODE_HEADER || crc32(n, 60) != be32(n + 64))
        return complain("bad inode node CRC at 0x%08x", off);
      u32 csize = be32(n + 48), dsize = be32(n + 52);
      if (INODE_HEADER + csize != totlen)
        return complain("inode node at 0x%08x: csize does not fill totlen", off);
      const u8 *data = n + INODE_HEADER;
      if (crc32(data, csize) != be32(n + 60)) return complain("bad data CRC at 0x%08x", off);
      DataNode d{be32(n + 16), be32(n + 44), be32(n + 28), be32(n + 20), be16(n + 24), be16(n + 26), {}};
      d.data.resize(dsize);
      u8 compr = n[56];
      bool ok = true;
      if (compr == COMPR_NONE)
        ok = csize == dsize && (memcpy(d.data.data(), data, csize), true);
      else if (compr == COMPR_ZERO)
        ok = csize == 0;
      else if (compr == COMPR_RTIME)
        ok = rtime_decode(data, csize, d.data.data(), dsize);
      else if (compr == COMPR_LZMA)
        ok = lz.decode(data, csize, d.data.data(), dsize);
      else
        return complain("inode node at 0x%08x: compression type not known", off);
      if (!ok) return complain("inode node at 0x%08x: the data does not decode", off);
      if (dsize) counts[compr]++;
      ninodes++;
      inodes[be32(n + 12)].push_back(std::move(d));
    } else if (type == NODETYPE_DIRENT) {
      u32 nsize = totlen >= DIRENT_HEADER ? n[28] : 0;
      if (totlen < DIRENT_HEADER || crc32(n, 32) != be32(n + 32))
        return complain("bad directory entry CRC at 0x%08x", off);
      if (DIRENT_HEADER + nsize != totlen || crc32(n + DIRENT_HEADER, nsize) != be32(n + 36))
        return complain("bad directory entry name at 0x%08x", off);
      std::string name((const char *)n + DIRENT_HEADER, nsize);
      Dirent e{be32(n + 16), be32(n + 20)};
      auto key = std::make_pair(be32(n + 12), name);
      auto it = names.find(key);
      if (it == names.end() || it->second.version < e.version) names[key] = e;
      ndirents++;
    }
    (void)padded;
  });

  // The tree from the root: per parent and name the entry of the highest
  // version wins; an inode's newest node gives its attributes and size, and
  // its data nodes laid over each other in version order give the bytes.
  std::map<u32, std::vector<std::pair<std::string, u32>>> children;
  for (auto &[key, e] : names)
    if (e.ino) children[key.first].push_back({key.second, e.ino});
  std::vector<std::pair<std::string, u32>> todo = {{"", 1}};
  while (!todo.empty()) {
    auto [path, ino] = todo.back();
    todo.pop_back();
    auto it = inodes.find(ino);
    if (it == inodes.end()) {
      if (ino != 1)
        fprintf(stderr, "jffs2-lzma: %s names inode %u, which has no node\n", path.c_str(), ino), errors++;
      if (ino != 1) continue;
    }
    std::vector<DataNode> *list = it == inodes.end() ? nullptr : &it->second;
    u32 mode = S_DIR | 0755, uid = 0, gid = 0, size = 0;
    std::vector<u8> bytes;
    if (list) {
      std::stable_sort(list->begin(), list->end(),
                       [](const DataNode &a, const DataNode &b) { return a.version < b.version; });
      const DataNode &latest = list->back();
      mode = latest.mode;
      uid = latest.uid;
      gid = latest.gid;
      size = latest.isize;
      if ((mode & S_TYPE) == S_REG) {
        bytes.assign(size, 0);
        for (const DataNode &d : *list)
          for (u32 i = 0; i < d.data.size() && d.offset + i < size; i++) bytes[d.offset + i] = d.data[i];
      } else if ((mode & S_TYPE) == S_LNK) {
        // The target is the data of the newest node that carries any; a
        // link written with size 0 has its target's length, as the mount
        // reads it.
        for (const DataNode &d : *list)
          if (!d.data.empty()) bytes = d.data;
        if (!size) size = (u32)latest.data.size();
      }
    }
    if (!path.empty()) printf("%s %o %u %u %u\n", path.c_str(), mode, uid, gid, size);
    std::string at = dir ? std::string(dir) + path : "";
    if ((mode & S_TYPE) == S_DIR) {
      if (dir && !path.empty() && mkdir(at.c_str(), 0755) && errno != EEXIST)
        fprintf(stderr, "jffs2-lzma: cannot make %s: %s\n", at.c_str(), strerror(errno)), errors++;
      auto &kids = children[ino];
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back({path + "/" + k->first, k->second});
    } else if (dir && (mode & S_TYPE) == S_REG) {
      if (!write_file(at, bytes.data(), bytes.size()))
        fprintf(stderr, "jffs2-lzma: cannot write %s: %s\n", at.c_str(), strerror(errno)), errors++;
    } else if (dir && (mode & S_TYPE) == S_LNK) {
      std::string target(bytes.begin(), bytes.end());
      if (symlink(target.c_str(), at.c_str()))
        fprintf(stderr, "jffs2-lzma: cannot link %s: %s\n", at.c_str(), strerror(errno)), errors++;
    }
  }
  printf("nodes %u inodes %u dirents %u lzma %u rtime %u zero %u none %u\n", nodes, ninodes, ndirents,
         counts[COMPR_LZMA], counts[COMPR_RTIME], counts[COMPR_ZERO], counts[COMPR_NONE]);
  return errors ? 1 : 0;
}

int usage() {
  fprintf(stderr,
          "usage: jffs2-lzma encode [-e ERASESIZE] IN OUT\n"
          "       jffs2-lzma decode [-e ERASESIZE] IMG [DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  u32 erase = 0x10000;
  int i = 2;
  if (i + 1 < argc && !strcmp(argv[i], "-e")) {
    char *end;
    unsigned long v = strtoul(argv[i + 1], &end, 0);
    if (*end || v < 4096 || v % 4) return usage();
    erase = (u32)v;
    i += 2;
  }
  std::vector<const char *> args(argv + i, argv + argc);
  if (args.empty()) return usage();
  std::vector<u8> img;
  if (!read_file(args[0], img)) {
    fprintf(stderr, "jffs2-lzma: cannot read %s: %s\n", args[0], strerror(errno));
    return 1;
  }
  if (mode == "encode" && args.size() == 2) return encode(img, erase, args[1]);
  if (mode == "decode" && args.size() <= 2) return decode(img, erase, args.size() == 2 ? args[1] : nullptr);
  return usage();
}
