// The terminal operations every UART line gets: open and close with the
// line's start-up and shutdown, writes into the 4 KiB transmit ring, flow
// control, settings changes, draining, hangup, break, modem lines and the
// serial ioctls.
//
// The ring's producer (this file) and consumer (the driver's transmit
// interrupt) both move their index under the port lock.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/device.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/serial_core.h>
#include <veska/string.h>
#include <mips/irq.h>
#include <mips/page.h>
#include <mips/uaccess.h>
#include <veska/tty.h>

namespace {

// Connects the terminal layer's calls to a UART port through the uart_state that open stores in
// the terminal. Opening powers the port, provides the ring page, runs the driver's startup and
// sets the speed; close and hangup share one shutdown step that stops the chip and frees the ring.
// ASYNCB_INITIALIZED says that the hardware runs, TTY_IO_ERROR that the terminal cannot use it.
// The port mutex orders start-up, shutdown and settings, while the port lock guards the state
// shared with the interrupt.
constexpr int EL3HLT = 39;

uart_state *tty_state(tty *t) { return static_cast<uart_state *>(t->driver_data); }

// `mctrl` is the shadow of the output lines, and the driver is called just when it changes.
// Clearing comes before setting, so a bit given in both masks ends up set.
void uart_update_mctrl(uart_port *port, unsigned set, unsigned clear) {
  spin_lock_irqsave_guard g(&port->lock);
  unsigned old = port->mctrl;
  port->mctrl = (old & ~clear) | set;
  if (old != port->mctrl) port->ops->set_mctrl(port, port->mctrl);
}

inline void uart_set_mctrl(uart_port *port, unsigned set) { uart_update_mctrl(port, set, 0); }
inline void uart_clear_mctrl(uart_port *port, unsigned clear) { uart_update_mctrl(port, 0, clear); }

void uart_port_dtr_rts(uart_port *port, int raise) {
  if (raise) uart_set_mctrl(port, TIOCM_DTR | TIOCM_RTS);
  else uart_clear_mctrl(port, TIOCM_DTR | TIOCM_RTS);
}

// Called with the port lock held.
void __uart_start(uart_port *port) {
  if (!uart_tx_stopped(port)) port->ops->start_tx(port);
}

}  // namespace

// Applies the terminal's termios and redoes flow control; callers hold the port mutex, and `old`
// may be null. CTS changes are ignored while UPSTAT_CTS_ENABLE is off, so `hw_stopped` may be out
// of date and is taken afresh from the line. The transmitter is started or stopped only when that
// value changes.
void uart_change_speed(tty *t, uart_state *state, tty_termios *old) {
  uart_port *port = state->uart_port;
  if (!t || !port || port->type == 0) return;
  tty_termios *termios = &t->termios;
  port->ops->set_termios(port, termios, old);
  spin_lock_irqsave_guard g(&port->lock);
  if (termios->c_cflag & CRTSCTS) port->status |= UPSTAT_CTS_ENABLE;
  else port->status &= ~UPSTAT_CTS_ENABLE;
  if (termios->c_cflag & CLOCAL) port->status &= ~UPSTAT_DCD_ENABLE;
  else port->status |= UPSTAT_DCD_ENABLE;
  int old_hw_stopped = port->hw_stopped;
  port->hw_stopped = (port->status & UPSTAT_CTS_ENABLE) && !(port->status & UPSTAT_AUTOCTS)
                         ? !(port->ops->get_mctrl(port) & TIOCM_CTS)
                         : 0;
  if (port->hw_stopped && !old_hw_stopped) port->ops->stop_tx(port);
  else if (!port->hw_stopped && old_hw_stopped) __uart_start(port);
}

