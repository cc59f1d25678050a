// The NTP clock discipline: the length of the coming ticks, the slews of
// phase offsets and adjtime() requests, the leap-second state machine and
// the adjtimex core.
//
// Locking: everything here is read and changed under the timekeeper lock
// (interrupts masked), except the sync work, which takes none.
#include <veska/capability.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>
#include <veska/time.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>
#include <veska/workqueue.h>

// Turns clock corrections into the length of the coming ticks, kept as nanoseconds shifted left by
// 32. Requests enter at adjtimex_apply, which checks them before ntp_adjtimex stores the new
// frequency, phase offset, adjtime remainder and status. ntp_recompute_tick_base folds the tick
// size and frequency into tick_len_base. ntp_second_boundary then rebuilds tick_len from that base
// plus one second's share of the two slews, and steps the leap-second states. A new phase offset
// therefore changes no tick until the next second boundary.
long ntp_tick_usec = USEC_PER_SEC / HZ;
unsigned long ntp_tick_nsec = NSEC_PER_SEC / HZ;
int ntp_status = STA_UNSYNC;
int ntp_leap_state = TIME_OK;
long ntp_adjtime_left;
s64 ntp_tick_adj;

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
constexpr long NTP_INTERVAL_FREQ = HZ;
constexpr s64 MAXPHASE = 500000000;
constexpr s64 MAXFREQ_SCALED = (s64)500000 << NTP_SCALE_SHIFT;
// Turns timex frequency units (1/65536 ppm) into those of ntp_freq. 1 ppm is 1000 ns per second,
// and 65536 * 65536000 is exactly 1000 << 32.
constexpr s64 PPM_SCALE = 65536000;
constexpr int MAXTC = 10;
constexpr s64 MINSEC = 256, MAXSEC = 2048;
constexpr int SHIFT_PLL = 2;
constexpr long NTP_PHASE_LIMIT = 16000000;
constexpr long MAX_TICKADJ = 500;
// MAX_TICKADJ microseconds spread over the 100 ticks of a second: 500000 ns / 100 = 5000 ns per
// tick. It has to change together with MAX_TICKADJ and HZ.
constexpr s64 MAX_TICKADJ_SCALED = (s64)5000 << NTP_SCALE_SHIFT;
// Later than any real second, so the comparison with ntp_leap_sec in ntp_adjtimex fails while no
// leap is armed.
constexpr s64 NO_LEAP = 0x7fffffffffffffffLL;

u64 tick_len, tick_len_base;
s64 ntp_offset_scaled;  // phase still to slew, ns << 32 per interval
s64 ntp_freq;           // ns/s << 32
long ntp_constant = 2;
long ntp_maxerror = NTP_PHASE_LIMIT, ntp_esterror = NTP_PHASE_LIMIT;
s64 ntp_reftime;
s64 ntp_leap_sec = NO_LEAP;

// An arithmetic shift of the magnitude that keeps the sign: rounds toward 0.
s64 shift_right(s64 v, int s) { return v < 0 ? -(s64)((u64)-v >> s) : (s64)((u64)v >> s); }

// div64_u64 is unsigned, so the magnitudes are divided and the sign is put back, which rounds
// toward zero. b must not be 0.
s64 div_s64_signed(s64 a, s64 b) {
  bool neg = (a < 0) != (b < 0);
  u64 q = div64_u64(a < 0 ? (u64)-a : (u64)a, b < 0 ? (u64)-b : (u64)b);
  return neg ? -(s64)q : (s64)q;
}

s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

