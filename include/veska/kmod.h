// Asking for a module by name: the request runs "/sbin/modprobe" through
// the user-mode helpers.
#pragma once
#include <veska/umh.h>
