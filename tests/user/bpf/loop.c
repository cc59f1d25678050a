// A loop the compiler keeps as a loop: its back-edge is refused.
#include "vbpf_prog.h"

VBPF_PROG int loop(struct vbpf_test_ctx *ctx) {
  u32 s = ctx->priority;
#pragma nounroll
  for (u32 i = 0; i < ctx->len; i++) s = s * 31 + (s >> 3);
  return s;
}
