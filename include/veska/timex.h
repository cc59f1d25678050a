// The NTP clock discipline the timekeeper follows, and the adjtimex record.
#pragma once
#include <veska/ktime.h>
#include <veska/types.h>

// The request and reply of adjtimex: 128 bytes of 32-bit fields.
struct timex {
  u32 modes;
  s32 offset, freq, maxerror, esterror;
  s32 status;
  s32 constant, precision, tolerance;
  s32 time_sec, time_usec;
  s32 tick;
  s32 ppsfreq, jitter;
  s32 shift;
  s32 stabil, jitcnt, calcnt, errcnt, stbcnt;
  s32 tai;
  s32 reserved[11];
};
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, time_sec) == 36);
static_assert(__builtin_offsetof(timex, tai) == 80);

// Modes.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_READONLY 0x2000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// The kernel's time zone, as gettimeofday reports it.
struct kernel_tz {
  s32 tz_minuteswest;
  s32 tz_dsttime;
};
static_assert(sizeof(kernel_tz) == 8);
extern kernel_tz kernel_timezone;
// Set when the persistent clock is taken to keep local time.
extern int rtc_is_local_time;

extern long ntp_tick_usec;
extern unsigned long ntp_tick_nsec;
extern int ntp_status;
extern int ntp_leap_state;
extern long ntp_adjtime_left;
extern s64 ntp_tick_adj;

// Called by the timekeeper, under its lock.
void ntp_reset_state();
u64 ntp_current_tick_length();
ktime_t ntp_next_leap_get();
int ntp_second_boundary(s64 secs);
int ntp_adjtimex(timex *txc, const timespec64 *now, s32 *tai);

[[nodiscard]] int adjtimex_check_request(const timex *txc);
// The adjtimex core on a kernel copy of the record: the clock state or an
// error.
[[nodiscard]] int adjtimex_apply(timex *txc);
void ntp_rtc_sync_notify();
int ntp_tick_adj_option(char *value);
