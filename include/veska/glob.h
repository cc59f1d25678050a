// Shell-style wildcard matching of a whole string: '?', '*', '[...]' classes
// with ranges and '!' inversion, and '\' to quote the next character.
#pragma once
#include <veska/types.h>

bool glob_match(const char *pat, const char *str);
