// The environment the kernel hands the first program: the words of the
// command line it did not take for itself, as NAME=VALUE.
#pragma once

// The decimal number of NAME=VALUE, or `fallback` when there is none.
unsigned env_number(char **envp, const char *name, unsigned fallback);