void ntp_recompute_tick_base() {
  u64 second_length = ((u64)ntp_tick_usec * NSEC_PER_USEC * NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
  // Negative adjustments are added as unsigned values and wrap to the right sum.
  second_length += (u64)ntp_tick_adj;
  second_length += (u64)ntp_freq;
  u64 new_base = div64_u64(second_length, NTP_INTERVAL_FREQ);
  ntp_tick_nsec = (unsigned long)(new_base >> NTP_SCALE_SHIFT);
  // Only the change of the base is added, so the slew already granted to the current second
  // survives.
  tick_len += new_base - tick_len_base;
  tick_len_base = new_base;
}

void ntp_offset_update(long txc_offset, s64 now_sec) {
  s64 offset = txc_offset;
  if (!(ntp_status & STA_NANO)) offset *= NSEC_PER_USEC;
  offset = clamp64(offset, -MAXPHASE, MAXPHASE);
  // Zero seconds under STA_FREQHOLD turns off both frequency terms below, leaving only the phase
  // slew.
  s64 secs = (ntp_status & STA_FREQHOLD) ? 0 : now_sec - ntp_reftime;
  ntp_reftime = now_sec;

  ntp_status &= ~STA_MODE;
  s64 freq_adj = 0;
  if (secs >= MINSEC && ((ntp_status & STA_FLL) || secs > MAXSEC)) {
    ntp_status |= STA_MODE;
    // The shift is 30 instead of 32, so a quarter of the measured drift (offset / secs) goes into
    // the frequency. secs is at least 256 here, so the division is defined.
    freq_adj = div_s64_signed((s64)((u64)offset << (NTP_SCALE_SHIFT - 2)), secs);
  }
  // Capped only after the division above, which needs the true interval. The cap bounds offset *
  // secs: with ntp_constant 2 it is 32 seconds.
  if (secs > (1LL << (ntp_constant + 3))) secs = 1LL << (ntp_constant + 3);
  freq_adj += (s64)((u64)(offset * secs) << (24 - 2 * ntp_constant));
  ntp_freq = clamp64(freq_adj + ntp_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
  // The offset as an amount per tick: 1000000 ns becomes 10000 ns << 32. The clamp to MAXPHASE
  // keeps the shift within 64 bits.
  ntp_offset_scaled = div_s64_signed((s64)((u64)offset << NTP_SCALE_SHIFT), NTP_INTERVAL_FREQ);
}

// The persistent clock: this system has none, so the write always works.
int ntp_rtc_write(const timespec64 *) { return 0; }

void ntp_rtc_sync_work(work_item *);
DECLARE_DELAYED_WORK(ntp_rtc_sync, ntp_rtc_sync_work);

void ntp_rtc_sync_work(work_item *) {
  if (ntp_status & STA_UNSYNC) return;
  timespec64 now;
  getnstimeofday64(&now);
  // Nonzero means nothing was written, which keeps the retry below within about a second.
  int fail = 1;
  s64 from_half = (s64)now.tv_nsec - 500000000;
  if (from_half < 0) from_half = -from_half;
  if (from_half <= 5 * (s64)ntp_tick_nsec) {
    timespec64 rtc = now;
    if (rtc_is_local_time) rtc.tv_sec -= (s64)kernel_timezone.tz_minuteswest * 60;
    fail = ntp_rtc_write(&rtc);
  }
  // Aims at 495 ms into a second, just before the half-second window. At 200 ms the next run is
  // 295 ms away. After a write at 500 ms, -5 ms becomes 995 ms and the wait is 659.995 s.
  timespec64 next = {0, 495000000 - now.tv_nsec};
  if (next.tv_nsec <= 0) next.tv_nsec += NSEC_PER_SEC;
  if (!fail || fail == -ENODEV) next.tv_sec = 659;
  // Reached when now is exactly 495 ms into the second: the difference is 0 and the line above
  // makes it a whole second.
  if (next.tv_nsec >= NSEC_PER_SEC) {
    next.tv_sec++;
    next.tv_nsec -= NSEC_PER_SEC;
  }
  queue_delayed_work(system_power_efficient_wq, &ntp_rtc_sync, timespec64_to_jiffies(&next));
}

}  // namespace

void ntp_reset_state() {
  ntp_adjtime_left = 0;
  ntp_status |= STA_UNSYNC;
  ntp_maxerror = NTP_PHASE_LIMIT;
  ntp_esterror = NTP_PHASE_LIMIT;
  // The base has to be current before it is copied to tick_len. The copy drops whatever slew was
  // in progress.
  ntp_recompute_tick_base();
  tick_len = tick_len_base;
  ntp_offset_scaled = 0;
  ntp_leap_sec = NO_LEAP;
}

u64 ntp_current_tick_length() { return tick_len; }

// Reports insertions only; an armed deletion yields KTIME_MAX like no leap at all.
ktime_t ntp_next_leap_get() {
  if (ntp_leap_state == TIME_INS && (ntp_status & STA_INS)) return ktime_set(ntp_leap_sec, 0);
  return KTIME_MAX;
}

// Returns the leap step: -1 when a second is inserted, 1 when one is deleted, else 0. It must run
// once per second, as the slews and the error growth below are per-second amounts.
int ntp_second_boundary(s64 secs) {
  int leap = 0;
  s64 day_rem = secs % SECS_PER_DAY;
  switch (ntp_leap_state) {
    case TIME_OK:
      if (ntp_status & STA_INS) {
        ntp_leap_state = TIME_INS;
        // The next midnight: secs 86390 gives 86400. If both flags are set, insertion wins.
        ntp_leap_sec = secs + SECS_PER_DAY - day_rem;
      } else if (ntp_status & STA_DEL) {
        ntp_leap_state = TIME_DEL;
        // The last second of the day, the one to be skipped: secs 86390 gives 86390 + 86400 -
        // 86391 = 86399.
        ntp_leap_sec = secs + SECS_PER_DAY - ((secs + 1) % SECS_PER_DAY);
      }
      break;
    case TIME_INS:
      if (!(ntp_status & STA_INS)) {
        ntp_leap_sec = NO_LEAP;
        ntp_leap_state = TIME_OK;
      } else if (day_rem == 0) {
        leap = -1;
        // ntp_leap_sec is kept through TIME_OOP because ntp_adjtimex still compares against it.
        ntp_leap_state = TIME_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(ntp_status & STA_DEL)) {
        ntp_leap_sec = NO_LEAP;
        ntp_leap_state = TIME_OK;
      } else if ((secs + 1) % SECS_PER_DAY == 0) {
        leap = 1;
        ntp_leap_sec = NO_LEAP;
        ntp_leap_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      ntp_leap_sec = NO_LEAP;
      ntp_leap_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      // Waits until the flags are cleared; otherwise the same request would arm another leap for
      // the next day.
      if (!(ntp_status & (STA_INS | STA_DEL))) ntp_leap_state = TIME_OK;
      break;
  }

  // The error bound grows by 500 a second. From 0 it passes the limit on the 32001st call, and the
  // clock then counts as unsynchronized unless a new maxerror arrives first.
  ntp_maxerror += MAX_TICKADJ;
  if (ntp_maxerror > NTP_PHASE_LIMIT) {
    ntp_maxerror = NTP_PHASE_LIMIT;
    ntp_status |= STA_UNSYNC;
  }

  tick_len = tick_len_base;
  // Takes a fixed fraction of what is left, so the slew decays exponentially. With ntp_constant 2
  // it is 1/16: 10000 ns per tick left gives 625 ns per tick for this second.
  s64 delta = shift_right(ntp_offset_scaled, SHIFT_PLL + (int)ntp_constant);
  ntp_offset_scaled -= delta;
  tick_len += (u64)delta;

  // At most 500 us per second: a request of 1200 leaves 700, then 200, and the last 200 is spread
  // as 2000 ns per tick.
  if (ntp_adjtime_left > MAX_TICKADJ) {
    ntp_adjtime_left -= MAX_TICKADJ;
    tick_len += (u64)MAX_TICKADJ_SCALED;
  } else if (ntp_adjtime_left < -MAX_TICKADJ) {
    ntp_adjtime_left += MAX_TICKADJ;
    tick_len -= (u64)MAX_TICKADJ_SCALED;
  } else {
    tick_len += (u64)(((s64)ntp_adjtime_left * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
    ntp_adjtime_left = 0;
  }
  return leap;
}

int adjtimex_check_request(const timex *txc) {
  if (txc->modes & ADJ_ADJTIME) {
    if (!(txc->modes & ADJ_OFFSET)) return -EINVAL;
    // Reading the remaining adjtime amount needs no privilege.
    if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME)) return -EPERM;
  } else {
    if (txc->modes && !capable(CAP_SYS_TIME)) return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    // Checked again because a read-only adjtime request gets this far without the capability.
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    s32 limit = (txc->modes & ADJ_NANO) ? 999999999 : 999999;
    if (txc->time_usec < 0 || txc->time_usec > limit) return -EINVAL;
  }
  return 0;
}

int ntp_adjtimex(timex *txc, const timespec64 *now, s32 *tai) {
  if ((txc->modes & ADJ_ADJTIME) == ADJ_ADJTIME) {
    // The caller gets the amount that was left before its own request replaced it.
    long save = ntp_adjtime_left;
    if (!(txc->modes & ADJ_OFFSET_READONLY)) {
      ntp_adjtime_left = txc->offset;
      ntp_recompute_tick_base();
    }
    txc->offset = (s32)save;
  } else {
    // The order matters: status and the unit flags come first because the time constant and the
    // offset depend on them, and the tick base is recomputed last from the final values.
    if (txc->modes) {
      if (txc->modes & ADJ_STATUS) {
        if ((ntp_status & STA_PLL) && !(txc->status & STA_PLL)) {
          ntp_leap_state = TIME_OK;
          // Replacing the whole status also drops the read-only bits that the merge below would
          // otherwise carry over.
          ntp_status = STA_UNSYNC;
          ntp_leap_sec = NO_LEAP;
        }
        // Starts the interval now, so the first offset is not weighed by the time since some older
        // update.
        if (!(ntp_status & STA_PLL) && (txc->status & STA_PLL)) ntp_reftime = now->tv_sec;
        ntp_status = (ntp_status & STA_RONLY) | (txc->status & ~STA_RONLY);
      }
      if (txc->modes & ADJ_NANO) ntp_status |= STA_NANO;
      if (txc->modes & ADJ_MICRO) ntp_status &= ~STA_NANO;
      if (txc->modes & ADJ_FREQUENCY)
        ntp_freq = clamp64((s64)txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
      if (txc->modes & ADJ_MAXERROR) ntp_maxerror = txc->maxerror;
      if (txc->modes & ADJ_ESTERROR) ntp_esterror = txc->esterror;
      if (txc->modes & ADJ_TIMECONST) {
        long c = txc->constant;
        // In microsecond mode the constant is offset by 4: 6 is stored, and reported back, as 10.
        if (!(ntp_status & STA_NANO)) c += 4;
        ntp_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
      }
      if ((txc->modes & ADJ_TAI) && txc->constant > 0) *tai = txc->constant;
      if ((txc->modes & ADJ_OFFSET) && (ntp_status & STA_PLL)) ntp_offset_update(txc->offset, now->tv_sec);
      if (txc->modes & ADJ_TICK) ntp_tick_usec = txc->tick;
      if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_recompute_tick_base();
    }
    s64 off = shift_right(ntp_offset_scaled * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
    if (!(ntp_status & STA_NANO)) off /= (s64)NSEC_PER_USEC;  // C division rounds toward zero
    txc->offset = (s32)off;
  }

  int result = ntp_leap_state;
  if (ntp_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;

  // The inverse of PPM_SCALE as a multiplication, 2^51 / 65536000 rounded up. 1 ppm gives 8192000
  // * 34359739 >> 32 = 65536, the value that was set.
  txc->freq = (s32)shift_right((ntp_freq >> 19) * 34359739, NTP_SCALE_SHIFT);
  txc->maxerror = (s32)ntp_maxerror;
  txc->esterror = (s32)ntp_esterror;
  txc->status = ntp_status;
  txc->constant = (s32)ntp_constant;
  txc->precision = 1;
  txc->tolerance = 32768000;
  txc->tick = (s32)ntp_tick_usec;
  txc->tai = *tai;
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
  txc->time_sec = (s32)now->tv_sec;
  txc->time_usec = now->tv_nsec;
  if (!(ntp_status & STA_NANO)) txc->time_usec /= (s32)NSEC_PER_USEC;

  // The leap second has been reached but ntp_second_boundary may not have run yet, so the reply is
  // corrected by hand. With an insertion at 86400, now = 86400 is reported as 86399 with TIME_OOP.
  if (now->tv_sec >= ntp_leap_sec) {
    if (ntp_leap_state == TIME_INS && (ntp_status & STA_INS)) {
      result = TIME_OOP;
      txc->tai++;
      txc->time_sec--;
    } else if (ntp_leap_state == TIME_DEL && (ntp_status & STA_DEL)) {
      result = TIME_WAIT;
      txc->tai--;
      txc->time_sec++;
    } else if (ntp_leap_state == TIME_OOP && now->tv_sec == ntp_leap_sec) {
      result = TIME_WAIT;
    }
  }
  return result;
}

int adjtimex_apply(timex *txc) {
  int err = adjtimex_check_request(txc);
  if (err) return err;
  if (txc->modes & ADJ_SETOFFSET) {
    timespec64 delta = {txc->time_sec, txc->time_usec};
    if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= (s32)NSEC_PER_USEC;
    // A negative offset comes as seconds below zero and a positive
    // sub-second part, as the timekeeper takes it.
    err = timekeeping_inject_offset(&delta);
    if (err) return err;
  }
  timespec64 now;
  // Read after the offset was injected, so the discipline works with the stepped time.
  getnstimeofday64(&now);
  bool tai_changed = false;
  int result = timekeeping_ntp_adjtimex(txc, &now, &tai_changed);
  if (tai_changed) hrtimer_clock_was_set();
  ntp_rtc_sync_notify();
  return result;
}

void ntp_rtc_sync_notify() { queue_delayed_work(system_power_efficient_wq, &ntp_rtc_sync, 0); }

int __init ntp_tick_adj_option(char *value) {
  long long v;
  // The 32-bit range lets the value survive the shift by 32. A bad value is ignored, and the
  // result is 1 either way.
  if (!value || kstrtoll(value, 0, &v) || v < -0x80000000LL || v > 0x7fffffffLL) return 1;
  ntp_tick_adj = (s64)((u64)v << NTP_SCALE_SHIFT);
  return 1;
}
