// User-mode helpers: programs the kernel starts (the module loader, the
// orderly power-off and reboot programs), and module requests.
#pragma once
#include <veska/compiler.h>
#include <veska/cred.h>
#include <veska/gfp.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct cred;
struct completion;

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

enum umh_disable_depth { UMH_ENABLED = 0, UMH_FREEZING = 1, UMH_DISABLED = 2 };

struct usermodehelper_request {
  work_item work;
  completion *complete;  // exchanged atomically between the waiter and the helper
  const char *path;
  const char *const *argv;
  const char *const *envp;
  int wait;
  int retval;
  int (*init)(usermodehelper_request *info, cred *new_cred);
  void (*cleanup)(usermodehelper_request *info);
  void *data;
};
#if __SIZEOF_POINTER__ == 4
// call_usermodehelper_fill writes each field (nothing clears the record
// first): a new field needs its line there.
static_assert(sizeof(usermodehelper_request) == 52);
#endif

// Fills a request that starts an allocation of the caller's (kmalloc) as
// call_usermodehelper_setup fills its own: when the request is freed (by
// the helper, or by call_usermodehelper_exec's refusal), the whole
// allocation goes with it.
void call_usermodehelper_fill(usermodehelper_request *info, const char *path, const char *const *argv,
                              const char *const *envp, int (*init)(usermodehelper_request *, cred *),
                              void (*cleanup)(usermodehelper_request *), void *data);

[[nodiscard]] usermodehelper_request *call_usermodehelper_setup(const char *path, const char *const *argv,
                                                                const char *const *envp, gfp_t gfp_mask,
                                                                int (*init)(usermodehelper_request *, cred *),
                                                                void (*cleanup)(usermodehelper_request *),
                                                                void *data);
[[nodiscard]] int call_usermodehelper_exec(usermodehelper_request *info, int wait);
[[nodiscard]] int call_usermodehelper(const char *path, const char *const *argv, const char *const *envp, int wait);

[[nodiscard]] int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();
void usermodehelper_set_disabled(umh_disable_depth depth);
[[nodiscard]] int usermodehelper_disable_depth(int depth);
static inline void usermodehelper_enable() { usermodehelper_set_disabled(UMH_ENABLED); }

// The module loader's path ("/sbin/modprobe"; empty: no module requests).
extern char modprobe_path[256];
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)

// The capability limits of helpers; they only shrink.
extern kernel_cap_t usermodehelper_bset, usermodehelper_inheritable;
struct sysctl_table;
int proc_cap_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