namespace {

// Returns 0 when the line runs, a negative error, or 1 when the hardware is not usable but the
// open may go on, so that the line can still be configured.
int uart_port_startup(tty *t, uart_state *state, int init_hw) {
  uart_port *port = state->uart_port;
  if (port->type == 0) return 1;
  uart_change_pm(state, UART_PM_STATE_ON);
  if (!state->xmit.buf) {
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page) return -ENOMEM;
    state->xmit.buf = reinterpret_cast<char *>(page);
    uart_circ_clear(&state->xmit);
  }
  int retval = port->ops->startup(port);
  if (retval == 0) {
    // Console settings pass to the terminal that starts the line. Zeroing `cflag` marks them as
    // taken; uart_shutdown stores the terminal's flags there again for the next start.
    if (uart_console(port) && port->cons->cflag) {
      t->termios.c_cflag = (u32)port->cons->cflag;
      t->termios.c_ispeed = t->termios.c_ospeed = (u32)port->cons->baud;
      port->cons->cflag = 0;
    }
    uart_change_speed(t, state, nullptr);
    if (init_hw && (t->termios.c_cflag & CBAUD)) uart_port_dtr_rts(port, 1);
  }
  if (retval && capable(CAP_SYS_ADMIN)) return 1;
  return retval;
}

}  // namespace

// TTY_IO_ERROR is set before the attempt and cleared on success alone. A positive result becomes 0
// with the bit still set: the open succeeds, and uart_ioctl can configure the line.
int uart_startup(tty *t, uart_state *state, int init_hw) {
  tty_port *port = &state->port;
  if (tty_port_initialized(port)) return 0;
  set_bit(TTY_IO_ERROR, &t->flags);
  int retval = uart_port_startup(t, state, init_hw);
  if (retval == 0) {
    set_bit(ASYNCB_INITIALIZED, &port->flags);
    clear_bit(TTY_IO_ERROR, &t->flags);
  } else if (retval > 0) {
    retval = 0;
  }
  return retval;
}

// The test-and-clear stops the hardware at most once, while the ring is freed in either case. `t`
// may be null, as in a failed resume. Callers hold the port mutex.
void uart_shutdown(tty *t, uart_state *state) {
  uart_port *uport = state->uart_port;
  tty_port *port = &state->port;
  if (t) set_bit(TTY_IO_ERROR, &t->flags);
  if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
    if (uart_console(uport) && t) uport->cons->cflag = (int)t->termios.c_cflag;
    if (!t || (t->termios.c_cflag & HUPCL)) uart_port_dtr_rts(uport, 0);
    wake_up_interruptible(&port->delta_msr_wait);
    uport->ops->shutdown(uport);
    // A handler still running on another processor may be reading the ring, so it has to finish
    // before the page below is freed.
    synchronize_irq(uport->irq);
  }
  clear_bit(TTY_PORT_SUSPENDED, &port->flags);
  if (state->xmit.buf) {
    free_page(reinterpret_cast<unsigned long>(state->xmit.buf));
    state->xmit.buf = nullptr;
  }
}

