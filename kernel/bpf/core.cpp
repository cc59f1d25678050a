// The program record and the interpreter. Every program runs here: there is
// no native-code compiler. The verifier has proven each program safe, so the
// interpreter makes no checks beyond the two faults a verified program can
// still meet (a zero divisor in a register and a packet load outside the
// packet), both of which end the run with 0.
#include <veska/bpf.h>
#include <veska/err.h>
#include <veska/kernel.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include "internal.h"
#include <veska/irqflags.h>
#include <mips/page.h>

bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags) {
  gfp_t flags = GFP_KERNEL | __GFP_ZERO | gfp_extra_flags;
  size = (unsigned int)ALIGN(size, PAGE_SIZE);
  bpf_prog *fp = (bpf_prog *)__vmalloc(size, flags, vm_kernel_prot());
  if (!fp) return nullptr;
  bpf_prog_extra *aux = (bpf_prog_extra *)kzalloc(sizeof(*aux), GFP_KERNEL | gfp_extra_flags);
  if (!aux) {
    vfree(fp);
    return nullptr;
  }
  fp->pages = (u16)(size / PAGE_SIZE);
  fp->aux = aux;
  aux->prog = fp;
  return fp;
}

bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags) {
  size = (unsigned int)ALIGN(size, PAGE_SIZE);
  if (size <= fp_old->pages * PAGE_SIZE) return fp_old;
  gfp_t flags = GFP_KERNEL | __GFP_ZERO | gfp_extra_flags;
  bpf_prog *fp = (bpf_prog *)__vmalloc(size, flags, vm_kernel_prot());
  if (!fp) return nullptr;
  memcpy(fp, fp_old, fp_old->pages * PAGE_SIZE);
  fp->pages = (u16)(size / PAGE_SIZE);
  fp->aux->prog = fp;
  // The old block no longer owns the record it shared with the new one.
  fp_old->aux = nullptr;
  vfree(fp_old);
  return fp;
}

void __bpf_prog_free(bpf_prog *fp) {
  kfree(fp->aux);
  vfree(fp);
}

namespace {

void bpf_prog_free_deferred(work_item *work) {
  bpf_prog_extra *aux = container_of(work, bpf_prog_extra, work);
  __bpf_prog_free(aux->prog);
}

}  // namespace

void bpf_prog_free(bpf_prog *fp) {
  bpf_prog_extra *aux = fp->aux;
  INIT_WORK(&aux->work, bpf_prog_free_deferred);
  schedule_work(&aux->work);
}

bool prog_array_owner_check(bpf_array_map *array, const bpf_prog *fp) {
  bool jited = (fp->flags & BPF_PROG_JITED) != 0;
  if (!array->owner_prog_type) {
    // The first program that uses or enters the array fixes its type.
    array->owner_prog_type = fp->type;
    array->owner_jited = jited;
    return true;
  }
  return array->owner_prog_type == fp->type && array->owner_jited == jited;
}

int bpf_prog_select_runtime(bpf_prog *fp) {
  fp->bpf_func = __bpf_prog_run;
  bpf_prog_extra *aux = fp->aux;
  for (u32 i = 0; i < aux->used_map_cnt; i++) {
    bpf_map *map = aux->used_maps[i];
    if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY) continue;
    if (!prog_array_owner_check(container_of(map, bpf_array_map, map), fp)) return -EINVAL;
  }
  return 0;
}

// Helper calls carry the distance of their function from this one.
extern "C" noinline u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

// ---------------------------------------------------------------------------
// Pseudo-random numbers for programs: a generator of their own, so that a
// program cannot learn the state of the kernel's shared one.

prandom_state bpf_user_rnd_state;

namespace {

unsigned long bpf_user_rnd_seeded;

}  // namespace

void bpf_user_rnd_init_once() {
  if (__atomic_fetch_or(&bpf_user_rnd_seeded, 1ul, __ATOMIC_ACQ_REL) & 1) return;
  prandom_seed_from_pool(&bpf_user_rnd_state);
}

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64) { return prandom_u32_state(&bpf_user_rnd_state); }

