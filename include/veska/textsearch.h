// Text search: algorithms register by name; a user prepares a configuration
// for one pattern and runs it over a linear buffer or over data handed out
// block by block by its own reader.
#pragma once
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/types.h>

struct module;
struct textsearch_config;

// Where a search goes on, and room for the block reader's own cursor. For
// linear data the scratch words hold the buffer and its length.
struct textsearch_state {
  unsigned int offset;
  char cb[40];
};

struct textsearch_ops {
  const char *name;
  textsearch_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
  unsigned int (*find)(textsearch_config *conf, textsearch_state *state);
  void (*destroy)(textsearch_config *conf);
  void *(*get_pattern)(textsearch_config *conf);
  unsigned int (*get_pattern_len)(textsearch_config *conf);
  module *owner;
  list_head list;  // on the registry, under its lock; read under RCU
};

// Allocated by the algorithm's init; the registry fills in `ops`.
struct textsearch_config {
  unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, textsearch_config *conf,
                                 textsearch_state *state);
  void (*finish)(textsearch_config *conf, textsearch_state *state);
  textsearch_ops *ops;
  int flags;
};

// What find returns when the pattern does not occur.
constexpr unsigned int UINT_MAX_NO_MATCH = ~0u;

// prepare's flags: load the algorithm's module when it is not registered.
constexpr int TS_AUTOLOAD = 1;

[[nodiscard]] int textsearch_register(textsearch_ops *ops);
[[nodiscard]] int textsearch_unregister(textsearch_ops *ops);
// A configuration, or an error pointer.
textsearch_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                      int flags);
unsigned int textsearch_find_continuous(textsearch_config *conf, textsearch_state *state, const void *data,
                                        unsigned int len);
void textsearch_destroy(textsearch_config *conf);
