// The two program types of the self-test image, and the context their
// programs see: four 32-bit fields, all readable, only `mark` writable.
// Type BPF_TEST_TYPE moves the fields to another layout when it rewrites
// context accesses (reading `priority` becomes two loads); type
// BPF_TEST_TYPE_FLAT runs on the fields as they are.
#pragma once
#include <veska/types.h>

constexpr u32 BPF_TEST_TYPE = 100;
constexpr u32 BPF_TEST_TYPE_FLAT = 101;

struct bpf_test_ctx {
  u32 len;       // offset 0
  u32 mark;      // offset 4, writable
  u32 protocol;  // offset 8
  u32 priority;  // offset 12
};
static_assert(sizeof(bpf_test_ctx) == 16);

// The layout BPF_TEST_TYPE programs really run on.
struct bpf_test_kctx {
  u32 mark;
  u32 unused;
  u32 len;
  u32 protocol;
  const u32 *priority;
  u32 priority_storage;
};

// Runs the program on a context built from `in`; `out` gets the fields
// back after the run.
// The verifier operations of a test type.
const struct bpf_verifier_ops *bpf_test_type_ops(u32 type);

unsigned int bpf_test_run_ctx(const struct bpf_prog *prog, const bpf_test_ctx *in, bpf_test_ctx *out);
