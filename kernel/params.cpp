// Named parameters: splitting a command line into name=value words, applying
// them to a parameter table, and the set/get operations of every value type.
//
// Until the allocator exists every parameter is set at start-up from the
// command line, whose words stay in place for good, so string pointers
// point straight into it and nothing is ever copied or freed.
#include <veska/bug.h>
#include <veska/compiler.h>
#include <veska/ctype.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// Serialises sets and gets of the built-in parameters; a module's own go
// under its record's lock.
DEFINE_MUTEX(param_lock);

mutex *kparam_mutex(module *mod) { return mod ? &mod->param_lock : &param_lock; }

char dash_to_underscore(char c) { return c == '-' ? '_' : c; }

// Splits off the next word: quotes group blanks into a word and are
// removed; the first '=' after the first character separates the value.
char *param_next_word(char *args, char **param, char **value) {
  bool in_quote = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  size_t i, equals = 0;
  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  if (!equals) {
    *value = nullptr;
  } else {
    args[equals] = '\0';
    *value = args + equals + 1;
    if (**value == '"') {
      (*value)++;
      if (i > equals + 1 && args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
  char *next;
  if (args[i]) {
    args[i] = '\0';
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_spaces(next);
}

void param_check_unsafe(const module_param *kp) {
  if (kp->flags & PARAM_FL_UNSAFE) {
    printk(KERN_WARNING "Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
  }
}

// The table's entry the word names, or none. A leaf of its own, so that
// the walk keeps everything in registers: the word's first character tells
// most entries apart in two tests ('-' and '_' are one character to the
// compare), and only an entry that starts alike is compared whole.
// `len` counts the word's terminator.
noinline const module_param *param_find(const char *param, size_t len, const module_param *kp,
                                        const module_param *end) {
  const char first = dash_to_underscore(param[0]);
  const char other = first == '_' ? '-' : first;
  for (; kp != end; kp++) {
    const char c = kp->name[0];
    if (c != first && c != other) continue;
    if (param_name_eqn(param + 1, kp->name + 1, len - 1)) return kp;
  }
  return nullptr;
}

int param_apply_one(char *param, char *value, const char *doing, const module_param *params, unsigned num,
                    s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown) {
  // The word's length with its terminator, measured once for the whole table.
  const module_param *kp = param_find(param, strlen(param) + 1, params, params + num);
  if (kp) {
    if (kp->level < min_level || kp->level > max_level) return 0;
    if (!value && !(kp->ops->flags & PARAM_OPS_FL_NOARG)) return -EINVAL;
    kernel_param_lock(kp->mod);
    param_check_unsafe(kp);
    int err = kp->ops->set(value, kp);
    kernel_param_unlock(kp->mod);
    return err;
  }
  if (unknown) return unknown(param, value, doing, arg);
  return -ENOENT;
}

template <typename T>
int param_get_formatted(char *buffer, const char *fmt, T v) {
  return scnprintf(buffer, PARAM_GET_BUFFER_SIZE, fmt, v);
}

}  // namespace

void kernel_param_lock(module *mod) { mutex_lock(kparam_mutex(mod)); }

void kernel_param_unlock(module *mod) { mutex_unlock(kparam_mutex(mod)); }

void module_params_free(const module_param *params, unsigned num) {
  for (unsigned i = 0; i < num; i++)
    if (params[i].ops->free) params[i].ops->free(params[i].arg);
}

bool param_name_eqn(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (dash_to_underscore(a[i]) != dash_to_underscore(b[i])) return false;
  return true;
}

bool param_name_eq(const char *a, const char *b) { return param_name_eqn(a, b, strlen(a) + 1); }

char *param_parse_string(const char *doing, char *args, const module_param *params, unsigned num,
                         s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown) {
  char *err = nullptr;
  args = skip_spaces(args);
  while (*args) {
    char *param, *value;
    args = param_next_word(args, &param, &value);
    if (!value && strcmp(param, "--") == 0) return err ? err : args;

    bool irqs_were_off = irqs_disabled();
    int ret = param_apply_one(param, value, doing, params, num, min_level, max_level, arg, unknown);
    if (irqs_were_off && !irqs_disabled())
      printk(KERN_WARNING "%s: option '%s' enabled irq's!\n", doing, param);

    switch (ret) {
      case 0:
        continue;
      case -ENOENT:
        printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param);
        break;
      case -ENOSPC:
        printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, value ? value : "", param);
        break;
      default:
        printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, value ? value : "", param);
        break;
    }
    err = ERR_PTR(ret);
  }
  return err;
}

// Integers: the strict parsers with automatic base; the whole value must be
// the number (one trailing newline allowed).
#define PARAM_INTEGER(name, type, parse, fmt)                        \
  int param_set_##name(char *value, const module_param *kp) {        \
    if (!value) return -EINVAL;                                      \
    return parse(value, 0, (type *)kp->arg);                         \
  }                                                                  \
  int param_get_##name(char *buffer, const module_param *kp) {       \
    return param_get_formatted(buffer, fmt, *(const type *)kp->arg); \
  }                                                                  \
  constinit const param_ops param_ops_##name = {                     \
      .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr}

PARAM_INTEGER(byte, u8, kstrtou8, "%hhu");
PARAM_INTEGER(short, s16, kstrtos16, "%hi");
PARAM_INTEGER(ushort, u16, kstrtou16, "%hu");
PARAM_INTEGER(int, int, kstrtoint, "%i");
PARAM_INTEGER(uint, unsigned int, kstrtouint, "%u");
PARAM_INTEGER(long, long, kstrtol, "%li");
PARAM_INTEGER(ulong, unsigned long, kstrtoul, "%lu");
PARAM_INTEGER(ullong, unsigned long long, kstrtoull, "%llu");

