// Matching option words (mount options and the like) against a table of
// patterns with typed arguments:
//
//   static constinit const match_pattern tokens[] = {
//       {Opt_uid, "uid=%u"}, {Opt_mode, "mode=%o"}, {Opt_err, nullptr}};
//   match_substring args[MAX_OPT_ARGS];
//   switch (match_token(word, tokens, args)) { case Opt_uid: match_int(&args[0], &uid); ... }
//
// In a pattern, %d, %u, %o and %x take a number (base 0, 0, 8, 16), %s the
// rest of the word (%Ns at most N characters) and %% a literal '%'.
#pragma once
#include <veska/types.h>

#define MAX_OPT_ARGS 3

// One row of an option table; a NULL pattern ends the table and its token is
// what match_token returns when no row matched.
struct match_pattern {
  int token;
  const char *pattern;
};

// An argument found by match_token: [from, to) inside the option text.
struct match_substring {
  char *from;
  char *to;
};

int match_token(char *s, const match_pattern *table, match_substring args[MAX_OPT_ARGS]);
// The argument as a number in base 0, 8 or 16 (cut to int): 0, -EINVAL when
// it has no digits, -ENOMEM.
[[nodiscard]] int match_int(match_substring *s, int *result);
[[nodiscard]] int match_octal(match_substring *s, int *result);
[[nodiscard]] int match_hex(match_substring *s, int *result);
// Copies at most size - 1 characters and terminates (nothing for size 0);
// returns the argument's full length.
size_t match_strlcpy(char *dest, const match_substring *src, size_t size);
// A new NUL-terminated copy of the argument (kfree it), or NULL.
char *match_strdup(const match_substring *s);
// Shell-style match of the whole string: '*' any run, '?' one character.
bool match_wildcard(const char *pattern, const char *str);
