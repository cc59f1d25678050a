// Looking up the auxiliary vector.
#include <vu/auxv.h>

unsigned long auxv_lookup(char **envp, unsigned long type, bool *found) {
  char **p = envp;
  while (*p) p++;
  // The vector starts after the null that ends envp: pairs of type and value, closed by type 0.
  unsigned long *a = (unsigned long *)(p + 1);
  for (; a[0]; a += 2)
    if (a[0] == type) {
      *found = true;
      return a[1];
    }
  *found = false;
  return 0;
}
