// The parameter parser and its value types on a fixture table, and the two
// start-up passes over boot options: the table walks on fixture tables, the
// main pass on the real table with the first program's vectors saved and
// restored around each case.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ipv6_sock.h>
#include <veska/kobject.h>
#include <veska/kernel.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "thread_helpers.h"

namespace {

// These targets keep their values from one parse to the next, so many expected values below are
// what an earlier word left behind, and reordering the cases changes them.
int p_int, p_late, p_bint, p_lead, p_dash;
bool p_flag, p_once, p_inverted;
u8 p_small;
char *p_name;
char p_text_buf[8];
// The size counts the terminator: with 8 bytes, "1234567" fits and "12345678" is refused with
// -ENOSPC.
param_string p_text = {sizeof p_text_buf, p_text_buf};
int p_list[3];
u32 p_list_count;
// Holds up to three ints, each set and printed through param_ops_int; the number of elements given
// last is kept in p_list_count.
param_array p_list_desc = {3, sizeof(int), &p_list_count, &param_ops_int, p_list};

// The fifth field is the level: parse asks for -1 to -1, which takes in every row but "late" at 3.
// The rows "_lead" and "-dash" are there for names that begin with either separator.
const module_param fixture_params[] = {
    {"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, &p_int},
    {"flag", nullptr, &param_ops_bool, 0644, -1, 0, &p_flag},
    {"small", nullptr, &param_ops_byte, 0644, -1, 0, &p_small},
    {"name", nullptr, &param_ops_charp, 0644, -1, 0, &p_name},
    {"once", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, &p_once},
    {"inverted", nullptr, &param_ops_invbool, 0644, -1, 0, &p_inverted},
    {"bint", nullptr, &param_ops_bint, 0644, -1, 0, &p_bint},
    {"text", nullptr, &param_ops_string, 0644, -1, 0, &p_text},
    {"list", nullptr, &param_array_ops, 0644, -1, 0, &p_list_desc},
    {"late", nullptr, &param_ops_int, 0644, 3, 0, &p_late},
    {"_lead", nullptr, &param_ops_int, 0644, -1, 0, &p_lead},
    {"-dash", nullptr, &param_ops_int, 0644, -1, 0, &p_dash},
};

// Must hold the longest word tested: "name=" with 1025 characters and the terminator is 1031
// bytes. A shorter buffer would cut it and hide the expected -ENOSPC.
char parse_buf[1200];

// Parses `text` against the fixture table: 0 when every word was applied,
// else the error of the last word that failed.
long parse(const char *text) {
  strlcpy(parse_buf, text, sizeof parse_buf);
  // The result is an error pointer, or else null or the text after "--"; the last two both become
  // 0 here, so tests that need the rest call the parser themselves.
  char *r = param_parse_string("selftest", parse_buf, fixture_params, ARRAY_SIZE(fixture_params), -1, -1,
                               nullptr, nullptr);
  return IS_ERR(r) ? PTR_ERR(r) : 0;
}

const module_param *fixture(const char *name) {
  for (const module_param &p : fixture_params)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

// One buffer for all reads: a string returned by get is good only until the next get.
char get_buf[PARAM_GET_BUFFER_SIZE];
const char *get(const char *name) {
  // The lookup is not checked, so the name must be one spelled exactly as in fixture_params.
  const module_param *p = fixture(name);
  int n = p->ops->get(get_buf, p);
  return n < 0 ? "(error)" : get_buf;
}

}  // namespace

SELFTEST(params, names_and_integers) {
  struct {
    const char *text;
    long err;
    int value;
  } cases[] = {
      {"foo-bar=1", 0, 1},        {"foo_bar=0x10", 0, 16}, {"foo_bar=010", 0, 8},
      {"foo_bar=5x", -EINVAL, 8}, {"foo_bar", -EINVAL, 8}, {"foo_bar=-7\n", 0, -7},
  };
  // Run in order, since a refused word must leave the old value: "010" is octal and stores 8, then
  // "5x" and the bare name fail and p_int is still 8. A trailing newline is accepted.
  for (auto &c : cases) {
    EXPECT_EQ(parse(c.text), c.err);
    EXPECT_EQ(p_int, c.value);
  }
  EXPECT_EQ(parse("small=255"), 0);
  // 255 is the largest u8; 256 is refused rather than wrapped to 0, and p_small keeps 255.
  EXPECT_EQ(parse("small=256"), -ERANGE);
  EXPECT_EQ(p_small, 255);
  EXPECT_EQ(parse("nosuch=1"), -ENOENT);
  // A name is matched whole, '-' and '_' alike at every place, the first
  // one included; a word that only starts like an entry names none.
  struct {
    const char *text;
    long err;
    int lead, dash;
  } names[] = {
      {"-lead=3", 0, 3, 0},          {"_lead=4", 0, 4, 0},      {"_dash=5", 0, 4, 5},
      {"-dash=6", 0, 4, 6},          {"lead=7", -ENOENT, 4, 6}, {"_lea=8", -ENOENT, 4, 6},
      {"_leads=9", -ENOENT, 4, 6},   {"_=1", -ENOENT, 4, 6},    {"foo=1", -ENOENT, 4, 6},
      {"foo_bar_=1", -ENOENT, 4, 6}, {"-=1", -ENOENT, 4, 6},
  };
  // lead and dash are the values expected after each word. "_dash=5" reaches the row "-dash", and
  // from "lead=7" on every word is unknown, so both stay at 4 and 6.
  for (auto &c : names) {
    EXPECT_EQ(parse(c.text), c.err);
    EXPECT_EQ(p_lead, c.lead);
    EXPECT_EQ(p_dash, c.dash);
  }
  // Neither "foo=1" nor "foo_bar_=1" touched foo_bar, which still has the -7 of the first table.
  EXPECT_EQ(p_int, -7);
  // Outside its level a parameter is matched and left alone.
  EXPECT_EQ(parse("late=5"), 0);
  EXPECT_EQ(p_late, 0);
  EXPECT_STREQ(get("foo_bar"), "-7");
}

SELFTEST(params, booleans) {
  struct {
    const char *text;
    long err;
    bool value;
  } cases[] = {
      {"flag", 0, true},    {"flag=of", 0, false}, {"flag=on", 0, true}, {"flag=off", 0, false},
      {"flag=ON", 0, true}, {"flag=n", 0, false},  {"flag=oN", 0, true}, {"flag=ok", -EINVAL, true},
      {"flag=0", 0, false}, {"flag=Yes", 0, true},
  };
  // After an 'o' the second letter decides, in either case: "of" is false, "oN" is true, and "ok"
  // is an error that keeps the true set just before it. For "Yes" the first letter is enough.
  for (auto &c : cases) {
    EXPECT_EQ(parse(c.text), c.err);
    EXPECT_EQ(p_flag, c.value);
  }
  EXPECT_STREQ(get("flag"), "Y");

  EXPECT_EQ(parse("once=Y"), 0);
  // This type can be switched on but not off again; repeating the value it already has, as the
  // bare form does below, is no error.
  EXPECT_EQ(parse("once=N"), -EROFS);
  EXPECT_TRUE(p_once);
  EXPECT_EQ(parse("once"), 0);

  EXPECT_EQ(parse("inverted=1"), 0);
  // The variable holds the opposite of the text, and reading turns it round again: "1" stores
  // false and get gives "Y".
  EXPECT_TRUE(!p_inverted);
  EXPECT_STREQ(get("inverted"), "Y");
  EXPECT_EQ(parse("inverted"), -EINVAL);  // no bare form

  EXPECT_EQ(parse("bint"), 0);
  EXPECT_EQ(p_bint, 1);
  EXPECT_EQ(parse("bint=n"), 0);
  EXPECT_EQ(p_bint, 0);
}

SELFTEST(params, strings_and_quotes) {
  // The blanks inside the quotes belong to the value, both of the double one included, and the
  // word after the closing quote is still parsed on its own.
  EXPECT_EQ(parse("name=\"a b  c\" flag=0"), 0);
  EXPECT_STREQ(p_name, "a b  c");
  EXPECT_FALSE(p_flag);
  EXPECT_EQ(parse("\"name=x y\""), 0);
  EXPECT_STREQ(p_name, "x y");
  // An unterminated quote takes the rest of the line.
  EXPECT_EQ(parse("name=\"rest of line flag"), 0);
  EXPECT_STREQ(p_name, "rest of line flag");

  // Room for "name=", 1025 characters and a terminator. The terminator is first put after 1024
  // characters, the longest accepted value; writing the 'c' back there makes it 1025, one too
  // many.
  static char longest[5 + 1025 + 1];
  memset(longest, 'c', sizeof longest - 1);
  longest[sizeof longest - 1] = '\0';
  memcpy(longest, "name=", 5);
  longest[5 + 1024] = '\0';
  EXPECT_EQ(parse(longest), 0);
  EXPECT_EQ(strlen(p_name), 1024u);
  longest[5 + 1024] = 'c';
  EXPECT_EQ(parse(longest), -ENOSPC);

  EXPECT_EQ(parse("text=1234567"), 0);
  EXPECT_STREQ(p_text_buf, "1234567");
  EXPECT_EQ(parse("text=12345678"), -ENOSPC);
  EXPECT_STREQ(get("text"), "1234567");
}

SELFTEST(params, arrays) {
  EXPECT_EQ(parse("list=1,2,3"), 0);
  EXPECT_EQ(p_list_count, 3u);
  EXPECT_STREQ(get("list"), "1,2,3");
  EXPECT_EQ(parse("list=4,5"), 0);
  EXPECT_EQ(p_list_count, 2u);
  // Only as many elements as were given last are printed, two here, not the three the array can
  // hold.
  EXPECT_STREQ(get("list"), "4,5");
  EXPECT_EQ(parse("list=1,2,3,4"), -EINVAL);
  EXPECT_EQ(parse("list=7,x"), -EINVAL);
  // Elements are stored one by one, so the 7 stays although the whole word failed at "x".
  EXPECT_EQ(p_list[0], 7);
}

SELFTEST(params, rest_after_dashes) {
  strlcpy(parse_buf, "flag=1 -- flag=0 bar", sizeof parse_buf);
  char *rest = param_parse_string("selftest", parse_buf, fixture_params, ARRAY_SIZE(fixture_params), -1, -1,
                                  nullptr, nullptr);
  EXPECT_STREQ(rest, "flag=0 bar");
  // Still true, so the "flag=0" after the dashes was handed back and not applied.
  EXPECT_TRUE(p_flag);
  // An error before "--" wins over the rest.
  strlcpy(parse_buf, "nosuch -- x", sizeof parse_buf);
  rest = param_parse_string("selftest", parse_buf, fixture_params, ARRAY_SIZE(fixture_params), -1, -1,
                            nullptr, nullptr);
  EXPECT_EQ(PTR_ERR(rest), -ENOENT);
}

namespace {

// Keeps the pointer a handler was given, not a copy, so the text must still be there when a test
// looks at last.
struct call_log {
  int calls;
  const char *last;
};
call_log early_a, early_b, early_dash, late_console, main_root, main_foo0, main_foo1;

// Passes result through as the handler's answer: 1 accepts the word, 0 declines it and leaves it
// to later rows.
int log_call(call_log &l, char *value, int result) {
  l.calls++;
  l.last = value;
  return result;
}
int h_early_a(char *v) { return log_call(early_a, v, 0); }
int h_early_b(char *v) { return log_call(early_b, v, 0); }
int h_early_dash(char *v) { return log_call(early_dash, v, 0); }
int h_console(char *v) { return log_call(late_console, v, 1); }
int h_root(char *v) { return log_call(main_root, v, 1); }
int h_foo0(char *v) { return log_call(main_foo0, v, 0); }
int h_foo1(char *v) { return log_call(main_foo1, v, 1); }

// The last field marks the early rows. Two rows have no handler, and several names appear twice to
// show that the walks go on past the first match.
const boot_option fixture_options[] = {
    {"root=", h_root, 0},       {"quiet", nullptr, 1},      {"gone", nullptr, 0},
    {"foo=", h_foo0, 0},        {"foo=", h_foo1, 0},        {"console=", h_console, 0},
    {"earlycon", h_early_a, 1}, {"earlycon", h_early_b, 1}, {"a-b", h_early_dash, 1},
};

void reset_logs() {
  // A log missing from this list would carry its counts over from one test to the next.
  call_log *logs[] = {&early_a, &early_b, &early_dash, &late_console, &main_root, &main_foo0, &main_foo1};
  for (call_log *l : logs) *l = {0, nullptr};
}

const boot_option *const fixture_end = fixture_options + ARRAY_SIZE(fixture_options);

}  // namespace

SELFTEST(boot_options, early_walk) {
  reset_logs();
  char value[] = "ttyS0,115200";
  char name[] = "console";
  // The name "console" also runs the early rows called "earlycon", both of them, with the
  // console's value. The plain "console=" row is not early and must stay at 0 calls.
  boot_option_table_early(fixture_options, fixture_end, name, value);
  EXPECT_EQ(early_a.calls, 1);
  EXPECT_EQ(early_b.calls, 1);
  EXPECT_STREQ(early_b.last, "ttyS0,115200");
  EXPECT_EQ(late_console.calls, 0);
  char dashed[] = "a_b";
  // '_' matches '-' here too, and a word without a value reaches the handler as null.
  boot_option_table_early(fixture_options, fixture_end, dashed, nullptr);
  EXPECT_EQ(early_dash.calls, 1);
  EXPECT_TRUE(early_dash.last == nullptr);
}

SELFTEST(boot_options, main_walk) {
  reset_logs();
  struct {
    const char *word;
    bool handled;
  } cases[] = {
      {"root=/dev/mtdblock2", true},
      {"quiet", true},
      {"quiet=1", true},
      {"quietly", false},
      {"gone", true},
      {"foo=1", true},
      {"bar", false},
      {"console=ttyS0", true},
  };
  // Handlers keep pointers into the words, so each word has its own buffer.
  static char words[ARRAY_SIZE(cases)][32];
  for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
    strlcpy(words[i], cases[i].word, sizeof words[i]);
    // "quiet=1" matches the row "quiet" but "quietly" does not: the name must end at the end of
    // the word or at '='. "gone" counts as handled though its row has no handler.
    EXPECT_EQ(boot_option_table_main(fixture_options, fixture_end, words[i]), cases[i].handled);
  }
  EXPECT_STREQ(main_root.last, "/dev/mtdblock2");
  // A handler that declines lets the next matching row try.
  EXPECT_EQ(main_foo0.calls, 1);
  EXPECT_EQ(main_foo1.calls, 1);
  EXPECT_STREQ(main_foo1.last, "1");
  EXPECT_STREQ(late_console.last, "ttyS0");
}

namespace {

// The first program's vectors as start-up leaves them, restored afterwards.
struct init_vectors_fixture {
  // Must have the sizes of init_argv and init_envp, because the copies both ways go by the size of
  // these arrays.
  const char *argv[MAX_INIT_ARGS + 2], *envp[MAX_INIT_ENVS + 2];
  // These initialisers run before the constructor's body, so they save the old pointers before it
  // sets them to null.
  const char *command = init_command, *rdcommand = rdinit_command;
  const char *kind = boot_vars_overflow_kind, *word = boot_vars_overflow_word;
  init_vectors_fixture() {
    memcpy(argv, init_argv, sizeof argv);
    memcpy(envp, init_envp, sizeof envp);
    // The zeros also end the vectors: count stops at the first null. After the entries set below,
    // a test starts with one argument and two environment strings.
    memset(init_argv, 0, sizeof init_argv);
    memset(init_envp, 0, sizeof init_envp);
    init_argv[0] = "init";
    init_envp[0] = "HOME=/";
    init_envp[1] = "TERM=veska";
    init_command = rdinit_command = boot_vars_overflow_kind = boot_vars_overflow_word = nullptr;
  }
  ~init_vectors_fixture() {
    memcpy(init_argv, argv, sizeof argv);
    memcpy(init_envp, envp, sizeof envp);
    init_command = command;
    rdinit_command = rdcommand;
    boot_vars_overflow_kind = kind;
    boot_vars_overflow_word = word;
  }
};

// The checks read the vectors after main_pass has returned, so the text they may point into has to
// outlive the call.
char line[COMMAND_LINE_SIZE];
void main_pass(const char *text) {
  strlcpy(line, text, sizeof line);
  boot_options_main_pass(line);
}

int count(const char *const *v) {
  int n = 0;
  while (v[n]) n++;
  return n;
}

}  // namespace

SELFTEST(boot_options, arguments_and_environment) {
  init_vectors_fixture f;
  // A plain word becomes an argument and name=value an environment string. A dot in the name, as
  // in mymod.opt, marks a module's parameter and keeps it out of both; a dot in the value, as in
  // x=a.b, does not.
  main_pass("foo foo=bar x=a.b mymod.opt=1 foo=baz k=\"v w\"");
  EXPECT_EQ(count(init_argv), 2);
  EXPECT_STREQ(init_argv[1], "foo");
  // HOME, TERM, foo, x and k: the second foo adds no entry.
  EXPECT_EQ(count(init_envp), 5);
  EXPECT_STREQ(init_envp[2], "foo=baz");  // replaced in its slot
  EXPECT_STREQ(init_envp[3], "x=a.b");
  EXPECT_STREQ(init_envp[4], "k=v w");
}

SELFTEST(boot_options, init_program) {
  {
    init_vectors_fixture f;
    main_pass("init=/bin/sh a b");
    EXPECT_STREQ(init_command, "/bin/sh");
    EXPECT_EQ(count(init_argv), 3);
    EXPECT_STREQ(init_argv[2], "b");
  }
  {
    init_vectors_fixture f;
    main_pass("a rdinit=/x");
    EXPECT_STREQ(rdinit_command, "/x");
    // Only "init" is left: naming the program drops the argument "a" that came before it, while in
    // the case above the words after init= are kept.
    EXPECT_EQ(count(init_argv), 1);
  }
  {
    init_vectors_fixture f;
    main_pass("quiet -- root=/dev/x quiet a=b");
    // "init" and the three words after "--", which go in as they are, even those that look like
    // options or variables. The "quiet" before the dashes is taken as an option.
    EXPECT_EQ(count(init_argv), 4);
    EXPECT_STREQ(init_argv[1], "root=/dev/x");
    EXPECT_STREQ(init_argv[3], "a=b");
    EXPECT_EQ(count(init_envp), 2);
  }
}

SELFTEST(boot_options, builtin_parameter) {
  init_vectors_fixture f;
  int saved = ipv6_disable;
  main_pass("ipv6.disable=1");
  EXPECT_EQ(ipv6_disable, 1);
  // The parameter was found and set, so the word did not also become an environment string.
  EXPECT_EQ(count(init_envp), 2);
  ipv6_disable = saved;
}

// The built-in parameters' directories under /sys/module were announced.
SELFTEST(params, builtin_directories_sent_their_add_events) {
  kobject *k = module_kobject_find("kernel");
  ASSERT_TRUE(k != nullptr);
  EXPECT_TRUE(k->state_add_uevent_sent);
  // Gives back the reference that the lookup took.
  kobject_put(k);
}

SELFTEST(boot_options, vectors_overflow) {
  char text[600];
  {
    init_vectors_fixture f;
    text[0] = '\0';
    // With HOME and TERM already there, e0 goes to slot 2 and e31 to slot 33, the last one,
    // MAX_INIT_ENVS + 1. That word is stored and also reported as the overflow.
    for (int i = 0; i < 32; i++) snprintf(text + strlen(text), sizeof text - strlen(text), "e%d=1 ", i);
    main_pass(text);
    EXPECT_STREQ(boot_vars_overflow_kind, "env");
    EXPECT_STREQ(boot_vars_overflow_word, "e31=1");
    EXPECT_STREQ(init_envp[MAX_INIT_ENVS + 1], "e31=1");
  }
  {
    init_vectors_fixture f;
    text[0] = '\0';
    // One variable fewer ends in slot 32, just below the limit, so nothing is reported.
    for (int i = 0; i < 31; i++) snprintf(text + strlen(text), sizeof text - strlen(text), "e%d=1 ", i);
    main_pass(text);
    EXPECT_TRUE(boot_vars_overflow_kind == nullptr);
  }
  {
    init_vectors_fixture f;
    text[0] = '\0';
    for (int i = 0; i < 34; i++) snprintf(text + strlen(text), sizeof text - strlen(text), "w%d ", i);
    main_pass(text);
    EXPECT_STREQ(boot_vars_overflow_kind, "init");
    // After "init" in slot 0, w32 is the first word to reach slot 33. w33 follows it, but the
    // report keeps the first word that overflowed.
    EXPECT_STREQ(boot_vars_overflow_word, "w32");
    EXPECT_TRUE(init_argv[MAX_INIT_ARGS + 1] != nullptr);
  }
}

SELFTEST(boot_options, early_pass) {
  int saved = console_level;
  char text[] = "loglevel=5 quiet foo=1";
  early_options_parse(text);
  // Words apply from left to right and the last one wins: loglevel=5 sets 5, then quiet makes it
  // 4. In the next line loglevel=3 likewise overrides debug.
  EXPECT_EQ(console_level, 4);
  char again[] = "debug loglevel=3";
  early_options_parse(again);
  EXPECT_EQ(console_level, 3);
  char bad[] = "loglevel=x loglevel";
  early_options_parse(bad);
  // Neither a value that is no number nor a missing one changes the level.
  EXPECT_EQ(console_level, 3);
  // The pass over the boot command line runs once only.
  char saved_line[COMMAND_LINE_SIZE];
  strlcpy(saved_line, boot_cmdline, sizeof saved_line);
  strlcpy(boot_cmdline, "loglevel=1", sizeof boot_cmdline);
  // The pass has already run during boot, so the loglevel=1 put in the command line must have no
  // effect.
  early_param_parse_once();
  EXPECT_EQ(console_level, 3);
  strlcpy(boot_cmdline, saved_line, sizeof boot_cmdline);
  console_level = saved;
}

namespace {

// A module's parameters go under its own lock, built-in ones under the
// global one; the parser holds the right one around every set.
module lock_mod;
int mod_value, mod_list[2];
u32 mod_list_count;
bool set_saw_own_lock;
unsigned freed;

int probe_set(char *value, const module_param *kp) {
  // Shows only that the lock is held, not by whom. The test has let go of it by the time the
  // parser gets here, so the holder is the parser.
  set_saw_own_lock = mutex_is_locked(&lock_mod.param_lock);
  return param_set_int(value, kp);
}
void count_free(void *) { freed++; }
constinit const param_ops probe_ops = {.flags = 0, .set = probe_set, .get = param_get_int, .free = count_free};
// Differs from probe_ops only in its set, so the elements of the list are counted when freed
// without touching set_saw_own_lock.
constinit const param_ops counted_int_ops = {.flags = 0, .set = param_set_int, .get = param_get_int, .free = count_free};
param_array mod_list_desc = {2, sizeof(int), &mod_list_count, &counted_int_ops, mod_list};

const module_param mod_params[] = {
    {"value", &lock_mod, &probe_ops, 0644, -1, 0, &mod_value},
    {"list", &lock_mod, &param_array_ops, 0644, -1, 0, &mod_list_desc},
};

test_thread parser_thread;
char mod_buf[32];

// Runs on parser_thread, because the test thread holds the locks the parser is to wait for. The
// parser's error, if there is one, becomes the thread's return value.
int parse_module_words(void *) {
  strlcpy(mod_buf, "value=7 list=1,2", sizeof mod_buf);
  char *r = param_parse_string("lock_mod", mod_buf, mod_params, ARRAY_SIZE(mod_params), -1, -1, nullptr, nullptr);
  return IS_ERR(r) ? (int)PTR_ERR(r) : 0;
}

}  // namespace

SELFTEST(params, module_lock_serialises_sets) {
  mutex_init(&lock_mod.param_lock);
  mod_value = 0;
  // Held by someone else, the module's lock keeps the parser waiting; the
  // built-in lock is another one.
  kernel_param_lock(&lock_mod);
  kernel_param_lock(nullptr);
  ASSERT_TRUE(test_thread_start(&parser_thread, parse_module_words, nullptr, "params"));
  test_sleep(2);
  EXPECT_EQ(mod_value, 0);
  // If the parser were waiting for the built-in lock it would go on now, and mod_value would be 7
  // after the sleep. Still 0, it must be waiting for the module's own lock.
  kernel_param_unlock(nullptr);
  test_sleep(2);
  EXPECT_EQ(mod_value, 0);
  kernel_param_unlock(&lock_mod);
  // Joined before the results are read, so the parser is done with both words and has released the
  // lock.
  EXPECT_TRUE(test_thread_join(&parser_thread, 20));
  EXPECT_EQ(parser_thread.ret, 0);
  EXPECT_EQ(mod_value, 7);
  EXPECT_TRUE(set_saw_own_lock);
  EXPECT_EQ(mod_list_count, 2u);
  EXPECT_FALSE(mutex_is_locked(&lock_mod.param_lock));

  // Freeing a table calls each free operation: the plain one once, the
  // array's for each element given.
  freed = 0;
  module_params_free(mod_params, ARRAY_SIZE(mod_params));
  // One for "value" and two for the elements that "list=1,2" set.
  EXPECT_EQ(freed, 3u);
}
