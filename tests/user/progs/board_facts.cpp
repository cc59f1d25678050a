// A board's facts as its first program sees them, one a line, for the row
// test to compare with the board's expectations: the machine name, the
// flash partitions, the Ethernet ports with their interfaces and
// addresses, the LEDs, the platform devices, the GPIO lines in use and the
// exported ones. Then each LED goes to full brightness and back to 0,
// twice (the pin trace shows the level each drives), and after the
// milliseconds of a "facts_wait=MS" word the board powers off.
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

// Calls `fn` with each name in a directory but "." and "..", in the
// directory's order; false when it cannot be read.
template <typename Fn>
bool each_entry(const char *dir, Fn fn) {
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  static char ents[4096];
  for (long n; (n = sys_getdents64((int)fd, ents, sizeof(ents))) > 0;)
    for (long off = 0; off < n;) {
      const char *rec = ents + off;
      off += (unsigned short)(((unsigned char)rec[16] << 8) | (unsigned char)rec[17]);
      const char *name = rec + 19;
      if (strcmp(name, ".") && strcmp(name, "..")) fn(name);
    }
  sys_close((int)fd);
  return true;
}

// The text of a file without its last newline, in a buffer of the caller's.
const char *text_of(const char *path, char *buf, size_t size) {
  buf[0] = 0;
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  long n = sys_read((int)fd, buf, size - 1);
  sys_close((int)fd);
  if (n < 0) return nullptr;
  while (n > 0 && buf[n - 1] == '\n') n--;
  buf[n] = 0;
  return buf;
}

// Each line of a file behind a prefix.
void lines_of(const char *path, const char *prefix) {
  static char text[8192];
  if (!text_of(path, text, sizeof(text))) {
    printf("fact: %s unreadable\n", path);
    return;
  }
  for (char *line = text; *line;) {
    char *nl = strchr(line, '\n');
    if (nl) *nl = 0;
    if (*line) printf("%s%s\n", prefix, line);
    if (!nl) break;
    line = nl + 1;
  }
}

void machine() {
  static char text[2048];
  if (!text_of("/proc/cpuinfo", text, sizeof(text))) return;
  const char *at = strstr(text, "machine");
  if (!at) return;
  const char *colon = strchr(at, ':');
  const char *end = strchr(at, '\n');
  if (!colon || (end && colon > end)) return;
  colon += 2;
  printf("machine: %.*s\n", end ? (int)(end - colon) : (int)strlen(colon), colon);
}

void ethernet() {
  each_entry("/sys/bus/platform/devices", [](const char *dev) {
    if (strncmp(dev, "ag71xx.", 7)) return;
    char path[128];
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/net", dev);
    each_entry(path, [dev](const char *ifname) {
      char p[160], addr[32];
      snprintf(p, sizeof(p), "/sys/class/net/%s/address", ifname);
      printf("eth: %s %s %s\n", dev, ifname, text_of(p, addr, sizeof(addr)) ? addr : "?");
    });
  });
}

void leds(bool facts) {
  each_entry("/sys/class/leds", [facts](const char *led) {
    char path[160], value[16];
    snprintf(path, sizeof(path), "/sys/class/leds/%s/brightness", led);
    if (facts) {
      printf("led: %s %s\n", led, text_of(path, value, sizeof(value)) ? value : "?");
      return;
    }
    char max[16];
    char maxpath[160];
    snprintf(maxpath, sizeof(maxpath), "/sys/class/leds/%s/max_brightness", led);
    if (!text_of(maxpath, max, sizeof(max))) snprintf(max, sizeof(max), "1");
    for (int round = 0; round < 2; round++) {
      write_text(path, max);
      write_text(path, "0");
    }
  });
}

long facts_wait(char **envp) {
  for (; *envp; envp++)
    if (strncmp(*envp, "facts_wait=", 11) == 0) {
      long v = 0;
      for (const char *p = *envp + 11; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
      return v;
    }
  return 0;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  (void)argc;
  (void)argv;
  sys_mount("proc", "/proc", "proc", 0);
  sys_mount("sysfs", "/sys", "sysfs", 0);
  sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0);
  printf("facts: begin\n");
  machine();
  lines_of("/proc/mtd", "mtd: ");
  ethernet();
  leds(true);
  each_entry("/sys/bus/platform/devices", [](const char *dev) { printf("platform: %s\n", dev); });
  lines_of("/sys/kernel/debug/gpio", "gpio: ");
  each_entry("/sys/class/gpio", [](const char *name) {
    if (strncmp(name, "gpio", 4) || strncmp(name, "gpiochip", 8) == 0) return;
    char path[96], dir[16], value[16];
    snprintf(path, sizeof(path), "/sys/class/gpio/%s/direction", name);
    text_of(path, dir, sizeof(dir));
    snprintf(path, sizeof(path), "/sys/class/gpio/%s/value", name);
    text_of(path, value, sizeof(value));
    printf("export: %s %s %s\n", name, dir, value);
  });
  printf("facts: end\n");
  leds(false);
  if (long ms = facts_wait(envp)) sleep_ms(ms);
  sys_power_off();
  return 1;
}