// ---------------------------------------------------------------------------
// The interpreter.

namespace {

DEFINE_DEFAULT_RATELIMIT_WINDOW(bpf_unknown_opcode_rs);

// Where a packet load of `size` bytes at `k` reads, or none. Offsets below
// 0 name the network header (from -0x100000) or the link-layer header (from
// -0x200000), and must stay between the buffer's head and its tail.
const void *bpf_load_pointer(const skbuff *skb, int k, unsigned int size, void *buffer) {
  if (k >= 0) return skb_header_pointer(skb, k, (int)size, buffer);
  const u8 *ptr;
  if (k >= -0x100000) ptr = skb_network_header(skb) + k + 0x100000;
  else if (k >= -0x200000) ptr = skb_mac_header(skb) + k + 0x200000;
  else return nullptr;
  if (ptr >= skb->head && ptr + size <= skb->tail) return ptr;
  return nullptr;
}

}  // namespace

// All state is in this frame: the register file and the program's stack.
// Dispatch is one indexed jump per instruction.
unsigned int __bpf_prog_run(const void *ctx, const bpf_insn *insn) {
  alignas(8) u64 stack[MAX_BPF_STACK / sizeof(u64)];
  u64 regs[MAX_BPF_REG];
  u32 tail_call_cnt = 0;
  const void *ptr;
  u32 tmp32;
  u16 tmp16;
  u8 tmp8;
  int off;

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winitializer-overrides"
#pragma clang diagnostic ignored "-Wgnu-designator"
  static const void *const jumptable[256] = {
      [0 ... 255] = &&default_label,
      [BPF_ALU | BPF_ADD | BPF_X] = &&ALU_ADD_X, [BPF_ALU | BPF_ADD | BPF_K] = &&ALU_ADD_K,
      [BPF_ALU | BPF_SUB | BPF_X] = &&ALU_SUB_X, [BPF_ALU | BPF_SUB | BPF_K] = &&ALU_SUB_K,
      [BPF_ALU | BPF_AND | BPF_X] = &&ALU_AND_X, [BPF_ALU | BPF_AND | BPF_K] = &&ALU_AND_K,
      [BPF_ALU | BPF_OR | BPF_X] = &&ALU_OR_X, [BPF_ALU | BPF_OR | BPF_K] = &&ALU_OR_K,
      [BPF_ALU | BPF_LSH | BPF_X] = &&ALU_LSH_X, [BPF_ALU | BPF_LSH | BPF_K] = &&ALU_LSH_K,
      [BPF_ALU | BPF_RSH | BPF_X] = &&ALU_RSH_X, [BPF_ALU | BPF_RSH | BPF_K] = &&ALU_RSH_K,
      [BPF_ALU | BPF_XOR | BPF_X] = &&ALU_XOR_X, [BPF_ALU | BPF_XOR | BPF_K] = &&ALU_XOR_K,
      [BPF_ALU | BPF_MUL | BPF_X] = &&ALU_MUL_X, [BPF_ALU | BPF_MUL | BPF_K] = &&ALU_MUL_K,
      [BPF_ALU | BPF_MOV | BPF_X] = &&ALU_MOV_X, [BPF_ALU | BPF_MOV | BPF_K] = &&ALU_MOV_K,
      [BPF_ALU | BPF_DIV | BPF_X] = &&ALU_DIV_X, [BPF_ALU | BPF_DIV | BPF_K] = &&ALU_DIV_K,
      [BPF_ALU | BPF_MOD | BPF_X] = &&ALU_MOD_X, [BPF_ALU | BPF_MOD | BPF_K] = &&ALU_MOD_K,
      [BPF_ALU | BPF_NEG] = &&ALU_NEG,
      [BPF_ALU | BPF_END | BPF_TO_BE] = &&ALU_END_TO_BE, [BPF_ALU | BPF_END | BPF_TO_LE] = &&ALU_END_TO_LE,
      [BPF_ALU64 | BPF_ADD | BPF_X] = &&ALU64_ADD_X, [BPF_ALU64 | BPF_ADD | BPF_K] = &&ALU64_ADD_K,
      [BPF_ALU64 | BPF_SUB | BPF_X] = &&ALU64_SUB_X, [BPF_ALU64 | BPF_SUB | BPF_K] = &&ALU64_SUB_K,
      [BPF_ALU64 | BPF_AND | BPF_X] = &&ALU64_AND_X, [BPF_ALU64 | BPF_AND | BPF_K] = &&ALU64_AND_K,
      [BPF_ALU64 | BPF_OR | BPF_X] = &&ALU64_OR_X, [BPF_ALU64 | BPF_OR | BPF_K] = &&ALU64_OR_K,
      [BPF_ALU64 | BPF_LSH | BPF_X] = &&ALU64_LSH_X, [BPF_ALU64 | BPF_LSH | BPF_K] = &&ALU64_LSH_K,
      [BPF_ALU64 | BPF_RSH | BPF_X] = &&ALU64_RSH_X, [BPF_ALU64 | BPF_RSH | BPF_K] = &&ALU64_RSH_K,
      [BPF_ALU64 | BPF_XOR | BPF_X] = &&ALU64_XOR_X, [BPF_ALU64 | BPF_XOR | BPF_K] = &&ALU64_XOR_K,
      [BPF_ALU64 | BPF_MUL | BPF_X] = &&ALU64_MUL_X, [BPF_ALU64 | BPF_MUL | BPF_K] = &&ALU64_MUL_K,
      [BPF_ALU64 | BPF_MOV | BPF_X] = &&ALU64_MOV_X, [BPF_ALU64 | BPF_MOV | BPF_K] = &&ALU64_MOV_K,
      [BPF_ALU64 | BPF_ARSH | BPF_X] = &&ALU64_ARSH_X, [BPF_ALU64 | BPF_ARSH | BPF_K] = &&ALU64_ARSH_K,
      [BPF_ALU64 | BPF_DIV | BPF_X] = &&ALU64_DIV_X, [BPF_ALU64 | BPF_DIV | BPF_K] = &&ALU64_DIV_K,
      [BPF_ALU64 | BPF_MOD | BPF_X] = &&ALU64_MOD_X, [BPF_ALU64 | BPF_MOD | BPF_K] = &&ALU64_MOD_K,
      [BPF_ALU64 | BPF_NEG] = &&ALU64_NEG,
      [BPF_JMP | BPF_CALL] = &&JMP_CALL, [BPF_TAIL_CALL_CODE] = &&JMP_TAIL_CALL,
      [BPF_JMP | BPF_JA] = &&JMP_JA,
      [BPF_JMP | BPF_JEQ | BPF_X] = &&JMP_JEQ_X, [BPF_JMP | BPF_JEQ | BPF_K] = &&JMP_JEQ_K,
      [BPF_JMP | BPF_JNE | BPF_X] = &&JMP_JNE_X, [BPF_JMP | BPF_JNE | BPF_K] = &&JMP_JNE_K,
      [BPF_JMP | BPF_JGT | BPF_X] = &&JMP_JGT_X, [BPF_JMP | BPF_JGT | BPF_K] = &&JMP_JGT_K,
      [BPF_JMP | BPF_JGE | BPF_X] = &&JMP_JGE_X, [BPF_JMP | BPF_JGE | BPF_K] = &&JMP_JGE_K,
      [BPF_JMP | BPF_JSGT | BPF_X] = &&JMP_JSGT_X, [BPF_JMP | BPF_JSGT | BPF_K] = &&JMP_JSGT_K,
      [BPF_JMP | BPF_JSGE | BPF_X] = &&JMP_JSGE_X, [BPF_JMP | BPF_JSGE | BPF_K] = &&JMP_JSGE_K,
      [BPF_JMP | BPF_JSET | BPF_X] = &&JMP_JSET_X, [BPF_JMP | BPF_JSET | BPF_K] = &&JMP_JSET_K,
      [BPF_JMP | BPF_EXIT] = &&JMP_EXIT,
      [BPF_STX | BPF_MEM | BPF_B] = &&STX_MEM_B, [BPF_STX | BPF_MEM | BPF_H] = &&STX_MEM_H,
      [BPF_STX | BPF_MEM | BPF_W] = &&STX_MEM_W, [BPF_STX | BPF_MEM | BPF_DW] = &&STX_MEM_DW,
      [BPF_STX | BPF_XADD | BPF_W] = &&STX_XADD_W, [BPF_STX | BPF_XADD | BPF_DW] = &&STX_XADD_DW,
      [BPF_ST | BPF_MEM | BPF_B] = &&ST_MEM_B, [BPF_ST | BPF_MEM | BPF_H] = &&ST_MEM_H,
      [BPF_ST | BPF_MEM | BPF_W] = &&ST_MEM_W, [BPF_ST | BPF_MEM | BPF_DW] = &&ST_MEM_DW,
      [BPF_LDX | BPF_MEM | BPF_B] = &&LDX_MEM_B, [BPF_LDX | BPF_MEM | BPF_H] = &&LDX_MEM_H,
      [BPF_LDX | BPF_MEM | BPF_W] = &&LDX_MEM_W, [BPF_LDX | BPF_MEM | BPF_DW] = &&LDX_MEM_DW,
      [BPF_LD | BPF_ABS | BPF_W] = &&LD_ABS_W, [BPF_LD | BPF_ABS | BPF_H] = &&LD_ABS_H,
      [BPF_LD | BPF_ABS | BPF_B] = &&LD_ABS_B,
      [BPF_LD | BPF_IND | BPF_W] = &&LD_IND_W, [BPF_LD | BPF_IND | BPF_H] = &&LD_IND_H,
      [BPF_LD | BPF_IND | BPF_B] = &&LD_IND_B,
      [BPF_LD | BPF_IMM | BPF_DW] = &&LD_IMM_DW,
  };
#pragma clang diagnostic pop

#define DST regs[insn->regs >> 4]
#define SRC regs[insn->regs & 0x0f]
#define IMM insn->imm
#define CONT          \
  ({                  \
    insn++;           \
    goto select_insn; \
  })
#define CONT_JMP      \
  ({                  \
    insn++;           \
    goto select_insn; \
  })

  regs[10] = (u64)(uintptr_t)(stack + MAX_BPF_STACK / sizeof(u64));
  regs[1] = (u64)(uintptr_t)ctx;
  regs[0] = 0;
  regs[7] = 0;

select_insn:
  goto *jumptable[insn->code];

#define ALU(OPCODE, OP)                          \
  ALU64_##OPCODE##_X : DST = DST OP SRC;         \
  CONT;                                          \
  ALU_##OPCODE##_X : DST = (u32)DST OP(u32) SRC; \
  CONT;                                          \
  ALU64_##OPCODE##_K : DST = DST OP(u64)(s64) IMM; \
  CONT;                                          \
  ALU_##OPCODE##_K : DST = (u32)DST OP(u32) IMM; \
  CONT;

  ALU(ADD, +)
  ALU(SUB, -)
  ALU(AND, &)
  ALU(OR, |)
  ALU(XOR, ^)
  ALU(MUL, *)
#undef ALU
  // Register shift counts: the 32-bit forms modulo 32; the 64-bit forms take
  // the low 32 bits of the source, of which a count of 64 or more keeps its
  // low six bits (a C++ shift that wide would be undefined).
ALU64_LSH_X:
  DST = DST << (SRC & 63);
  CONT;
ALU_LSH_X:
  DST = (u32)((u32)DST << (SRC & 31));
  CONT;
ALU64_LSH_K:
  DST = DST << (IMM & 63);
  CONT;
ALU_LSH_K:
  DST = (u32)((u32)DST << (IMM & 31));
  CONT;
ALU64_RSH_X:
  DST = DST >> (SRC & 63);
  CONT;
ALU_RSH_X:
  DST = (u32)DST >> (SRC & 31);
  CONT;
ALU64_RSH_K:
  DST = DST >> (IMM & 63);
  CONT;
ALU_RSH_K:
  DST = (u32)DST >> (IMM & 31);
  CONT;
ALU64_ARSH_X:
  DST = (u64)((s64)DST >> (SRC & 63));
  CONT;
ALU64_ARSH_K:
  DST = (u64)((s64)DST >> (IMM & 63));
  CONT;
ALU_NEG:
  DST = (u32)-(u32)DST;
  CONT;
ALU64_NEG:
  DST = -DST;
  CONT;
ALU_MOV_X:
  DST = (u32)SRC;
  CONT;
ALU_MOV_K:
  DST = (u32)IMM;
  CONT;
ALU64_MOV_X:
  DST = SRC;
  CONT;
ALU64_MOV_K:
  DST = (u64)(s64)IMM;
  CONT;
LD_IMM_DW:
  DST = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm) << 32;
  insn++;
  CONT;
