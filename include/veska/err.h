// Pointers that carry a negated error number in the top 4095 addresses.
#pragma once
#include <veska/types.h>

#define MAX_ERRNO 4095

static inline bool IS_ERR_VALUE(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
// Converts to any pointer type, so `return ERR_PTR(-ENOMEM);` works whatever
// the function returns.
struct err_ptr_value {
  long error;
  template <typename T> operator T *() const { return (T *)error; }
};
static inline err_ptr_value ERR_PTR(long error) { return {error}; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
static inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }

// Propagate a negative result to the caller.
#define RETURN_IF_ERR(expr)                                                                        \
  do {                                                                                             \
    int __ret = (expr);                                                                            \
    if (__ret < 0) return __ret;                                                                   \
  } while (0)