namespace {

int uart_write(tty *t, const u8 *buf, int count) {
  uart_state *state = tty_state(t);
  if (!state) {
    WARN(1, "WARNING: at drivers/tty/serial/serial_core.c:535\n");
    return -EL3HLT;
  }
  uart_port *port = state->uart_port;
  circ_buf *circ = &state->xmit;
  if (!circ->buf) return 0;
  int ret = 0;
  spin_lock_irqsave_guard g(&port->lock);
  while (count > 0) {
    // Each pass copies one unbroken piece, up to the end of the page or of the free space. With
    // `head` at 4090, 20 bytes to write and enough room, 6 go in, `head` wraps to 0 and the next
    // pass copies 14. A full ring ends the loop with a short count.
    int to_end = (int)(UART_XMIT_SIZE - 1 - (unsigned)circ->head) + 1;
    int space = uart_circ_chars_free(circ);
    int c = to_end < space ? to_end : space;
    if (count < c) c = count;
    if (c <= 0) break;
    memcpy(circ->buf + circ->head, buf, (size_t)c);
    circ->head = (circ->head + c) & (int)(UART_XMIT_SIZE - 1);
    buf += c;
    count -= c;
    ret += c;
  }
  __uart_start(port);
  return ret;
}

// Stores the byte without starting the transmitter; uart_flush_chars does that after a run of
// them. A result of 0 means the byte was not taken.
int uart_put_char(tty *t, u8 ch) {
  uart_state *state = tty_state(t);
  uart_port *port = state->uart_port;
  circ_buf *circ = &state->xmit;
  if (!circ->buf) return 0;
  spin_lock_irqsave_guard g(&port->lock);
  if (uart_circ_chars_free(circ) == 0) return 0;
  circ->buf[circ->head] = (char)ch;
  circ->head = (circ->head + 1) & (int)(UART_XMIT_SIZE - 1);
  return 1;
}

void uart_flush_chars(tty *t) {
  uart_port *port = tty_state(t)->uart_port;
  spin_lock_irqsave_guard g(&port->lock);
  __uart_start(port);
}

int uart_write_room(tty *t) {
  uart_state *state = tty_state(t);
  spin_lock_irqsave_guard g(&state->uart_port->lock);
  return uart_circ_chars_free(&state->xmit);
}

int uart_chars_in_buffer(tty *t) {
  uart_state *state = tty_state(t);
  spin_lock_irqsave_guard g(&state->uart_port->lock);
  return uart_circ_chars_pending(&state->xmit);
}

// The wake-up has to come after the lock is released, as a woken line discipline may write at once
// and uart_write takes the same lock.
void uart_flush_buffer(tty *t) {
  uart_state *state = tty_state(t);
  if (!state) {
    WARN(1, "WARNING: at drivers/tty/serial/serial_core.c:600\n");
    return;
  }
  uart_port *port = state->uart_port;
  {
    spin_lock_irqsave_guard g(&port->lock);
    uart_circ_clear(&state->xmit);
    if (port->ops->flush_buffer) port->ops->flush_buffer(port);
  }
  tty_wakeup(t);
}

// start_tx is called directly, not through __uart_start, so that a stop or start character can
// leave even while normal output is stopped.
void uart_send_xchar(tty *t, u8 ch) {
  uart_port *port = tty_state(t)->uart_port;
  if (port->ops->send_xchar) {
    port->ops->send_xchar(port, (char)ch);
    return;
  }
  spin_lock_irqsave_guard g(&port->lock);
  port->x_char = ch;
  if (ch) port->ops->start_tx(port);
}

// `mask` collects the kinds of flow control in use; those the port does itself go to the driver
// and are removed, and the rest is done here. With IXOFF and CRTSCTS on and only UPSTAT_AUTORTS in
// the status, the driver handles RTS and this code sends the character.
void uart_throttle_common(tty *t, bool throttle) {
  uart_port *port = tty_state(t)->uart_port;
  u32 mask = 0;
  if (t->termios.c_iflag & IXOFF) mask |= UPSTAT_AUTOXOFF;
  if (t->termios.c_cflag & CRTSCTS) mask |= UPSTAT_AUTORTS;
  if (port->status & mask) {
    if (throttle) port->ops->throttle(port);
    else port->ops->unthrottle(port);
    mask &= ~port->status;
  }
  if (mask & UPSTAT_AUTOXOFF) uart_send_xchar(t, throttle ? t->termios.c_cc[VSTOP] : t->termios.c_cc[VSTART]);
  if (mask & UPSTAT_AUTORTS) {
    if (throttle) uart_clear_mctrl(port, TIOCM_RTS);
    else uart_set_mctrl(port, TIOCM_RTS);
  }
}

void uart_throttle(tty *t) { uart_throttle_common(t, true); }
void uart_unthrottle(tty *t) { uart_throttle_common(t, false); }

void uart_stop(tty *t) {
  uart_port *port = tty_state(t)->uart_port;
  spin_lock_irqsave_guard g(&port->lock);
  port->ops->stop_tx(port);
}

void uart_start(tty *t) {
  uart_port *port = tty_state(t)->uart_port;
  spin_lock_irqsave_guard g(&port->lock);
  __uart_start(port);
}

// `t` already holds the new settings and `old` the previous ones. A change confined to input flags
// outside `iflag_mask` returns early; ports with UPF_SOFT_FLOW watch more flags and the start and
// stop characters too.
void uart_set_termios(tty *t, tty_termios *old) {
  uart_state *state = tty_state(t);
  uart_port *uport = state->uart_port;
  u32 cflag = t->termios.c_cflag;
  u32 iflag_mask = 0x1f;
  bool sw_changed = false;
  if (uport->flags & UPF_SOFT_FLOW) {
    iflag_mask |= 0x1c00;
    sw_changed = t->termios.c_cc[VSTART] != old->c_cc[VSTART] || t->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
  }
  if (cflag == old->c_cflag && t->termios.c_ispeed == old->c_ispeed && t->termios.c_ospeed == old->c_ospeed &&
      ((t->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 && !sw_changed)
    return;
  mutex_lock(&state->port.mutex);
  uart_change_speed(t, state, old);
  mutex_unlock(&state->port.mutex);
  cflag = t->termios.c_cflag;
  // Going to rate zero hangs up by dropping both lines. Coming back raises DTR, and RTS too unless
  // hardware flow control is on and the terminal is throttled, when RTS would invite more input.
  if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
    uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
  } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
    unsigned mask = TIOCM_DTR;
    if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &t->flags)) mask |= TIOCM_RTS;
    uart_set_mctrl(uport, mask);
  }
}