ALU64_MOD_X:
  if (SRC == 0) return 0;
  DST = DST % SRC;
  CONT;
ALU_MOD_X:
  if ((u32)SRC == 0) return 0;
  DST = (u32)DST % (u32)SRC;
  CONT;
ALU64_MOD_K:
  DST = DST % (u64)(s64)IMM;
  CONT;
ALU_MOD_K:
  DST = (u32)DST % (u32)IMM;
  CONT;
ALU64_DIV_X:
  if (SRC == 0) return 0;
  DST = DST / SRC;
  CONT;
ALU_DIV_X:
  if ((u32)SRC == 0) return 0;
  DST = (u32)DST / (u32)SRC;
  CONT;
ALU64_DIV_K:
  DST = DST / (u64)(s64)IMM;
  CONT;
ALU_DIV_K:
  DST = (u32)DST / (u32)IMM;
  CONT;
  // This machine is big-endian: converting to big-endian only narrows.
ALU_END_TO_BE:
  switch (IMM) {
  case 16: DST = (u16)DST; break;
  case 32: DST = (u32)DST; break;
  case 64: break;
  }
  CONT;
ALU_END_TO_LE:
  switch (IMM) {
  case 16: DST = __builtin_bswap16((u16)DST); break;
  case 32: DST = __builtin_bswap32((u32)DST); break;
  case 64: DST = __builtin_bswap64(DST); break;
  }
  CONT;

