// The auxiliary vector the kernel leaves after the environment's
// terminating null.
#pragma once

// The value of the entry of `type`, with *found saying whether there is one.
unsigned long auxv_lookup(char **envp, unsigned long type, bool *found);
