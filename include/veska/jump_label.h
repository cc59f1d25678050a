// Switchable branches ("static keys"). Here a key is a plain count and a
// test of it is a memory load: no code is patched, so the count may change
// from any context.
#pragma once
#include <veska/bug.h>
#include <veska/compiler.h>

struct static_key {
  int enabled;
};

#define STATIC_KEY_INIT_TRUE \
  static_key { 1 }
#define STATIC_KEY_INIT_FALSE \
  static_key { 0 }

// Set by start-up once keys may be switched; switching earlier is reported.
extern bool static_key_initialized;

static inline int static_key_count(const static_key *key) { return READ_ONCE(key->enabled); }
static inline bool static_key_enabled(const static_key *key) { return static_key_count(key) > 0; }
static inline bool static_key_true(const static_key *key) { return likely(static_key_enabled(key)); }
static inline bool static_key_false(const static_key *key) { return unlikely(static_key_enabled(key)); }

static inline void static_key_slow_inc(static_key *key) {
  WARN(!static_key_initialized, "%s used before call to jump_label_init\n", "static_key_slow_inc");
  key->enabled++;
}
static inline void static_key_slow_dec(static_key *key) {
  WARN(!static_key_initialized, "%s used before call to jump_label_init\n", "static_key_slow_dec");
  key->enabled--;
}
