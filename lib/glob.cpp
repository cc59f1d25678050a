// Wildcard matching without recursion: on a mismatch the matcher returns to
// the most recent '*' and lets it swallow one more character, which is all
// the backtracking a pattern of '*', '?', classes and literals ever needs.
#include <veska/glob.h>

namespace {

// Parses the class after a '[' and tests c against it. false when the class
// is malformed (a NUL before the closing ']' or as a range's end); the '['
// is then an ordinary character.
bool match_class(const char *p, unsigned char c, bool *matched, const char **after) {
  bool inverted = *p == '!';
  if (inverted) p++;
  bool hit = false;
  unsigned char a = (unsigned char)*p++;
  // The first member is taken before looking for ']', so "[]...]" and
  // "[!]...]" name ']' itself.
  do {
    if (a == '\0') return false;
    unsigned char b = a;
    if (p[0] == '-' && p[1] != ']') {
      b = (unsigned char)p[1];
      if (b == '\0') return false;
      p += 2;
    }
    if (a <= c && c <= b) hit = true;
    a = (unsigned char)*p++;
  } while (a != ']');
  *after = p;
  // A class stands for one character: the end of the string is none, even
  // for an inverted class.
  *matched = c != '\0' && hit != inverted;
  return true;
}

}  // namespace

bool glob_match(const char *pat, const char *str) {
  const char *star_pat = nullptr, *star_str = nullptr;
  for (;;) {
    unsigned char c = (unsigned char)*str;
    unsigned char d = (unsigned char)*pat;
    const char *next = pat + 1;
    bool matched;

    if (d == '*') {
      if (pat[1] == '\0') return true;  // a trailing '*' takes everything
      star_pat = pat + 1;
      star_str = str;
      pat++;
      continue;  // first let it match nothing
    }
    if (d == '?') {
      matched = c != '\0';
    } else if (d == '[' && match_class(pat + 1, c, &matched, &next)) {
      // matched and next set by the class
    } else {
      if (d == '\\') {
        // A trailing '\' quotes the terminator: it matches the end.
        d = (unsigned char)pat[1];
        if (d) next = pat + 2;
      }
      if (c == d && d == '\0') return true;
      matched = c == d;
    }

    if (matched) {
      pat = next;
      str++;
      continue;
    }
    if (c == '\0' || !star_pat) return false;
    pat = star_pat;
    str = ++star_str;
  }
}
