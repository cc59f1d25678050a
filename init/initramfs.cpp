// The initramfs unpacker: a byte-stream state machine over newc cpio
// archives that can be fed in chunks of any size, so the same code takes a
// whole archive in memory and the output of a decompressor. Entries become
// files, directories, nodes and links through the ordinary file-system
// calls, with the archive's owners, modes and times. The first error is
// kept and the rest of the input ignored; the caller decides what an error
// means.
#include <veska/compiler.h>
#include <veska/decompress.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/kstrtox.h>
#include <veska/limits.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "initramfs_vfs.h"

namespace vfs = initramfs_vfs;

namespace {

constexpr unsigned CPIO_HEADER_SIZE = 110;

// The file types of the archive's mode field.
constexpr unsigned C_IFMT = 0170000, C_ISDIR = 0040000, C_ISREG = 0100000, C_ISLNK = 0120000,
                   C_ISCHR = 0020000, C_ISBLK = 0060000, C_ISFIFO = 0010000, C_ISSOCK = 0140000;

// The header and the name together end on a 4-byte boundary: the name
// area is the name padded so that 110 + area is a multiple of 4.
constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3ul) + 2; }
static_assert((CPIO_HEADER_SIZE + N_ALIGN(1)) % 4 == 0 && (CPIO_HEADER_SIZE + N_ALIGN(4)) % 4 == 0);

enum cpio_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// The unpacker's state; start-up memory, used by the init thread alone.
cpio_state state __initdata, next_state __initdata;
const char *victim __initdata;                       // the input
unsigned long byte_count __initdata;                 // bytes of it left
u64 this_header __initdata, next_header __initdata;  // stream offsets
char *collect __initdata;                            // where Collect copies to
unsigned long remains __initdata;                    // and how much it still wants
const char *collected __initdata;                    // the gathered header, name or link
char *header_buf __initdata, *name_buf __initdata, *symlink_buf __initdata;
long wfd __initdata;
char *vcollected __initdata;  // the open file's name, for its times
const char *message __initdata;
char msg_buf[64] __initdata;

// The decoded header.
unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
unsigned mode __initdata;
unsigned long body_len __initdata, name_len __initdata;
u32 uid __initdata, gid __initdata;
dev_t rdev __initdata;
s64 mtime __initdata;

void __init cpio_error(const char *x) {
  if (!message) message = x;
}

void __init eat(unsigned long n) {
  victim += n;
  this_header += n;
  byte_count -= n;
}

// --- hard links: (major, minor, inode) of each multiply-linked entry -------

struct hash_entry {
  hash_entry *next;
  unsigned long ino, minor, major;
  unsigned mode;
  char name[N_ALIGN(PATH_MAX)];
};
hash_entry *link_hash[32] __initdata;

unsigned __init hash(unsigned long major, unsigned long minor, unsigned long ino) {
  unsigned long h = ino + minor + (major << 3);
  h += h >> 5;
  return h & 31;
}

// The earlier name of this file, or nullptr after recording this one.
const char *__init find_link(const char *name) {
  hash_entry **p;
  for (p = link_hash + hash(major, minor, ino); *p; p = &(*p)->next) {
    if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major) continue;
    if (((*p)->mode ^ mode) & C_IFMT) continue;
    return (*p)->name;
  }
  hash_entry *q = (hash_entry *)kmalloc(sizeof(hash_entry), GFP_KERNEL);
  if (!q) panic("can't allocate link hash entry");
  q->ino = ino;
  q->minor = minor;
  q->major = major;
  q->mode = mode;
  strlcpy(q->name, name, sizeof q->name);
  q->next = nullptr;
  *p = q;
  return nullptr;
}

void __init free_hash() {
  for (hash_entry *&head : link_hash) {
    while (head) {
      hash_entry *q = head;
      head = q->next;
      kfree(q);
    }
  }
}

// --- directories get their times once everything inside them exists --------

struct dir_entry {
  dir_entry *next;
  char *name;
  s64 mtime;
};
dir_entry *dir_list __initdata;

void __init dir_add(const char *name, s64 t) {
  dir_entry *de = (dir_entry *)kmalloc(sizeof(dir_entry), GFP_KERNEL);
  if (!de) panic("can't allocate dir_entry buffer");
  de->name = kstrdup(name, GFP_KERNEL);
  if (!de->name) panic("can't allocate dir_entry buffer");
  de->mtime = t;
  de->next = dir_list;
  dir_list = de;
}

void __init cpio_set_times(const char *path, s64 t) { (void)vfs::set_times(path, t); }

void __init dir_utime() {
  while (dir_list) {
    dir_entry *de = dir_list;
    dir_list = de->next;
    cpio_set_times(de->name, de->mtime);
    kfree(de->name);
    kfree(de);
  }
}

// --- the entries ------------------------------------------------------------

