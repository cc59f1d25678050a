// BPF: programs, their interpreter, the verifier, maps, and the objects the
// bpf system call hands out. Programs are one block of whole pages with the
// instructions inline; maps begin with the common bpf_map head. Both are
// reference-counted and freed only from a work item or after a grace
// period, so a running program never sees a freed object.
#pragma once
#include <veska/types.h>
#include <veska/errno.h>
#include <veska/bug.h>
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/workqueue.h>

struct file;
struct uid_record;
struct skbuff;

// Instruction classes, sizes, modes, operations and sources.
enum : u8 {
  BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03,
  BPF_ALU = 0x04, BPF_JMP = 0x05, BPF_ALU64 = 0x07,
  BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18,
  BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_XADD = 0xc0,
  BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
  BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
  BPF_ARSH = 0xc0, BPF_END = 0xd0,
  BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
  BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90,
  BPF_K = 0x00, BPF_X = 0x08,
  BPF_TO_LE = 0x00, BPF_TO_BE = 0x08,
};
static inline u8 BPF_CLASS(u8 code) { return code & 0x07; }
static inline u8 BPF_SIZE(u8 code) { return code & 0x18; }
static inline u8 BPF_MODE(u8 code) { return code & 0xe0; }
static inline u8 BPF_OP(u8 code) { return code & 0xf0; }
static inline u8 BPF_SRC(u8 code) { return code & 0x08; }

// The tail-call form the loader gives helper call 12.
constexpr u8 BPF_TAIL_CALL_CODE = BPF_JMP | 0x88;
constexpr int BPF_PSEUDO_MAP_FD = 1;
constexpr int MAX_BPF_REG = 11;
constexpr int MAX_BPF_STACK = 512;
constexpr int BPF_MAX_TAIL_CALLS = 32;
constexpr u32 BPF_MAXINSNS = 4096;
constexpr u32 BPF_MAX_REFCNT = 32768;

// One instruction, in the machine's (big-endian) order: the destination
// register in the high four bits of byte 1, the source in the low four.
struct bpf_insn {
  u8 code;
  u8 regs;
  s16 off;
  s32 imm;
};
static_assert(sizeof(bpf_insn) == 8);
static inline u8 bpf_dst(const bpf_insn *i) { return i->regs >> 4; }
static inline u8 bpf_src(const bpf_insn *i) { return i->regs & 0x0f; }
static inline void bpf_set_src(bpf_insn *i, u8 src) { i->regs = (u8)((i->regs & 0xf0) | (src & 0x0f)); }

struct bpf_prog;
struct bpf_map;
struct bpf_prog_extra;

// Helper prototypes: return and argument kinds the verifier checks.
enum bpf_return_type : u8 { RET_INTEGER = 0, RET_VOID = 1, RET_PTR_TO_MAP_VALUE_OR_NULL = 2 };
enum bpf_arg_type : u8 {
  ARG_DONTCARE = 0,
  ARG_CONST_MAP_PTR = 1,
  ARG_PTR_TO_MAP_KEY = 2,
  ARG_PTR_TO_MAP_VALUE = 3,
  ARG_PTR_TO_STACK = 4,
  ARG_CONST_STACK_SIZE = 5,
  ARG_PTR_TO_CTX = 6,
  ARG_ANYTHING = 7,
};
typedef u64 (*bpf_helper_fn)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
struct bpf_helper_proto {
  bpf_helper_fn func;
  u8 ret_type;
  u8 arg_type[5];
};

enum bpf_access_type : u8 { BPF_READ = 1, BPF_WRITE = 2 };

// What a program type tells the verifier. `ctx_rewrite` writes up to 16
// instructions into `out` and returns how many; it may be absent.
struct bpf_verifier_ops {
  const bpf_helper_proto *(*get_func_proto)(int func_id);
  bool (*is_valid_access)(int off, int size, bpf_access_type type);
  u32 (*ctx_rewrite)(bpf_access_type type, int dst_reg, int src_reg, int ctx_off, bpf_insn *out,
                     bpf_prog *prog);
};

