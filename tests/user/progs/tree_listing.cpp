// Lists the tree under /t (or the directory given) through the system
// calls, one "L" line per name: path, mode, owner, group, links, size,
// modification time, device number and either the SHA-256 of the contents or
// the link target. Directories of more than 50 names print one "D" line
// with the count and the SHA-256 of their entries' lines instead, so a
// 3000-name directory stays a short listing. The host compares the lines
// with its own listing of the tree the image was made from.
#include <vu/fsops.h>
#include <vu/sha256.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int BIG_DIR = 50;

char data[65536];

void digest_hex(sha256_state *s, char out[65]) {
  unsigned char digest[32];
  sha256_final(s, digest);
  sha256_hex(digest, out);
}

// The digest of a file's bytes, read through read() in 64 KiB pieces.
bool content_hash(const char *path, char out[65]) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return false;
  sha256_state s;
  sha256_init(&s);
  for (;;) {
    long n = sys_read((int)fd, data, sizeof data);
    if (n < 0) {
      sys_close((int)fd);
      return false;
    }
    if (n == 0) break;
    sha256_update(&s, data, (size_t)n);
  }
  sys_close((int)fd);
  digest_hex(&s, out);
  return true;
}

// One entry's line (without the path), or false with an error printed.
bool entry_line(const char *path, char *line, size_t size) {
  vu_stat64 st;
  long r = sys_lstat64(path, &st);
  if (r < 0) {
    tap_diag("lstat64 %s: %ld", path, r);
    return false;
  }
  unsigned type = st.st_mode & S_IFMT;
  unsigned long long sz = (unsigned long long)st.st_size_hi << 32 | st.st_size_lo;
  char tail[4200];
  if (type == S_IFREG) {
    if (!content_hash(path, tail)) {
      tap_diag("reading %s failed", path);
      return false;
    }
  } else if (type == S_IFLNK) {
    long n = sys_readlink(path, tail, sizeof tail - 1);
    if (n < 0) {
      tap_diag("readlink %s: %ld", path, n);
      return false;
    }
    tail[n] = 0;
  } else {
    snprintf(tail, sizeof tail, "-");
  }
  if (type == S_IFDIR) sz = 0;  // a directory's size is the file system's own
  snprintf(line, size, "%o %u %u %u %llu %u %x %s", st.st_mode, st.st_uid, st.st_gid, st.st_nlink, sz,
           st.st_mtime, st.st_rdev, tail);
  return true;
}

char line[4400];

// How many names a directory holds (without "." and "..").
int count_names(const char *dir) {
  static char buf[4096];
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int count = 0;
  for (;;) {
    long n = sys_getdents64((int)fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
      const char *name = buf + off + 19;
      if (strcmp(name, ".") && strcmp(name, "..")) count++;
      off += reclen;
    }
  }
  sys_close((int)fd);
  return count;
}

void walk(const char *dir) {
  int names = count_names(dir);
  if (names < 0) {
    tap_ok(false, "open %s", dir);
    return;
  }
  bool fold = names > BIG_DIR;
  sha256_state fold_hash;
  sha256_init(&fold_hash);
  // Each level keeps its own listing buffer: names are handled as they
  // come, sub-directories are walked with this one's descriptor open.
  char buf[1024];
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
  for (;;) {
    long n = sys_getdents64((int)fd, buf, sizeof buf);
    if (n < 0) {
      tap_ok(false, "getdents64 %s: %ld", dir, n);
    }
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
      unsigned char dtype = (unsigned char)buf[off + 18];
      const char *name = buf + off + 19;
      off += reclen;
      if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
      char path[512];
      snprintf(path, sizeof path, "%s/%s", dir, name);
      if (!entry_line(path, line, sizeof line)) {
        tap_ok(false, "%s listed", path);
        continue;
      }
      if (fold) {
        sha256_update(&fold_hash, name, strlen(name));
        sha256_update(&fold_hash, " ", 1);
        sha256_update(&fold_hash, line, strlen(line));
        sha256_update(&fold_hash, "\n", 1);
      } else {
        printf("L %s %s\n", path, line);
      }
      if (dtype == 4) walk(path);  // DT_DIR
    }
  }
  sys_close((int)fd);
  if (fold) {
    char hex[65];
    digest_hex(&fold_hash, hex);
    printf("D %s %d %s\n", dir, names, hex);
  }
}

}  // namespace

int main(int argc, char **argv, char **) {
  const char *top = argc > 1 ? argv[1] : "/t";
  walk(top);
  tap_ok(tap_failures() == 0, "every name under %s listed and read", top);
  return tap_finish();
}