JMP_CALL:
  // R1-R5 are the arguments; the verifier treats them as gone afterwards.
  regs[0] = ((bpf_helper_fn)((uintptr_t)__bpf_call_base + (intptr_t)IMM))(regs[1], regs[2], regs[3], regs[4],
                                                                              regs[5]);
  CONT;

JMP_TAIL_CALL: {
  bpf_map *map = (bpf_map *)(uintptr_t)regs[2];
  bpf_array_map *array = container_of(map, bpf_array_map, map);
  u64 index = regs[3];
  if (index >= array->map.max_entries || tail_call_cnt > BPF_MAX_TAIL_CALLS) CONT;
  bpf_prog *prog = __atomic_load_n(&((bpf_prog **)array->value)[(u32)index], __ATOMIC_CONSUME);
  if (!prog) CONT;
  tail_call_cnt++;
  // Registers and stack carry over; R1 still holds the context.
  insn = prog->insnsi;
  goto select_insn;
}
JMP_JA:
  insn += insn->off;
  CONT;
#define COND_JMP(NAME, TEST_X, TEST_K) \
  JMP_##NAME##_X : if (TEST_X) {       \
    insn += insn->off;                 \
    CONT_JMP;                          \
  }                                    \
  CONT;                                \
  JMP_##NAME##_K : if (TEST_K) {       \
    insn += insn->off;                 \
    CONT_JMP;                          \
  }                                    \
  CONT;
  COND_JMP(JEQ, DST == SRC, DST == (u64)(s64)IMM)
  COND_JMP(JNE, DST != SRC, DST != (u64)(s64)IMM)
  COND_JMP(JGT, DST > SRC, DST > (u64)(s64)IMM)
  COND_JMP(JGE, DST >= SRC, DST >= (u64)(s64)IMM)
  COND_JMP(JSGT, (s64)DST > (s64)SRC, (s64)DST > (s64)IMM)
  COND_JMP(JSGE, (s64)DST >= (s64)SRC, (s64)DST >= (s64)IMM)
  COND_JMP(JSET, DST & SRC, DST & (u64)(s64)IMM)
