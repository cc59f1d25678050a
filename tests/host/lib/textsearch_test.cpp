// The text-search registry with a plain byte-by-byte algorithm, and the
// table that names compressed formats by their first two bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "host_shim.h"

#include <veska/decompress.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/string.h>
#include <veska/textsearch.h>

namespace {

struct naive_conf {
  textsearch_config base;
  unsigned int len;
  u8 pattern[32];
};

int destroyed, finished;

textsearch_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int) {
  if (len > sizeof naive_conf::pattern) return ERR_PTR(-EINVAL);
  naive_conf *c = (naive_conf *)kzalloc(sizeof *c, gfp);
  if (!c) return ERR_PTR(-ENOMEM);
  memcpy(c->pattern, pattern, len);
  c->len = len;
  return &c->base;
}

// Searches block by block as the reader hands them out; a match may not
// straddle two blocks (enough for a linear buffer).
unsigned int naive_find(textsearch_config *conf, textsearch_state *state) {
  naive_conf *c = (naive_conf *)conf;
  const u8 *data;
  unsigned int consumed = state->offset;
  for (unsigned int n; (n = conf->get_next_block(consumed, &data, conf, state)) != 0; consumed += n)
    for (unsigned int i = 0; i + c->len <= n; i++)
      if (memcmp(data + i, c->pattern, c->len) == 0) return state->offset = consumed + i;
  return UINT_MAX_NO_MATCH;
}

void *naive_pattern(textsearch_config *conf) { return ((naive_conf *)conf)->pattern; }
unsigned int naive_pattern_len(textsearch_config *conf) { return ((naive_conf *)conf)->len; }
void naive_destroy(textsearch_config *) { destroyed++; }
void naive_finish(textsearch_config *, textsearch_state *) { finished++; }

textsearch_ops naive_ops = {
    .name = "naive",
    .init = naive_init,
    .find = naive_find,
    .destroy = naive_destroy,
    .get_pattern = naive_pattern,
    .get_pattern_len = naive_pattern_len,
    .owner = nullptr,
    .list = {},
};

class TextSearch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(textsearch_register(&naive_ops), 0); }
  void TearDown() override { EXPECT_EQ(textsearch_unregister(&naive_ops), 0); }
};

TEST_F(TextSearch, RegistryRefusesIncompleteAndDuplicateAlgorithms) {
  textsearch_ops twin = naive_ops;
  EXPECT_EQ(textsearch_register(&twin), -EEXIST);
  EXPECT_EQ(textsearch_unregister(&twin), -ENOENT);
  textsearch_ops incomplete[5] = {naive_ops, naive_ops, naive_ops, naive_ops, naive_ops};
  incomplete[0].name = nullptr;
  incomplete[1].init = nullptr;
  incomplete[2].find = nullptr;
  incomplete[3].get_pattern = nullptr;
  incomplete[4].get_pattern_len = nullptr;
  for (textsearch_ops &o : incomplete) {
    o.name = o.name ? "other" : nullptr;
    EXPECT_EQ(textsearch_register(&o), -EINVAL);
  }
}

TEST_F(TextSearch, PrepareChecksLengthThenName) {
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, 0, 0)), -EINVAL);
  EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "x", 0, 0, 0)), -EINVAL);  // before any lookup
  EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "x", 1, 0, TS_AUTOLOAD)), -ENOENT);
  // The algorithm's own refusal comes back as it is.
  char big[64] = {};
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", big, sizeof big, 0, 0)), -EINVAL);
}

TEST_F(TextSearch, FindContinuousRunsFindThenFinish) {
  textsearch_config *conf = textsearch_prepare("naive", "needle", 6, 0, 0);
  ASSERT_FALSE(IS_ERR(conf));
  EXPECT_EQ(conf->ops, &naive_ops);
  conf->finish = naive_finish;
  textsearch_state st;
  const char hay[] = "haystack with a needle in it";
  finished = 0;
  EXPECT_EQ(textsearch_find_continuous(conf, &st, hay, sizeof hay - 1), 16u);
  EXPECT_EQ(textsearch_find_continuous(conf, &st, hay, 20), UINT_MAX_NO_MATCH);
  EXPECT_EQ(textsearch_find_continuous(conf, &st, hay, 0), UINT_MAX_NO_MATCH);
  EXPECT_EQ(finished, 3);
  destroyed = 0;
  textsearch_destroy(conf);
  EXPECT_EQ(destroyed, 1);
}

TEST(Decompress, FormatsByTheirFirstTwoBytes) {
  struct {
    std::vector<unsigned char> in;
    const char *name;
  } cases[] = {
      {{0x1f, 0x8b, 0x08}, "gzip"}, {{0x1f, 0x9e}, "gzip"},         {{0x42, 0x5a, 0x68}, "bzip2"},
      {{0x5d, 0x00, 0x00}, "lzma"}, {{0x6d, 0x00}, "lzma-corvada"}, {{0xfd, 0x37, 0x7a}, "xz"},
      {{0x89, 0x4c, 0x5a}, "lzo"},  {{0x02, 0x21, 0x4c}, "lz4"},    {{0x1f}, nullptr},
      {{0x00, 0x00}, nullptr},      {{0x30, 0x37}, nullptr},        {{}, nullptr},
  };
  for (auto &c : cases) {
    const char *name = "unset";
    EXPECT_EQ(decompressor_find(c.in.data(), (long)c.in.size(), &name), nullptr);
    if (c.name)
      EXPECT_STREQ(name, c.name);
    else
      EXPECT_EQ(name, nullptr) << c.in.size() << " bytes";
  }
}

}  // namespace
