// Adds the context's length to slot 0 of an array and returns the
// protocol plus one; marks the context with the slot's new value.
#include "vbpf_prog.h"

VBPF_MAP(counts) = {VBPF_MAP_ARRAY, 4, 8, 2};

VBPF_PROG int count(struct vbpf_test_ctx *ctx) {
  u32 key = 0;
  u64 *value = vbpf_map_lookup_elem(&counts, &key);
  if (!value) return 0;
  __sync_fetch_and_add(value, ctx->len);
  ctx->mark = (u32)*value;
  return ctx->protocol + 1;
}
