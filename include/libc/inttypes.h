// liblzma's public header asks for <inttypes.h> to get the fixed-width types;
// it needs nothing else from it.
#pragma once
#include <stdint.h>
