// The helpers every program type offers. Programs call them with 64-bit
// arguments; pointers are in the low 32 bits. Each runs under the caller's
// RCU read section, which keeps a looked-up element alive for the program.
#include <veska/bpf.h>
#include <veska/timekeeping.h>

namespace {

// Gives each helper one shape, five 64-bit arguments and a 64-bit result, and pairs it with a
// prototype that names the register types it accepts and returns. The verifier reads those types
// while it simulates a call, and the loader later turns the prototype's func into a call distance.
// The map helpers check nothing themselves: they rely on the verifier having matched their
// arguments to the prototype.
void *u64_ptr(u64 v) { return (void *)(uintptr_t)v; }

u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64, u64, u64) {
  bpf_map *map = (bpf_map *)u64_ptr(r1);
  // The pointer is widened without sign, so a missing element reaches the program as exactly 0,
  // the value its null test compares with.
  return (u64)(uintptr_t)map->ops->map_lookup_elem(map, u64_ptr(r2));
}

u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64) {
  bpf_map *map = (bpf_map *)u64_ptr(r1);
  // Going through s64 keeps an error negative in the 64-bit register: -2 becomes
  // 0xfffffffffffffffe, not 0x00000000fffffffe.
  return (u64)(s64)map->ops->map_update_elem(map, u64_ptr(r2), u64_ptr(r3), r4);
}

u64 bpf_map_delete_elem(u64 r1, u64 r2, u64, u64, u64) {
  bpf_map *map = (bpf_map *)u64_ptr(r1);
  return (u64)(s64)map->ops->map_delete_elem(map, u64_ptr(r2));
}

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }

u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return 0; }

// Never called: the loader turns the call into the interpreter's tail call.
u64 bpf_tail_call(u64, u64, u64, u64, u64) { return 0; }

}  // namespace

constinit const bpf_helper_proto bpf_map_lookup_elem_proto = {
    .func = bpf_map_lookup_elem,
    .ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE},
};
constinit const bpf_helper_proto bpf_map_update_elem_proto = {
    .func = bpf_map_update_elem,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING, ARG_DONTCARE},
};
constinit const bpf_helper_proto bpf_map_delete_elem_proto = {
    .func = bpf_map_delete_elem,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE},
};
constinit const bpf_helper_proto bpf_ktime_get_ns_proto = {
    .func = bpf_ktime_get_ns, .ret_type = RET_INTEGER, .arg_type = {}};
// The function lives outside this file; fixup_bpf_calls calls bpf_user_rnd_init_once when it meets
// this helper, before the program can run.
constinit const bpf_helper_proto bpf_get_prandom_u32_proto = {
    .func = bpf_user_rnd_u32, .ret_type = RET_INTEGER, .arg_type = {}};
constinit const bpf_helper_proto bpf_get_smp_processor_id_proto = {
    .func = bpf_get_smp_processor_id, .ret_type = RET_INTEGER, .arg_type = {}};
constinit const bpf_helper_proto bpf_tail_call_proto = {
    .func = bpf_tail_call,
    .ret_type = RET_VOID,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_DONTCARE, ARG_DONTCARE},
};

// Null for an unlisted number makes check_call refuse the program with "unknown func".
const bpf_helper_proto *bpf_base_func_proto(int func_id) {
  switch (func_id) {
  case BPF_FUNC_map_lookup_elem: return &bpf_map_lookup_elem_proto;
  case BPF_FUNC_map_update_elem: return &bpf_map_update_elem_proto;
  case BPF_FUNC_map_delete_elem: return &bpf_map_delete_elem_proto;
  case BPF_FUNC_ktime_get_ns: return &bpf_ktime_get_ns_proto;
  case BPF_FUNC_get_prandom_u32: return &bpf_get_prandom_u32_proto;
  case BPF_FUNC_get_smp_processor_id: return &bpf_get_smp_processor_id_proto;
  case BPF_FUNC_tail_call: return &bpf_tail_call_proto;
  default: return nullptr;
  }
}
