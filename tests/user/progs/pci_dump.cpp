// /init of the PCI archive: prints /proc/bus/pci/devices and the
// configuration bytes of every function listed there, in the hex-dump
// layout host PCI tools read back, then powers the board off. Each line
// carries a "pcidump: " prefix so the boot test can pick them out of the
// kernel log.
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

char devices[4096];
unsigned char config[256];

long read_all(const char *path, void *buf, size_t size) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  size_t got = 0;
  while (got < size) {
    long n = sys_read((int)fd, (char *)buf + got, size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  sys_close((int)fd);
  return (long)got;
}

unsigned hex(const char *s, int digits) {
  unsigned v = 0;
  for (int i = 0; i < digits; i++) {
    char c = s[i];
    v = v * 16 + (unsigned)(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
  }
  return v;
}

void dump_function(unsigned bus, unsigned devfn) {
  char path[48];
  snprintf(path, sizeof path, "/proc/bus/pci/%02x/%02x.%x", bus, devfn >> 3, devfn & 7);
  long n = read_all(path, config, sizeof config);
  if (n < 64) {
    printf("pcidump: # %s: %ld\n", path, n);
    return;
  }
  printf("pcidump: %02x:%02x.%x function\n", bus, devfn >> 3, devfn & 7);
  for (long off = 0; off + 16 <= n; off += 16) {
    char line[64];
    int len = snprintf(line, sizeof line, "%02lx:", off);
    for (int i = 0; i < 16; i++) len += snprintf(line + len, sizeof line - len, " %02x", config[off + i]);
    printf("pcidump: %s\n", line);
  }
  printf("pcidump:\n");
}

}  // namespace

int main(int, char **, char **) {
  report_to_kmsg();
  sys_mkdir("/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  long n = read_all("/proc/bus/pci/devices", devices, sizeof devices - 1);
  if (n < 0) {
    printf("pcidump: # /proc/bus/pci/devices: %ld\n", n);
    sys_power_off();
    return 1;
  }
  devices[n] = 0;
  for (char *line = devices; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    printf("pcidev: %s\n", line);
    if (strlen(line) >= 4) dump_function(hex(line, 2), hex(line + 2, 2));
    if (!end) break;
    line = end + 1;
  }
  sys_power_off();
  return 0;
}
