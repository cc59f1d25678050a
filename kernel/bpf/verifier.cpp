// The verifier: proves that a loaded program terminates and that each of its
// memory accesses and helper calls is safe, before it may run.
//
// First a depth-first walk of the control-flow graph refuses loops and
// unreachable code. Then every path is simulated with a type for each
// register and stack byte; branches wait on a stack, and a path reaching a
// prune point in a state no weaker than one already proven safe there stops
// early. Finally the context accesses are rewritten into the layout the
// program type defines. One verification runs at a time, under one mutex
// that also guards the log.
#include <veska/bpf.h>
#include <veska/bpf_types.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/filter.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/vmalloc.h>
#include <stdarg.h>

namespace {

// Decides whether bpf_prog_load may go on with a program, and rewrites an accepted one.
// bpf_verify_program drives the steps in a fixed order over one verifier_env:
// replace_map_fd_with_map_ptr, check_cfg, do_check, convert_ctx_accesses. do_check simulates
// instructions on cur_state; check_cond_jmp_op queues the other side of a branch, and
// is_state_visited records or matches states at the points check_cfg marked. Between the walk and
// the rewrite, the imm fields of loads and stores carry the pointer type seen there.
enum bpf_reg_type : u32 {
  NOT_INIT = 0,
  UNKNOWN_VALUE,
  PTR_TO_CTX,
  CONST_PTR_TO_MAP,
  PTR_TO_MAP_VALUE,
  // check_mem_access has no case for this type, so a lookup result cannot be dereferenced until
  // check_cond_jmp_op has seen it compared with zero. That makes it PTR_TO_MAP_VALUE on one side
  // of the branch and the constant 0 on the other.
  PTR_TO_MAP_VALUE_OR_NULL,
  // R10 starts with this type and a 64-bit move copies it. Adding a constant to a copy gives
  // PTR_TO_STACK: after r2 = r10 and r2 += -8, R2 is PTR_TO_STACK with imm -8.
  FRAME_PTR,
  PTR_TO_STACK,
  CONST_IMM,
};

// Indexed by bpf_reg_type, so a new register type needs its string at the same position.
constexpr const char *reg_type_str[] = {"?", "inv", "ctx", "map_ptr", "map_value", "map_value_or_null",
                                        "fp", "fp", "imm"};

// A constant or stack offset, or the map a map-typed register refers to;
// one word either way, so that states compare as bytes.
struct reg_state {
  u32 type;
  union {
    s32 imm;
    bpf_map *map_ptr;
  };
};
// states_equal compares whole entries with memcmp. A wider pointer would bring padding and union
// bytes that a constant leaves unset, and equal states could then look different.
static_assert(sizeof(reg_state) == 8);

// STACK_INVALID has to stay zero: the environment comes from kzalloc, and nothing else initialises
// the stack bytes of the first state.
enum : u8 { STACK_INVALID = 0, STACK_SPILL = 1, STACK_MISC = 2 };
constexpr int BPF_REG_SIZE = 8;

struct verifier_state {
  reg_state regs[MAX_BPF_REG];
  // One entry per stack byte, lowest address first: the byte at fp+off is entry MAX_BPF_STACK +
  // off. With a 512-byte stack, fp-8 is entry 504 and belongs to slot 63 of spilled_regs.
  u8 stack_slot_type[MAX_BPF_STACK];
  // An entry describes a register only while its eight bytes are STACK_SPILL; a plain store into
  // the slot resets it to NOT_INIT.
  reg_state spilled_regs[MAX_BPF_STACK / BPF_REG_SIZE];
};

struct verifier_state_list {
  verifier_state state;
  verifier_state_list *next;
};

struct verifier_stack_elem {
  verifier_state st;
  int insn_idx;
  // Kept for the log's "from X to Y" lines only; the simulation itself does not use it.
  int prev_insn_idx;
  verifier_stack_elem *next;
};

constexpr int MAX_USED_MAPS = 64;
constexpr u32 BPF_COMPLEXITY_LIMIT_INSNS = 32768;
constexpr int BPF_COMPLEXITY_LIMIT_STACK = 1024;

// Marks a prune point that has no proven state yet.
verifier_state_list *const STATE_LIST_MARK = (verifier_state_list *)-1L;

struct verifier_env {
  bpf_prog *prog;
  verifier_stack_elem *head;
  int stack_size;
  verifier_state cur_state;
  // One entry per instruction. Null means that no states are kept there; otherwise the entry heads
  // a list that ends in STATE_LIST_MARK, not in null.
  verifier_state_list **explored_states;
  // Each distinct map appears once and holds one reference, until bpf_verify_program hands the
  // list to the program or release_maps drops it.
  bpf_map *used_maps[MAX_USED_MAPS];
  u32 used_map_cnt;
  // Set when the loader has CAP_SYS_ADMIN. is_pointer_value then answers false for every register,
  // which lifts the arithmetic, comparison and leak checks built on it.
  bool allow_ptr_leaks;
};

DEFINE_MUTEX(bpf_verifier_lock);

// Pending branches and proven states, a kilobyte each and up to a thousand
// of either at once: a cache of their own size, not the next power of two,
// whose empty slabs go back after each verification (loads are rare, and
// on a router the memory is wanted elsewhere). Made at the first
// verification, under bpf_verifier_lock.
kmem_cache *state_cache;
constexpr size_t STATE_OBJ_SIZE =
    sizeof(verifier_state_list) > sizeof(verifier_stack_elem) ? sizeof(verifier_state_list) : sizeof(verifier_stack_elem);

// The log, guarded by bpf_verifier_lock.
u32 log_level, log_size, log_len;
char *log_buf;

__printf(1, 2) void verbose(const char *fmt, ...) {
  // The last byte is kept for the terminating NUL. Once the buffer is full, further text is
  // dropped, and bpf_verify_program recognises that by the same comparison and reports -ENOSPC.
  if (log_level == 0 || log_len >= log_size - 1) return;
  va_list args;
  va_start(args, fmt);
  log_len += (u32)vscnprintf(log_buf + log_len, log_size - log_len, fmt, args);
  va_end(args);
}

void print_verifier_state(const verifier_state *state) {
  for (int i = 0; i < MAX_BPF_REG; i++) {
    const reg_state *reg = &state->regs[i];
    u32 t = reg->type;
    if (t == NOT_INIT) continue;
    verbose(" R%d=%s", i, reg_type_str[t]);
    if (t == CONST_IMM || t == PTR_TO_STACK) verbose("%d", reg->imm);
    else if (t == CONST_PTR_TO_MAP || t == PTR_TO_MAP_VALUE || t == PTR_TO_MAP_VALUE_OR_NULL)
      verbose("(ks=%d,vs=%d)", reg->map_ptr->key_size, reg->map_ptr->value_size);
  }
  for (int i = 0; i < MAX_BPF_STACK; i += BPF_REG_SIZE)
    if (state->stack_slot_type[i] == STACK_SPILL)
      verbose(" fp%d=%s", -MAX_BPF_STACK + i, reg_type_str[state->spilled_regs[i / BPF_REG_SIZE].type]);
  verbose("\n");
}

constexpr const char *bpf_class_string[] = {"ld", "ldx", "st", "stx", "alu", "jmp", "BUG", "alu64"};
// Indexed by the high four bits of the opcode: BPF_ARSH is 0xc0 and picks entry 12. All 16 values
// need an entry because do_check prints an instruction before it has checked the opcode.
constexpr const char *bpf_alu_string[16] = {"+=", "-=", "*=", "/=",  "|=", "&=", "<<=", ">>=",
                                            "neg", "%=", "^=", "=",  "s>>=", "endian", "BUG", "BUG"};
constexpr const char *bpf_ldst_string[] = {"u32", "u16", "u8", "u64"};
constexpr const char *bpf_jmp_string[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
                                            "call", "exit", "BUG", "BUG", "BUG", "BUG", "BUG", "BUG"};

void print_bpf_insn(const bpf_insn *insn) {
  u8 code = insn->code, cls = BPF_CLASS(code), dst = bpf_dst(insn), src = bpf_src(insn);
  // The table follows the encoding, not the widths. The size bits are bits 3 and 4, so BPF_DW,
  // 0x18, gives index 3 and "u64", while BPF_W, 0, gives "u32".
  const char *size = bpf_ldst_string[BPF_SIZE(code) >> 3];
  if (cls == BPF_ALU || cls == BPF_ALU64) {
    const char *w = cls == BPF_ALU ? "(u32) " : "";
    if (BPF_SRC(code) == BPF_X)
      verbose("(%02x) %sr%d %s %sr%d\n", code, w, dst, bpf_alu_string[BPF_OP(code) >> 4], w, src);
    else
      verbose("(%02x) %sr%d %s %s%d\n", code, w, dst, bpf_alu_string[BPF_OP(code) >> 4], w, insn->imm);
  } else if (cls == BPF_STX) {
    if (BPF_MODE(code) == BPF_MEM) verbose("(%02x) *(%s *)(r%d %+d) = r%d\n", code, size, dst, insn->off, src);
    else if (BPF_MODE(code) == BPF_XADD)
      verbose("(%02x) lock *(%s *)(r%d %+d) += r%d\n", code, size, dst, insn->off, src);
    else verbose("BUG_%02x\n", code);
  } else if (cls == BPF_ST) {
    if (BPF_MODE(code) != BPF_MEM) verbose("BUG_st_%02x\n", code);
    else verbose("(%02x) *(%s *)(r%d %+d) = %d\n", code, size, dst, insn->off, insn->imm);
  } else if (cls == BPF_LDX) {
    if (BPF_MODE(code) != BPF_MEM) verbose("BUG_ldx_%02x\n", code);
    else verbose("(%02x) r%d = *(%s *)(r%d %+d)\n", code, dst, size, src, insn->off);
  } else if (cls == BPF_LD) {
    if (BPF_MODE(code) == BPF_ABS) verbose("(%02x) r0 = *(%s *)skb[%d]\n", code, size, insn->imm);
    else if (BPF_MODE(code) == BPF_IND) verbose("(%02x) r0 = *(%s *)skb[r%d + %d]\n", code, size, src, insn->imm);
    else if (BPF_MODE(code) == BPF_IMM) verbose("(%02x) r%d = 0x%x\n", code, dst, insn->imm);
    else verbose("BUG_ld_%02x\n", code);
  } else if (cls == BPF_JMP) {
    u8 op = BPF_OP(code);
    if (op == BPF_CALL) verbose("(%02x) call %d\n", code, insn->imm);
    else if (code == (BPF_JMP | BPF_JA)) verbose("(%02x) goto pc%+d\n", code, insn->off);
    else if (code == (BPF_JMP | BPF_EXIT)) verbose("(%02x) exit\n", code);
    else if (BPF_SRC(code) == BPF_X)
      verbose("(%02x) if r%d %s r%d goto pc%+d\n", code, dst, bpf_jmp_string[op >> 4], src, insn->off);
    else
      verbose("(%02x) if r%d %s 0x%x goto pc%+d\n", code, dst, bpf_jmp_string[op >> 4], insn->imm, insn->off);
  } else {
    verbose("(%02x) %s\n", code, bpf_class_string[cls]);
  }
}

// ---------------------------------------------------------------------------
// Pending branches.

int pop_stack(verifier_env *env, int *prev_insn_idx) {
  // Makes the newest pending branch current and returns its instruction index, or -1 when none is
  // left. push_stack and bpf_verify_program also call it in a loop just to free what is queued;
  // cur_state is overwritten each time, so it means nothing after such a drain.
  verifier_stack_elem *elem = env->head;
  if (!elem) return -1;
  memcpy(&env->cur_state, &elem->st, sizeof(env->cur_state));
  int insn_idx = elem->insn_idx;
  if (prev_insn_idx) *prev_insn_idx = elem->prev_insn_idx;
  env->head = elem->next;
  kmem_cache_free(state_cache, elem);
  env->stack_size--;
  return insn_idx;
}

// Queues a copy of cur_state to be resumed at insn_idx and returns that copy, so that the caller
// can refine what the branch reveals about a register. If the allocation fails or this is the
// 1025th pending branch, the whole stack is drained, the new element included, and the result is
// null. cur_state is then no longer the caller's path, so the caller must give up.
verifier_state *push_stack(verifier_env *env, int insn_idx, int prev_insn_idx) {
  verifier_stack_elem *elem = (verifier_stack_elem *)kmem_cache_alloc(state_cache, GFP_KERNEL);
  if (elem) {
    memcpy(&elem->st, &env->cur_state, sizeof(env->cur_state));
    elem->insn_idx = insn_idx;
    elem->prev_insn_idx = prev_insn_idx;
    elem->next = env->head;
    env->head = elem;
    env->stack_size++;
    if (env->stack_size <= BPF_COMPLEXITY_LIMIT_STACK) return &elem->st;
    verbose("BPF program is too complex\n");
  }
  while (pop_stack(env, nullptr) >= 0) {
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Registers.

constexpr int caller_saved[] = {0, 1, 2, 3, 4, 5};

void mark_reg_unknown_value(reg_state *regs, u32 regno) {
  regs[regno].type = UNKNOWN_VALUE;
  // imm shares this word, so an old constant or stack offset is forgotten together with the map.
  regs[regno].map_ptr = nullptr;
}

// The state at entry: R1 holds the context, R10 the frame pointer, and every other register is
// unreadable until the program writes it.
void init_reg_state(reg_state *regs) {
  for (int i = 0; i < MAX_BPF_REG; i++) {
    regs[i].type = NOT_INIT;
    regs[i].map_ptr = nullptr;
  }
  regs[BPF_REG_FP].type = FRAME_PTR;
  regs[1].type = PTR_TO_CTX;
}

// DST_OP_NO_MARK tests that the register may be written but leaves its type alone, for callers
// that still need the old type or set a more exact one themselves.
enum reg_arg_type { SRC_OP, DST_OP, DST_OP_NO_MARK };

int check_reg_arg(reg_state *regs, u32 regno, reg_arg_type t) {
  // An instruction's register fields are four bits wide, so numbers above R10 can be encoded
  // although no such register exists.
  if (regno >= MAX_BPF_REG) {
    verbose("R%d is invalid\n", regno);
    return -EINVAL;
  }
  if (t == SRC_OP) {
    if (regs[regno].type == NOT_INIT) {
      verbose("R%d !read_ok\n", regno);
      return -EACCES;
    }
  } else {
    if (regno == BPF_REG_FP) {
      verbose("frame pointer is read only\n");
      return -EACCES;
    }
    if (t == DST_OP) mark_reg_unknown_value(regs, regno);
  }
  return 0;
}

int bpf_size_to_bytes(int bpf_size) {
  switch (bpf_size) {
  case BPF_W: return 4;
  case BPF_H: return 2;
  case BPF_B: return 1;
  case BPF_DW: return 8;
  default: return -EINVAL;
  }
}

// Types that survive an eight-byte store and load. Numbers are not among them: a known constant is
// stored as STACK_MISC and comes back as UNKNOWN_VALUE.
bool is_spillable_regtype(u32 type) {
  switch (type) {
  case PTR_TO_MAP_VALUE:
  case PTR_TO_MAP_VALUE_OR_NULL:
  case FRAME_PTR:
  case PTR_TO_STACK:
  case PTR_TO_CTX:
  case CONST_PTR_TO_MAP: return true;
  default: return false;
  }
}

// Everything but a number counts as a pointer, NOT_INIT included, so callers first check that the
// register is readable.
bool is_pointer_value(verifier_env *env, int regno) {
  if (env->allow_ptr_leaks) return false;
  switch (env->cur_state.regs[regno].type) {
  case UNKNOWN_VALUE:
  case CONST_IMM: return false;
  default: return true;
  }
}

// ---------------------------------------------------------------------------
// Memory.

int check_stack_write(verifier_state *state, int off, int size, int value_regno) {
  // The caller has limited off to -MAX_BPF_STACK..-1 and to multiples of size, so the access stays
  // within one slot. With a 512-byte stack, four bytes at fp-4 are entries 508 to 511, all in slot
  // 63.
  int slot = (MAX_BPF_STACK + off) / BPF_REG_SIZE;
  if (value_regno >= 0 && is_spillable_regtype(state->regs[value_regno].type)) {
    if (size != BPF_REG_SIZE) {
      verbose("invalid size of register spill\n");
      return -EACCES;
    }
    state->spilled_regs[slot] = state->regs[value_regno];
    for (int i = 0; i < BPF_REG_SIZE; i++) state->stack_slot_type[MAX_BPF_STACK + off + i] = STACK_SPILL;
  } else {
    // Even a store that covers only part of the slot forgets the spilled register. The untouched
    // bytes keep STACK_SPILL, and the mixture makes check_stack_read refuse an eight-byte load
    // from the slot.
    state->spilled_regs[slot].type = NOT_INIT;
    state->spilled_regs[slot].map_ptr = nullptr;
    for (int i = 0; i < size; i++) state->stack_slot_type[MAX_BPF_STACK + off + i] = STACK_MISC;
  }
  return 0;
}

int check_stack_read(verifier_state *state, int off, int size, int value_regno) {
  const u8 *slot_type = &state->stack_slot_type[MAX_BPF_STACK + off];
  if (slot_type[0] == STACK_SPILL) {
    // A spilled register comes back only whole, with its type, map and offset. A shorter load
    // would hand out part of a pointer as a plain number.
    if (size != BPF_REG_SIZE) {
      verbose("invalid size of register spill\n");
      return -EACCES;
    }
    for (int i = 1; i < BPF_REG_SIZE; i++)
      if (slot_type[i] != STACK_SPILL) {
        verbose("corrupted spill memory\n");
        return -EACCES;
      }
    if (value_regno >= 0) state->regs[value_regno] = state->spilled_regs[(MAX_BPF_STACK + off) / BPF_REG_SIZE];
    return 0;
  }
  for (int i = 0; i < size; i++)
    if (slot_type[i] != STACK_MISC) {
      verbose("invalid read from stack off %d+%d size %d\n", off, i, size);
      return -EACCES;
    }
  if (value_regno >= 0) mark_reg_unknown_value(state->regs, (u32)value_regno);
  return 0;
}

int check_map_access(verifier_env *env, u32 regno, int off, int size) {
  bpf_map *map = env->cur_state.regs[regno].map_ptr;
  // off comes from the instruction's signed 16-bit field and size is at most 8, so the sum cannot
  // overflow. With a value_size of 16, eight bytes at offset 8 end at 16 and pass; four bytes at
  // 16 end at 20 and are refused.
  if (off < 0 || off + size > (int)map->value_size) {
    verbose("invalid access to map value, value_size=%d off=%d size=%d\n", map->value_size, off, size);
    return -EACCES;
  }
  return 0;
}

int check_ctx_access(verifier_env *env, int off, int size, bpf_access_type t) {
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  // A program type that supplies no is_valid_access has every context access refused.
  if (ops->is_valid_access && ops->is_valid_access(off, size, t)) return 0;
  verbose("invalid bpf_context access off=%d size=%d\n", off, size);
  return -EACCES;
}

// Checks one access by the type of its base register and applies its effect to cur_state: a load
// retypes value_regno, a stack store retypes the bytes written. value_regno is -1 when no register
// is named for the value. A base that is not a map value, the context or the stack is refused, so
// a number cannot serve as an address.
int check_mem_access(verifier_env *env, u32 regno, int off, int bpf_size, bpf_access_type t, int value_regno) {
  verifier_state *state = &env->cur_state;
  int size = bpf_size_to_bytes(bpf_size);
  if (size < 0) return size;
  const reg_state *reg = &state->regs[regno];
  // From here off is relative to R10 for both stack types. If R2 is fp-16, an access at R2+8 is
  // judged as fp-8.
  if (reg->type == PTR_TO_STACK) off += reg->imm;
  // The remainder of a negative offset is negative or zero in C++, so the test works for the stack
  // too: -12 % 8 is -4 and is refused, -16 % 8 is 0 and passes.
  if (off % size != 0) {
    verbose("misaligned access off %d size %d\n", off, size);
    return -EACCES;
  }
  int err;
  if (reg->type == PTR_TO_MAP_VALUE) {
    if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
      verbose("R%d leaks addr into map\n", value_regno);
      return -EACCES;
    }
    err = check_map_access(env, regno, off, size);
    if (!err && t == BPF_READ && value_regno >= 0) mark_reg_unknown_value(state->regs, (u32)value_regno);
  } else if (reg->type == PTR_TO_CTX) {
    if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
      verbose("R%d leaks addr into ctx\n", value_regno);
      return -EACCES;
    }
    err = check_ctx_access(env, off, size, t);
    if (!err && t == BPF_READ && value_regno >= 0) mark_reg_unknown_value(state->regs, (u32)value_regno);
  } else if (reg->type == FRAME_PTR || reg->type == PTR_TO_STACK) {
    // Testing the start alone is enough. off is a multiple of size by now, so the highest start
    // that passes is -size, and that access ends exactly at the frame pointer.
    if (off >= 0 || off < -MAX_BPF_STACK) {
      verbose("invalid stack off=%d size=%d\n", off, size);
      return -EACCES;
    }
    if (t == BPF_WRITE) {
      // One byte speaks for the whole access: without allow_ptr_leaks a spill can be overwritten
      // only by eight bytes at once, so the slot is either spilled entirely or not at all.
      if (!env->allow_ptr_leaks && state->stack_slot_type[MAX_BPF_STACK + off] == STACK_SPILL &&
          size != BPF_REG_SIZE) {
        verbose("attempt to corrupt spilled pointer on stack\n");
        return -EACCES;
      }
      err = check_stack_write(state, off, size, value_regno);
    } else {
      err = check_stack_read(state, off, size, value_regno);
    }
  } else {
    verbose("R%d invalid mem access '%s'\n", regno, reg_type_str[reg->type]);
    return -EACCES;
  }
  return err;
}

int check_xadd(verifier_env *env, const bpf_insn *insn) {
  reg_state *regs = env->cur_state.regs;
  if ((BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) || insn->imm != 0) {
    verbose("BPF_XADD uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_arg(regs, bpf_src(insn), SRC_OP);
  if (err) return err;
  err = check_reg_arg(regs, bpf_dst(insn), SRC_OP);
  if (err) return err;
  // The add both loads and stores, so the location must allow both directions. Reading is checked
  // first: on the stack this requires bytes that were already written, and the write check would
  // otherwise mark them as written itself.
  err = check_mem_access(env, bpf_dst(insn), insn->off, BPF_SIZE(insn->code), BPF_READ, -1);
  if (err) return err;
  err = check_mem_access(env, bpf_dst(insn), insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1);
  if (err) return err;
  // Context fields are reached only through the rewrite of plain loads and
  // stores; an atomic add would land on the raw record.
  if (regs[bpf_dst(insn)].type == PTR_TO_CTX) {
    verbose("BPF_XADD stores into R%d context are not allowed\n", bpf_dst(insn));
    return -EACCES;
  }
  return 0;
}

// The `access_size` bytes a helper reads from the stack at the register must
// be data the program wrote.
int check_stack_boundary(verifier_env *env, int regno, int access_size) {
  verifier_state *state = &env->cur_state;
  reg_state *regs = state->regs;
  if (regs[regno].type != PTR_TO_STACK) return -EACCES;
  int off = regs[regno].imm;
  // The buffer must lie wholly below the frame pointer. A register at fp-8 with an eight-byte key
  // ends at 0 and passes; with a twelve-byte key it would end at 4 and is refused, as is a zero or
  // negative size.
  if (off >= 0 || off < -MAX_BPF_STACK || off + access_size > 0 || access_size <= 0) {
    verbose("invalid stack type R%d off=%d access_size=%d\n", regno, off, access_size);
    return -EACCES;
  }
  // Spilled bytes fail as well as unwritten ones, so a helper is not handed a stored pointer as
  // key or value data.
  for (int i = 0; i < access_size; i++)
    if (state->stack_slot_type[MAX_BPF_STACK + off + i] != STACK_MISC) {
      verbose("invalid indirect read from stack off %d+%d size %d\n", off, i, access_size);
      return -EACCES;
    }
  return 0;
}

// ---------------------------------------------------------------------------
// Helper calls.

int check_func_arg(verifier_env *env, int regno, u8 arg_type, bpf_map **mapp) {
  reg_state *reg = env->cur_state.regs + regno;
  if (arg_type == ARG_DONTCARE) return 0;
  if (reg->type == NOT_INIT) {
    verbose("R%d !read_ok\n", regno);
    return -EACCES;
  }
  if (arg_type == ARG_ANYTHING) {
    if (is_pointer_value(env, regno)) {
      verbose("R%d leaks addr into helper function\n", regno);
      return -EACCES;
    }
    return 0;
  }
  u32 expected_type;
  if (arg_type == ARG_PTR_TO_STACK || arg_type == ARG_PTR_TO_MAP_KEY || arg_type == ARG_PTR_TO_MAP_VALUE) {
    expected_type = PTR_TO_STACK;
  } else if (arg_type == ARG_CONST_STACK_SIZE) {
    expected_type = CONST_IMM;
  } else if (arg_type == ARG_CONST_MAP_PTR) {
    expected_type = CONST_PTR_TO_MAP;
  } else if (arg_type == ARG_PTR_TO_CTX) {
    expected_type = PTR_TO_CTX;
  } else {
    verbose("unsupported arg_type %d\n", arg_type);
    return -EFAULT;
  }
  if (reg->type != expected_type) {
    verbose("R%d type=%s expected=%s\n", regno, reg_type_str[reg->type], reg_type_str[expected_type]);
    return -EACCES;
  }
  if (arg_type == ARG_CONST_MAP_PTR) {
    *mapp = reg->map_ptr;
  } else if (arg_type == ARG_PTR_TO_MAP_KEY) {
    // mapp is shared by the five arguments of one call and is set by the map argument, so a
    // prototype has to list the map before its key or value. bpf_map_update_elem_proto has the map
    // in R1, the key in R2 and the value in R3.
    if (!*mapp) {
      verbose("invalid map_ptr to access map->key\n");
      return -EACCES;
    }
    return check_stack_boundary(env, regno, (int)(*mapp)->key_size);
  } else if (arg_type == ARG_PTR_TO_MAP_VALUE) {
    if (!*mapp) {
      verbose("invalid map_ptr to access map->value\n");
      return -EACCES;
    }
    return check_stack_boundary(env, regno, (int)(*mapp)->value_size);
  } else if (arg_type == ARG_CONST_STACK_SIZE) {
    // A size describes the buffer in the register before it, and before R1 there is only R0, which
    // is no argument.
    if (regno == 1) {
      verbose("ARG_CONST_STACK_SIZE cannot be first argument\n");
      return -EACCES;
    }
    return check_stack_boundary(env, regno - 1, reg->imm);
  }
  return 0;
}

// Program arrays belong to the tail call and event arrays to the event
// helpers, both ways round.
int check_map_func_compatibility(const bpf_map *map, int func_id) {
  // A helper without a map argument leaves the map null, and there is nothing to match.
  if (!map) return 0;
  bool bad = false;
  if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY && func_id != BPF_FUNC_tail_call) bad = true;
  if (map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY && func_id != BPF_FUNC_perf_event_read &&
      func_id != BPF_FUNC_perf_event_output)
    bad = true;
  if (func_id == BPF_FUNC_tail_call && map->map_type != BPF_MAP_TYPE_PROG_ARRAY) bad = true;
  if ((func_id == BPF_FUNC_perf_event_read || func_id == BPF_FUNC_perf_event_output) &&
      map->map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY)
    bad = true;
  if (bad) {
    verbose("cannot pass map_type %d into func %d\n", map->map_type, func_id);
    return -EINVAL;
  }
  return 0;
}

// Simulates a helper from its prototype alone. The arguments have to be checked before R0 to R5
// are cleared, and R0 is typed from ret_type only after that. R6 to R9 keep their types, so a
// program that needs the context or a map value after a call has to hold it there or on the stack.
int check_call(verifier_env *env, int func_id) {
  if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
    verbose("invalid func %d\n", func_id);
    return -EINVAL;
  }
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  const bpf_helper_proto *fn = ops->get_func_proto ? ops->get_func_proto(func_id) : nullptr;
  if (!fn) {
    verbose("unknown func %d\n", func_id);
    return -EINVAL;
  }
  bpf_map *map = nullptr;
  for (int i = 0; i < 5; i++) {
    int err = check_func_arg(env, 1 + i, fn->arg_type[i], &map);
    if (err) return err;
  }
  reg_state *regs = env->cur_state.regs;
  for (int r : caller_saved) {
    regs[r].type = NOT_INIT;
    regs[r].map_ptr = nullptr;
  }
  if (fn->ret_type == RET_INTEGER) {
    regs[0].type = UNKNOWN_VALUE;
  } else if (fn->ret_type == RET_VOID) {
    regs[0].type = NOT_INIT;
  } else if (fn->ret_type == RET_PTR_TO_MAP_VALUE_OR_NULL) {
    regs[0].type = PTR_TO_MAP_VALUE_OR_NULL;
    if (!map) {
      verbose("kernel subsystem misconfigured verifier\n");
      return -EINVAL;
    }
    // check_map_access later takes value_size from this pointer, so a lookup result has to
    // remember its map.
    regs[0].map_ptr = map;
  } else {
    verbose("unknown return type %d of func %d\n", fn->ret_type, func_id);
    return -EINVAL;
  }
  return check_map_func_compatibility(map, func_id);
}

// ---------------------------------------------------------------------------
// Arithmetic and jumps.

int check_alu_op(verifier_env *env, const bpf_insn *insn) {
  reg_state *regs = env->cur_state.regs;
  u8 opcode = BPF_OP(insn->code), dst = bpf_dst(insn), src = bpf_src(insn);
  bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
  bool x = BPF_SRC(insn->code) == BPF_X;
  int err;
  if (opcode == BPF_END || opcode == BPF_NEG) {
    if (opcode == BPF_NEG) {
      if (x || src != 0 || insn->off != 0 || insn->imm != 0) {
        verbose("BPF_NEG uses reserved fields\n");
        return -EINVAL;
      }
    } else if (src != 0 || insn->off != 0 || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64)) {
      verbose("BPF_END uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_arg(regs, dst, SRC_OP))) return err;
    if (is_pointer_value(env, dst)) {
      verbose("R%d pointer arithmetic prohibited\n", dst);
      return -EACCES;
    }
    return check_reg_arg(regs, dst, DST_OP);
  }
  if (opcode == BPF_MOV) {
    if (x) {
      if (insn->imm != 0 || insn->off != 0) {
        verbose("BPF_MOV uses reserved fields\n");
        return -EINVAL;
      }
      if ((err = check_reg_arg(regs, src, SRC_OP))) return err;
    } else if (src != 0 || insn->off != 0) {
      verbose("BPF_MOV uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_arg(regs, dst, DST_OP_NO_MARK))) return err;
    if (x) {
      if (is64) {
        // The whole entry is copied, so a map or stack offset travels with the pointer. A 32-bit
        // move would keep only part of it, so the branch below refuses pointers and leaves an
        // unknown number.
        regs[dst] = regs[src];
      } else {
        if (is_pointer_value(env, src)) {
          verbose("R%d partial copy of pointer\n", src);
          return -EACCES;
        }
        mark_reg_unknown_value(regs, dst);
      }
    } else {
      regs[dst].type = CONST_IMM;
      regs[dst].imm = insn->imm;
    }
    return 0;
  }
  if (opcode > BPF_END) {
    verbose("invalid BPF_ALU opcode %x\n", opcode);
    return -EINVAL;
  }
  if (x) {
    if (insn->imm != 0 || insn->off != 0) {
      verbose("BPF_ALU uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_arg(regs, src, SRC_OP))) return err;
  } else if (src != 0 || insn->off != 0) {
    verbose("BPF_ALU uses reserved fields\n");
    return -EINVAL;
  }
  if ((err = check_reg_arg(regs, dst, SRC_OP))) return err;
  if ((opcode == BPF_MOD || opcode == BPF_DIV) && !x && insn->imm == 0) {
    verbose("div by zero\n");
    return -EINVAL;
  }
  if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && !x) {
    // The limit is the operand's width: a constant shift by 32 passes in a 64-bit operation and is
    // refused in a 32-bit one.
    int size = is64 ? 64 : 32;
    if (insn->imm < 0 || insn->imm >= size) {
      verbose("invalid shift %d\n", insn->imm);
      return -EINVAL;
    }
  }
  bool stack_relative = false;
  // Decided before check_reg_arg overwrites the type of dst. R10 itself matches here too, but
  // check_reg_arg then refuses it as a destination, so only copies get through. The result is
  // PTR_TO_STACK, not FRAME_PTR, so a second addition falls under the ordinary pointer rule.
  if (opcode == BPF_ADD && is64 && regs[dst].type == FRAME_PTR && !x) {
    stack_relative = true;
  } else if (is_pointer_value(env, dst)) {
    verbose("R%d pointer arithmetic prohibited\n", dst);
    return -EACCES;
  } else if (x && is_pointer_value(env, src)) {
    verbose("R%d pointer arithmetic prohibited\n", src);
    return -EACCES;
  }
  if ((err = check_reg_arg(regs, dst, DST_OP))) return err;
  if (stack_relative) {
    regs[dst].type = PTR_TO_STACK;
    regs[dst].imm = insn->imm;
  }
  return 0;
}

int check_cond_jmp_op(verifier_env *env, const bpf_insn *insn, int *insn_idx) {
  reg_state *regs = env->cur_state.regs;
  u8 opcode = BPF_OP(insn->code), dst = bpf_dst(insn), src = bpf_src(insn);
  bool x = BPF_SRC(insn->code) == BPF_X;
  int err;
  if (opcode > BPF_EXIT) {
    verbose("invalid BPF_JMP opcode %x\n", opcode);
    return -EINVAL;
  }
  if (x) {
    if (insn->imm != 0) {
      verbose("BPF_JMP uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_arg(regs, src, SRC_OP))) return err;
    if (is_pointer_value(env, src)) {
      verbose("R%d pointer comparison prohibited\n", src);
      return -EACCES;
    }
  } else if (src != 0) {
    verbose("BPF_JMP uses reserved fields\n");
    return -EINVAL;
  }
  if ((err = check_reg_arg(regs, dst, SRC_OP))) return err;
  bool eq_ne = opcode == BPF_JEQ || opcode == BPF_JNE;
  // A constant tested against itself goes one way only.
  if (!x && eq_ne && regs[dst].type == CONST_IMM && regs[dst].imm == insn->imm) {
    if (opcode == BPF_JEQ) *insn_idx += insn->off;
    return 0;
  }
  // The taken side is queued and the walk goes on with the fall-through: a jump at 5 with offset 3
  // queues 9 and continues at 6. Pushing before anything is refined gives both sides the same
  // starting state, which the code below can then narrow differently.
  verifier_state *other_branch = push_stack(env, *insn_idx + insn->off + 1, *insn_idx);
  if (!other_branch) return -EFAULT;
  if (!x && insn->imm == 0 && eq_ne && regs[dst].type == PTR_TO_MAP_VALUE_OR_NULL) {
    // With JEQ against 0 the fall-through is the side that has an element; with JNE it is the
    // queued side. Only the compared register is refined: a copy made earlier keeps
    // PTR_TO_MAP_VALUE_OR_NULL and needs its own test. Changing just the type preserves map_ptr
    // for check_map_access.
    reg_state *valued = opcode == BPF_JEQ ? &regs[dst] : &other_branch->regs[dst];
    reg_state *zero = opcode == BPF_JEQ ? &other_branch->regs[dst] : &regs[dst];
    valued->type = PTR_TO_MAP_VALUE;
    zero->type = CONST_IMM;
    zero->imm = 0;
  } else if (is_pointer_value(env, dst)) {
    verbose("R%d pointer comparison prohibited\n", dst);
    return -EACCES;
  } else if (!x && eq_ne) {
    reg_state *known = opcode == BPF_JEQ ? &other_branch->regs[dst] : &regs[dst];
    known->type = CONST_IMM;
    known->imm = insn->imm;
  }
  if (log_level) print_verifier_state(&env->cur_state);
  return 0;
}

bpf_map *ld_imm64_to_map_ptr(const bpf_insn *insn) {
  // Each half passes through u32 first. A low half such as 0x80123456 is negative as s32, and
  // widening it directly would fill the upper word with ones.
  u64 imm64 = ((u64)(u32)insn[0].imm) | ((u64)(u32)insn[1].imm) << 32;
  return (bpf_map *)(uintptr_t)imm64;
}

int check_ld_imm(verifier_env *env, const bpf_insn *insn) {
  reg_state *regs = env->cur_state.regs;
  // This also stops a jump into the middle of a wide load: replace_map_fd_with_map_ptr required
  // the second half's code to be 0, which decodes as BPF_LD | BPF_IMM with size BPF_W.
  if (BPF_SIZE(insn->code) != BPF_DW) {
    verbose("invalid BPF_LD_IMM insn\n");
    return -EINVAL;
  }
  if (insn->off != 0) {
    verbose("BPF_LD_IMM64 uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_arg(regs, bpf_dst(insn), DST_OP);
  if (err) return err;
  // A plain constant stays UNKNOWN_VALUE, as check_reg_arg marked it; its 64-bit value is not
  // tracked.
  if (bpf_src(insn) == 0) return 0;
  // The first pass let through only plain constants and map loads.
  regs[bpf_dst(insn)].type = CONST_PTR_TO_MAP;
  regs[bpf_dst(insn)].map_ptr = ld_imm64_to_map_ptr(insn);
  return 0;
}

bool may_access_skb(u32 type) {
  return type == BPF_PROG_TYPE_SOCKET_FILTER || type == BPF_PROG_TYPE_SCHED_CLS || type == BPF_PROG_TYPE_SCHED_ACT;
}

// Packet loads work like helper calls: R6 is the buffer, R0 the result,
// R1-R5 are gone afterwards.
int check_ld_abs(verifier_env *env, const bpf_insn *insn) {
  reg_state *regs = env->cur_state.regs;
  u8 mode = BPF_MODE(insn->code);
  if (!may_access_skb(env->prog->type)) {
    verbose("BPF_LD_ABS|IND instructions not allowed for this program type\n");
    return -EINVAL;
  }
  if (bpf_dst(insn) != 0 || insn->off != 0 || BPF_SIZE(insn->code) == BPF_DW ||
      (mode == BPF_ABS && bpf_src(insn) != 0)) {
    verbose("BPF_LD_ABS uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_arg(regs, 6, SRC_OP);
  if (err) return err;
  if (regs[6].type != PTR_TO_CTX) {
    verbose("at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
    return -EINVAL;
  }
  // The index register may be one of R0 to R5, so it has to be checked before the loop below
  // clears them.
  if (mode == BPF_IND && (err = check_reg_arg(regs, bpf_src(insn), SRC_OP))) return err;
  for (int r : caller_saved) {
    regs[r].type = NOT_INIT;
    regs[r].map_ptr = nullptr;
  }
  return check_reg_arg(regs, 0, DST_OP);
}

// ---------------------------------------------------------------------------
// The control-flow check: a depth-first walk with an explicit stack.

enum : int { DISCOVERED = 0x10, EXPLORED = 0x20, FALLTHROUGH = 1, BRANCH = 2 };

struct cfg_walk {
  verifier_env *env;
  // Per instruction: 0 while unseen, 0x10 once on the stack, 0x11 after its fall-through edge,
  // 0x12 after its branch edge, 0x20 when finished. push_insn compares these numerically, so their
  // order matters.
  int *insn_state;
  int *insn_stack;
  int cur_stack;
};

// 1 when w was pushed, 0 when the edge needs no walk, or an error.
int push_insn(cfg_walk *c, int t, int w, int e) {
  int len = (int)c->env->prog->len;
  // check_cfg looks at t again whenever a child is finished. An edge already taken yields 0 here,
  // which lets the caller move on to the next edge or finish t.
  if (e == FALLTHROUGH && c->insn_state[t] >= (DISCOVERED | FALLTHROUGH)) return 0;
  if (e == BRANCH && c->insn_state[t] >= (DISCOVERED | BRANCH)) return 0;
  if (w < 0 || w >= len) {
    verbose("jump out of range from insn %d to %d\n", t, w);
    return -EINVAL;
  }
  // Branch targets are where pruning pays.
  if (e == BRANCH) c->env->explored_states[w] = STATE_LIST_MARK;
  if (c->insn_state[w] == 0) {
    c->insn_state[t] = DISCOVERED | e;
    c->insn_state[w] = DISCOVERED;
    if (c->cur_stack >= len) return -E2BIG;
    c->insn_stack[c->cur_stack++] = w;
    return 1;
  }
  // w is still on the walk's stack, so t was reached through it and this edge would close a loop.
  // A backward jump alone is no fault: if w is already EXPLORED, the case below accepts it.
  if ((c->insn_state[w] & 0xf0) == DISCOVERED) {
    verbose("back-edge from insn %d to %d\n", t, w);
    return -EINVAL;
  }
  if (c->insn_state[w] == EXPLORED) {
    c->insn_state[t] = DISCOVERED | e;
    return 0;
  }
  verbose("insn state internal bug\n");
  return -EFAULT;
}

int check_cfg(verifier_env *env) {
  int len = (int)env->prog->len;
  const bpf_insn *insns = env->prog->insnsi;
  cfg_walk c = {env, (int *)kzalloc((size_t)len * sizeof(int), GFP_KERNEL),
                (int *)kzalloc((size_t)len * sizeof(int), GFP_KERNEL), 0};
  int ret = 0;
  if (!c.insn_state || !c.insn_stack) {
    ret = -ENOMEM;
    goto out;
  }
  c.insn_state[0] = DISCOVERED;
  c.insn_stack[0] = 0;
  c.cur_stack = 1;
  while (c.cur_stack > 0) {
    // The top is looked at, not removed, until it has no edge left. A conditional jump at 2 starts
    // at 0x10, becomes 0x11 when 3 is pushed, then 0x12 for its target, and is marked EXPLORED and
    // popped when both edges return 0.
    int t = c.insn_stack[c.cur_stack - 1];
    u8 code = insns[t].code;
    if (BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_EXIT) {
      u8 op = BPF_OP(code);
      if (op == BPF_CALL) {
        ret = push_insn(&c, t, t + 1, FALLTHROUGH);
      } else if (op == BPF_JA) {
        if (BPF_SRC(code) != BPF_K) {
          ret = -EINVAL;
          goto out;
        }
        ret = push_insn(&c, t, t + insns[t].off + 1, FALLTHROUGH);
        // The instruction after an unconditional jump is entered from
        // elsewhere: a prune point.
        if (ret >= 0 && t + 1 < len) env->explored_states[t + 1] = STATE_LIST_MARK;
      } else {
        ret = push_insn(&c, t, t + 1, FALLTHROUGH);
        if (ret == 0) ret = push_insn(&c, t, t + insns[t].off + 1, BRANCH);
      }
      if (ret == 1) continue;
      if (ret < 0) goto out;
    } else if (BPF_CLASS(code) != BPF_JMP) {
      // The last instruction's fall-through points at len, which push_insn refuses, so execution
      // cannot run off the end. The second half of a wide load is reached by this edge too and so
      // does not count as unreachable.
      ret = push_insn(&c, t, t + 1, FALLTHROUGH);
      if (ret == 1) continue;
      if (ret < 0) goto out;
    }
    c.insn_state[t] = EXPLORED;
    if (c.cur_stack-- <= 0) {
      verbose("pop stack internal bug\n");
      ret = -EFAULT;
      goto out;
    }
  }
  ret = 0;
  // do_check never visits unreachable instructions, so they would stay in the program unchecked.
  for (int i = 0; i < len; i++)
    if (c.insn_state[i] != EXPLORED) {
      verbose("unreachable insn %d\n", i);
      ret = -EINVAL;
      break;
    }
out:
  kfree(c.insn_state);
  kfree(c.insn_stack);
  return ret;
}

// ---------------------------------------------------------------------------
// Pruning.

// A stored state covers the current one when each of its registers is the
// same, or unconstrained (not initialised, or unknown against anything
// written), and every stack byte it relied on holds the same kind of data.
bool states_equal(const verifier_state *old, const verifier_state *cur) {
  for (int i = 0; i < MAX_BPF_REG; i++) {
    if (!memcmp(&old->regs[i], &cur->regs[i], sizeof(old->regs[0]))) continue;
    if (old->regs[i].type == NOT_INIT || (old->regs[i].type == UNKNOWN_VALUE && cur->regs[i].type != NOT_INIT))
      continue;
    return false;
  }
  for (int i = 0; i < MAX_BPF_STACK; i++) {
    // Direct and helper reads of an unwritten byte are refused, so the stored path cannot have
    // read this one. Whatever the current state holds there makes no difference.
    if (old->stack_slot_type[i] == STACK_INVALID) continue;
    if (old->stack_slot_type[i] != cur->stack_slot_type[i]) return false;
    // There is one spilled register for eight bytes, so it is compared once, at the first byte of
    // its slot.
    if (i % BPF_REG_SIZE) continue;
    if (memcmp(&old->spilled_regs[i / BPF_REG_SIZE], &cur->spilled_regs[i / BPF_REG_SIZE], sizeof(reg_state)))
      return false;
  }
  return true;
}

// 1 when the current path is already proven safe here.
int is_state_visited(verifier_env *env, int insn_idx) {
  verifier_state_list *sl = env->explored_states[insn_idx];
  // Not a prune point: the path simply goes on and nothing is stored.
  if (!sl) return 0;
  for (; sl != STATE_LIST_MARK; sl = sl->next)
    if (states_equal(&sl->state, &env->cur_state)) return 1;
  // The state is stored before the path beyond it has been walked. This works because check_cfg
  // refused loops, so that path cannot return here itself, and because pending branches are taken
  // newest first, so all that follows from here is finished before an older branch arrives. An
  // error on the way ends the whole verification.
  verifier_state_list *new_sl = (verifier_state_list *)kmem_cache_alloc(state_cache, GFP_KERNEL);
  if (!new_sl) return -ENOMEM;
  memcpy(&new_sl->state, &env->cur_state, sizeof(env->cur_state));
  new_sl->next = env->explored_states[insn_idx];
  env->explored_states[insn_idx] = new_sl;
  return 0;
}

void free_states(verifier_env *env) {
  if (!env->explored_states) return;
  for (u32 i = 0; i < env->prog->len; i++) {
    verifier_state_list *sl = env->explored_states[i];
    if (sl)
      while (sl != STATE_LIST_MARK) {
        verifier_state_list *next = sl->next;
        kmem_cache_free(state_cache, sl);
        sl = next;
      }
  }
  kfree(env->explored_states);
}

// ---------------------------------------------------------------------------
// The path walk.

int record_ptr_type(bpf_insn *insn, u32 type) {
  // imm is free for this because replace_map_fd_with_map_ptr refused loads and stores where it was
  // not zero. The first path to arrive records the base register's type. A later path may bring
  // another type, stack instead of map value for example, unless one of the two is the context.
  if (insn->imm == 0) {
    insn->imm = (s32)type;
  } else if ((u32)insn->imm != type && (type == PTR_TO_CTX || (u32)insn->imm == PTR_TO_CTX)) {
    // The rewrite is per instruction: it cannot serve two kinds of pointer.
    verbose("same insn cannot be used with different pointers\n");
    return -EINVAL;
  }
  return 0;
}

int do_check(verifier_env *env) {
  verifier_state *state = &env->cur_state;
  bpf_insn *insns = env->prog->insnsi;
  reg_state *regs = state->regs;
  int insn_cnt = (int)env->prog->len;
  int insn_idx = 0, prev_insn_idx = 0;
  u32 insn_processed = 0;
  bool do_print_state = false;
  int err;

  init_reg_state(regs);
  for (;;) {
    if (insn_idx >= insn_cnt) {
      verbose("invalid insn idx %d insn_cnt %d\n", insn_idx, insn_cnt);
      return -EFAULT;
    }
    bpf_insn *insn = &insns[insn_idx];
    u8 cls = BPF_CLASS(insn->code);
    // Counts simulated steps over all paths, arrivals that are then pruned included, not the
    // program's length. It bounds the work a short program with many branches can cause.
    if (++insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
      verbose("BPF program is too large. Proccessed %d insn\n", insn_processed);
      return -E2BIG;
    }
    err = is_state_visited(env, insn_idx);
    if (err < 0) return err;
    if (err == 1) {
      if (log_level) {
        if (do_print_state) verbose("\nfrom %d to %d: safe\n", prev_insn_idx, insn_idx);
        else verbose("%d: safe\n", insn_idx);
      }
      insn_idx = pop_stack(env, &prev_insn_idx);
      if (insn_idx < 0) break;
      do_print_state = true;
      continue;
    }
    if (log_level && do_print_state) {
      verbose("\nfrom %d to %d:", prev_insn_idx, insn_idx);
      print_verifier_state(state);
      do_print_state = false;
    }
    if (log_level) {
      verbose("%d: ", insn_idx);
      print_bpf_insn(insn);
    }

    if (cls == BPF_ALU || cls == BPF_ALU64) {
      if ((err = check_alu_op(env, insn))) return err;
    } else if (cls == BPF_LDX) {
      if ((err = check_reg_arg(regs, bpf_src(insn), SRC_OP))) return err;
      if ((err = check_reg_arg(regs, bpf_dst(insn), DST_OP_NO_MARK))) return err;
      // Taken before the access is checked: in r1 = *(u32 *)(r1 + 0) the load overwrites its own
      // base register's type.
      u32 src_reg_type = regs[bpf_src(insn)].type;
      err = check_mem_access(env, bpf_src(insn), insn->off, BPF_SIZE(insn->code), BPF_READ, bpf_dst(insn));
      if (err) return err;
      // Only 32-bit loads are recorded because they are the only loads convert_ctx_accesses looks
      // at.
      if (BPF_SIZE(insn->code) == BPF_W && (err = record_ptr_type(insn, src_reg_type))) return err;
    } else if (cls == BPF_STX) {
      if (BPF_MODE(insn->code) == BPF_XADD) {
        if ((err = check_xadd(env, insn))) return err;
        insn_idx++;
        continue;
      }
      if ((err = check_reg_arg(regs, bpf_src(insn), SRC_OP))) return err;
      if ((err = check_reg_arg(regs, bpf_dst(insn), SRC_OP))) return err;
      u32 dst_reg_type = regs[bpf_dst(insn)].type;
      err = check_mem_access(env, bpf_dst(insn), insn->off, BPF_SIZE(insn->code), BPF_WRITE, bpf_src(insn));
      if (err) return err;
      if ((err = record_ptr_type(insn, dst_reg_type))) return err;
    } else if (cls == BPF_ST) {
      if (BPF_MODE(insn->code) != BPF_MEM || bpf_src(insn) != 0) {
        verbose("BPF_ST uses reserved fields\n");
        return -EINVAL;
      }
      if ((err = check_reg_arg(regs, bpf_dst(insn), SRC_OP))) return err;
      err = check_mem_access(env, bpf_dst(insn), insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1);
      if (err) return err;
      // Constant stores are not rewritten: into the context they would
      // land on the raw record.
      if (regs[bpf_dst(insn)].type == PTR_TO_CTX) {
        verbose("BPF_ST stores into R%d context are not allowed\n", bpf_dst(insn));
        return -EACCES;
      }
    } else if (cls == BPF_JMP) {
      u8 opcode = BPF_OP(insn->code);
      if (opcode == BPF_CALL) {
        if (BPF_SRC(insn->code) != BPF_K || insn->off != 0 || insn->regs != 0) {
          verbose("BPF_CALL uses reserved fields\n");
          return -EINVAL;
        }
        if ((err = check_call(env, insn->imm))) return err;
      } else if (opcode == BPF_JA) {
        if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->regs != 0) {
          verbose("BPF_JA uses reserved fields\n");
          return -EINVAL;
        }
        insn_idx += insn->off + 1;
        continue;
      } else if (opcode == BPF_EXIT) {
        if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->regs != 0) {
          verbose("BPF_EXIT uses reserved fields\n");
          return -EINVAL;
        }
        // R0 is the result: it must be written, and may not carry a
        // kernel address out unless the loader may see those anyway.
        if ((err = check_reg_arg(regs, 0, SRC_OP))) return err;
        if (is_pointer_value(env, 0)) {
          verbose("R0 leaks addr as return value\n");
          return -EACCES;
        }
        // An exit ends this path only. The walk succeeds when no pending branch remains.
        insn_idx = pop_stack(env, &prev_insn_idx);
        if (insn_idx < 0) break;
        do_print_state = true;
        continue;
      } else {
        if ((err = check_cond_jmp_op(env, insn, &insn_idx))) return err;
      }
    } else if (cls == BPF_LD) {
      u8 mode = BPF_MODE(insn->code);
      if (mode == BPF_ABS || mode == BPF_IND) {
        if ((err = check_ld_abs(env, insn))) return err;
      } else if (mode == BPF_IMM) {
        if ((err = check_ld_imm(env, insn))) return err;
        // A wide load fills two slots: one step is taken here and the other at the bottom of the
        // loop.
        insn_idx++;
      } else {
        verbose("invalid BPF_LD mode\n");
        return -EINVAL;
      }
    } else {
      verbose("unknown insn class %d\n", cls);
      return -EINVAL;
    }
    insn_idx++;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Before and after the walk.

// Checks reserved fields, and turns map descriptors in 64-bit loads into
// map pointers, taking a reference on each map once.
int replace_map_fd_with_map_ptr(verifier_env *env) {
  bpf_insn *insn = env->prog->insnsi;
  int insn_cnt = (int)env->prog->len;
  for (int i = 0; i < insn_cnt; i++, insn++) {
    u8 cls = BPF_CLASS(insn->code), mode = BPF_MODE(insn->code);
    if (cls == BPF_LDX && (mode != BPF_MEM || insn->imm != 0)) {
      verbose("BPF_LDX uses reserved fields\n");
      return -EINVAL;
    }
    if (cls == BPF_STX && ((mode != BPF_MEM && mode != BPF_XADD) || insn->imm != 0)) {
      verbose("BPF_STX uses reserved fields\n");
      return -EINVAL;
    }
    if (insn->code != (BPF_LD | BPF_IMM | BPF_DW)) continue;
    // The index is tested first so that insn[1] is not read past the end when a program stops
    // after the first half of a wide load.
    if (i == insn_cnt - 1 || insn[1].code != 0 || insn[1].regs != 0 || insn[1].off != 0) {
      verbose("invalid bpf_ld_imm64 insn\n");
      return -EINVAL;
    }
    if (bpf_src(insn) == 0) {
      insn++;
      i++;
      continue;
    }
    if (bpf_src(insn) != BPF_PSEUDO_MAP_FD) {
      verbose("unrecognized bpf_ld_imm64 insn\n");
      return -EINVAL;
    }
    bpf_map *map = bpf_map_get((u32)insn->imm);
    if (IS_ERR(map)) {
      verbose("fd %d is not pointing to valid bpf_map\n", insn->imm);
      return (int)PTR_ERR(map);
    }
    // The pointer replaces the descriptor across both halves, and ld_imm64_to_map_ptr joins them
    // again. The source field keeps BPF_PSEUDO_MAP_FD during the walk, since check_ld_imm tells a
    // map from a constant by it.
    insn[0].imm = (s32)(u32)(uintptr_t)map;
    insn[1].imm = (s32)(u32)((u64)(uintptr_t)map >> 32);
    bool listed = false;
    for (u32 j = 0; j < env->used_map_cnt; j++)
      if (env->used_maps[j] == map) listed = true;
    // bpf_map_get took a reference for this occurrence, but the list holds just one per map, so a
    // repeat gives its own back. The 65th distinct map must also be put here, because release_maps
    // knows only listed maps.
    if (listed) {
      bpf_map_put(map);
    } else if (env->used_map_cnt >= MAX_USED_MAPS) {
      bpf_map_put(map);
      return -E2BIG;
    } else {
      env->used_maps[env->used_map_cnt++] = map;
    }
    insn++;
    i++;
  }
  return 0;
}

void release_maps(verifier_env *env) {
  for (u32 i = 0; i < env->used_map_cnt; i++) bpf_map_put(env->used_maps[i]);
}

// After a successful walk the map loads are plain 64-bit constants again.
void convert_pseudo_ld_imm64(verifier_env *env) {
  bpf_insn *insn = env->prog->insnsi;
  for (u32 i = 0; i < env->prog->len; i++, insn++)
    if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) bpf_set_src(insn, 0);
}

// `delta` instructions were inserted after `pos`: jumps across them grow.
void adjust_branches(bpf_prog *prog, int pos, int delta) {
  bpf_insn *insn = prog->insnsi;
  int insn_cnt = (int)prog->len;
  for (int i = 0; i < insn_cnt; i++, insn++) {
    if (BPF_CLASS(insn->code) != BPF_JMP || BPF_OP(insn->code) == BPF_CALL || BPF_OP(insn->code) == BPF_EXIT)
      continue;
    // Indices are those after the insertion. With pos 5 and delta 2, a jump at 3 with offset 4
    // aimed at 8, which is now 10, so its offset becomes 6; one aimed at 5 still enters at the
    // first inserted instruction. Backwards, a jump now at 11 with offset -6 aimed at 4 from its
    // old place 9, so it becomes -8.
    if (i < pos && i + insn->off + 1 > pos) insn->off = (s16)(insn->off + delta);
    else if (i > pos + delta && i + insn->off + 1 <= pos + delta) insn->off = (s16)(insn->off - delta);
  }
}

int convert_ctx_accesses(verifier_env *env) {
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  if (!ops->ctx_rewrite) return 0;
  bpf_insn insn_buf[16];
  int insn_cnt = (int)env->prog->len;
  bpf_insn *insn = env->prog->insnsi;
  for (int i = 0; i < insn_cnt; i++, insn++) {
    bpf_access_type type;
    // Context reads are 32-bit only; a type may allow narrower context
    // writes, which its rewrite turns into the field's own width.
    if (insn->code == (BPF_LDX | BPF_MEM | BPF_W)) type = BPF_READ;
    else if (BPF_CLASS(insn->code) == BPF_STX && BPF_MODE(insn->code) == BPF_MEM) type = BPF_WRITE;
    else continue;
    // Not a context access: the type that do_check left in imm is wiped, which restores the zero
    // the instruction was loaded with.
    if ((u32)insn->imm != PTR_TO_CTX) {
      insn->imm = 0;
      continue;
    }
    u32 cnt = ops->ctx_rewrite(type, bpf_dst(insn), bpf_src(insn), insn->off, insn_buf, env->prog);
    // Zero is the callback's way to fail, and a count that fills the buffer is refused too, so at
    // most 15 instructions can replace one.
    if (cnt == 0 || cnt >= sizeof(insn_buf) / sizeof(insn_buf[0])) {
      verbose("bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    if (cnt == 1) {
      *insn = insn_buf[0];
      continue;
    }
    insn_cnt += (int)cnt - 1;
    bpf_prog *new_prog = bpf_prog_realloc(env->prog, bpf_prog_size((unsigned)insn_cnt), GFP_KERNEL);
    if (!new_prog) return -ENOMEM;
    new_prog->len = (u32)insn_cnt;
    // insn_cnt is the new length by now. With 10 instructions, i = 4 and cnt = 3 it is 12, so 12 -
    // 4 - 3 = 5 instructions move from 5..9 to 7..11, and the replacement fills 4..6. The move has
    // to come first, or the copy would overwrite instructions 5 and 6.
    memmove(new_prog->insnsi + i + cnt, new_prog->insnsi + i + 1, sizeof(bpf_insn) * (insn_cnt - i - (int)cnt));
    memcpy(new_prog->insnsi + i, insn_buf, sizeof(bpf_insn) * cnt);
    adjust_branches(new_prog, i, (int)cnt - 1);
    // Steps to the last inserted instruction, so that the loop's increment lands on the next
    // original one and the replacement is not examined again. insn is recomputed because the block
    // may have moved.
    i += (int)cnt - 1;
    insn = new_prog->insnsi + i;
    // Updated at each growth, so that after a later failure bpf_verify_program still returns the
    // live block.
    env->prog = new_prog;
  }
  return 0;
}

}  // namespace

// Returns 0 or a negative error. *prog may point to a different block afterwards, on failure too,
// since a rewrite can reallocate it; the caller must go on with, or free, the one it finds there.
// After success the map references belong to aux->used_maps, while after a failure they have
// already been dropped.
int bpf_verify_program(bpf_prog **prog, const bpf_attr *attr) {
  if ((*prog)->len <= 0 || (*prog)->len > BPF_MAXINSNS) return -E2BIG;
  verifier_env *env = (verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  if (!env) return -ENOMEM;
  env->prog = *prog;
  mutex_guard g(&bpf_verifier_lock);
  int ret;
  u32 log_ubuf = 0;
  if (!state_cache) state_cache = kmem_cache_create("bpf_verifier_state", STATE_OBJ_SIZE, 0, 0, nullptr);
  if (!state_cache) {
    kfree(env);
    return -ENOMEM;
  }
  // Setting any of the three fields asks for a log, and then all must be usable: a nonzero level,
  // a buffer address, and a size from 128 to 16777215 bytes.
  if (attr->load.log_level || attr->load.log_buf || attr->load.log_size) {
    log_level = attr->load.log_level;
    log_ubuf = (u32)attr->load.log_buf;
    log_size = attr->load.log_size;
    log_len = 0;
    ret = -EINVAL;
    if (log_size < 128 || log_size > 0xffffffffu >> 8 || log_level == 0 || !log_ubuf) goto free_env;
    ret = -ENOMEM;
    log_buf = (char *)__vmalloc(log_size, gfp_kernel | gfp_highmem | gfp_nowarn, vm_kernel_prot());
    if (!log_buf) goto free_env;
    log_buf[0] = 0;
  } else {
    log_level = 0;
  }

  ret = replace_map_fd_with_map_ptr(env);
  if (ret < 0) goto skip_full_check;
  env->explored_states =
      (verifier_state_list **)kzalloc(env->prog->len * sizeof(verifier_state_list *), GFP_KERNEL);
  ret = -ENOMEM;
  if (!env->explored_states) goto skip_full_check;
  ret = check_cfg(env);
  if (ret < 0) goto skip_full_check;
  env->allow_ptr_leaks = capable(CAP_SYS_ADMIN);
  ret = do_check(env);

skip_full_check:
  // An error in do_check can leave branches queued; they are freed here. After a successful walk
  // the stack is already empty.
  while (pop_stack(env, nullptr) >= 0) {
  }
  // This has to precede convert_ctx_accesses: free_states walks prog->len entries, and the rewrite
  // can raise len beyond the size explored_states was allocated with.
  free_states(env);
  if (ret == 0) ret = convert_ctx_accesses(env);
  // A log that filled its buffer turns even an accepted program into an error, and its maps are
  // then released below.
  if (log_level && log_len >= log_size - 1) ret = -ENOSPC;
  // The extra byte is the terminating NUL; log_len is at most log_size - 1, so the copy stays
  // inside the buffer.
  if (log_level && copy_to_user(log_ubuf, log_buf, log_len + 1)) {
    ret = -EFAULT;
    goto free_log_buf;
  }
  // Passes the references to the program by copying the list. A non-null aux->used_maps is what
  // keeps release_maps from dropping them below, so it is set only once nothing further can fail.
  if (ret == 0 && env->used_map_cnt) {
    bpf_prog_extra *aux = env->prog->aux;
    aux->used_maps = (bpf_map **)kmalloc(sizeof(bpf_map *) * env->used_map_cnt, GFP_KERNEL);
    if (!aux->used_maps) {
      ret = -ENOMEM;
      goto free_log_buf;
    }
    memcpy(aux->used_maps, env->used_maps, sizeof(bpf_map *) * env->used_map_cnt);
    aux->used_map_cnt = env->used_map_cnt;
    convert_pseudo_ld_imm64(env);
  }
free_log_buf:
  if (log_level) vfree(log_buf);
free_env:
  // Unless the program now owns them, the maps' references go back.
  if (!env->prog->aux->used_maps) release_maps(env);
  *prog = env->prog;
  kfree(env);
  kmem_cache_shrink(state_cache);
  return ret;
}
