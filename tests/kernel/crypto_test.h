// Shared by the crypto self-tests.
#pragma once
#include <veska/string.h>

extern char modprobe_path[256];

// Module requests are not what these cases look at: with no helper path
// they return at once.
struct no_modprobe {
  char saved[256];
  no_modprobe() {
    memcpy(saved, modprobe_path, sizeof saved);
    modprobe_path[0] = '\0';
  }
  ~no_modprobe() { memcpy(modprobe_path, saved, sizeof saved); }
};
