// The few types the test programs need, from the compiler alone.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// What the start-up code calls: the program's main, then exit with its
// result. A freestanding build gives main no special linkage of its own.
extern "C" int main(int argc, char **argv, char **envp);
extern "C" [[noreturn]] void exit(int status);
