// Console drivers that receive kernel log output.
#pragma once
#include <veska/types.h>

#define CON_PRINTBUFFER 0x1
#define CON_CONSDEV 0x2
#define CON_ENABLED 0x4
#define CON_BOOT 0x8
#define CON_ANYTIME 0x10

struct console {
  char name[16];
  void (*write)(console *con, const char *text, unsigned len);
  short flags;
  short index;
  console *next;
};
