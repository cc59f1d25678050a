// /init of the damaged-image archive: compressed read-only images, each
// a base image of the archive with the byte patches a line of /cases
// gives, written one after the other to a flash partition through its
// block device, mounted, walked (every name looked up and listed, every
// file read, every link read) and unmounted. What each access gave is
// printed with "sqfsverbose=1"; the board powers off after the last image.
//
// /cases, one image a line: "ID BASE OFFSET:HEX OFFSET:HEX ..."; /probes
// (optional), a path a line: looked up (and read) in every image whatever
// its listings show.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/fuzz.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned IMAGE_MAX = 256 << 10;
constexpr unsigned BASES = 4;
constexpr int MAX_DEPTH = 6;
constexpr int MAX_NAMES = 600;  // a damaged directory may list a name many times
constexpr unsigned S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000;

unsigned char base[BASES][IMAGE_MAX];
unsigned base_len[BASES];
unsigned char image[IMAGE_MAX];
char cases[1 << 20];
char probes[4096];
unsigned char data[64 << 10];
bool verbose;
int names_seen;
long errors;
const char *cur_id = "";

long read_whole(const char *path, void *buf, unsigned size) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    long n = sys_read((int)fd, (char *)buf + total, size - (unsigned)total);
    if (n <= 0) break;
    total += n;
  }
  sys_close((int)fd);
  return total;
}

void note(const char *op, const char *path, long result) {
  if (result < 0) errors++;
  if (verbose) printf("sqfs: %s %s %s %ld\n", cur_id, op, path, result);
}

// Reads a file to its end in pieces, then once more from its middle.
void read_file(const char *path, long size) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) {
    note("open", path, fd);
    return;
  }
  long total = 0, n = 0;
  // A damaged size may claim gigabytes: past what any file of the images
  // holds, the rest is no more telling.
  while (total < (256l << 10) && (n = sys_read((int)fd, data, sizeof data)) > 0) total += n;
  note("read", path, n < 0 ? n : total);
  if (size > 1) note("pread", path, vu_syscall(NR_pread64, fd, (long)data, 4096, 0, 0, size / 2));
  sys_close((int)fd);
}

void probe_paths() {
  for (char *p = probes; *p;) {
    char *end = strchr(p, '\n');
    if (end) *end = 0;
    if (*p) {
      vu_stat64 st;
      long r = sys_lstat64(p, &st);
      note("probe-lstat", p, r);
      if (r == 0 && (st.st_mode & S_IFMT) == S_IFREG) {
        long fd = sys_open(p, O_RDONLY);
        long total = fd, n = 0;
        if (fd >= 0) {
          total = 0;
          while (total < (256l << 10) && (n = sys_read((int)fd, data, sizeof data)) > 0) total += n;
          if (n < 0) total = n;
          sys_close((int)fd);
        }
        note("probe-read", p, total);
      }
    }
    if (!end) break;
    *end = '\n';
    p = end + 1;
  }
}

void walk(const char *dir, int depth) {
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    note("opendir", dir, fd);
    return;
  }
  char buf[1024];
  int listed = 0;
  for (;;) {
    long n = sys_getdents64((int)fd, buf, sizeof buf);
    if (n < 0) note("getdents", dir, n);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
      const char *name = buf + off + 19;
      off += reclen ? reclen : n;
      if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
      if (++names_seen > MAX_NAMES) break;
      listed++;
      char path[600];
      snprintf(path, sizeof path, "%s/%s", dir, name);
      vu_stat64 st;
      long r = sys_lstat64(path, &st);
      note("lstat", path, r);
      if (r < 0) continue;
      const unsigned type = st.st_mode & S_IFMT;
      if (type == S_IFDIR && depth < MAX_DEPTH) {
        walk(path, depth + 1);
      } else if (type == S_IFREG) {
        read_file(path, (long)st.st_size_lo);
      } else if (type == S_IFLNK) {
        char target[4200];
        note("readlink", path, sys_readlink(path, target, sizeof target));
      }
    }
    if (names_seen > MAX_NAMES) break;
  }
  sys_close((int)fd);
  if (verbose) printf("sqfs: %s listed %s %d\n", cur_id, dir, listed);
  // A name the directory does not hold.
  char absent[600];
  snprintf(absent, sizeof absent, "%s/zz-absent", dir);
  vu_stat64 st;
  long r = sys_lstat64(absent, &st);
  if (r != -ENOENT) note("lstat", absent, r);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of /cases into `image`: its length, or 0 when the line is bad.
