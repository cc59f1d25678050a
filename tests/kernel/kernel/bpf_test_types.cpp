// Program types for the self-test image only, so that programs can be
// loaded and run before the network core registers its own; and the
// debugfs file "bpf_test_run" through which a user program runs a loaded
// program on context fields it supplies: it writes the program's
// descriptor and the four fields (20 bytes), then reads the 32-bit result
// and the fields as the program left them (20 bytes).
#include <veska/bpf.h>
#include <veska/debugfs.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include "bpf_test_types.h"

namespace {

// Accepts only aligned 4-byte accesses inside the 16-byte context, and writes only to mark. A read
// at offset 12 passes; offset 16 is out of range and offset 2 is unaligned.
bool bpf_test_is_valid_access(int off, int size, bpf_access_type type) {
  if (off < 0 || off >= (int)sizeof(bpf_test_ctx) || size != 4 || off % 4) return false;
  if (type == BPF_WRITE) return off == (int)__builtin_offsetof(bpf_test_ctx, mark);
  return true;
}

// Puts dst in the high four bits, so registers 1 and 2 give 0x12. Both must be below 16, or src
// would spill into dst.
constexpr u8 reg_pair(int dst, int src) { return (u8)(dst << 4 | src); }

// Turns one access to a bpf_test_ctx field into loads or a store on bpf_test_kctx and returns how
// many instructions it wrote. The caller's out needs room for two.
u32 bpf_test_ctx_rewrite(bpf_access_type type, int dst_reg, int src_reg, int ctx_off, bpf_insn *out, bpf_prog *) {
  constexpr u8 LDX_W = BPF_LDX | BPF_MEM | BPF_W, STX_W = BPF_STX | BPF_MEM | BPF_W;
  switch (ctx_off) {
  case __builtin_offsetof(bpf_test_ctx, len):
    out[0] = {LDX_W, reg_pair(dst_reg, src_reg), __builtin_offsetof(bpf_test_kctx, len), 0};
    return 1;
  case __builtin_offsetof(bpf_test_ctx, mark):
    // In a store dst_reg holds the context pointer and src_reg the value; in the loads src_reg
    // holds the pointer.
    if (type == BPF_WRITE) out[0] = {STX_W, reg_pair(dst_reg, src_reg), __builtin_offsetof(bpf_test_kctx, mark), 0};
    else out[0] = {LDX_W, reg_pair(dst_reg, src_reg), __builtin_offsetof(bpf_test_kctx, mark), 0};
    return 1;
  case __builtin_offsetof(bpf_test_ctx, protocol):
    out[0] = {LDX_W, reg_pair(dst_reg, src_reg), __builtin_offsetof(bpf_test_kctx, protocol), 0};
    return 1;
  case __builtin_offsetof(bpf_test_ctx, priority):
    // Behind a pointer: load it, then through it.
    out[0] = {LDX_W, reg_pair(dst_reg, src_reg), __builtin_offsetof(bpf_test_kctx, priority), 0};
    // Reusing dst_reg for the pointer avoids a scratch register. The first load fetches only 4
    // bytes, so this depends on 4-byte kernel pointers.
    out[1] = {LDX_W, reg_pair(dst_reg, dst_reg), 0, 0};
    return 2;
  }
  return 0;
}

constinit const bpf_verifier_ops bpf_test_ops = {
    .get_func_proto = bpf_base_func_proto,
    .is_valid_access = bpf_test_is_valid_access,
    .ctx_rewrite = bpf_test_ctx_rewrite,
};
// With no rewrite, a program's offsets stay those of bpf_test_ctx, so it must be run on that
// struct directly.
constinit const bpf_verifier_ops bpf_test_flat_ops = {
    .get_func_proto = bpf_base_func_proto,
    .is_valid_access = bpf_test_is_valid_access,
    .ctx_rewrite = nullptr,
};

constinit bpf_prog_type_desc bpf_test_type = {.list_node = {nullptr, nullptr}, .ops = &bpf_test_ops, .type = BPF_TEST_TYPE};
constinit bpf_prog_type_desc bpf_test_flat_type = {
    .list_node = {nullptr, nullptr}, .ops = &bpf_test_flat_ops, .type = BPF_TEST_TYPE_FLAT};

// Copied to the reader byte for byte, so the field order here is the user-visible format.
struct test_run_state {
  u32 result;
  bpf_test_ctx ctx;
};

int test_run_open(inode *, file *f) {
  // Each open file gets its own state, zeroed so that a read before any run returns zeros.
  f->private_data = kzalloc(sizeof(test_run_state), GFP_KERNEL);
  return f->private_data ? 0 : -ENOMEM;
}

int test_run_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}

ssize_t test_run_write(file *f, const char *ubuf, size_t count, loff_t *) {
  struct {
    u32 fd;
    bpf_test_ctx ctx;
  } req;
  // The size must match exactly, and a request that fails before the run leaves the previous
  // result in place.
  if (count != sizeof(req)) return -EINVAL;
  if (copy_from_user(&req, (u32)(uintptr_t)ubuf, sizeof(req))) return -EFAULT;
  bpf_prog *prog = bpf_prog_get(req.fd);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  test_run_state *st = (test_run_state *)f->private_data;
  st->result = bpf_test_run_ctx(prog, &req.ctx, &st->ctx);
  // The reference from bpf_prog_get keeps the program alive during the run.
  bpf_prog_put(prog);
  return (ssize_t)count;
}

ssize_t test_run_read(file *f, char *ubuf, size_t count, loff_t *) {
  if (count < sizeof(test_run_state)) return -EINVAL;
  if (copy_to_user((u32)(uintptr_t)ubuf, f->private_data, sizeof(test_run_state))) return -EFAULT;
  // The file position is ignored, so each successful read returns the whole record again and never
  // signals end of file.
  return sizeof(test_run_state);
}

constinit const file_operations test_run_fops = {
    .read = test_run_read,
    .write = test_run_write,
    .open = test_run_open,
    .release = test_run_release,
};

int __init bpf_test_types_init() {
  bpf_prog_type_register(&bpf_test_type);
  bpf_prog_type_register(&bpf_test_flat_type);
  debugfs_create_file("bpf_test_run", 0600, nullptr, nullptr, &test_run_fops);
  return 0;
}

}  // namespace
late_initcall(bpf_test_types_init);

const bpf_verifier_ops *bpf_test_type_ops(u32 type) {
  return type == BPF_TEST_TYPE ? &bpf_test_ops : &bpf_test_flat_ops;
}

// Runs prog on a copy of in and leaves the final fields in out; the program's type decides which
// struct it sees.
unsigned int bpf_test_run_ctx(const bpf_prog *prog, const bpf_test_ctx *in, bpf_test_ctx *out) {
  unsigned int ret;
  // Held until return, so it covers the run in either branch.
  rcu_read_guard g;
  if (prog->type == BPF_TEST_TYPE) {
    bpf_test_kctx k = {};
    k.len = in->len;
    k.mark = in->mark;
    k.protocol = in->protocol;
    k.priority_storage = in->priority;
    // The rewritten priority read follows this pointer, so an input priority of 7 reaches the
    // program through priority_storage.
    k.priority = &k.priority_storage;
    ret = bpf_prog_run(prog, &k);
    *out = {k.len, k.mark, k.protocol, k.priority_storage};
  } else {
    *out = *in;
    // Runs on out itself, so a write to mark shows there without copying back.
    ret = bpf_prog_run(prog, out);
  }
  return ret;
}
