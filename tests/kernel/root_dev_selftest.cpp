// The root mount's options in the kernel's own option table: the flags
// take no value (with one the word is not theirs and goes on to the first
// program), the others keep theirs.
#include <veska/init.h>
#include <veska/root_dev.h>
#include <veska/selftest.h>
#include <veska/string.h>

SELFTEST(root_dev, options_in_the_table) {
  struct {
    const char *word;
    bool handled;
  } cases[] = {
      {"rootwait", true},
      {"rootwait=1", false},
      {"ro", true},
      {"ro=1", false},
      {"rw", true},
      {"rw=yes", false},
      {"noinitrd", true},
      {"retain_initrd", true},
      {"retain_initrd=1", false},
      {"noinitrd=x", true},
      {"rootdelay=0", true},
      {"rootfstype=jffs2", true},
      {"rootflags=noatime", true},
      {"load_ramdisk=1", true},
  };
  int saved_wait = root_wait_flag;
  for (auto &c : cases) {
    char word[32];
    strlcpy(word, c.word, sizeof word);
    root_wait_flag = 0;
    bool handled = boot_option_table_main(__setup_start, __setup_end, word);
    if (handled != c.handled) selftest_fail_str(__st, __FILE__, __LINE__, "handled", c.word, "");
    if (strcmp(c.word, "rootwait") == 0) EXPECT_EQ(root_wait_flag, 1);
    if (strcmp(c.word, "rootwait=1") == 0) EXPECT_EQ(root_wait_flag, 0);
  }
  root_wait_flag = saved_wait;
}
