// Wireless extensions: the request interface of wireless drivers (socket
// ioctls 0x8B00-0x8BFF on a device name), their events as link messages,
// /proc/net/wireless and the spy functions. Drivers are modules: they set
// the device's `wireless_handlers` to an `iw_handler_def` and call the
// exported functions below.
#pragma once
#include <veska/netdevice.h>
#include <veska/types.h>

constexpr unsigned SIOCIWFIRST = 0x8B00, SIOCIWLAST = 0x8BFF, SIOCIWFIRSTPRIV = 0x8BE0, IWEVFIRST = 0x8C00;
constexpr unsigned SIOCSIWCOMMIT = 0x8B00, SIOCGIWNAME = 0x8B01, SIOCGIWPRIV = 0x8B0D, SIOCGIWSTATS = 0x8B0F,
                   SIOCSIWSPY = 0x8B10, SIOCGIWSPY = 0x8B11, SIOCSIWTHRSPY = 0x8B12, SIOCGIWTHRSPY = 0x8B13,
                   SIOCGIWSCAN = 0x8B19, SIOCSIWESSID = 0x8B1A, SIOCGIWESSID = 0x8B1B, SIOCGIWNICKN = 0x8B1D,
                   SIOCGIWENCODE = 0x8B2B, SIOCSIWENCODEEXT = 0x8B34, SIOCGIWENCODEEXT = 0x8B35;
constexpr int WIRELESS_EXT = 22;
constexpr u16 IW_QUAL_QUAL_UPDATED = 0x1, IW_QUAL_LEVEL_UPDATED = 0x2, IW_QUAL_NOISE_UPDATED = 0x4,
              IW_QUAL_ALL_UPDATED = 0x7, IW_QUAL_DBM = 0x8;
constexpr unsigned IW_MAX_SPY = 8, IW_ESSID_MAX_SIZE = 32;
constexpr u16 IW_PRIV_TYPE_MASK = 0x7000, IW_PRIV_SIZE_FIXED = 0x0800, IW_PRIV_SIZE_MASK = 0x07FF;

struct iw_point {
  u32 pointer;  // user address
  u16 length;   // in tokens
  u16 flags;
};
struct iw_param {
  s32 value;
  u8 fixed, disabled;
  u16 flags;
};
struct iw_freq {
  s32 m;
  s16 e;
  u8 i, flags;
};
struct iw_quality {
  u8 qual, level, noise, updated;
};
union iwreq_data {
  char name[IFNAMSIZ];
  iw_point essid;
  iw_param nwid;
  iw_freq freq;
  iw_param sens;
  iw_param bitrate;
  iw_param txpower;
  iw_param rts;
  iw_param frag;
  u32 mode;
  iw_param retry;
  iw_point encoding;
  iw_param power;
  iw_quality qual;
  sockaddr ap_addr;
  sockaddr addr;
  iw_param param;
  iw_point data;
};
static_assert(sizeof(iwreq_data) == 16);
struct iwreq {
  char ifr_name[IFNAMSIZ];
  iwreq_data u;
};
static_assert(sizeof(iwreq) == 32);

struct iw_discarded {
  u32 nwid, code, fragment, retries, misc;
};
struct iw_missed {
  u32 beacon;
};
struct iw_statistics {
  u16 status;
  iw_quality qual;
  iw_discarded discard;
  iw_missed miss;
};
static_assert(sizeof(iw_statistics) == 32);

struct iw_request_info {
  u16 cmd;
  u16 flags;
};

struct iw_priv_args {
  u32 cmd;
  u16 set_args;
  u16 get_args;
  char name[IFNAMSIZ];
};
static_assert(sizeof(iw_priv_args) == 24);

using iw_handler = int (*)(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);

struct iw_handler_def {
  const iw_handler *standard;
  u16 num_standard;
  u16 num_private;
  u16 num_private_args;
  const iw_handler *private_;
  const iw_priv_args *private_args;
  iw_statistics *(*get_wireless_stats)(net_device *dev);
};

struct iw_spy_data {
  int spy_number;
  u8 spy_address[IW_MAX_SPY][6];
  iw_quality spy_stat[IW_MAX_SPY];
  iw_quality spy_thr_low;
  iw_quality spy_thr_high;
  u8 spy_thr_under[IW_MAX_SPY];
};
// The device's wireless data: its first field points at the spy data.
struct iw_public_data {
  iw_spy_data *spy_data;
};

// The event record: length, command, then the request data of its type.
struct iw_event {
  u16 len;
  u16 cmd;
  iwreq_data u;
};
constexpr unsigned IW_EV_LCP_LEN = 4;

// The core's entry points.
int wext_ioctl_dispatch(net_namespace *net, ifreq *ifr, unsigned cmd, u32 arg);
void wireless_send_event(net_device *dev, unsigned cmd, iwreq_data *wrqu, const char *extra);
void wireless_nlevent_flush();
int iw_handler_set_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
void wireless_spy_update(net_device *dev, const u8 *address, const iw_quality *wstats);
int wext_proc_net_init(net_namespace *net);
void wext_proc_net_exit(net_namespace *net);
iw_statistics *wext_get_stats(net_device *dev);
int wext_private_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info, iw_handler handler,
                      u32 arg);
int wext_get_private(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