struct bpf_prog_type_desc {
  list_head list_node;
  const bpf_verifier_ops *ops;
  u32 type;
};

// Program flags.
constexpr u16 BPF_PROG_JITED = 0x1;
constexpr u16 BPF_PROG_DST_NEEDED = 0x2;
// Set by the packet context rewrite when a program touches the scratch
// words of the control area.
constexpr u16 BPF_PROG_CB_ACCESS = 0x4;

struct bpf_prog {
  u16 pages;
  u16 flags;
  u32 len;
  u32 type;
  bpf_prog_extra *aux;
  void *orig_prog;
  unsigned int (*bpf_func)(const void *ctx, const bpf_insn *insn);
  bpf_insn insnsi[];
};

struct bpf_prog_extra {
  int refcnt;  // atomic
  u32 used_map_cnt;
  bpf_map **used_maps;
  const bpf_verifier_ops *ops;
  uid_record *user;
  bpf_prog *prog;
  work_item work;
  deferred_callback rcu;
};

struct bpf_map_ops {
  bpf_map *(*map_alloc)(const union bpf_attr *attr);
  void (*map_free)(bpf_map *map);
  int (*map_get_next_key)(bpf_map *map, void *key, void *next_key);
  void *(*map_lookup_elem)(bpf_map *map, void *key);
  int (*map_update_elem)(bpf_map *map, void *key, void *value, u64 flags);
  int (*map_delete_elem)(bpf_map *map, void *key);
  void *(*map_fd_get_ptr)(bpf_map *map, int fd);
  void (*map_fd_put_ptr)(void *ptr);
};

enum bpf_map_type : u32 {
  BPF_MAP_TYPE_UNSPEC = 0,
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_ARRAY = 2,
  BPF_MAP_TYPE_PROG_ARRAY = 3,
  BPF_MAP_TYPE_PERF_EVENT_ARRAY = 4,
};

// Update flags.
constexpr u64 BPF_ANY = 0, BPF_NOEXIST = 1, BPF_EXIST = 2;

struct bpf_map {
  int refcnt;   // atomic: descriptors, pins and using programs
  int usercnt;  // atomic: descriptors and pins
  u32 map_type;
  u32 key_size;
  u32 value_size;
  u32 max_entries;
  u32 pages;
  uid_record *user;
  const bpf_map_ops *ops;
  work_item work;
};

struct bpf_map_type_desc {
  list_head list_node;
  const bpf_map_ops *ops;
  u32 type;
};

// Arrays (types 2-4): the head, then the elements. The header is 64 bytes.
struct bpf_array_map {
  bpf_map map;
  u32 elem_size;
  u32 owner_prog_type;
  bool owner_jited;
  alignas(8) char value[];
};
static_assert(__builtin_offsetof(bpf_array_map, value) <= 64);

// The attribute record of the system call (48 bytes, user layout).
union bpf_attr {
  struct {
    u32 map_type, key_size, value_size, max_entries;
  } create;
  struct {
    u32 map_fd, pad0;
    u64 key;
    union {
      u64 value;
      u64 next_key;
    };
    u64 flags;
  } elem;
  struct {
    u32 prog_type, insn_cnt;
    u64 insns;
    u64 license;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version;
  } load;
  struct {
    u64 pathname;
    u32 bpf_fd;
  } obj;
  u8 bytes[48];
};
static_assert(sizeof(bpf_attr) == 48);
static_assert(__builtin_offsetof(bpf_attr, load.log_level) == 24);
static_assert(__builtin_offsetof(bpf_attr, load.kern_version) == 40);
static_assert(__builtin_offsetof(bpf_attr, elem.flags) == 24);

// Commands.
enum bpf_cmd : int {
  BPF_MAP_CREATE = 0, BPF_MAP_LOOKUP_ELEM, BPF_MAP_UPDATE_ELEM, BPF_MAP_DELETE_ELEM, BPF_MAP_GET_NEXT_KEY,
  BPF_PROG_LOAD, BPF_OBJ_PIN, BPF_OBJ_GET,
};