#undef COND_JMP
JMP_EXIT:
  return (u32)regs[0];

  // Memory: the verifier has proven the addresses valid and aligned.
#define LDST(SIZEOP, SIZE)                                                      \
  STX_MEM_##SIZEOP : *(SIZE *)(uintptr_t)(DST + insn->off) = (SIZE)SRC;         \
  CONT;                                                                         \
  ST_MEM_##SIZEOP : *(SIZE *)(uintptr_t)(DST + insn->off) = (SIZE)IMM;          \
  CONT;                                                                         \
  LDX_MEM_##SIZEOP : DST = *(const SIZE *)(uintptr_t)(SRC + insn->off);         \
  CONT;
  LDST(B, u8)
  LDST(H, u16)
  LDST(W, u32)
  LDST(DW, u64)
#undef LDST
STX_XADD_W:
  __atomic_fetch_add((u32 *)(uintptr_t)(DST + insn->off), (u32)SRC, __ATOMIC_RELAXED);
  CONT;
STX_XADD_DW: {
  // No 64-bit atomics on this processor: interrupts off makes the
  // read-modify-write whole against every other run on it.
  irq_save_guard g;
  *(u64 *)(uintptr_t)(DST + insn->off) += SRC;
  CONT;
}

  // Packet loads: R6 is the buffer; R0 gets the value in network order.
