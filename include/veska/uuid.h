// Random (version 4) UUIDs. The two layouts differ only in where the
// version nibble goes: byte 7 for the little-endian form, byte 6 for the
// big-endian (RFC 4122) form.
#pragma once
#include <veska/types.h>

struct uuid_le {
  u8 b[16];
};
struct uuid_be {
  u8 b[16];
};
static_assert(sizeof(uuid_le) == 16 && sizeof(uuid_be) == 16);

void uuid_le_gen(uuid_le *u);
void uuid_be_gen(uuid_be *u);
