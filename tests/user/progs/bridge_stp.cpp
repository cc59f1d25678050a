// "/sbin/bridge-stp" of the bridge archive: records its arguments and the
// number of its environment strings as one line in /tmp/bridge-stp.log
// ("ARG1 ARG2 env N"), then exits with the digit in /tmp/bridge-stp.exit
// (1 when there is none), as the bridge test asks.
#include <vu/fs.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/string.h>
#include <vu/syscall.h>

int main(int argc, char **argv, char **envp) {
  int env = 0;
  while (envp && envp[env]) env++;
  char line[96] = {};
  for (int i = 1; i < argc && i < 3; i++) {
    if (strlen(line) + strlen(argv[i]) + 2 >= sizeof line) break;
    strcat(line, argv[i]);
    strcat(line, " ");
  }
  strcat(line, "env ");
  char digits[4] = {(char)('0' + env % 10), '\n', 0, 0};
  strcat(line, digits);
  long fd = sys_open("/tmp/bridge-stp.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    sys_write((int)fd, line, strlen(line));
    sys_close((int)fd);
  }
  char code[8] = {};
  long n = read_file("/tmp/bridge-stp.exit", code, sizeof code - 1);
  return n > 0 && code[0] >= '0' && code[0] <= '9' ? code[0] - '0' : 1;
}