LD_ABS_W:
  off = IMM;
load_word:
  ptr = bpf_load_pointer((const skbuff *)(uintptr_t)regs[6], off, 4, &tmp32);
  if (likely(ptr != nullptr)) {
    u32 v;
    __builtin_memcpy(&v, ptr, 4);  // inline: the loads are the packet filters' hot path
    regs[0] = v;
    CONT;
  }
  return 0;
LD_ABS_H:
  off = IMM;
load_half:
  ptr = bpf_load_pointer((const skbuff *)(uintptr_t)regs[6], off, 2, &tmp16);
  if (likely(ptr != nullptr)) {
    u16 v;
    __builtin_memcpy(&v, ptr, 2);
    regs[0] = v;
    CONT;
  }
  return 0;
LD_ABS_B:
  off = IMM;
load_byte:
  ptr = bpf_load_pointer((const skbuff *)(uintptr_t)regs[6], off, 1, &tmp8);
  if (likely(ptr != nullptr)) {
    regs[0] = *(const u8 *)ptr;
    CONT;
  }
  return 0;
LD_IND_W:
  off = (int)((u32)SRC + (u32)IMM);
  goto load_word;
LD_IND_H:
  off = (int)((u32)SRC + (u32)IMM);
  goto load_half;
LD_IND_B:
  off = (int)((u32)SRC + (u32)IMM);
  goto load_byte;

default_label:
  // Only reachable for a program the verifier never saw, or the 32-bit
  // arithmetic shift, which it passes and this machine has no entry for.
  if (__ratelimit(&bpf_unknown_opcode_rs)) pr_warn("unknown opcode %02x\n", insn->code);
  return 0;
#undef DST
#undef SRC
#undef IMM
#undef CONT
#undef CONT_JMP
}