// Polls until the chip is empty, a signal comes or the time is up. The step is a fifth of a
// character's time, at least one tick: a 1-byte FIFO at 50 baud with 10-bit characters has
// `port->timeout` 22, and (22 - 2) / 5 = 4. The wait is limited to twice `port->timeout`, 44 ticks
// here, so a stuck transmitter cannot hold the caller forever.
void uart_wait_until_sent(tty *t, int timeout) {
  uart_port *port = tty_state(t)->uart_port;
  if (port->type == 0 || port->fifo_size == 0) return;
  long char_time = (long)((port->timeout - 2) / port->fifo_size) / 5;
  if (char_time == 0) char_time = 1;
  if (timeout && timeout < char_time) char_time = timeout;
  if (timeout == 0 || timeout > 2 * (int)port->timeout) timeout = 2 * (int)port->timeout;
  unsigned long expire = jiffies + (unsigned long)timeout;
  while (!port->ops->tx_empty(port)) {
    msleep_interruptible(jiffies_to_msecs((unsigned long)char_time));
    if (signal_pending(current)) break;
    if (time_after(jiffies, expire)) break;
  }
}

// Takes the line down though files may still be open. With `count` at 0 their later uart_close
// calls return early, and the bit test makes a second hangup do nothing. Blocked openers and
// modem-status waiters are woken to look again.
void uart_hangup(tty *t) {
  uart_state *state = tty_state(t);
  tty_port *port = &state->port;
  uart_port *uport = state->uart_port;
  mutex_lock(&port->mutex);
  if (test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags)) {
    uart_flush_buffer(t);
    uart_shutdown(t, state);
    {
      spin_lock_irqsave_guard g(&port->lock);
      port->count = 0;
      clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    }
    tty_port_tty_set(port, nullptr);
    if (!uart_console(uport)) uart_change_pm(state, UART_PM_STATE_OFF);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
  }
  mutex_unlock(&port->mutex);
}

int uart_break_ctl(tty *t, int break_state) {
  uart_state *state = tty_state(t);
  mutex_lock(&state->port.mutex);
  if (state->uart_port->type) state->uart_port->ops->break_ctl(state->uart_port, break_state);
  mutex_unlock(&state->port.mutex);
  return 0;
}

void uart_set_ldisc(tty *t) {
  uart_state *state = tty_state(t);
  uart_port *uport = state->uart_port;
  if (!uport->ops->set_ldisc) return;
  mutex_lock(&state->port.mutex);
  uport->ops->set_ldisc(uport, &t->termios);
  mutex_unlock(&state->port.mutex);
}

