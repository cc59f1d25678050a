// Character classes of ISO 8859-1, from one 256-entry table. Every character
// test and case conversion of the kernel goes through it, so text written by
// users in Latin-1 classifies the same way everywhere.
#pragma once
#include <veska/types.h>

#define _U 0x01   // upper-case letter
#define _L 0x02   // lower-case letter
#define _D 0x04   // decimal digit
#define _C 0x08   // control
#define _P 0x10   // punctuation
#define _S 0x20   // white space
#define _X 0x40   // hexadecimal letter
#define _SP 0x80  // hard space (0x20, 0xa0)

extern "C" const unsigned char _ctype[256];

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return __ismask(c) & _D; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return (unsigned)c <= 0x7f; }
static inline bool isodigit(int c) { return '0' <= c && c <= '7'; }

// The Latin-1 letters convert too: the classes place their upper and lower
// forms 32 apart, as in ASCII.
static inline unsigned char tolower(int c) {
  unsigned char ch = (unsigned char)c;
  return isupper(ch) ? (unsigned char)(ch + 32) : ch;
}
static inline unsigned char toupper(int c) {
  unsigned char ch = (unsigned char)c;
  return islower(ch) ? (unsigned char)(ch - 32) : ch;
}

// Lower-cases an ASCII letter by setting bit 5: only meaningful for letters
// and digits, which the number parsers check first.
#ifdef _tolower
#undef _tolower
#endif
static inline char _tolower(char c) { return (char)(c | 0x20); }
