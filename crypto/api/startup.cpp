// Start-up: the "crypto" workqueue first, then the built-in templates,
// ciphers and the listing. The generators' templates come before the
// ciphers so that a cipher needing one finds it.
#include <veska/crypto_skcipher.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/workqueue.h>
#include "internal.h"

workqueue *kcrypto_wq;

namespace {

int crypto_wq_init() {
  kcrypto_wq = alloc_workqueue("crypto", WQF_MEM_RECLAIM | WQF_CPU_INTENSIVE, 1);
  return kcrypto_wq ? 0 : -ENOMEM;
}
subsys_initcall(crypto_wq_init);

int crypto_builtin_init() {
  static constinit const struct {
    const char *what;
    int (*fn)();
  } steps[] = {
      {"chainiv", chainiv_module_init},
      {"eseqiv", eseqiv_module_init},
      {"aes", aes_init},
      {"arc4", arc4_init},
      {"/proc/crypto", crypto_proc_init},
  };
  int first = 0;
  for (const auto &s : steps) {
    int err = s.fn();
    if (err) pr_err("crypto: registering %s failed: %d\n", s.what, err);
    if (err && !first) first = err;
  }
  return first;
}
device_initcall(crypto_builtin_init);

}  // namespace
