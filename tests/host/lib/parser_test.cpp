/*
 * Runs the argument splitter, the command-line number readers, the pattern-table matcher and the
 * wildcard matcher over fixed strings and compares what they return. The larger groups loop over a
 * local table of cases and print the case's text on failure. Besides the result, the checks look
 * at where parsing stopped and at what was left untouched, such as slots past the end of an array
 * or an output value after an error. Strings handed over for parsing are mostly local arrays,
 * because several of the calls take a writable pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veska/cmdline.h>
#include <veska/parser.h>
#include <veska/slab.h>

namespace {

constexpr int EINVAL_ = 22;  // the kernel's number, not the host's

// Stops at the null pointer that ends the array and never looks at argc, so comparing its result
// also proves that the terminator sits in the right place.
std::vector<std::string> words(char **argv) {
  std::vector<std::string> out;
  for (; *argv; argv++) out.push_back(*argv);
  return out;
}

TEST(ArgvSplit, Words) {
  struct {
    const char *text;
    std::vector<std::string> want;
  } cases[] = {
      {"  a   b ", {"a", "b"}},
      {"", {}},
      {"   ", {}},
      {"/sbin/hotplug net", {"/sbin/hotplug", "net"}},
      {"\tone\ntwo\v\fthree\r", {"one", "two", "three"}},
      {"x", {"x"}},
      {"a\xa0"
       "b",
       {"a", "b"}},  // Latin-1 hard space separates too
  };
  for (auto &c : cases) {
    // Starts at -1 so that a split which forgets to store the count fails even for the empty
    // inputs, where the count is 0.
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, c.text, &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, (int)c.want.size()) << c.text;
    EXPECT_EQ(words(argv), c.want) << c.text;
    argv_free(argv);
  }
  // The count pointer is optional: with nullptr the two words are still split.
  char **argv = argv_split(GFP_KERNEL, "no count", nullptr);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(words(argv).size(), 2u);
  argv_free(argv);
  argv_free(nullptr);
}

// The return value tells what followed the number: 0 no number, 1 a number alone, 2 a number and a
// comma, 3 a number and a hyphen.
TEST(Cmdline, GetOption) {
  char text[] = "12,rest";
  char *cur = text;
  int v = 0;
  EXPECT_EQ(get_option(&cur, &v), 2);
  EXPECT_EQ(v, 12);
  // The comma is consumed, so the cursor is ready for the next value.
  EXPECT_EQ(*cur, 'r');

  char range[] = "7-9";
  cur = range;
  EXPECT_EQ(get_option(&cur, &v), 3);
  EXPECT_EQ(v, 7);
  // The hyphen is left in place; "7-9" yields 7 with the cursor on "-9".
  EXPECT_EQ(*cur, '-');

  char bad[] = "x";
  cur = bad;
  EXPECT_EQ(get_option(&cur, &v), 0);
  EXPECT_EQ(cur, bad);

  char hex[] = "0x1f";
  cur = hex;
  EXPECT_EQ(get_option(&cur, &v), 1);
  EXPECT_EQ(v, 31);
  // The sign comes before the base prefix: 010 is octal 8, negated to -8, and the space ends the
  // number.
  char neg[] = "-010 x";
  cur = neg;
  EXPECT_EQ(get_option(&cur, &v), 1);
  EXPECT_EQ(v, -8);

  char empty[] = "";
  cur = empty;
  EXPECT_EQ(get_option(&cur, &v), 0);
  cur = nullptr;
  EXPECT_EQ(get_option(&cur, &v), 0);
}

// n is the size of the whole array, slot 0 included, so at most n - 1 integers fit. With n = 4,
// "1,2,3,4,5" stores 1, 2, 3 and the returned pointer stands at "4,5". A falling range such as
// "5-3" stores nothing and stops at its upper bound.
TEST(Cmdline, GetOptions) {
  struct {
    const char *text;
    int n;
    std::vector<int> want;  // the stored integers, after the count
    const char *rest;
  } cases[] = {
      {"1,3-5,9", 10, {1, 3, 4, 5, 9}, ""},
      {"5-3", 10, {}, "3"},
      {"5-5", 10, {5}, ""},
      {"1,2,3,4,5", 4, {1, 2, 3}, "4,5"},
      {"1-100", 4, {1, 2, 3}, "100"},
      {"8,eth0", 5, {8}, "eth0"},
      {"", 5, {}, ""},
      {"4", 1, {}, "4"},
      {"-2--1,7", 6, {-2, -1, 7}, ""},
      {"0x10,010", 6, {16, 8}, ""},
  };
  for (auto &c : cases) {
    // Four slots more than the parser is told about, filled with a known value, show a write past
    // n.
    std::vector<int> ints(c.n + 4, 0x5a5a);
    char *rest = get_options(c.text, c.n, ints.data());
    // These two must be fatal: the iterator range below is built from ints[0].
    ASSERT_GE(ints[0], 0);
    ASSERT_LT(ints[0], c.n) << c.text;  // the count never reaches past the array
    std::vector<int> got(ints.begin() + 1, ints.begin() + 1 + ints[0]);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
    for (size_t k = c.n; k < ints.size(); k++) EXPECT_EQ(ints[k], 0x5a5a) << c.text << " slot " << k;
  }
}

// The range runs from the smallest int to the largest, so its length does not fit an int. Only
// three slots are free, which must receive the minimum and the two values after it.
TEST(Cmdline, GetOptionsHugeRangeStaysInArray) {
  int ints[8] = {0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11};
  get_options("-2147483648-2147483647", 4, ints);
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], -2147483647 - 1);
  EXPECT_EQ(ints[3], -2147483647 + 1);
  for (int k = 4; k < 8; k++) EXPECT_EQ(ints[k], 0x11);
}

// The used column is the number of characters consumed. In "16Q" the Q is no suffix, so the end
// pointer stays on it and used is 2; "32E" is 2^5 shifted by 60, which leaves 0, yet the suffix
// still counts as read.
TEST(Cmdline, Memparse) {
  struct {
    const char *text;
    unsigned long long value;
    size_t used;
  } cases[] = {
      {"64k", 65536, 3},
      {"64K", 65536, 3},
      {"1E", 1ull << 60, 2},
      {"16Q", 16, 2},
      {"0x10M", 16ull << 20, 5},
      {"2g", 2ull << 30, 2},
      {"3T", 3ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"010", 8, 3},
      {"x", 0, 0},
      {"32E", 0, 3},  // bits shifted out are lost
      {"", 0, 0},
  };
  for (auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
    EXPECT_EQ((size_t)(end - c.text), c.used) << c.text;
  }
  EXPECT_EQ(memparse("1m", nullptr), 1ull << 20);
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_short, Opt_pct, Opt_hex, Opt_neg, Opt_three, Opt_err = 99 };
// The row with a null pattern ends the table, and its token is the answer when no other row fits.
constinit const match_pattern table[] = {
    {Opt_uid, "uid=%u"},   {Opt_mode, "mode=%o"},   {Opt_name, "name=%s"},
    {Opt_short, "id=%2s"}, {Opt_pct, "load=%d%%"},  {Opt_hex, "mask=%x"},
    {Opt_neg, "off=%d"},   {Opt_three, "%u,%u,%u"}, {Opt_err, nullptr},
};

// Builds the string from the half-open range [from, to), since a captured argument ends inside the
// text and not at a terminator.
std::string arg(const match_substring &s) { return std::string(s.from, s.to); }

TEST(Parser, MatchToken) {
  // Shared by the matches below, so a token check that guards a read of args is fatal: after a
  // failed match the entries could be left from an earlier one.
  match_substring args[MAX_OPT_ARGS];
  char t1[] = "uid=1000";
  ASSERT_EQ(match_token(t1, table, args), Opt_uid);
  EXPECT_EQ(arg(args[0]), "1000");
  int v;
  EXPECT_EQ(match_int(&args[0], &v), 0);
  EXPECT_EQ(v, 1000);

  char t2[] = "mode=0755";
  ASSERT_EQ(match_token(t2, table, args), Opt_mode);
  EXPECT_EQ(arg(args[0]), "0755");
  EXPECT_EQ(match_octal(&args[0], &v), 0);
  EXPECT_EQ(v, 0755);

  // %s takes the rest of the text, spaces and equals signs included.
  char t3[] = "name=a b=c";
  ASSERT_EQ(match_token(t3, table, args), Opt_name);
  EXPECT_EQ(arg(args[0]), "a b=c");

  char t4[] = "id=ab";
  EXPECT_EQ(match_token(t4, table, args), Opt_short);
  char t5[] = "id=abc";  // the cut leaves 'c' unmatched
  EXPECT_EQ(match_token(t5, table, args), Opt_err);

  char t6[] = "load=50%";
  ASSERT_EQ(match_token(t6, table, args), Opt_pct);
  EXPECT_EQ(arg(args[0]), "50");
  char t7[] = "load=50";
  EXPECT_EQ(match_token(t7, table, args), Opt_err);

  // %x needs no 0x in front of the digits.
  char t8[] = "mask=ff";
  ASSERT_EQ(match_token(t8, table, args), Opt_hex);
  EXPECT_EQ(match_hex(&args[0], &v), 0);
  EXPECT_EQ(v, 255);

  char t9[] = "off=-12";
  ASSERT_EQ(match_token(t9, table, args), Opt_neg);
  EXPECT_EQ(match_int(&args[0], &v), 0);
  EXPECT_EQ(v, -12);

  char t10[] = "1,22,333";
  ASSERT_EQ(match_token(t10, table, args), Opt_three);
  EXPECT_EQ(arg(args[0]), "1");
  EXPECT_EQ(arg(args[1]), "22");
  EXPECT_EQ(arg(args[2]), "333");

  // No digits, trailing text, empty %s, unknown words: the end row.
  for (const char *bad :
       {"uid=abc", "uid=", "uid=12x", "name=", "mode=9", "mask=0x", "off=-", "uid", "", "something"}) {
    // A leftover character is as bad as a missing one: "uid=12x" fails on the x, and "mode=9"
    // because 9 is no octal digit.
    std::string copy = bad;
    EXPECT_EQ(match_token(copy.data(), table, args), Opt_err) << bad;
  }
}

TEST(Parser, TooManyArgumentsFailTheRow) {
  // The text fits the pattern, so only the fourth capture can make the row fail; three captures
  // work in the test above.
  const match_pattern four[] = {{1, "%u.%u.%u.%u"}, {2, nullptr}};
  match_substring args[MAX_OPT_ARGS];
  char text[] = "1.2.3.4";
  EXPECT_EQ(match_token(text, four, args), 2);
  const match_pattern bad_conv[] = {{1, "x=%q"}, {2, nullptr}};
  char t2[] = "x=1";
  EXPECT_EQ(match_token(t2, bad_conv, args), 2);
}

TEST(Parser, NumbersAndCopies) {
  char text[] = "0x1fzz";
  match_substring s = {text, text + 6};
  int v = 7;
  EXPECT_EQ(match_int(&s, &v), 0);  // trailing characters are ignored
  EXPECT_EQ(v, 31);
  char none[] = "zz";
  s = {none, none + 2};
  // A known value beforehand shows that a failed conversion leaves the output alone.
  v = 7;
  EXPECT_EQ(match_int(&s, &v), -EINVAL_);
  EXPECT_EQ(v, 7);
  char sign[] = "-";
  s = {sign, sign + 1};
  EXPECT_EQ(match_int(&s, &v), -EINVAL_);
  char prefix[] = "0x";
  s = {prefix, prefix + 2};
  EXPECT_EQ(match_hex(&s, &v), -EINVAL_);
  // Only the substring counts, not what follows it in the text.
  char digits[] = "12345";
  s = {digits, digits + 2};
  EXPECT_EQ(match_int(&s, &v), 0);
  EXPECT_EQ(v, 12);

  char ten[] = "0123456789";
  s = {ten, ten + 10};
  char out[8] = "zzzzzzz";
  // Size 4 leaves room for three characters and the terminator. The return value is the full
  // length, 10, so a caller can tell that the copy was cut.
  EXPECT_EQ(match_strlcpy(out, &s, 4), 10u);
  EXPECT_STREQ(out, "012");
  // Size 0 writes nothing at all, not even a terminator, so the earlier "012" is still there.
  EXPECT_EQ(match_strlcpy(out, &s, 0), 10u);
  EXPECT_STREQ(out, "012");
  char *dup = match_strdup(&s);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "0123456789");
  // The duplicate is a separate allocation that the caller must free.
  kfree(dup);
}

// The pattern must cover the whole string. "e*t" against "eth0.et" needs a second try: stopping
// the star at the first t leaves "h0.et" over, so it has to stretch to the last t.
TEST(Parser, Wildcard) {
  struct {
    const char *pattern, *str;
    bool want;
  } cases[] = {
      {"a*c", "abbbc", true},  {"a?c", "abbc", false},   {"a?c", "abc", true},     {"*", "", true},
      {"*", "anything", true}, {"", "", true},           {"", "a", false},         {"a", "", false},
      {"abc", "abc", true},    {"abc", "abd", false},    {"*c", "abc", true},      {"*c", "abcd", false},
      {"a*", "a", true},       {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"**", "x", true},
      {"?", "", false},        {"*?", "", false},        {"e*t", "eth0.et", true}, {"ab*ab", "ababab", true},
  };
  for (auto &c : cases) EXPECT_EQ(match_wildcard(c.pattern, c.str), c.want) << c.pattern << " / " << c.str;
}

}  // namespace