int uart_tiocmget(tty *t) {
  uart_state *state = tty_state(t);
  uart_port *uport = state->uart_port;
  int result = -EIO;
  mutex_lock(&state->port.mutex);
  if (!test_bit(TTY_IO_ERROR, &t->flags)) {
    result = (int)uport->mctrl;
    spin_lock_irqsave_guard g(&uport->lock);
    result |= (int)uport->ops->get_mctrl(uport);
  }
  mutex_unlock(&state->port.mutex);
  return result;
}

int uart_tiocmset(tty *t, unsigned set, unsigned clear) {
  uart_state *state = tty_state(t);
  int ret = -EIO;
  mutex_lock(&state->port.mutex);
  if (!test_bit(TTY_IO_ERROR, &t->flags)) {
    uart_update_mctrl(state->uart_port, set, clear);
    ret = 0;
  }
  mutex_unlock(&state->port.mutex);
  return ret;
}

int uart_get_icount(tty *t, void *out) {
  uart_port *uport = tty_state(t)->uart_port;
  spin_lock_irqsave_guard g(&uport->lock);
  memcpy(out, &uport->icount, sizeof uport->icount);
  return 0;
}

int uart_open(tty *t, file *f) {
  uart_driver *drv = static_cast<uart_driver *>(t->driver->driver_state);
  int line = t->index;
  uart_state *state = drv->state + line;
  tty_port *port = &state->port;
  {
    // The count goes up before anything can fail, and uart_close takes it down again after a
    // failed open. `driver_data` stays unset until the port is known to be there, which tells
    // uart_close how far the open got.
    spin_lock_irqsave_guard g(&port->lock);
    ++port->count;
  }
  if (mutex_lock_interruptible(&port->mutex)) return -ERESTARTSYS;
  if (!state->uart_port || (state->uart_port->flags & UPF_DEAD)) {
    mutex_unlock(&port->mutex);
    return -ENXIO;
  }
  t->driver_data = state;
  state->uart_port->state = state;
  port->low_latency = (state->uart_port->flags & UPF_LOW_LATENCY) ? 1 : 0;
  tty_port_tty_set(port, t);
  int retval = uart_startup(t, state, 0);
  // The wait for carrier runs without the mutex; a blocked opener holding it would keep hangup and
  // close from running.
  mutex_unlock(&port->mutex);
  if (retval) return retval;
  return tty_port_block_til_ready(port, t, f);
}

void uart_close(tty *t, file *f) {
  uart_state *state = tty_state(t);
  if (!state) {
    // The open failed before it found the line: only its count is undone.
    uart_driver *drv = static_cast<uart_driver *>(t->driver->driver_state);
    tty_port *port = &drv->state[t->index].port;
    spin_lock_irqsave_guard g(&port->lock);
    --port->count;
    return;
  }
  tty_port *port = &state->port;
  // uart_hangup has already set the count to 0 and taken the line down.
  if (!port->count) return;
  uart_port *uport = state->uart_port;
  if (tty_port_close_start(port, t, f) == 0) return;
  if (tty_port_initialized(port)) {
    {
      // Input stops first, then the chip gets time to drain while it still runs; going straight to
      // uart_shutdown could cut off the last bytes.
      spin_lock_irqsave_guard g(&uport->lock);
      uport->ops->stop_rx(uport);
    }
    uart_wait_until_sent(t, (int)uport->timeout);
  }
  mutex_lock(&port->mutex);
  uart_shutdown(t, state);
  tty_port_tty_set(port, nullptr);
  // A waiting opener will use the line next, so the power stays on. It is woken after the closing
  // bit is clear, so that it does not find the line still closing.
  if (port->blocked_open) {
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
  } else if (!uart_console(uport)) {
    uart_change_pm(state, UART_PM_STATE_OFF);
  }
  clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
  clear_bit(ASYNCB_CLOSING, &port->flags);
  wake_up_interruptible(&port->open_wait);
  mutex_unlock(&port->mutex);
  tty_ldisc_flush(t);
}

// ---------------------------------------------------------------------------
// Serial ioctls.

