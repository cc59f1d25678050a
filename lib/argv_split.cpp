// Splitting a command line into an argument vector for a helper program.
#include <veska/cmdline.h>
#include <veska/ctype.h>
#include <veska/slab.h>
#include <veska/string.h>

// Longer texts than the allocator's largest block cannot be copied anyway.
static constexpr size_t ARGV_MAX_TEXT = 8388607;

static int count_argc(const char *str) {
  int count = 0;
  bool was_space = true;
  for (; *str; str++) {
    if (isspace(*str)) {
      was_space = true;
    } else if (was_space) {
      was_space = false;
      count++;
    }
  }
  return count;
}

// The vector has one hidden slot in front holding the copied text, so
// argv_free needs nothing but the vector.
char **argv_split(gfp_t gfp, const char *str, int *argcp) {
  char *text = kstrndup(str, ARGV_MAX_TEXT, gfp);
  if (!text) return nullptr;

  int argc = count_argc(text);
  char **slots = (char **)kmalloc(sizeof(char *) * ((size_t)argc + 2), gfp);
  if (!slots) {
    kfree(text);
    return nullptr;
  }
  slots[0] = text;
  char **argv = slots + 1;
  int n = 0;
  bool was_space = true;
  for (char *c = text; *c; c++) {
    if (isspace(*c)) {
      was_space = true;
      *c = '\0';
    } else if (was_space) {
      was_space = false;
      argv[n++] = c;
    }
  }
  argv[n] = nullptr;
  if (argcp) *argcp = argc;
  return argv;
}

void argv_free(char **argv) {
  if (!argv) return;
  kfree(argv[-1]);
  kfree(argv - 1);
}
