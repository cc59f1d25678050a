// What the seeded fuzzing programs share: a xorshift32 generator, so that
// the whole stream follows from the seed, and the numbers the kernel
// passes from its command line as name=value words of the environment.
#pragma once
#include <vu/string.h>
#include <vu/types.h>

struct rng {
  unsigned s;
  unsigned next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  unsigned below(unsigned n) { return next() % n; }
  template <typename T, size_t N>
  T pick(const T (&v)[N]) {
    return v[below(N)];
  }
};

// The value of name=N in the environment, or fallback without one.
inline unsigned env_number(char **envp, const char *name, unsigned fallback) {
  size_t n = strlen(name);
  for (; *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=') {
      unsigned v = 0;
      for (const char *p = *envp + n + 1; *p >= '0' && *p <= '9'; p++) v = v * 10 + (unsigned)(*p - '0');
      return v;
    }
  return fallback;
}
