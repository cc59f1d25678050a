// Fuzz target for the text parsers: every input runs through the kstrto
// family, the simple_strto family, sscanf, memparse, get_option(s),
// match_token, match_wildcard and argv_split. The text sits in a heap block
// of exactly its length plus the terminator, so the address sanitizer
// catches any read past it; the checks below catch wrong results.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host_shim.h"

#include <veska/cmdline.h>
#include <veska/kstrtox.h>
#include <veska/parser.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// The do/while wrapper makes the macro a single statement, so it can stand as the body of an
// unbraced if, as several checks below do. A failed condition aborts the process.
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      __builtin_printf("check failed: %s (line %d)\n", #cond, __LINE__); \
      __builtin_abort();                                                 \
    }                                                                    \
  } while (0)

namespace {

// The checks compare results with the negatives of these, so they must equal the error numbers the
// parsers return.
constexpr int EINVAL_ = 22, ERANGE_ = 34;

// The caller owns the block and releases it with std::free. A size of 0 still gives one byte,
// holding the terminator.
char *copy_text(const uint8_t *data, size_t size) {
  char *s = static_cast<char *>(std::malloc(size + 1));
  __builtin_memcpy(s, data, size);
  s[size] = '\0';
  return s;
}

// The upper bound is inclusive: a parser that consumes everything leaves its pointer on the
// terminator, at text + len.
bool within(const char *p, const char *text, size_t len) { return p >= text && p <= text + len; }

void fuzz_kstrto(const char *text) {
  static const unsigned bases[] = {0, 2, 8, 10, 16, 1, 17};
  for (unsigned base : bases) {
    // The odd starting value is a marker: if the parse fails, finding it unchanged shows that the
    // parser wrote nothing to its output.
    unsigned long long u = 0x5a5a;
    int r = kstrtoull(text, base, &u);
    CHECK(r == 0 || r == -EINVAL_ || r == -ERANGE_);
    if (r != 0) CHECK(u == 0x5a5a);
    if (r == 0 && base == 10) {
      // What the engine prints, the parser must read back.
      char buf[32];
      snprintf(buf, sizeof buf, "%llu", u);
      unsigned long long again;
      CHECK(kstrtoull(buf, 10, &again) == 0 && again == u);
    }
    long long s = 0x5a5a;
    r = kstrtoll(text, base, &s);
    CHECK(r == 0 || r == -EINVAL_ || r == -ERANGE_);
    if (r == 0 && base == 10) {
      char buf[32];
      snprintf(buf, sizeof buf, "%lld", s);
      long long again;
      CHECK(kstrtoll(buf, 10, &again) == 0 && again == s);
    }
    unsigned int ui;
    // A value the narrow parser accepts must come out the same from the wide one. The reverse is
    // not required: 4294967296 fits the wide type but not a 32-bit unsigned int.
    if (kstrtouint(text, base, &ui) == 0) CHECK(kstrtoull(text, base, &u) == 0 && u == ui);
    int i;
    if (kstrtoint(text, base, &i) == 0) CHECK(kstrtoll(text, base, &s) == 0 && s == i);
    u16 u16v;
    (void)kstrtou16(text, base, &u16v);
    s16 s16v;
    (void)kstrtos16(text, base, &s16v);
    u8 u8v;
    (void)kstrtou8(text, base, &u8v);
    s8 s8v;
    (void)kstrtos8(text, base, &s8v);
  }
  bool b;
  (void)kstrtobool(text, &b);
}

void fuzz_simple(const char *text, size_t len) {
  for (unsigned base : {0u, 8u, 10u, 16u}) {
    char *end;
    (void)simple_strtoull(text, &end, base);
    CHECK(within(end, text, len));
    (void)simple_strtoll(text, &end, base);
    CHECK(within(end, text, len));
    (void)simple_strtoul(text, &end, base);
    CHECK(within(end, text, len));
    (void)simple_strtol(text, &end, base);
    CHECK(within(end, text, len));
  }
  char *end;
  (void)memparse(text, &end);
  CHECK(within(end, text, len));
}

void fuzz_sscanf(const char *text, size_t len) {
  // %s may take the whole text; the buffers are sized for that.
  char *word = static_cast<char *>(std::malloc(len + 1));
  // %4c stores four characters and no terminator, so this array is exactly full and must not be
  // read as a string.
  char chars[4];
  // n stays -1 when the scan stops before reaching %n, which the check below allows for.
  int d, n = -1;
  unsigned u, x;
  long long ll;
  unsigned char hh;
  short h;
  size_t z;
  (void)sscanf(text, "%d %u %x %s", &d, &u, &x, word);
  (void)sscanf(text, "%4c%lld%n", chars, &ll, &n);
  CHECK(n == -1 || (n >= 0 && (size_t)n <= len));
  (void)sscanf(text, "%i,%hhu:%hd %zu %*s %3s", &d, &hh, &h, &z, word);
  (void)sscanf(text, "%2x%o%%%5d", &x, &u, &d);
  std::free(word);
}

void fuzz_options(char *text, size_t len) {
  int ints[16];
  // Slot 0 receives the count, so 16 slots hold at most 15 values and the count stays below 16.
  char *rest = get_options(text, 16, ints);
  CHECK(ints[0] >= 0 && ints[0] < 16);
  CHECK(within(rest, text, len));
  int small[3];
  rest = get_options(text, 3, small);
  CHECK(small[0] >= 0 && small[0] < 3);

  char *cur = text;
  int v;
  // A result of 2 or more means a comma or a range hyphen followed the number. The hyphen is left
  // unconsumed, so for "1-5" the loop body steps over it before 5 is read. The bound of 64 ends
  // the loop on long lists.
  for (int k = 0; k < 64 && get_option(&cur, &v) >= 2; k++) {
    CHECK(within(cur, text, len));
    if (*cur == '-') cur++;
  }
}

enum { T_UID, T_MODE, T_NAME, T_SHORT, T_PCT, T_HEX, T_TRIPLE, T_FOUR, T_ERR };
const match_pattern table[] = {
    {T_UID, "uid=%u"},      {T_MODE, "mode=%o"},     {T_NAME, "name=%s"},
    {T_SHORT, "id=%3s,%d"}, {T_PCT, "l=%d%%"},       {T_HEX, "mask=%x"},
    {T_TRIPLE, "%d.%u.%x"}, {T_FOUR, "%d,%d,%d,%d"}, {T_ERR, nullptr},
};

void fuzz_tokens(char *text, size_t len) {
  match_substring args[MAX_OPT_ARGS];
  int token = match_token(text, table, args);
  // Counts the arguments the matched pattern fills, and must be kept in step with the table. "%%"
  // is a literal percent sign, so T_PCT has one. With no match it stays 0 and args is not read.
  int nargs = 0;
  switch (token) {
    case T_UID:
    case T_MODE:
    case T_NAME:
    case T_HEX:
    case T_PCT:
      nargs = 1;
      break;
    case T_SHORT:
      nargs = 2;
      break;
    case T_TRIPLE:
      nargs = 3;
      break;
    case T_FOUR:
      CHECK(false);  // four arguments can never match
      break;
  }
  for (int k = 0; k < nargs; k++) {
    CHECK(within(args[k].from, text, len) && within(args[k].to, text, len));
    CHECK(args[k].from <= args[k].to);
    int v;
    int r = match_int(&args[k], &v);
    CHECK(r == 0 || r == -EINVAL_);
    (void)match_octal(&args[k], &v);
    (void)match_hex(&args[k], &v);
    char out[5];
    // The return value is the full argument length even when the copy is cut: "name=abcdefgh"
    // gives 8, while out holds "abcd" and its terminator.
    CHECK(match_strlcpy(out, &args[k], sizeof out) == (size_t)(args[k].to - args[k].from));
    char *dup = match_strdup(&args[k]);
    CHECK(dup && strlen(dup) == (size_t)(args[k].to - args[k].from));
    kfree(dup);
  }
}

void fuzz_wildcard(const uint8_t *data, size_t size) {
  // Pattern and text: the input split at its middle.
  size_t half = size / 2;
  char *pattern = copy_text(data, half);
  char *str = copy_text(data + half, size - half);
  bool m = match_wildcard(pattern, str);
  if (!strchr(pattern, '*') && !strchr(pattern, '?')) CHECK(m == (strcmp(pattern, str) == 0));
  CHECK(match_wildcard("*", str));
  // A string without wildcards must match itself; one containing them is exempt from this check.
  CHECK(match_wildcard(str, str) || strchr(str, '*') || strchr(str, '?'));
  std::free(pattern);
  std::free(str);
}

void fuzz_argv(const char *text) {
  // Starting at -1 means a count that was never stored cannot equal n, which is at least 0.
  int argc = -1;
  char **argv = argv_split(GFP_KERNEL, text, &argc);
  CHECK(argv);
  int n = 0;
  for (; argv[n]; n++) CHECK(argv[n][0] != '\0');
  CHECK(n == argc);
  argv_free(argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // Cuts the input at its first zero byte, so "ab", a zero and "cd" give a length of 2 and a block
  // of 3 bytes. Otherwise bytes past the terminator would hide an overread.
  const size_t len = strnlen(reinterpret_cast<const char *>(data), size);

  char *text = copy_text(data, len);
  fuzz_kstrto(text);
  fuzz_simple(text, len);
  fuzz_sscanf(text, len);
  fuzz_argv(text);
  std::free(text);

  // The option parsers may write into their text; each gets a fresh copy.
  text = copy_text(data, len);
  fuzz_options(text, len);
  std::free(text);
  text = copy_text(data, len);
  fuzz_tokens(text, len);
  std::free(text);

  // This takes the raw input, so bytes after an embedded zero can still reach the second half.
  fuzz_wildcard(data, size);
  return 0;
}
