// A software I2C slave behind `i2c_bit_lines`: it watches the master's
// line changes, answers as a 256-byte memory at one seven- or ten-bit
// address, and records what went over the wires (start, repeated start,
// stop, each byte with its acknowledge). Faults the emulated chips do not
// produce are switches on it.
#pragma once
#include <veska/i2c-algo-bit.h>
#include <veska/string.h>

struct soft_slave {
  // Trace entries.
  static constexpr u16 EV_START = 0x1000, EV_RESTART = 0x1001, EV_STOP = 0x1002;
  static constexpr u16 EV_ACK = 0x100, EV_NAK = 0x200, EV_SENT = 0x400;

  u16 addr = 0x50;
  bool ten_bit = false;
  u8 mem[256] = {};
  u8 ptr = 0;
  // Bytes sent instead of memory on reads, while any are left.
  u8 resp[40] = {};
  int resp_len = 0, resp_pos = 0;
  // Faults.
  bool nak_data = false;         // refuse every data byte written
  int sda_low_pulses = 0;        // hold SDA low until this many SCL pulses; -1 for ever
  bool scl_stuck_low = false;    // SCL reads low whatever the master does
  int scl_hold_after_sent = -1;  // once this many bytes were sent, hold SCL low
  int scl_hold_after_received = -1;  // likewise for bytes received

  // Line state.
  int m_sda = 1, m_scl = 1;  // what the master drives (1 = released)
  bool s_sda_low = false;
  int pulses = 0;  // SCL rising edges since the slave was set up

  enum { IDLE, RX, ACK_OUT, TX, ACK_IN, IGNORE } phase = IDLE;
  int bits = 0;
  u8 shift = 0;
  bool is_addr = false, reading = false, acked = false, ten_pending = false, ten_matched = false, first_data = false;
  int sent = 0, received = 0;

  u16 trace[96] = {};
  int ntrace = 0;

  i2c_bit_lines lines = {};

  void log(u16 e) {
    if (ntrace < (int)ARRAY_SIZE(trace)) trace[ntrace++] = e;
  }
  int sda() const { return m_sda && !s_sda_low && !(sda_low_pulses < 0) && !(sda_low_pulses > pulses); }
  int scl() const {
    if (scl_stuck_low) return 0;
    if (scl_hold_after_sent >= 0 && sent >= scl_hold_after_sent) return 0;
    if (scl_hold_after_received >= 0 && received >= scl_hold_after_received) return 0;
    return m_scl;
  }

  u8 next_tx() {
    if (resp_pos < resp_len) return resp[resp_pos++];
    return mem[ptr++];
  }

  void drive_bit() { s_sda_low = !((shift >> (7 - bits)) & 1); }

  void byte_received() {
    u8 b = shift;
    acked = false;
    received++;
    if (is_addr) {
      is_addr = false;
      if ((b & 0xf8) == 0xf0) {
        // Ten-bit prefix: a write is followed by the low address byte; a
        // read after a repeated start continues the last addressing.
        bool hi_match = ten_bit && ((b >> 1) & 3) == ((addr >> 8) & 3);
        if (b & 1) {
          acked = hi_match && ten_matched;
          reading = true;
        } else {
          acked = hi_match;
          ten_pending = acked;
          reading = false;
        }
      } else {
        ten_matched = false;
        acked = !ten_bit && (b >> 1) == addr;
        reading = b & 1;
      }
      first_data = !reading;
    } else if (ten_pending) {
      ten_pending = false;
      acked = b == (addr & 0xff);
      ten_matched = acked;
      first_data = true;
    } else if (!nak_data) {
      acked = true;
      if (first_data)
        ptr = b;
      else
        mem[ptr++] = b;
      first_data = false;
    }
    log((u16)(b | (acked ? EV_ACK : EV_NAK)));
    s_sda_low = acked;
    phase = ACK_OUT;
  }

  // Called after every master line change with the wire levels before it.
  void edge(int old_sda, int old_scl) {
    int n_sda = sda(), n_scl = scl();
    if (n_scl && old_scl && old_sda != n_sda) {
      if (!n_sda) {
        log(phase == IDLE ? EV_START : EV_RESTART);
        phase = RX;
        bits = 0;
        shift = 0;
        is_addr = true;
        s_sda_low = false;
      } else {
        log(EV_STOP);
        phase = IDLE;
        s_sda_low = false;
      }
      return;
    }
    if (n_scl && !old_scl) {
      pulses++;
      if (phase == RX) {
        shift = (u8)(shift << 1 | (m_sda ? 1 : 0));
        bits++;
      } else if (phase == ACK_IN) {
        acked = !m_sda;
      }
    } else if (!n_scl && old_scl) {
      switch (phase) {
        case RX:
          if (bits == 8) byte_received();
          break;
        case ACK_OUT:
          s_sda_low = false;
          if (!acked) {
            phase = IGNORE;
          } else if (reading) {
            phase = TX;
            bits = 0;
            shift = next_tx();
            drive_bit();
          } else {
            phase = RX;
            bits = 0;
            shift = 0;
          }
          break;
        case TX:
          bits++;
          if (bits == 8) {
            s_sda_low = false;
            log((u16)(shift | EV_SENT));
            sent++;
            phase = ACK_IN;
          } else {
            drive_bit();
          }
          break;
        case ACK_IN:
          if (acked) {
            phase = TX;
            bits = 0;
            shift = next_tx();
            drive_bit();
          } else {
            phase = IGNORE;
          }
          break;
        default:
          break;
      }
    }
  }

  static void set_sda(void *d, int v) {
    soft_slave *s = (soft_slave *)d;
    int os = s->sda(), oc = s->scl();
    s->m_sda = v;
    s->edge(os, oc);
  }
  static void set_scl(void *d, int v) {
    soft_slave *s = (soft_slave *)d;
    int os = s->sda(), oc = s->scl();
    s->m_scl = v;
    s->edge(os, oc);
  }
  static int get_sda(void *d) { return ((soft_slave *)d)->sda(); }
  static int get_scl(void *d) { return ((soft_slave *)d)->scl(); }

  void setup(i2c_adapter *adap, const char *name) {
    lines.data = this;
    lines.setsda = set_sda;
    lines.setscl = set_scl;
    lines.getsda = get_sda;
    lines.getscl = get_scl;
    lines.udelay = 0;
    lines.timeout = 2;
    memset(adap, 0, sizeof *adap);
    strscpy(adap->name, name, sizeof adap->name);
    adap->algo_data = &lines;
    adap->class_ = I2C_CLASS_HWMON | I2C_CLASS_SPD;
    adap->nr = -1;
  }
  void clear_trace() { ntrace = 0; }
  int count(u16 e) const {
    int n = 0;
    for (int i = 0; i < ntrace; i++) n += trace[i] == e;
    return n;
  }
};
