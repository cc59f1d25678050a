// Words, integer lists and sizes from boot options and helper command lines.
#pragma once
#include <veska/types.h>

// Splits `str` at white space into a NULL-terminated vector of words, all
// kept in one copy of the text; *argcp (when given) receives the count.
// NULL when memory is short. Release with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

// Reads one integer (base 0, optional '-') at *str into *pint and reports
// what follows it: 0 no integer, 1 end of the list, 2 a ',' (skipped),
// 3 a '-' starting a range (the cursor stays on it).
int get_option(char **str, int *pint);
// Reads a list such as "1,3-5,9" into ints[1..nints-1] and stores the count
// in ints[0]; returns the text after the last item parsed. Never stores
// past ints[nints - 1], and the count never reaches beyond it.
char *get_options(const char *str, int nints, int *ints);
// A size with an optional binary suffix K, M, G, T, P or E (either case);
// *retptr (when given) points after the number and the suffix.
unsigned long long memparse(const char *ptr, char **retptr);