// One header field: its eight characters read as simple_strtoul(field, 16)
// reads them once they are copied out and terminated (an optional "0x" or
// "0X", then hex digits up to the first other character), in place.
unsigned long __init header_field_general(const char *s) {
  const char *const end = s + 8;
  if (s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
  unsigned long v = 0;
  for (; s != end; s++) {
    const unsigned c = (unsigned char)*s, lower = c | 0x20;
    unsigned digit;
    if (c - '0' < 10) digit = c - '0';
    else if (lower - 'a' < 6) digit = lower - 'a' + 10;
    else break;
    v = v << 4 | digit;
  }
  return v;
}

// Most fields are eight decimal digits: read in one unrolled pass, and any
// other field by the general reading above.
__always_inline unsigned long header_field(const char *s) {
  unsigned long v = 0;
  for (int i = 0; i < 8; i++) {
    const unsigned digit = (unsigned char)s[i] - '0';
    if (digit >= 10) return header_field_general(s);
    v = v << 4 | digit;
  }
  return v;
}

void __init parse_header(const char *s) {
  unsigned long parsed[12];
  s += 6;
  for (unsigned long &field : parsed) {
    field = header_field(s);
    s += 8;
  }
  ino = parsed[0];
  mode = (unsigned)parsed[1] & 0xffff;
  uid = (u32)parsed[2];
  gid = (u32)parsed[3];
  nlink = parsed[4];
  mtime = (s64)parsed[5];
  body_len = parsed[6];
  major = parsed[7];
  minor = parsed[8];
  rdev = MKDEV(parsed[9], parsed[10]);
  name_len = parsed[11];
}

void __init cpio_read_into(char *buf, unsigned long size, cpio_state next) {
  if (byte_count >= size) {
    collected = victim;
    eat(size);
    state = next;
  } else {
    collect = buf;
    collected = buf;
    remains = size;
    next_state = next;
    state = Collect;
  }
}

// Removes what is at the path when it is of another type than `m`'s.
void __init cpio_clean_path(const char *path, unsigned m) {
  long type = vfs::lstat_type(path);
  if (type < 0 || (unsigned)type == (m & C_IFMT)) return;
  if ((unsigned)type == C_ISDIR)
    (void)vfs::rmdir(path);
  else
    (void)vfs::unlink(path);
}

// For an entry with more than one name: 1 when it was made as a second
// name of an earlier entry, -1 when that failed, 0 when it is the first.
int __init cpio_maybe_link() {
  if (nlink < 2) return 0;
  const char *old = find_link(collected);
  if (!old) return 0;
  return vfs::link(old, collected) < 0 ? -1 : 1;
}

long __init cpio_write_all(int fd, const char *p, size_t count) {
  long out = 0;
  while (count) {
    long rv = vfs::write(fd, p, count);
    if (rv < 0) {
      if (rv == -EINTR || rv == -EAGAIN) continue;
      return out ? out : rv;
    }
    if (rv == 0) break;
    p += rv;
    out += rv;
    count -= (size_t)rv;
  }
  return out;
}

// The state actions: 1 when they need more input, 0 to go on.

int __init do_start() {
  cpio_read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
  return 0;
}

int __init do_collect() {
  unsigned long n = remains < byte_count ? remains : byte_count;
  memcpy(collect, victim, n);
  eat(n);
  collect += n;
  if ((remains -= n) != 0) return 1;
  state = next_state;
  return 0;
}

int __init do_header() {
  if (memcmp(collected, "070707", 6) == 0) {
    cpio_error("incorrect cpio method used: use -H newc option");
    return 1;
  }
  if (memcmp(collected, "070701", 6) != 0) {
    cpio_error("no cpio magic");
    return 1;
  }
  parse_header(collected);
  next_header = this_header + N_ALIGN(name_len) + body_len;
  next_header = (next_header + 3) & ~3ull;
  state = SkipIt;
  // A name that cannot be one: the entry is skipped whole.
  if (name_len == 0 || name_len > PATH_MAX) return 0;
  if ((mode & C_IFMT) == C_ISLNK) {
    if (body_len > PATH_MAX) return 0;
    collect = symlink_buf;
    collected = symlink_buf;
    remains = N_ALIGN(name_len) + body_len;
    next_state = GotSymlink;
    state = Collect;
    return 0;
  }
  if ((mode & C_IFMT) == C_ISREG || !body_len) cpio_read_into(name_buf, N_ALIGN(name_len), GotName);
  return 0;
}

int __init do_skip() {
  if (this_header + byte_count < next_header) {
    eat(byte_count);
    return 1;
  }
  eat((unsigned long)(next_header - this_header));
  state = next_state;
  return 0;
}

int __init do_reset() {
  unsigned long zeros = 0;
  while (zeros < byte_count && victim[zeros] == '\0') zeros++;
  eat(zeros);
  if (byte_count && (this_header & 3)) cpio_error("broken padding");
  return 1;
}

int __init do_name() {
  state = SkipIt;
  next_state = Reset;
  // The name size counts the name's NUL; without one there the name would
  // run on into whatever follows it in memory.
  if (collected[name_len - 1] != '\0') return 0;
  if (strcmp(collected, "TRAILER!!!") == 0) {
    free_hash();
    return 0;
  }
  cpio_clean_path(collected, mode);
  unsigned type = mode & C_IFMT;
  if (type == C_ISREG) {
    int ml = cpio_maybe_link();
    if (ml >= 0) {
      wfd = vfs::open_for_write(collected, mode, ml == 1);
      if (wfd >= 0) {
        (void)vfs::fchown((int)wfd, uid, gid);
        (void)vfs::fchmod((int)wfd, mode);
        if (body_len) (void)vfs::ftruncate((int)wfd, body_len);
        vcollected = kstrdup(collected, GFP_KERNEL);
        state = CopyFile;
      }
    }
  } else if (type == C_ISDIR) {
    (void)vfs::mkdir(collected, mode);
    (void)vfs::chown(collected, uid, gid);
    (void)vfs::chmod(collected, mode);
    dir_add(collected, mtime);
  } else if (type == C_ISBLK || type == C_ISCHR || type == C_ISFIFO || type == C_ISSOCK) {
    if (cpio_maybe_link() == 0) {
      (void)vfs::mknod(collected, mode, new_encode_dev(rdev));
      (void)vfs::chown(collected, uid, gid);
      (void)vfs::chmod(collected, mode);
      cpio_set_times(collected, mtime);
    }
  }
  return 0;
}

int __init do_copy() {
  if (byte_count >= body_len) {
    if (cpio_write_all((int)wfd, victim, body_len) != (long)body_len) cpio_error("write error");
    (void)vfs::close((int)wfd);
    // Without the copy of its name the file keeps the time of its writing.
    if (vcollected) cpio_set_times(vcollected, mtime);
    kfree(vcollected);
    vcollected = nullptr;
    eat(body_len);
    state = SkipIt;
    return 0;
  }
  if (cpio_write_all((int)wfd, victim, byte_count) != (long)byte_count) cpio_error("write error");
  body_len -= byte_count;
  eat(byte_count);
  return 1;
}

int __init do_symlink() {
  symlink_buf[N_ALIGN(name_len) + body_len] = '\0';
  if (symlink_buf[name_len - 1] != '\0') {
    state = SkipIt;
    next_state = Reset;
    return 0;
  }
  cpio_clean_path(collected, 0);
  (void)vfs::symlink(collected + N_ALIGN(name_len), collected);
  (void)vfs::lchown(collected, uid, gid);
  cpio_set_times(collected, mtime);
  state = SkipIt;
  next_state = Reset;
  return 0;
}

int (*const actions[])() __initconst = {
    [Start] = do_start,  [Collect] = do_collect, [GotHeader] = do_header,   [SkipIt] = do_skip,
    [GotName] = do_name, [CopyFile] = do_copy,   [GotSymlink] = do_symlink, [Reset] = do_reset,
};

unsigned long __init cpio_write_buffer(const char *buf, unsigned long len) {
  byte_count = len;
  victim = buf;
  while (!actions[state]()) {
  }
  return len - byte_count;
}

}  // namespace

