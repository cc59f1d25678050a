// Writes one line on standard output and exits 0.
#include <vu/stdio.h>

int main(int, char **, char **) {
  printf("Hello from user space\n");
  return 0;
}