unsigned build_image(char *line, char **id) {
  char *p = line;
  *id = p;
  while (*p && *p != ' ') p++;
  if (!*p) return 0;
  *p++ = 0;
  unsigned b = 0;
  while (*p >= '0' && *p <= '9') b = b * 10 + (unsigned)(*p++ - '0');
  if (b >= BASES || !base_len[b]) return 0;
  memcpy(image, base[b], base_len[b]);
  const unsigned len = base_len[b];
  while (*p == ' ') {
    p++;
    unsigned off = 0;
    while (*p >= '0' && *p <= '9') off = off * 10 + (unsigned)(*p++ - '0');
    if (*p++ != ':') return 0;
    while (hexval(p[0]) >= 0 && hexval(p[1]) >= 0) {
      if (off < len) image[off] = (unsigned char)(hexval(p[0]) << 4 | hexval(p[1]));
      off++;
      p += 2;
    }
  }
  return len;
}

}  // namespace

int main(int, char **, char **envp) {
  report_to_kmsg();
  const unsigned part = env_number(envp, "sqfspart", 1);
  vu_syscall(NR_mknod, (long)"/dev/sqfs", 0x6000 | 0600, (long)((31u << 8) | part));
  sys_mkdir("/mnt", 0755);
  verbose = env_number(envp, "sqfsverbose", 0) != 0;
  for (unsigned b = 0; b < BASES; b++) {
    char path[32];
    snprintf(path, sizeof path, "/base%u", b);
    long n = read_whole(path, base[b], IMAGE_MAX);
    base_len[b] = n > 0 ? (unsigned)n : 0;
  }
  long clen = read_whole("/cases", cases, sizeof cases - 1);
  TAP_EQ(clen > 0, 1, "the cases are read");
  cases[clen > 0 ? clen : 0] = 0;
  long plen = read_whole("/probes", probes, sizeof probes - 1);
  probes[plen > 0 ? plen : 0] = 0;
  long dev = sys_open("/dev/sqfs", O_RDWR);
  TAP_EQ(dev >= 0, 1, "the partition's block device opens");
  unsigned done = 0;
  for (char *line = cases; dev >= 0 && *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    char *id;
    const unsigned len = build_image(line, &id);
    line = end ? end + 1 : line + strlen(line);
    if (!len) continue;
    cur_id = id;
    // The mount reads through the block device's cache, which this write
    // fills: the image need not reach the flash (programming it would cost
    // ten times what mounting and walking it does), and the descriptor
    // held open keeps the cache from being dropped between images.
    long w = vu_syscall(NR_pwrite64, dev, (long)image, len, 0, 0, 0);
    if (!tap_ok(w == (long)len, "%s: the image is written", id)) break;
    printf("sqfs: image %s\n", id);
    errors = 0;
    names_seen = 0;
    long m = sys_mount("/dev/sqfs", "/mnt", "squashfs", MS_RDONLY);
    if (verbose || m) printf("sqfs: %s mount %ld\n", id, m);
    if (m == 0) {
      walk("/mnt", 0);
      probe_paths();
      TAP_EQ(sys_umount2("/mnt"), 0, "%s: unmounted", id);
    }
    printf("sqfs: %s errors %ld\n", id, errors);
    done++;
  }
  if (dev >= 0) sys_close((int)dev);
  printf("sqfs: %u images\n", done);
  return tap_finish();
}
