// Spy: the link quality of chosen peer addresses, recorded by the driver
// on every measured frame, with threshold events when the level crosses
// the low threshold downwards or the high one upwards.
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/string.h>
#include <veska/wireless.h>

namespace {

// Null covers two cases: no public data on the device, or public data without a spy table. The
// request handlers answer it with -EOPNOTSUPP, while wireless_spy_update just returns.
iw_spy_data *get_spydata(net_device *dev) {
  auto *pub = (iw_public_data *)dev->wireless_data;
  return pub ? pub->spy_data : nullptr;
}

// The threshold record of event 0x8B13: where, what, and both thresholds.
struct iw_thrspy {
  sockaddr addr;
  iw_quality qual, low, high;
};
// The record crosses to user space as raw bytes, so its layout is fixed: 16 for the address plus 3
// * 4 for the qualities.
static_assert(sizeof(iw_thrspy) == 28);

}  // namespace

int iw_handler_set_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  iw_spy_data *spy = get_spydata(dev);
  if (!spy) return -EOPNOTSUPP;
  // Receive paths reading the table meanwhile see no entry.
  __atomic_store_n(&spy->spy_number, 0, __ATOMIC_RELEASE);
  unsigned n = wrqu->data.length > IW_MAX_SPY ? IW_MAX_SPY : wrqu->data.length;
  auto *addr = (const sockaddr *)extra;
  for (unsigned i = 0; i < n; i++) memcpy(spy->spy_address[i], addr[i].sa_data, 6);
  // With n = 0 the old statistics stay in place, but a count of 0 keeps them out of reach.
  if (n) memset(spy->spy_stat, 0, sizeof(spy->spy_stat));
  // Publishes the count last. It pairs with the acquire load in wireless_spy_update: a reader that
  // sees this count also sees the addresses written before it.
  __atomic_store_n(&spy->spy_number, (int)n, __ATOMIC_RELEASE);
  return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  iw_spy_data *spy = get_spydata(dev);
  if (!spy) return -EOPNOTSUPP;
  int n = spy->spy_number;
  // The length is a number of entries. The buffer must hold that many addresses followed directly
  // by as many qualities: for 2 entries, the qualities begin at byte 32.
  wrqu->data.length = (u16)n;
  auto *addr = (sockaddr *)extra;
  for (int i = 0; i < n; i++) {
    memset(&addr[i], 0, sizeof(sockaddr));
    addr[i].sa_family = 1;  // Ethernet
    memcpy(addr[i].sa_data, spy->spy_address[i], 6);
  }
  if (n) memcpy(extra + sizeof(sockaddr) * (unsigned)n, spy->spy_stat, sizeof(iw_quality) * (unsigned)n);
  // Done after the copy, so the caller still sees which values were fresh, and the next read sees
  // only later updates.
  for (int i = 0; i < n; i++) spy->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
  return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  iw_spy_data *spy = get_spydata(dev);
  if (!spy) return -EOPNOTSUPP;
  auto *t = (const iw_thrspy *)extra;
  spy->spy_thr_low = t->low;
  spy->spy_thr_high = t->high;
  // Every peer starts as not under the low threshold, so its next event can only be a drop below
  // the new low one.
  memset(spy->spy_thr_under, 0, sizeof(spy->spy_thr_under));
  return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  iw_spy_data *spy = get_spydata(dev);
  if (!spy) return -EOPNOTSUPP;
  auto *t = (iw_thrspy *)extra;
  t->low = spy->spy_thr_low;
  t->high = spy->spy_thr_high;
  // One record, not a byte count.
  wrqu->data.length = 1;
  return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

namespace {

void iw_send_thrspy_event(net_device *dev, iw_spy_data *spy, const u8 *address, const iw_quality *wstats) {
  iw_thrspy t = {};
  iwreq_data wrqu = {};
  wrqu.data.length = 1;
  t.addr.sa_family = 1;
  memcpy(t.addr.sa_data, address, 6);
  t.qual = *wstats;
  t.low = spy->spy_thr_low;
  t.high = spy->spy_thr_high;
  // Sent under the get request's number, with the same record layout that request uses.
  wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&t);
}

}  // namespace

// The two thresholds form a hysteresis, with one flag per entry holding the side last reported.
// With low 40 and high 60, the levels 50, 35, 45, 61 raise events at 35 and 61; 45 is silent
// because the flag is already set and 60 is not passed. Equality with a threshold raises nothing.
void wireless_spy_update(net_device *dev, const u8 *address, const iw_quality *wstats) {
  iw_spy_data *spy = get_spydata(dev);
  if (!spy) return;
  int match = -1;
  int n = __atomic_load_n(&spy->spy_number, __ATOMIC_ACQUIRE);
  // The search does not stop at a hit: if an address is listed twice, both entries get the
  // statistics and the later one's flag decides about events.
  for (int i = 0; i < n; i++)
    if (!memcmp(address, spy->spy_address[i], 6)) {
      spy->spy_stat[i] = *wstats;
      match = i;
    }
  if (match < 0) return;
  if (spy->spy_thr_under[match]) {
    if (wstats->level > spy->spy_thr_high.level) {
      spy->spy_thr_under[match] = 0;
      iw_send_thrspy_event(dev, spy, address, wstats);
    }
  } else if (wstats->level < spy->spy_thr_low.level) {
    spy->spy_thr_under[match] = 1;
    iw_send_thrspy_event(dev, spy, address, wstats);
  }
}
EXPORT_SYMBOL(wireless_spy_update);