constexpr unsigned TIOCGSERIAL = 0x5484, TIOCSERCONFIG = 0x5488, TIOCSERGWILD = 0x5489,
                   TIOCSERSWILD = 0x548a, TIOCSERGETLSR = 0x548e, TIOCMIWAIT = 0x5491, TIOCGRS485 = 0x4020542e,
                   TIOCSRS485 = 0xc020542f;

int uart_get_info_user(tty_port *port, unsigned long arg) {
  uart_state *state = container_of(port, uart_state, port);
  serial_struct ser;
  mutex_lock(&port->mutex);
  if (!state->uart_port) {
    mutex_unlock(&port->mutex);
    return -ENODEV;
  }
  uart_fill_serial_info(state->uart_port, &ser);
  mutex_unlock(&port->mutex);
  return copy_to_user((u32)arg, &ser, sizeof ser) ? -EFAULT : 0;
}

// The caller holds `termios_rwsem` and the port mutex. Without CAP_SYS_ADMIN just the flags in
// UPF_USR_MASK and the custom divisor may differ from the present values; a `xmit_fifo_size` of 0
// means no change.
int uart_set_info(tty *t, tty_port *port, uart_state *state, serial_struct *ns) {
  uart_port *uport = state->uart_port;
  unsigned new_port = ns->port;
  unsigned long new_info_port = ns->iomem_base;
  unsigned close_delay = msecs_to_jiffies((unsigned)ns->close_delay * 10);
  unsigned closing_wait = ns->closing_wait == ASYNC_CLOSING_WAIT_NONE
                              ? ASYNC_CLOSING_WAIT_NONE
                              : msecs_to_jiffies((unsigned)ns->closing_wait * 10);
  bool change_irq = !(uport->flags & UPF_FIXED_PORT) && (unsigned)ns->irq != uport->irq;
  bool change_port = !(uport->flags & UPF_FIXED_PORT) &&
                     (new_port != uport->io_base || new_info_port != uport->map_base || ns->hub6 != uport->hub6 ||
                      ns->io_type != uport->io_type || ns->iomem_reg_shift != uport->reg_shift ||
                      (unsigned)ns->type != uport->type);
  u32 old_flags = uport->flags;
  u32 new_flags = (u32)ns->flags;
  unsigned old_custom_divisor = uport->custom_divisor;
  int retval = 0;

  if (!capable(CAP_SYS_ADMIN)) {
    if (change_irq || change_port || (unsigned)ns->baud_base != uport->uart_clock / 16 ||
        close_delay != port->close_delay || closing_wait != port->closing_wait ||
        (ns->xmit_fifo_size && (unsigned)ns->xmit_fifo_size != uport->fifo_size) ||
        ((new_flags ^ old_flags) & ~UPF_USR_MASK))
      return -EPERM;
    uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
    uport->custom_divisor = (u32)ns->custom_divisor;
    goto check_and_exit;
  }

  if (uport->ops->verify_port) retval = uport->ops->verify_port(uport, ns);
  if (ns->irq < 0 || ns->irq >= (int)NR_IRQS || ns->baud_base < 9600) retval = -EINVAL;
  if (retval) return retval;

  if (change_port || change_irq) {
    // Moving the port or its interrupt stops the line, so no one else may have it open or be
    // waiting; the count includes the caller.
    if (port->count + port->blocked_open > 1) return -EBUSY;
    uart_shutdown(t, state);
  }

  if (change_port) {
    u32 old_iobase = uport->io_base, old_mapbase = uport->map_base, old_type = uport->type;
    u8 old_hub6 = uport->hub6, old_iotype = uport->io_type, old_shift = uport->reg_shift;
    // The old region is released before the new one is requested. If the new one is refused, the
    // old values return and the old region is requested again; should that fail too, type 0 marks
    // the port as having no hardware.
    if (old_type && uport->ops->release_port) uport->ops->release_port(uport);
    uport->io_base = new_port;
    uport->type = (u32)ns->type;
    uport->hub6 = (u8)ns->hub6;
    uport->io_type = ns->io_type;
    uport->reg_shift = (u8)ns->iomem_reg_shift;
    uport->map_base = (u32)new_info_port;
    if (uport->type && uport->ops->request_port) {
      retval = uport->ops->request_port(uport);
      if (retval) {
        uport->io_base = old_iobase;
        uport->type = old_type;
        uport->hub6 = old_hub6;
        uport->io_type = old_iotype;
        uport->reg_shift = old_shift;
        uport->map_base = old_mapbase;
        if (old_type) {
          if (uport->ops->request_port(uport)) uport->type = 0;
          return -EBUSY;
        }
        return retval;
      }
    }
  }

  if (change_irq) uport->irq = (u32)ns->irq;
  if (!(uport->flags & UPF_FIXED_PORT)) uport->uart_clock = (u32)ns->baud_base * 16;
  uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
  uport->custom_divisor = (u32)ns->custom_divisor;
  port->close_delay = close_delay;
  port->closing_wait = closing_wait;
  if (ns->xmit_fifo_size) uport->fifo_size = (u32)ns->xmit_fifo_size;
  port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
  // A running line is reprogrammed only if a speed flag or the divisor changed, as
  // uart_get_divisor reads both. A line stopped above, or not yet started, is started with DTR and
  // RTS raised unless its rate is zero.
  if (uport->type == 0) return 0;
  if (tty_port_initialized(port)) {
    if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
      if (uport->flags & UPF_SPD_MASK)
        dev_notice(uport->dev, "%s sets custom speed on %s. This is deprecated.\n", current->comm, tty_name(t));
      uart_change_speed(t, state, nullptr);
    }
    return 0;
  }
  return uart_startup(t, state, 1);
}

