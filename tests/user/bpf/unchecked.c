// Uses a lookup's result without testing it: the verifier refuses it.
#include "vbpf_prog.h"

VBPF_MAP(table) = {VBPF_MAP_HASH, 4, 4, 8};

VBPF_PROG int unchecked(struct vbpf_test_ctx *ctx) {
  u32 key = ctx->protocol;
  u32 *value = vbpf_map_lookup_elem(&table, &key);
  return *value;
}
