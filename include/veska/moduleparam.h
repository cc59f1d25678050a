// Named parameters of components: the record, the operations of each value
// type, and the parser that applies name=value words to a table of them.
//
// The parameters built into the image form the "__param" table; a loadable
// module carries its own table in a section of that name, so the record's
// layout is a file format.
//
//   int ipv6_disable;
//   MODULE_PARAM("ipv6.disable", ipv6_disable, int, 0444);
#pragma once
#include <veska/types.h>

struct module;
struct module_param;

// The parameter may be given as a bare name, without "=value".
#define PARAM_OPS_FL_NOARG 0x1u
// Setting the parameter taints the kernel.
#define PARAM_FL_UNSAFE 0x1u

// Size of the buffer a get operation formats into.
#define PARAM_GET_BUFFER_SIZE 4096

struct param_ops {
  u32 flags;  // PARAM_OPS_FL_*
  // value is NULL for a bare name; it may be modified in place.
  int (*set)(char *value, const module_param *kp);
  // Formats the value (no newline) into a PARAM_GET_BUFFER_SIZE buffer;
  // returns its length or a negative error.
  int (*get)(char *buffer, const module_param *kp);
  void (*free)(void *arg);
};

struct module_param {
  const char *name;  // "component.parameter", or a bare name for core parameters
  module *mod;       // none for built-in parameters
  const param_ops *ops;
  u16 perm;   // mode of the /sys file; 0: not shown there
  s8 level;   // -1, or the initcall level at which the parameter is applied
  u8 flags;   // PARAM_FL_*
  void *arg;  // the variable, or a param_string / param_array descriptor
};
#if !defined(VESKA_HOST)
static_assert(sizeof(module_param) == 20);
static_assert(__builtin_offsetof(module_param, ops) == 8);
static_assert(__builtin_offsetof(module_param, perm) == 12);
static_assert(__builtin_offsetof(module_param, level) == 14);
static_assert(__builtin_offsetof(module_param, flags) == 15);
static_assert(__builtin_offsetof(module_param, arg) == 16);
#endif

// A fixed text buffer: maxlen counts the NUL.
struct param_string {
  u32 maxlen;
  char *string;
};

// A comma-separated list of elements of one type.
struct param_array {
  u32 max;  // elements the array holds
  u32 elemsize;
  u32 *num;              // where the count of given elements goes, or none
  const param_ops *ops;  // of the element type
  void *elem;
};

extern const param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int, param_ops_uint,
    param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_charp, param_ops_bool,
    param_ops_bool_enable_only, param_ops_invbool, param_ops_bint, param_ops_string, param_array_ops;

int param_set_byte(char *value, const module_param *kp);
int param_set_short(char *value, const module_param *kp);
int param_set_ushort(char *value, const module_param *kp);
int param_set_int(char *value, const module_param *kp);
int param_set_uint(char *value, const module_param *kp);
int param_set_long(char *value, const module_param *kp);
int param_set_ulong(char *value, const module_param *kp);
int param_set_ullong(char *value, const module_param *kp);
int param_get_byte(char *buffer, const module_param *kp);
int param_get_short(char *buffer, const module_param *kp);
int param_get_ushort(char *buffer, const module_param *kp);
int param_get_int(char *buffer, const module_param *kp);
int param_get_uint(char *buffer, const module_param *kp);
int param_get_long(char *buffer, const module_param *kp);
int param_get_ulong(char *buffer, const module_param *kp);
int param_get_ullong(char *buffer, const module_param *kp);
int param_set_charp(char *value, const module_param *kp);
int param_get_charp(char *buffer, const module_param *kp);
void param_free_charp(void *arg);
int param_set_bool(char *value, const module_param *kp);
int param_get_bool(char *buffer, const module_param *kp);
int param_set_bool_enable_only(char *value, const module_param *kp);
int param_set_invbool(char *value, const module_param *kp);
int param_get_invbool(char *buffer, const module_param *kp);
int param_set_bint(char *value, const module_param *kp);
int param_set_copystring(char *value, const module_param *kp);
int param_get_string(char *buffer, const module_param *kp);

// The handler of words that match no parameter.
typedef int (*param_unknown_fn)(char *param, char *value, const char *doing, void *arg);

// Applies the words of `args` (modified in place) to `params`. Parameters
// whose level lies outside [min_level, max_level] are matched but ignored.
// Returns NULL when every word was applied, the rest of the text after a
// "--" word, or an error pointer for the last word that failed (parsing
// always goes on to the end).
char *param_parse_string(const char *doing, char *args, const module_param *params, unsigned num,
                         s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown);

// The mutex that serialises sets and gets of a module's parameters, or of
// the built-in ones for none. The parser holds it around every set.
void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);
// The module loader's last step for a table: every parameter's free
// operation (strings the parser allocated, array elements).
void module_params_free(const module_param *params, unsigned num);

// Names compare equal with '-' and '_' taken as the same character.
bool param_name_eq(const char *a, const char *b);
bool param_name_eqn(const char *a, const char *b, size_t n);

extern "C" const module_param __start___param[], __stop___param[];

// The types MODULE_PARAM accepts, so a variable of the wrong type does not
// compile.
typedef u8 param_type_byte;
typedef s16 param_type_short;
typedef u16 param_type_ushort;
typedef int param_type_int;
typedef unsigned int param_type_uint;
typedef long param_type_long;
typedef unsigned long param_type_ulong;
typedef unsigned long long param_type_ullong;
typedef char *param_type_charp;
typedef bool param_type_bool;
typedef bool param_type_bool_enable_only;
typedef bool param_type_invbool;
typedef int param_type_bint;

#define MODULE_PARAM_OPS(text, record, ops_, argp, perm_)                    \
  __section("__param") __used constinit static const module_param record = { \
      .name = text, .mod = nullptr, .ops = &(ops_), .perm = (perm_), .level = -1, .flags = 0, .arg = (argp)}

// A built-in parameter named `text` over `var` of the named type.
#define MODULE_PARAM(text, var, type, perm)                                                             \
  static_assert(__is_same(__typeof__(var), param_type_##type), "parameter variable of the wrong type"); \
  MODULE_PARAM_OPS(text, __param_rec_##var, param_ops_##type, (void *)&(var), perm)

// /sys/module/NAME of a module name, with a reference (NULL when there is
// none), and its "drivers" directory: made on first use, or only looked at.
struct kobject;
kobject *module_kobject_find(const char *name);
kobject *module_drivers_dir_get(kobject *mkobj);
kobject *module_drivers_dir_peek(kobject *mkobj);