int uart_set_info_user(tty *t, uart_state *state, unsigned long arg) {
  serial_struct ns;
  if (copy_from_user(&ns, (u32)arg, sizeof ns)) return -EFAULT;
  tty_port *port = &state->port;
  // The termios lock is needed because start-up can overwrite the terminal's termios with the
  // console's settings; it is taken outside the port mutex.
  down_write(&t->termios_rwsem);
  mutex_lock(&port->mutex);
  int retval = uart_set_info(t, port, state, &ns);
  mutex_unlock(&port->mutex);
  up_write(&t->termios_rwsem);
  return retval;
}

// Shuts the line down and releases its region before the driver probes again, so the caller has to
// be the one user; otherwise the answer is -EBUSY.
int uart_do_autoconfig(tty *t, uart_state *state) {
  tty_port *port = &state->port;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (mutex_lock_interruptible(&port->mutex)) return -ERESTARTSYS;
  uart_port *uport = state->uart_port;
  int ret = -EBUSY;
  if (port->count == 1) {
    uart_shutdown(t, state);
    if (uport->type && uport->ops->release_port) uport->ops->release_port(uport);
    int flags = UART_CONFIG_TYPE;
    if (uport->flags & UPF_AUTO_IRQ) flags |= UART_CONFIG_IRQ;
    uport->ops->config_port(uport, flags);
    ret = uart_startup(t, state, 1);
  }
  mutex_unlock(&port->mutex);
  return ret;
}

// Counters are compared, not levels, so a short pulse is still seen: CTS dropping and returning
// adds 2 to `cts` though the level is the same. This runs without the port mutex, which a long
// sleep would keep from close and hangup.
int uart_wait_modem_status(uart_state *state, unsigned long arg) {
  uart_port *uport = state->uart_port;
  tty_port *port = &state->port;
  uart_icount cprev, cnow;
  {
    spin_lock_irqsave_guard g(&uport->lock);
    cprev = uport->icount;
    if (uport->ops->enable_ms) uport->ops->enable_ms(uport);
  }
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&port->delta_msr_wait, &wait);
  int ret;
  for (;;) {
    {
      spin_lock_irqsave_guard g(&uport->lock);
      cnow = uport->icount;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
        ((arg & TIOCM_CAR) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
      ret = 0;
      break;
    }
    schedule();
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    cprev = cnow;
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&port->delta_msr_wait, &wait);
  return ret;
}

