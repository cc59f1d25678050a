// Option-table matching with typed arguments, and wildcard matching.
#include <veska/parser.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/slab.h>
#include <veska/string.h>

// The end of a number in `base` at s (an optional '-' when signed), or NULL
// when no digit follows; a "0x" prefix alone is not a number.
static char *number_end(char *s, unsigned int base, bool is_signed) {
  char *p = s;
  if (is_signed && *p == '-') p++;
  p = (char *)parse_integer_radix(p, &base);
  unsigned long long value;
  unsigned int digits = parse_integer(p, base, &value) & ~PARSE_INTEGER_OVERFLOW;
  return digits ? p + digits : nullptr;
}

// Whether the whole of s matches pattern p; arguments land in args.
static bool match_one(char *s, const char *p, match_substring args[]) {
  if (!p) return true;  // the table's end row matches anything
  int argc = 0;
  for (;;) {
    const char *meta = strchr(p, '%');
    if (!meta) return strcmp(p, s) == 0;
    const size_t literal = (size_t)(meta - p);
    if (strncmp(p, s, literal)) return false;
    s += literal;
    p = meta + 1;

    long len = -1;
    if (isdigit(*p)) {
      len = (long)simple_strtoul(p, (char **)&p, 10);
    } else if (*p == '%') {
      if (*s++ != '%') return false;
      p++;
      continue;
    }

    if (argc >= MAX_OPT_ARGS) return false;
    args[argc].from = s;
    switch (*p++) {
      case 's': {
        size_t str_len = strlen(s);
        if (str_len == 0) return false;
        if (len >= 0 && (size_t)len < str_len) str_len = (size_t)len;
        args[argc].to = s + str_len;
        break;
      }
      case 'd':
        args[argc].to = number_end(s, 0, true);
        break;
      case 'u':
        args[argc].to = number_end(s, 0, false);
        break;
      case 'o':
        args[argc].to = number_end(s, 8, false);
        break;
      case 'x':
        args[argc].to = number_end(s, 16, false);
        break;
      default:
        return false;
    }
    if (!args[argc].to) return false;
    s = args[argc].to;
    argc++;
  }
}

int match_token(char *s, const match_pattern *table, match_substring args[MAX_OPT_ARGS]) {
  const match_pattern *p = table;
  while (!match_one(s, p->pattern, args)) p++;
  return p->token;
}

static int match_number(match_substring *s, int *result, unsigned int base) {
  char *buf = match_strdup(s);
  if (!buf) return -ENOMEM;
  int ret = 0;
  char *end;
  long val = simple_strtol(buf, &end, base);
  // A sign or a bare "0x" is not a number.
  if (!number_end(buf, base, true))
    ret = -EINVAL;
  else
    *result = (int)val;
  kfree(buf);
  return ret;
}

int match_int(match_substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(match_substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(match_substring *s, int *result) { return match_number(s, result, 16); }

size_t match_strlcpy(char *dest, const match_substring *src, size_t size) {
  size_t ret = (size_t)(src->to - src->from);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src->from, len);
    dest[len] = '\0';
  }
  return ret;
}

char *match_strdup(const match_substring *s) {
  size_t sz = (size_t)(s->to - s->from) + 1;
  char *p = (char *)kmalloc(sz, GFP_KERNEL);
  if (p) match_strlcpy(p, s, sz);
  return p;
}

bool match_wildcard(const char *pattern, const char *str) {
  const char *s = str;
  const char *p = pattern;
  bool star = false;
  while (*s) {
    switch (*p) {
      case '?':
        s++;
        p++;
        break;
      case '*':
        // Remember where the star stood; a later mismatch retries the rest
        // of the pattern one input character further on.
        star = true;
        str = s;
        if (!*++p) return true;
        pattern = p;
        break;
      default:
        if (*s == *p) {
          s++;
          p++;
        } else {
          if (!star) return false;
          str++;
          s = str;
          p = pattern;
        }
        break;
    }
  }
  if (*p == '*') ++p;
  return !*p;
}