// Helper numbers that the core itself knows.
enum : int {
  BPF_FUNC_map_lookup_elem = 1, BPF_FUNC_map_update_elem = 2, BPF_FUNC_map_delete_elem = 3,
  BPF_FUNC_ktime_get_ns = 5, BPF_FUNC_trace_printk = 6, BPF_FUNC_get_prandom_u32 = 7,
  BPF_FUNC_get_smp_processor_id = 8, BPF_FUNC_tail_call = 12, BPF_FUNC_perf_event_read = 22,
  BPF_FUNC_get_route_realm = 24, BPF_FUNC_perf_event_output = 25, __BPF_FUNC_MAX_ID = 26,
};

// Programs (the interpreter and the program record).
[[nodiscard]] bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
[[nodiscard]] bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(bpf_prog *fp);
void bpf_prog_free(bpf_prog *fp);
[[nodiscard]] int bpf_prog_select_runtime(bpf_prog *fp);
bool prog_array_owner_check(bpf_array_map *array, const bpf_prog *fp);
extern "C" u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
unsigned int __bpf_prog_run(const void *ctx, const bpf_insn *insn);
static inline unsigned int bpf_prog_run(const bpf_prog *prog, const void *ctx) {
  return prog->bpf_func(ctx, prog->insnsi);
}
static inline unsigned int bpf_prog_size(unsigned int insn_cnt) {
  return (unsigned int)(sizeof(bpf_prog) + insn_cnt * sizeof(bpf_insn));
}
// The helper-7 generator, seeded at the first load of a program using it.
void bpf_user_rnd_init_once();
u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64);

// The verifier.
[[nodiscard]] int bpf_verify_program(bpf_prog **prog, const bpf_attr *attr);

// Objects and the system call.
extern "C" long sys_bpf(int cmd, u32 uattr, unsigned int size);
void bpf_prog_type_register(bpf_prog_type_desc *tl);
void bpf_map_type_register(bpf_map_type_desc *tl);
[[nodiscard]] bpf_prog *bpf_prog_get(u32 ufd);
void bpf_prog_put(bpf_prog *prog);
// Drops a reference; the last one frees after a grace period, for holders
// a running program may still be using (descriptors, array slots).
void bpf_prog_put_rcu(bpf_prog *prog);
[[nodiscard]] bpf_prog *bpf_prog_inc(bpf_prog *prog);
[[nodiscard]] bpf_map *bpf_map_get(u32 ufd);  // a reference, not a user reference
[[nodiscard]] bpf_map *bpf_map_inc(bpf_map *map, bool uref);
void bpf_map_put(bpf_map *map);
void bpf_map_put_with_uref(bpf_map *map);
[[nodiscard]] int bpf_map_new_fd(bpf_map *map);
// A map type's alloc charges the pages it is about to allocate to the
// caller's locked-memory account first (-EPERM past the limit) and keeps
// the account in map->user; it cancels the charge when the allocation
// fails. The map's release returns the charge.
[[nodiscard]] int bpf_map_charge_init(u32 pages, uid_record **user);
void bpf_map_charge_cancel(uid_record *user, u32 pages);
[[nodiscard]] int bpf_prog_new_fd(bpf_prog *prog);
// The object behind a descriptor of that kind, without a reference: the
// caller holds the file.
bpf_map *bpf_map_from_file(file *f);
bpf_prog *bpf_prog_from_file(file *f);
extern int sysctl_unprivileged_bpf_disabled;

// The base helpers every program type offers (1, 2, 3, 5, 7, 8, 12).
const bpf_helper_proto *bpf_base_func_proto(int func_id);
extern const bpf_helper_proto bpf_map_lookup_elem_proto, bpf_map_update_elem_proto,
    bpf_map_delete_elem_proto, bpf_ktime_get_ns_proto, bpf_get_prandom_u32_proto,
    bpf_get_smp_processor_id_proto, bpf_tail_call_proto;

// Program arrays: empties every slot once no descriptor or pin is left.
void bpf_fd_array_map_clear(bpf_map *map);

// The BPF file system.
[[nodiscard]] int bpf_cmd_pin(u32 ufd, u32 pathname);
[[nodiscard]] int bpf_cmd_get(u32 pathname);