int uart_get_lsr_info(tty *t, uart_state *state, unsigned long arg) {
  uart_port *uport = state->uart_port;
  unsigned result = uport->ops->tx_empty(uport);
  (void)t;
  // tx_empty speaks for the chip alone, so bit 0 is cleared while a priority character or ring
  // data waits; ring data held back by stopped output does not count.
  if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport))) result &= ~1u;
  return copy_to_user((u32)arg, &result, 4) ? -EFAULT : 0;
}

int uart_ioctl(tty *t, unsigned cmd, unsigned long arg) {
  uart_state *state = tty_state(t);
  tty_port *port = &state->port;
  // These come before the error test because a line in that state must still be configurable, and
  // before the mutex because the helpers take it themselves.
  switch (cmd) {
    case TIOCGSERIAL: return uart_get_info_user(port, arg);
    case TIOCSSERIAL: return uart_set_info_user(t, state, arg);
    case TIOCSERCONFIG: {
      down_write(&t->termios_rwsem);
      int ret = uart_do_autoconfig(t, state);
      up_write(&t->termios_rwsem);
      return ret;
    }
    case TIOCSERGWILD:
    case TIOCSERSWILD: return 0;
  }
  if (test_bit(TTY_IO_ERROR, &t->flags)) return -EIO;
  if (cmd == TIOCMIWAIT) return uart_wait_modem_status(state, arg);
  mutex_lock(&port->mutex);
  uart_port *uport = state->uart_port;
  int ret = -ENOIOCTLCMD;
  // Tested again because a hangup may have shut the line down before the mutex was obtained.
  if (test_bit(TTY_IO_ERROR, &t->flags)) {
    ret = -EIO;
  } else if (cmd == TIOCSERGETLSR) {
    ret = uart_get_lsr_info(t, state, arg);
  } else if (cmd == TIOCGRS485) {
    serial_rs485 rs;
    {
      spin_lock_irqsave_guard g(&uport->lock);
      rs = uport->rs485;
    }
    ret = copy_to_user((u32)arg, &rs, sizeof rs) ? -EFAULT : 0;
  } else if (cmd == TIOCSRS485) {
    // The driver's hook runs under the spinlock and must not sleep, while copies from and to the
    // user may, so they stay outside it. The caller gets back the port's stored setting.
    if (uport->rs485_config) {
      serial_rs485 rs;
      if (copy_from_user(&rs, (u32)arg, sizeof rs)) {
        ret = -EFAULT;
      } else {
        {
          spin_lock_irqsave_guard g(&uport->lock);
          ret = uport->rs485_config(uport, &rs);
        }
        if (!ret && copy_to_user((u32)arg, &uport->rs485, sizeof uport->rs485)) ret = -EFAULT;
      }
    }
  } else if (uport->ops->ioctl) {
    ret = uport->ops->ioctl(uport, cmd, arg);
  }
  mutex_unlock(&port->mutex);
  return ret;
}

// Modem interrupts are turned on before the line is read, so a carrier arriving just after the
// read can still wake the opener through uart_handle_dcd_change.
int uart_carrier_raised(tty_port *port) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port *uport = state->uart_port;
  spin_lock_irqsave_guard g(&uport->lock);
  if (uport->ops->enable_ms) uport->ops->enable_ms(uport);
  return (uport->ops->get_mctrl(uport) & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(tty_port *port, int on) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port_dtr_rts(state->uart_port, on);
}

}  // namespace

constinit const tty_ops uart_tty_ops = {
    .lookup = nullptr,
    .install = nullptr,
    .remove = nullptr,
    .open = uart_open,
    .close = uart_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .ioctl_compat = nullptr,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .set_break = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .ldisc_changed = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_priority_char = uart_send_xchar,
    .get_modem_lines = uart_tiocmget,
    .set_modem_lines = uart_tiocmset,
    .resize = nullptr,
    .set_extended_termios = nullptr,
    .get_counters = uart_get_icount,
    .proc_fops = nullptr,
};

constinit const tty_port_ops uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = nullptr,
    .activate = nullptr,
    .destruct = nullptr,
};
