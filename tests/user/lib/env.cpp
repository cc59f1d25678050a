// Numbers from the environment.
#include <vu/env.h>
#include <vu/string.h>

// The '=' must follow the name directly, so "N" does not match "NUM=3". "N=12ab" gives 12, and
// "N=" gives 0, not the fallback.
unsigned env_number(char **envp, const char *name, unsigned fallback) {
  const size_t n = strlen(name);
  for (; *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=') {
      unsigned v = 0;
      for (const char *p = *envp + n + 1; *p >= '0' && *p <= '9'; p++) v = v * 10 + (unsigned)(*p - '0');
      return v;
    }
  return fallback;
}
