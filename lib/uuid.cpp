// Random UUIDs from the shared pseudo-random state.
#include <veska/uuid.h>
#include <veska/prandom.h>

namespace {
void random_v4(u8 b[16], int version_byte) {
  prandom_bytes(b, 16);
  b[version_byte] = (u8)((b[version_byte] & 0x0f) | 0x40);
  b[8] = (u8)((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
}
}  // namespace

void uuid_le_gen(uuid_le *u) { random_v4(u->b, 7); }
void uuid_be_gen(uuid_be *u) { random_v4(u->b, 6); }
