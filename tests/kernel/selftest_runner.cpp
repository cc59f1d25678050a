// Runs the self-tests named by `selftest=` and reports them in TAP form.
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/mm_struct.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/selftest.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>
#include <mips/mmu_context.h>
#include <mips/reboot.h>

extern "C" const selftest_case __start_selftests[], __stop_selftests[];

bool selftest_streq(const char *a, const char *b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

void selftest_fail(selftest_ctx *ctx, const char *file, int line, const char *what, u64 got,
                   u64 want) {
  ctx->failures++;
  printk("# %s:%d: expected %s: got %llu (0x%llx), want %llu (0x%llx)\n", file, line, what, got,
         got, want, want);
}

void selftest_fail_str(selftest_ctx *ctx, const char *file, int line, const char *what,
                       const char *got, const char *want) {
  ctx->failures++;
  printk("# %s:%d: expected %s: got \"%s\", want \"%s\"\n", file, line, what, got ? got : "(null)",
         want ? want : "(null)");
}

unsigned long selftest_start_jiffies;

bool selftest_boot_option(const char *word) {
  const char *p = saved_cmdline ? saved_cmdline : boot_cmdline;
  unsigned n = (unsigned)strlen(word);
  while (*p) {
    while (*p == ' ') p++;
    unsigned len = (unsigned)strcspn(p, " ");
    if (len == n && !strncmp(p, word, n)) return true;
    p += len;
  }
  return false;
}

namespace {

// The boot loader's argument words are read directly: the self-test image
// must be able to select tests before the command line is assembled.
bool kseg_string(u32 p) { return p >= KSEG0 && p < KSEG2; }

const char *find_selftest_arg() {
  u32 argc = boot_loader_args[0];
  u32 argv = boot_loader_args[1];
  if ((s32)argc <= 0 || argc > 64 || !kseg_string(argv) || (argv & 3)) return nullptr;
  const u32 *vec = (const u32 *)(uintptr_t)argv;
  for (u32 i = 0; i < argc; i++) {
    if (!kseg_string(vec[i])) continue;
    const char *w = (const char *)(uintptr_t)vec[i];
    const char key[] = "selftest=";
    unsigned k = 0;
    while (key[k] && w[k] == key[k]) k++;
    if (!key[k]) return w + k;
  }
  return nullptr;
}

// The image's own command-line buffer can also ask for tests, for boots
// that pass no argument vector (a device tree in a0/a1, raw registers).
const char *find_selftest_in_image() {
  const char *b = builtin_cmdline_buffer;
  const char key[] = "selftest=";
  for (unsigned i = 0; i < sizeof builtin_cmdline_buffer && b[i]; i++) {
    if (i > 0 && b[i - 1] != ' ') continue;
    unsigned k = 0;
    while (key[k] && i + k < sizeof builtin_cmdline_buffer && b[i + k] == key[k]) k++;
    if (!key[k]) return b + i + k;
  }
  return nullptr;
}

// Does one entry of the list (n characters at p) name this case, its suite
// or "all"?
bool entry_names(const char *p, unsigned n, const selftest_case *c) {
  auto is = [&](const char *a, const char *b) {
    unsigned i = 0;
    for (; i < n && a[i]; i++)
      if (a[i] != p[i]) return false;
    if (b == nullptr) return i == n && a[i] == 0;
    if (i == n || p[i] != '.' || a[i] != 0) return false;
    i++;
    unsigned j = 0;
    for (; i < n && b[j]; i++, j++)
      if (b[j] != p[i]) return false;
    return i == n && b[j] == 0;
  };
  return (n == 3 && p[0] == 'a' && p[1] == 'l' && p[2] == 'l') || is(c->suite, nullptr) ||
         is(c->suite, c->name);
}

// Calls fn(entry, length) for every entry of the comma-separated list,
// which ends at the command line's next word; an empty entry (",,") has
// length 0.
template <typename Fn>
void for_each_entry(const char *list, Fn fn) {
  const char *p = list;
  while (*p && *p != ' ') {
    const char *end = p;
    while (*end && *end != ',' && *end != ' ') end++;
    fn(p, (unsigned)(end - p));
    p = *end == ',' ? end + 1 : end;
  }
}

// Is the case selected by the list? An entry with a leading '-' takes
// cases out again, whatever the order of the entries:
// "page_alloc,-page_alloc.one_case".
bool selected(const char *list, const selftest_case *c) {
  bool in = false, out = false;
  for_each_entry(list, [&](const char *p, unsigned n) {
    if (*p == '-') out = out || entry_names(p + 1, n - 1, c);
    else in = in || entry_names(p, n, c);
  });
  return in && !out;
}

// Does any case answer to this entry? An entry that names nothing is a
// misspelt or stale name: running the others and passing would read as
// the named case passing.
bool entry_matches_some_case(const char *p, unsigned n) {
  for (const selftest_case *c = __start_selftests; c < __stop_selftests; c++)
    if (entry_names(p, n, c)) return true;
  return false;
}

// Calls fn(entry, length) for every entry of the list that matches no
// case, with its '-' if it has one; empty entries (",,") name nothing and
// are passed over.
template <typename Fn>
void for_each_unmatched(const char *list, Fn fn) {
  for_each_entry(list, [&](const char *p, unsigned len) {
    const char *name = *p == '-' ? p + 1 : p;
    unsigned n = len - (unsigned)(name - p);
    if (n && !entry_matches_some_case(name, n)) fn(p, len);
  });
}

}  // namespace

namespace {

// Copied on first use: the boot loader's arguments lie in memory the page
// allocator hands out again, and a long run would find them overwritten.
const char *requested_list() {
  static char copy[512];
  static bool done;
  if (!done) {
    const char *list = find_selftest_arg();
    if (!list) list = find_selftest_in_image();
    if (!list) return nullptr;
    unsigned n = 0;
    while (list[n] && list[n] != ' ' && n + 1 < sizeof copy) {
      copy[n] = list[n];
      n++;
    }
    copy[n] = 0;
    done = true;
  }
  return copy;
}

}  // namespace

bool selftest_named(const char *name) {
  const char *list = requested_list();
  if (!list) return false;
  unsigned n = 0;
  while (name[n]) n++;
  for (const char *p = list; *p && *p != ' ';) {
    const char *end = p;
    while (*end && *end != ',' && *end != ' ') end++;
    if ((unsigned)(end - p) == n) {
      unsigned i = 0;
      while (i < n && p[i] == name[i]) i++;
      if (i == n) return true;
    }
    p = *end == ',' ? end + 1 : end;
  }
  return false;
}

namespace {

// A case that borrows an address space must leave the processor on the
// runner's own (the one its task holds, or the kernel's): a space left live
// is freed while the TLB refill still walks its directory, and the page it
// was on, reused, overwrites the mappings of whatever runs next. The check
// catches it at the case that did it, and puts the processor back.
bool address_space_restored(const selftest_case *c) {
  mm_context_t *own = current->active_mm ? &current->active_mm->context : &init_mm_context;
  if (mips_active_context == own) return true;
  printk("# %s.%s left the processor on an address space the runner does not hold\n", c->suite, c->name);
  // The space it left may be freed: its record is not written.
  mips_switch_context(nullptr, own);
  return false;
}

}  // namespace

void selftest_run_requested() {
  const char *words = requested_list();
  if (!words) return;
  // The boot loader's words lie in memory nothing reserves; the cases'
  // allocations may reuse it while they run, so the list is copied first.
  static char list[1024];
  strlcpy(list, words, sizeof list);

  selftest_start_jiffies = jiffies;
  int unmatched = 0, planned = 0;
  for_each_unmatched(list, [&](const char *, unsigned) { unmatched++; });
  for (const selftest_case *c = __start_selftests; c < __stop_selftests; c++)
    if (selected(list, c)) planned++;
  // A list whose every entry names something can still select nothing
  // ("selftest=", or only exclusions): that too is a run of no case.
  bool none = !unmatched && !planned;
  printk("1..%d\n", unmatched + planned + (none ? 1 : 0));

  int n = 0, passed = 0, failed = 0, skipped = 0;
  for_each_unmatched(list, [&](const char *p, unsigned len) {
    failed++;
    printk("not ok %d - no case matches '%.*s'\n", ++n, (int)len, p);
  });
  if (none) {
    failed++;
    printk("not ok %d - no case matches '%s'\n", ++n, list);
  }
  for (const selftest_case *c = __start_selftests; c < __stop_selftests; c++) {
    if (!selected(list, c)) continue;
    selftest_ctx ctx = {0, nullptr};
    c->fn(&ctx);
    if (!address_space_restored(c)) ctx.failures++;
    n++;
    if (ctx.failures) {
      failed++;
      printk("not ok %d - %s.%s\n", n, c->suite, c->name);
    } else if (ctx.skip) {
      passed++;
      skipped++;
      printk("ok %d - %s.%s # SKIP %s\n", n, c->suite, c->name, ctx.skip);
    } else {
      passed++;
      printk("ok %d - %s.%s\n", n, c->suite, c->name);
    }
  }
  if (skipped) printk("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  else printk("%d passed, %d failed\n", passed, failed);
  mips_halt();
}
