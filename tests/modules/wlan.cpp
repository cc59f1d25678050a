// vtest_wlan: a wireless test driver. It registers "wlan0", an Ethernet
// device with a wireless handler table: name, ESSID, frequency, encoding
// and statistics, the core's spy handlers, two private commands with
// their descriptions and a commit handler. Its parameter "ticks" runs a
// 10 ms timer that many times once the device is up, each tick feeding a level of a swinging
// sequence to the spy for 02:00:00:00:00:aa and sending a custom event.
// It sends nothing on the wire. Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/wireless.h>
#include <vmod.h>

namespace {

int ticks;
MODULE_PARAM("ticks", ticks, param_ops_int, 0444);

net_device *wlan0;
wheel_timer tick_timer;
int ticked;

struct wlan_state {
  char essid[IW_ESSID_MAX_SIZE + 1];
  u16 essid_len;
  iw_freq freq;
  u8 key[64];
  u16 key_len;
  u32 priv_value;
  int commits;
  iw_statistics stats;
  iw_spy_data spy;
  iw_public_data pub;
} st;

netdev_tx_t wlan_xmit(skbuff *skb, net_device *dev) {
  dev->stats.tx_dropped++;
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
// The ticks start when the device comes up, after the client set its spy.
int wlan_open(net_device *) {
  ticked = 0;
  if (ticks > 0) mod_timer(&tick_timer, jiffies + 1);
  return 0;
}
const net_device_ops wlan_ops = {.ndo_open = wlan_open, .ndo_start_xmit = wlan_xmit};

int wlan_commit(net_device *, iw_request_info *, iwreq_data *, char *) {
  st.commits++;
  return 0;
}
int wlan_get_name(net_device *, iw_request_info *, iwreq_data *w, char *) {
  memcpy(w->name, "IEEE 802.11bg", 14);
  return 0;
}
// A set of frequency 0 asks for a commit.
int wlan_set_freq(net_device *, iw_request_info *, iwreq_data *w, char *) {
  st.freq = w->freq;
  return w->freq.m == 0 ? -EINPROGRESS : 0;
}
int wlan_get_freq(net_device *, iw_request_info *, iwreq_data *w, char *) {
  w->freq = st.freq;
  return 0;
}
int wlan_set_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  st.essid_len = w->essid.length;
  memcpy(st.essid, extra, w->essid.length);
  st.essid[w->essid.length] = 0;
  return 0;
}
int wlan_get_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  w->essid.length = st.essid_len;
  w->essid.flags = 1;
  memcpy(extra, st.essid, st.essid_len);
  return 0;
}
int wlan_set_encode(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  st.key_len = w->encoding.length;
  memcpy(st.key, extra, w->encoding.length);
  return 0;
}
int wlan_get_encode(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
  w->encoding.length = st.key_len;
  memcpy(extra, st.key, st.key_len);
  return 0;
}
iw_statistics *wlan_stats(net_device *) { return &st.stats; }

// Private: 0x8BE0 sets one int (inside the record), 0x8BE1 gets it back.
int wlan_priv_set(net_device *, iw_request_info *, iwreq_data *, char *extra) {
  memcpy(&st.priv_value, extra, 4);
  return 0;
}
int wlan_priv_get(net_device *, iw_request_info *, iwreq_data *, char *extra) {
  memcpy(extra, &st.priv_value, 4);
  return 0;
}

iw_handler standard[0x2C];
const iw_handler privates[] = {wlan_priv_set, wlan_priv_get};
const iw_priv_args priv_args[] = {
    {0x8BE0, IW_PRIV_SIZE_FIXED | 0x4000 | 1, 0, "set_value"},
    {0x8BE1, 0, IW_PRIV_SIZE_FIXED | 0x4000 | 1, "get_value"},
};
iw_handler_def handlers;

// A level that swings between the test's thresholds.
const u8 levels[] = {100, 50, 40, 90, 130, 125, 70, 55, 130, 80};

void tick(unsigned long) {
  static const u8 peer[6] = {0x02, 0, 0, 0, 0, 0xaa};
  iw_quality q = {60, levels[ticked % sizeof levels], 20, IW_QUAL_ALL_UPDATED};
  st.stats.qual = q;
  wireless_spy_update(wlan0, peer, &q);
  char text[16];
  iwreq_data w = {};
  w.data.length = (u16)snprintf(text, sizeof text, "tick %d", ticked);
  wireless_send_event(wlan0, 0x8C02, &w, text);
  if (++ticked < ticks) mod_timer(&tick_timer, jiffies + 1);
}

void wlan_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &wlan_ops;
  static const u8 mac[6] = {0x02, 0, 0, 0, 0x0e, 0x01};
  memcpy(dev->dev_addr, mac, 6);
}

int __init wlan_init() {
  standard[0x00] = wlan_commit;
  standard[0x01] = wlan_get_name;
  standard[0x04] = wlan_set_freq;
  standard[0x05] = wlan_get_freq;
  standard[0x10] = iw_handler_set_spy;
  standard[0x11] = iw_handler_get_spy;
  standard[0x12] = iw_handler_set_thrspy;
  standard[0x13] = iw_handler_get_thrspy;
  standard[0x1A] = wlan_set_essid;
  standard[0x1B] = wlan_get_essid;
  standard[0x2A] = wlan_set_encode;
  standard[0x2B] = wlan_get_encode;
  handlers = {standard, 0x2C, 2, 2, privates, priv_args, wlan_stats};
  setup_timer(&tick_timer, tick, 0);
  wlan0 = alloc_netdev_mqs(0, "wlan0", NET_NAME_USER, wlan_setup, 1, 1);
  if (!wlan0) return -ENOMEM;
  wlan0->wireless_handlers = &handlers;
  st.pub.spy_data = &st.spy;
  wlan0->wireless_data = &st.pub;
  rtnl_lock();
  int err = register_netdevice(wlan0);
  rtnl_unlock();
  if (err) {
    free_netdev(wlan0);
    return err;
  }
  return 0;
}

void wlan_exit() {
  del_timer_sync(&tick_timer);
  rtnl_lock();
  unregister_netdevice_queue(wlan0, nullptr);
  rtnl_unlock();
  free_netdev(wlan0);
}

}  // namespace

MODULE_RECORD("vtest_wlan", wlan_init, wlan_exit);