#undef PARAM_INTEGER

namespace {
constexpr size_t PARAM_CHARP_MAX = 1024;
}

int param_set_charp(char *value, const module_param *kp) {
  if (!value) return -EINVAL;
  if (strlen(value) > PARAM_CHARP_MAX) {
    printk(KERN_ERR "%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }
  // No value was ever copied (see the top of this file), so the previous
  // one needs no freeing and the new one stays where it is.
  *(char **)kp->arg = value;
  return 0;
}

int param_get_charp(char *buffer, const module_param *kp) {
  const char *s = *(char *const *)kp->arg;
  return scnprintf(buffer, PARAM_GET_BUFFER_SIZE, "%s", s ? s : "(null)");
}

void param_free_charp(void *) {
  // Values point into the command line; there is nothing to free.
}

constinit const param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

int param_set_bool(char *value, const module_param *kp) {
  // A bare name means true.
  if (!value) value = (char *)"1";
  return kstrtobool(value, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const module_param *kp) {
  return scnprintf(buffer, PARAM_GET_BUFFER_SIZE, "%c", *(const bool *)kp->arg ? 'Y' : 'N');
}

constinit const param_ops param_ops_bool = {
    .flags = PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool, .free = nullptr};

int param_set_bool_enable_only(char *value, const module_param *kp) {
  bool *target = (bool *)kp->arg;
  bool v;
  module_param local = *kp;
  local.arg = &v;
  int err = param_set_bool(value, &local);
  if (err) return err;
  if (*target && !v) return -EROFS;
  *target = v;
  return 0;
}

constinit const param_ops param_ops_bool_enable_only = {
    .flags = PARAM_OPS_FL_NOARG, .set = param_set_bool_enable_only, .get = param_get_bool, .free = nullptr};

int param_set_invbool(char *value, const module_param *kp) {
  bool v;
  module_param local = *kp;
  local.arg = &v;
  int err = param_set_bool(value, &local);
  if (!err) *(bool *)kp->arg = !v;
  return err;
}

int param_get_invbool(char *buffer, const module_param *kp) {
  return scnprintf(buffer, PARAM_GET_BUFFER_SIZE, "%c", *(const bool *)kp->arg ? 'N' : 'Y');
}

constinit const param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr};

int param_set_bint(char *value, const module_param *kp) {
  bool v;
  module_param local = *kp;
  local.arg = &v;
  int err = param_set_bool(value, &local);
  if (!err) *(int *)kp->arg = v;
  return err;
}

constinit const param_ops param_ops_bint = {
    .flags = PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_int, .free = nullptr};

int param_set_copystring(char *value, const module_param *kp) {
  const param_string *ps = (const param_string *)kp->arg;
  if (!value) return -EINVAL;
  if (strlen(value) + 1 > ps->maxlen) {
    printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, ps->maxlen - 1);
    return -ENOSPC;
  }
  strcpy(ps->string, value);
  return 0;
}

int param_get_string(char *buffer, const module_param *kp) {
  const param_string *ps = (const param_string *)kp->arg;
  size_t room = min<size_t>(ps->maxlen, PARAM_GET_BUFFER_SIZE);
  if (!room) return 0;
  strlcpy(buffer, ps->string, room);
  return (int)strlen(buffer);
}

constinit const param_ops param_ops_string = {
    .flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr};

namespace {

int param_array_set(char *value, const module_param *kp) {
  const param_array *pa = (const param_array *)kp->arg;
  // The elements are set one by one; a reader between two would see half
  // a list.
  BUG_ON(!mutex_is_locked(kparam_mutex(kp->mod)));
  if (!value) return -EINVAL;
  u32 local_count;
  u32 *count = pa->num ? pa->num : &local_count;
  module_param element = *kp;
  element.arg = pa->elem;
  *count = 0;
  char separator;
  do {
    if (*count == pa->max) {
      printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, (int)pa->max);
      return -EINVAL;
    }
    size_t len = strcspn(value, ",");
    separator = value[len];
    value[len] = '\0';
    int err = pa->ops->set(value, &element);
    if (err) return err;
    element.arg = (char *)element.arg + pa->elemsize;
    value += len + 1;
    (*count)++;
  } while (separator == ',');
  return 0;
}

// One element's text at a time, so a long element cannot run past the
// caller's buffer.
char param_array_element_text[PARAM_GET_BUFFER_SIZE];

int param_array_get(char *buffer, const module_param *kp) {
  const param_array *pa = (const param_array *)kp->arg;
  u32 count = pa->num ? *pa->num : pa->max;
  module_param element = *kp;
  size_t off = 0;
  buffer[0] = '\0';
  for (u32 i = 0; i < count; i++) {
    element.arg = (char *)pa->elem + (size_t)pa->elemsize * i;
    int len = pa->ops->get(param_array_element_text, &element);
    if (len < 0) return len;
    if (i && off + 1 < PARAM_GET_BUFFER_SIZE) buffer[off++] = ',';
    size_t room = PARAM_GET_BUFFER_SIZE - 1 - off;
    size_t n = min<size_t>((size_t)len, room);
    memcpy(buffer + off, param_array_element_text, n);
    off += n;
    buffer[off] = '\0';
  }
  return (int)off;
}

void param_array_free(void *arg) {
  const param_array *pa = (const param_array *)arg;
  if (!pa->ops->free) return;
  u32 count = pa->num ? *pa->num : pa->max;
  for (u32 i = 0; i < count; i++) pa->ops->free((char *)pa->elem + (size_t)pa->elemsize * i);
}

}  // namespace

constinit const param_ops param_array_ops = {
    .flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free};
