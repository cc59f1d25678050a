// The routing-netlink lock: one sleeping lock that serialises every change
// of the network configuration (devices, addresses, routes). Releasing it
// runs the deferred final stage of device unregistration, so a caller that
// queued an unregistration sees it finish when it unlocks.
#pragma once
#include <veska/compiler.h>

void rtnl_lock();
void rtnl_unlock();
// Releases the lock without running the deferred device work.
void rtnl_mutex_release();
int rtnl_trylock();
int rtnl_is_locked();

// Reports a caller that should hold the lock and does not; the caller goes on.
void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL()                                               \
  do {                                                              \
    if (unlikely(!rtnl_is_locked())) rtnl_assert_failed(__FILE__, __LINE__); \
  } while (0)

// Holds the lock for a scope; the release runs the deferred work.
class [[nodiscard]] rtnl_guard {
 public:
  rtnl_guard() { rtnl_lock(); }
  ~rtnl_guard() { rtnl_unlock(); }
  rtnl_guard(const rtnl_guard &) = delete;
  rtnl_guard &operator=(const rtnl_guard &) = delete;
};
