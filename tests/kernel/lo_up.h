// "lo" up for the duration of a case: the loopback address ::1 and the
// loopback routes exist only while it is.
#pragma once
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>

struct lo_up {
  bool was_up = true;
  lo_up() {
    net_device *lo = loopback_dev;
    if (!lo) return;
    was_up = lo->flags & IFF_UP;
    if (!was_up) {
      rtnl_guard g;
      (void)dev_change_flags(lo, lo->flags | IFF_UP);
    }
  }
  ~lo_up() {
    net_device *lo = loopback_dev;
    if (!lo || was_up) return;
    rtnl_guard g;
    (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
  }
};
