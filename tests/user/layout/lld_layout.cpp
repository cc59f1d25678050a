// A static program in the linker's own default layout: its first loaded
// segment is read-only data, the executable one follows. Its code span
// (VmExe) therefore covers more than its executable mappings, and VmLib,
// the executable mappings beyond that span, must read 0. Exit status: 0
// when it does, 1 when VmLib is not 0, 2 when the layout is not the one
// meant (the code span is not larger than the executable mappings), 3 when
// /proc could not be read.
#include <vu/file.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

char buf[8192];

long status_kb(const char *name) {
  const char *p = strstr(buf, name);
  if (!p) return -1;
  p += strlen(name);
  while (*p == ' ' || *p == '\t') p++;
  long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

unsigned long hex(const char *&p) {
  unsigned long v = 0;
  for (;; p++) {
    char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 16 + (unsigned long)(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + (unsigned long)(c - 'a' + 10);
    else
      return v;
  }
}

}  // namespace

int main(int, char **, char **) {
  if (read_file("/proc/self/maps", buf, sizeof buf) <= 0) return 3;
  unsigned long exec_kb = 0;
  for (const char *line = buf; *line;) {
    const char *p = line;
    unsigned long start = hex(p);
    p++;
    unsigned long end = hex(p);
    if (p[3] == 'x' && !strstr(line, "[vdso]")) exec_kb += (end - start) >> 10;
    const char *nl = strchr(line, '\n');
    if (!nl) break;
    line = nl + 1;
  }
  if (read_file("/proc/self/status", buf, sizeof buf) <= 0) return 3;
  long exe = status_kb("\nVmExe:"), lib = status_kb("\nVmLib:");
  if (exe < 0 || lib < 0) return 3;
  if (lib != 0) return 1;
  if ((unsigned long)exe <= exec_kb) return 2;
  return 0;
}