long __init cpio_flush_buffer(void *bufv, unsigned long len) {
  const char *buf = (const char *)bufv;
  long orig_len = (long)len;
  if (message) return -1;
  unsigned long written;
  while ((written = cpio_write_buffer(buf, len)) < len && !message) {
    char c = buf[written];
    if (c == '0') {
      buf += written;
      len -= written;
      state = Start;
    } else if (c == '\0') {
      buf += written;
      len -= written;
      state = Reset;
    } else {
      cpio_error("junk in compressed archive");
    }
  }
  return orig_len;
}

const char *__init initramfs_unpack(const char *buf, unsigned long len) {
  header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
  symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
  name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);
  if (!header_buf || !symlink_buf || !name_buf) panic("can't allocate buffers");

  state = Start;
  next_state = Start;
  this_header = 0;
  message = nullptr;
  while (!message && len) {
    u64 saved_offset = this_header;
    if (*buf == '0' && !(this_header & 3)) {
      state = Start;
      unsigned long written = cpio_write_buffer(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      this_header++;
      continue;
    }
    this_header = 0;
    const char *compress_name;
    long my_inptr = 0;
    decompress_fn decompress = decompressor_find((const unsigned char *)buf, (long)len, &compress_name);
    if (decompress) {
      int res = decompress((u8 *)buf, (long)len, nullptr, cpio_flush_buffer, nullptr, &my_inptr, cpio_error);
      if (res) cpio_error("decompressor failed");
    } else if (compress_name) {
      if (!message) {
        snprintf(msg_buf, sizeof msg_buf, "compression method %s not configured", compress_name);
        message = msg_buf;
      }
    } else {
      cpio_error("junk in compressed archive");
    }
    if (state != Reset) cpio_error("junk in compressed archive");
    this_header = saved_offset + (u64)my_inptr;
    buf += my_inptr;
    len -= (unsigned long)my_inptr;
  }
  // An archive that ends inside a file's body leaves it open: the init
  // thread would hand the descriptor on to the first program.
  if (state == CopyFile) {
    (void)vfs::close((int)wfd);
    kfree(vcollected);
    vcollected = nullptr;
    state = Reset;
  }
  dir_utime();
  kfree(name_buf);
  kfree(symlink_buf);
  kfree(header_buf);
  return message;
}
