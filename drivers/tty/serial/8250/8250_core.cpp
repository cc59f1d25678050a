// The table of 16550-compatible "ttyS" lines, the console "ttyS", the
// sharing of one interrupt line among ports (with a timer for ports that
// have none or whose transmit interrupt cannot be trusted) and the
// platform driver "serial8250" through which board code hands in ports.
//
// The chain hash is guarded by `hash_mutex` (process context); a chain's
// port list by its own lock, which also keeps the dispatcher out. Table
// registration runs under `serial_mutex`.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/jiffies.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/serial_8250.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/irq.h>
#include <mips/page.h>

namespace {

// Keeps a fixed table of sixteen serial lines and ties it to the serial core, the console layer,
// the interrupt system and the platform bus. Board code or a driver fills in a scratch port and
// registers it; registration picks a table slot, copies the settings over and adds the slot to the
// serial core. When a line is opened, the port code calls back through univ8250_irq_ops, which
// joins an interrupt chain or starts a polling timer, and closing the line undoes that. The table
// has to be initialised before use, so early setup and the initcall both ask for it and the first
// one does the work.
constexpr unsigned UART_NR = 16;
constexpr unsigned PASS_LIMIT = 512;
constexpr unsigned IRQ_HASH_SIZE = 32;

// Cut down to UART_NR when the table is first set up; 0 makes serial8250_init give up with
// -ENODEV.
unsigned nr_uarts = UART_NR;
unsigned share_irqs = 1;
// When nonzero, ports are given UPF_NO_TXEN_TEST, and startup then skips the test that decides
// UART_BUG_TXEN.
unsigned skip_txen_test = 0;

// Indexed by port.line. A slot whose type is PORT_UNKNOWN counts as unused when a new port looks
// for a place.
serial8250_port serial8250_ports[UART_NR];
bool ports_initialised;
uart_ops univ8250_port_ops;
// Null unless a configurator was set; called on a slot after its settings are copied and before
// the serial core sees it.
void (*serial8250_isa_config)(int port, uart_port *up, u32 *capabilities);
// Null until the initcall has created the device. serial8250_unregister_port tests it to decide
// whether a vacated slot goes back to the serial core.
platform_device *serial8250_isa_devs;

DEFINE_MUTEX(serial_mutex);
DEFINE_MUTEX(hash_mutex);

// One chain exists per interrupt number in use. It is allocated when the first port on that line
// starts up and freed when the last one leaves, and its address is the cookie given to request_irq
// and free_irq. Buckets are chosen by irq % 32, so interrupts 3 and 35 share a bucket and are told
// apart by the irq field.
struct serial8250_irq_chain {
  serial8250_irq_chain *next;  // hash bucket
  spinlock_t lock;
  // Points at a port's own link, not at a separate list head, so list_empty(head) is true when
  // exactly one port is left on the chain.
  list_head *head;  // the ports sharing the line, through their chain links
  int irq;
};
serial8250_irq_chain *irq_lists[IRQ_HASH_SIZE];

void univ8250_console_write(console *co, const char *s, unsigned count);
int univ8250_console_setup(console *co, char *options);
int univ8250_console_match(console *co, char *name, int idx, char *options);

extern uart_driver serial8250_reg;

console univ8250_console = {
    .name = "ttyS",
    .write = univ8250_console_write,
    .read = nullptr,
    .device = uart_console_device_of,
    .unblank = nullptr,
    .setup = univ8250_console_setup,
    .match = univ8250_console_match,
    .flags = CF_REPLAY | CF_ANYTIME,
    .index = -1,
    .cflag = 0,
    .baud = 0,
    .data = &serial8250_reg,
    .next = nullptr,
};

// Line n has minor 64 + n, which is why messages in the port code subtract 64 from the minor to
// get the ttyS number.
uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &univ8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};

// ---------------------------------------------------------------------------
// Interrupt chains.

irq_return_t serial8250_interrupt(int irq, void *dev_id) {
  serial8250_irq_chain *i = static_cast<serial8250_irq_chain *>(dev_id);
  list_head *l, *end = nullptr;
  unsigned pass_counter = 0;
  bool handled = false;
  spin_lock(&i->lock);
  l = i->head;
  // Goes round the ring until a whole lap finds no port with work. `end` marks the first idle port
  // since the last one that had work. With ports A, B and C where only A has work: A resets end, B
  // becomes end, C and A are idle, and reaching B again stops the loop. A lone port with work is
  // therefore asked at least twice.
  do {
    serial8250_port *up = list_entry(l, serial8250_port, list);
    uart_port *port = &up->port;
    if (port->irq_handler(port)) {
      handled = true;
      end = nullptr;
    } else if (end == nullptr) {
      end = l;
    }
    l = l->next;
    // Arrivals at the head are counted, and the test looks at the value before the increment, so a
    // line that never goes quiet is abandoned on its 514th lap instead of hanging the CPU.
    if (l == i->head && pass_counter++ > PASS_LIMIT) {
      // At most ten of these messages are let through in five seconds, since a stuck line would
      // otherwise flood the log from interrupt context.
      static DEFINE_RATELIMIT_WINDOW(rs, 5 * HZ, 10);
      if (__ratelimit(&rs)) printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
      break;
    }
  } while (l != end);
  spin_unlock(&i->lock);
  return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// The port leaves a chain; an empty chain leaves the hash and is freed.
void serial_do_unlink(serial8250_irq_chain *i, serial8250_port *up) {
  {
    spin_lock_irqsave_guard g(&i->lock);
    if (!list_empty(i->head)) {
      // The head must move to a surviving port before the link is deleted, or the dispatcher would
      // start its next walk from a port that has left.
      if (i->head == &up->list) i->head = i->head->next;
      list_del(&up->list);
    } else {
      // With a single link on the ring, that link has to be the leaving port; anything else means
      // the chain is corrupt.
      BUG_ON(i->head != &up->list);
      i->head = nullptr;
    }
  }
  if (!i->head) {
    // Walking with a pointer to the link field lets the first chain of a bucket be removed in the
    // same way as a later one. hash_mutex must be held here.
    for (serial8250_irq_chain **pp = &irq_lists[i->irq % IRQ_HASH_SIZE]; *pp; pp = &(*pp)->next) {
      if (*pp == i) {
        *pp = i->next;
        break;
      }
    }
    kfree(i);
  }
}

// The caller holds hash_mutex, since the bucket list has no other protection.
serial8250_irq_chain *find_chain(int irq) {
  for (serial8250_irq_chain *i = irq_lists[irq % IRQ_HASH_SIZE]; i; i = i->next)
    if (i->irq == irq) return i;
  return nullptr;
}

// Only the port that finds the chain empty requests the interrupt; later ones add themselves to
// the ring and return 0. The shared flag can come from UPF_SHARE_IRQ or from the port's own
// irq_flags, and the first port's flags are the ones used for the whole line.
int serial_link_irq_chain(serial8250_port *up) {
  int irq = (int)up->port.irq;
  u32 irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQ_REQ_SHARED : 0;
  mutex_lock(&hash_mutex);
  serial8250_irq_chain *i = find_chain(irq);
  if (!i) {
    // kzalloc leaves head null, which is how the code below recognises a chain that has no port
    // yet.
    i = static_cast<serial8250_irq_chain *>(kzalloc(sizeof *i, GFP_KERNEL));
    if (!i) {
      mutex_unlock(&hash_mutex);
      return -ENOMEM;
    }
    spin_lock_init(&i->lock);
    i->irq = irq;
    i->next = irq_lists[irq % IRQ_HASH_SIZE];
    irq_lists[irq % IRQ_HASH_SIZE] = i;
  }
  mutex_unlock(&hash_mutex);
  int ret = 0;
  bool request = false;
  {
    spin_lock_irqsave_guard g(&i->lock);
    if (i->head) {
      list_add(&up->list, i->head);
    } else {
      // The first port's link is made into a ring of one, so the dispatcher's walk comes straight
      // back to it.
      INIT_LIST_HEAD(&up->list);
      i->head = &up->list;
      request = true;
    }
  }
  // request_irq may sleep, so it runs after the chain's spinlock is dropped. The port is already
  // linked by then, because the handler may run as soon as the request succeeds and expects a
  // non-null head.
  if (request) {
    irq_flags |= up->port.irq_flags;
    ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
    if (ret < 0) {
      mutex_lock(&hash_mutex);
      serial_do_unlink(i, up);
      mutex_unlock(&hash_mutex);
    }
  }
  return ret;
}

// The last port gives the interrupt back before it is unlinked: free_irq waits for a running
// handler, so the chain is not freed while the dispatcher still walks it. With other ports left,
// the line stays requested and only the ring shrinks.
void serial_unlink_irq_chain(serial8250_port *up) {
  mutex_lock(&hash_mutex);
  serial8250_irq_chain *i = find_chain((int)up->port.irq);
  BUG_ON(!i || !i->head);
  if (list_empty(i->head)) free_irq(up->port.irq, i);
  serial_do_unlink(i, up);
  mutex_unlock(&hash_mutex);
}

// A little under half the time the FIFO takes, in ticks, so that polling comes round before it
// fills: 20 gives 8. Small values give 1, because the unsigned formula would yield 0 for 4 and
// wrap to a huge delay for 2.
unsigned long poll_timeout(unsigned long timeout) { return timeout > 6 ? (timeout / 2 - 2) : 1; }

// Stands in for the interrupt of a port whose irq is 0: it calls the same handler, which returns
// at once if the chip reports nothing pending, and then rearms itself.
void serial8250_timeout(unsigned long data) {
  serial8250_port *up = reinterpret_cast<serial8250_port *>(data);
  up->port.irq_handler(&up->port);
  mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout));
}

// The transmit interrupt of a chip with the THRE quirk is not raised
// again, so the timer looks for an idle transmitter with work queued.
void serial8250_backup_timeout(unsigned long data) {
  serial8250_port *up = reinterpret_cast<serial8250_port *>(data);
  uart_port *port = &up->port;
  {
    spin_lock_irqsave_guard g(&port->lock);
    unsigned ier = 0;
    // The chip's interrupts are masked while the timer looks at it and put back at the end. A port
    // without an interrupt line skips both steps.
    if (port->irq) {
      ier = serial_port_in(port, 1);
      serial_port_out(port, 1, 0);
    }
    unsigned iir = serial_port_in(port, 2);
    unsigned lsr = serial_port_in(port, 5);
    // Reading the line status clears its error bits, so 0x9e (overrun, parity, framing, break and
    // FIFO error) is kept for the next receive pass.
    up->lsr_saved_flags |= (u8)(lsr & 0x9e);
    // Nothing is pending, yet the transmit interrupt is wanted, there is data or an x_char to send
    // and the holding register is empty: that is the lost interrupt. The identification is
    // rewritten to look like it, for instance 0xc1 becomes 0xc2, so the transmit call below runs.
    if ((iir & 0x01) && (up->ier & 0x02) &&
        (!uart_circ_empty(&port->state->xmit) || port->x_char) && (lsr & 0x20)) {
      iir &= ~0x0fu;
      iir |= 0x02;
    }
    if (!(iir & 0x01)) serial8250_tx_chars(up);
    if (port->irq) serial_port_out(port, 1, (int)ier);
  }
  mod_timer(&up->timer, jiffies + poll_timeout(port->timeout) + HZ / 5);
}

// Called from startup, after the THRE test has settled up->bugs. A quirky port gets the backup
// timer in addition to its interrupt; a port with irq 0 gets only a timer and joins no chain.
int univ8250_setup_irq(serial8250_port *up) {
  uart_port *port = &up->port;
  if (up->bugs & UART_BUG_THRE) {
    up->timer.function = serial8250_backup_timeout;
    up->timer.data = reinterpret_cast<unsigned long>(up);
    mod_timer(&up->timer, jiffies + poll_timeout(port->timeout) + HZ / 5);
  }
  if (!port->irq) {
    up->timer.data = reinterpret_cast<unsigned long>(up);
    mod_timer(&up->timer, jiffies + poll_timeout(port->timeout));
    return 0;
  }
  return serial_link_irq_chain(up);
}

void univ8250_release_irq(serial8250_port *up) {
  // Waits for a timer callback that is still running, so it must not be called with the port lock
  // held, which the callbacks take.
  del_timer_sync(&up->timer);
  // The backup function may have been installed; the default is put back so that a later startup
  // without an interrupt line polls properly.
  up->timer.function = serial8250_timeout;
  if (up->port.irq) serial_unlink_irq_chain(up);
}

constinit const uart_8250_irq_ops univ8250_irq_ops = {
    .irq_chain_join = univ8250_setup_irq,
    .irq_chain_leave = univ8250_release_irq,
};

// ---------------------------------------------------------------------------
// The table.

void serial8250_init_ports_once() {
  // Reached both from early setup and from the initcall. A second pass would wipe settings that
  // early setup had already stored in a slot.
  if (ports_initialised) return;
  ports_initialised = true;
  if (nr_uarts > UART_NR) nr_uarts = UART_NR;
  for (unsigned i = 0; i < nr_uarts; i++) {
    serial8250_port *up = &serial8250_ports[i];
    up->port.line = i;
    serial8250_init_port(up);
    // Has to follow serial8250_init_port, which points ops at the read-only table. The copy is
    // still empty here and is filled after the loop; only its address matters now.
    up->port.ops = &univ8250_port_ops;
    setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
    up->irq_ops = &univ8250_irq_ops;
    // With all mask bits set and none forced, the modem control value passes through
    // serial8250_do_set_mctrl unchanged.
    up->mcr_mask = 0xff;
    up->mcr_force = 0;
  }
  // The table's ports share one writable copy of the operations.
  serial8250_port probe_port = {};
  serial8250_init_port(&probe_port);
  univ8250_port_ops = *probe_port.port.ops;
}

// Picks a slot in order of preference: one that already describes the same hardware, then the slot
// the caller's line number names if it is unused, then an unused slot with no I/O base, then one
// of unknown type whatever its base. Null means the table is full. The caller holds serial_mutex,
// or two registrations could get the same slot.
serial8250_port *serial8250_find_match_or_unused(uart_port *port) {
  for (unsigned i = 0; i < nr_uarts; i++)
    if (uart_match_port(&serial8250_ports[i].port, port)) return &serial8250_ports[i];
  if (port->line < nr_uarts) {
    serial8250_port *up = &serial8250_ports[port->line];
    if (up->port.type == PORT_UNKNOWN && up->port.io_base == 0) return up;
  }
  for (unsigned i = 0; i < nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.io_base == 0)
      return &serial8250_ports[i];
  for (unsigned i = 0; i < nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN) return &serial8250_ports[i];
  return nullptr;
}

// ---------------------------------------------------------------------------
// Console.

void univ8250_console_write(console *co, const char *s, unsigned count) {
  serial8250_console_write(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(console *co, char *options) {
  if (co->index < 0 || (unsigned)co->index >= nr_uarts) co->index = 0;
  uart_port *port = &serial8250_ports[co->index].port;
  // Must be set first, because serial8250_console_setup hands port->cons on to the serial core.
  port->cons = co;
  return serial8250_console_setup(port, options, false);
}

// Lets a console= option written in the early console's "uart..." form find its ttyS line by
// comparing access kind and address. On a match the remaining options, if there are some, set the
// line; otherwise the speed is read back from the chip. -ENODEV means the option does not name a
// port in the table.
int univ8250_console_match(console *co, char *name, int, char *options) {
  if (strncmp(name, "uart", 4) != 0) return -ENODEV;
  u8 iotype;
  u32 addr;
  if (!options || uart_parse_earlycon(options, &iotype, &addr, &options)) return -ENODEV;
  for (unsigned i = 0; i < nr_uarts; i++) {
    uart_port *port = &serial8250_ports[i].port;
    if (port->io_type != iotype) continue;
    if ((iotype == UPIO_MEM || iotype == UPIO_MEM32) && port->map_base != addr) continue;
    if (iotype == UPIO_PORT && port->io_base != addr) continue;
    co->index = (s16)i;
    port->cons = co;
    return serial8250_console_setup(port, options, true);
  }
  return -ENODEV;
}

// ---------------------------------------------------------------------------
// The platform driver.

int serial8250_probe(platform_device *dev) {
  auto *p = static_cast<serial8250_platform_port *>(dev_get_platdata(&dev->dev));
  if (!p) return 0;
  // The board's array ends with an entry whose flags are 0, so each real entry needs at least one
  // flag set.
  for (int i = 0; p && p->flags != 0; p++, i++) {
    serial8250_port uart = {};
    uart.port.io_base = p->io_base;
    uart.port.mem_base = p->mem_base;
    uart.port.irq = p->irq;
    uart.port.irq_flags = p->irq_flags;
    uart.port.uart_clock = p->uart_clock;
    uart.port.reg_shift = p->reg_shift;
    uart.port.io_type = p->io_type;
    uart.port.hub6 = p->hub6;
    uart.port.flags = p->flags;
    uart.port.map_base = p->map_base;
    // Registration takes the type over only when flags contain UPF_FIXED_TYPE; otherwise the
    // probes decide it.
    uart.port.type = p->type;
    uart.port.private_data = p->private_data;
    uart.port.read_reg = p->read_reg;
    uart.port.write_reg = p->write_reg;
    uart.port.set_termios = p->set_termios;
    uart.port.irq_handler = p->irq_handler;
    uart.port.pm = p->pm;
    uart.port.break_hook = p->break_hook;
    uart.port.dev = &dev->dev;
    if (share_irqs) uart.port.irq_flags |= IRQ_REQ_SHARED;
    int ret = serial8250_register_8250_port(&uart);
    // One bad entry is reported and skipped; the others still register, and the probe as a whole
    // returns 0.
    if (ret < 0)
      dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
              (unsigned long)p->io_base, (unsigned long long)p->map_base, (int)p->irq, ret);
  }
  return 0;
}

// Several slots may belong to one device, so the whole table is searched. Unregistering changes
// the slot's dev, so it no longer matches afterwards.
int serial8250_remove(platform_device *dev) {
  for (unsigned i = 0; i < nr_uarts; i++)
    if (serial8250_ports[i].port.dev == &dev->dev) serial8250_unregister_port((int)i);
  return 0;
}

int serial8250_suspend(platform_device *dev, u32) {
  for (unsigned i = 0; i < UART_NR; i++) {
    serial8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) (void)uart_suspend_port(&serial8250_reg, &up->port);
  }
  return 0;
}

int serial8250_resume(platform_device *dev) {
  for (unsigned i = 0; i < UART_NR; i++) {
    serial8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) serial8250_resume_port((int)i);
  }
  return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .shutdown = nullptr,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// Order matters: the table, the serial core driver, the placeholder platform device that owns
// unclaimed lines, the lines themselves, and last the platform driver, whose probe may register
// ports at once. A failure undoes the earlier steps in reverse.
int __init serial8250_init() {
  if (nr_uarts == 0) return -ENODEV;
  serial8250_init_ports_once();
  printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", (int)nr_uarts,
         share_irqs ? "en" : "dis");
  serial8250_reg.nr = UART_NR;
  int ret = uart_register_driver(&serial8250_reg);
  if (ret) return ret;
  serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
  if (!serial8250_isa_devs) {
    uart_unregister_driver(&serial8250_reg);
    return -ENOMEM;
  }
  ret = platform_device_add(serial8250_isa_devs);
  if (ret) {
    // A device whose add failed is dropped with put alone; once added, it needs del and then put,
    // as in the last error path.
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
    uart_unregister_driver(&serial8250_reg);
    return ret;
  }
  for (unsigned i = 0; i < nr_uarts; i++) {
    serial8250_port *up = &serial8250_ports[i];
    // A slot that already has a device was registered by a driver earlier and is known to the
    // serial core, so it must not be added twice.
    if (up->port.type == PORT_8250_CIR || up->port.dev) continue;
    up->port.dev = &serial8250_isa_devs->dev;
    if (skip_txen_test) up->port.flags |= UPF_NO_TXEN_TEST;
    (void)uart_add_one_port(&serial8250_reg, &up->port);
  }
  ret = platform_driver_register(&serial8250_isa_driver);
  if (ret == 0) return 0;
  platform_device_del(serial8250_isa_devs);
  platform_device_put(serial8250_isa_devs);
  serial8250_isa_devs = nullptr;
  uart_unregister_driver(&serial8250_reg);
  return ret;
}

}  // namespace

device_initcall(serial8250_init);

MODULE_PARAM("8250.nr_uarts", nr_uarts, uint, 0644);
// Read when a port is probed, so a change at run time affects only ports probed afterwards.
MODULE_PARAM("8250.share_irqs", share_irqs, uint, 0644);
MODULE_PARAM("8250.skip_txen_test", skip_txen_test, uint, 0644);

// There is no range check; the caller must pass a line from 0 to UART_NR - 1.
serial8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities)) {
  serial8250_isa_config = v;
}

// Copies a caller's scratch port into a table slot and returns the line number, or a negative
// error. The scratch port can live on the caller's stack, as in serial8250_probe. A zero clock is
// refused with -EINVAL because no divisor could be computed from it; -ENOSPC means no usable slot
// was found.
int serial8250_register_8250_port(serial8250_port *up) {
  if (up->port.uart_clock == 0) return -EINVAL;
  mutex_lock(&serial_mutex);
  serial8250_port *uart = serial8250_find_match_or_unused(&up->port);
  int ret = -ENOSPC;
  if (uart && uart->port.type != PORT_8250_CIR) {
    // A slot that is already known to the serial core is taken out first, so that nobody uses it
    // while its settings change.
    if (uart->port.dev) (void)uart_remove_one_port(&serial8250_reg, &uart->port);
    uart->port.io_base = up->port.io_base;
    uart->port.mem_base = up->port.mem_base;
    uart->port.irq = up->port.irq;
    uart->port.irq_flags = up->port.irq_flags;
    uart->port.uart_clock = up->port.uart_clock;
    uart->port.fifo_size = up->port.fifo_size;
    uart->port.reg_shift = up->port.reg_shift;
    uart->port.io_type = up->port.io_type;
    // UPF_BOOT_AUTOCONF asks the serial core to configure the port when it is added, which leads
    // to serial8250_config_port.
    uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
    uart->bugs = up->bugs;
    uart->port.map_base = up->port.map_base;
    uart->port.map_size = up->port.map_size;
    uart->port.private_data = up->port.private_data;
    uart->tx_loadsz = up->tx_loadsz;
    uart->capabilities = up->capabilities;
    uart->port.rs485_config = up->port.rs485_config;
    uart->port.rs485 = up->port.rs485;
    uart->dma = up->dma;
    uart->port.throttle = up->port.throttle;
    uart->port.unthrottle = up->port.unthrottle;
    // A caller that gives only a FIFO size gets transmit bursts of that size.
    if (uart->port.fifo_size && !uart->tx_loadsz) uart->tx_loadsz = uart->port.fifo_size;
    if (up->port.dev) uart->port.dev = up->port.dev;
    if (skip_txen_test) uart->port.flags |= UPF_NO_TXEN_TEST;
    if (up->port.flags & UPF_FIXED_TYPE) uart->port.type = up->port.type;
    // Installs the accessors and handler for the access kind, so it has to come before the
    // caller's own hooks below; the other way round, the defaults would overwrite them.
    serial8250_set_defaults(uart);
    if (up->port.read_reg) uart->port.read_reg = up->port.read_reg;
    if (up->port.write_reg) uart->port.write_reg = up->port.write_reg;
    if (up->port.irq_handler) uart->port.irq_handler = up->port.irq_handler;
    if (up->port.set_termios) uart->port.set_termios = up->port.set_termios;
    if (up->port.set_mctrl) uart->port.set_mctrl = up->port.set_mctrl;
    if (up->port.startup) uart->port.startup = up->port.startup;
    if (up->port.shutdown) uart->port.shutdown = up->port.shutdown;
    if (up->port.pm) uart->port.pm = up->port.pm;
    if (up->port.break_hook) uart->port.break_hook = up->port.break_hook;
    if (up->dl_read) uart->dl_read = up->dl_read;
    if (up->dl_write) uart->dl_write = up->dl_write;
    if (uart->port.type == PORT_8250_CIR) {
      dev_info(uart->port.dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", (unsigned long)uart->port.io_base,
               (unsigned long long)uart->port.map_base, (int)uart->port.irq);
      ret = 0;
    } else {
      if (serial8250_isa_config) serial8250_isa_config(0, &uart->port, reinterpret_cast<u32 *>(&uart->capabilities));
      ret = uart_add_one_port(&serial8250_reg, &uart->port);
      // uart_add_one_port returns 0 on success, which is replaced by the line number; callers keep
      // it for unregistering, suspending and resuming.
      if (ret == 0) ret = (int)uart->port.line;
    }
  }
  mutex_unlock(&serial_mutex);
  return ret;
}

void serial8250_unregister_port(int line) {
  serial8250_port *uart = &serial8250_ports[line];
  mutex_lock(&serial_mutex);
  (void)uart_remove_one_port(&serial8250_reg, &uart->port);
  // Once the placeholder device exists, the emptied slot is added back as an unknown port, so the
  // ttyS line stays present and can be claimed again. UPF_BOOT_AUTOCONF is dropped first so that
  // re-adding does not probe the old address.
  if (serial8250_isa_devs) {
    uart->port.flags &= ~UPF_BOOT_AUTOCONF;
    if (skip_txen_test) uart->port.flags |= UPF_NO_TXEN_TEST;
    uart->port.type = PORT_UNKNOWN;
    uart->port.dev = &serial8250_isa_devs->dev;
    uart->capabilities = 0;
    (void)uart_add_one_port(&serial8250_reg, &uart->port);
  } else {
    uart->port.dev = nullptr;
  }
  mutex_unlock(&serial_mutex);
}

void serial8250_suspend_port(int line) {
  serial8250_port *up = &serial8250_ports[line];
  uart_port *port = &up->port;
  // Applies to a console that keeps printing during suspend. A pattern is left in the scratch
  // register, and the console writer takes its loss as a sign that power was cut and the line
  // settings must be restored. A plain 8250 has no scratch register, hence the read-back check and
  // the type test.
  if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
    serial_port_out(port, 7, 0xa5);
    if (serial_port_in(port, 7) == 0xa5) up->canary = 0xa5;
  }
  (void)uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line) {
  serial8250_port *up = &serial8250_ports[line];
  uart_port *port = &up->port;
  up->canary = 0;
  if (up->capabilities & UART_NATSEMI) {
    // 0xe0 in the line control register selects the bank holding the clock preset, which a suspend
    // may have reset. Unless bits 4-5 already read 0x10 they are set again: 0x03 becomes 0x13. The
    // clock must then match the 14745600 Hz the probe assumed.
    serial_port_out(port, 3, 0xe0);
    unsigned excr2 = serial_port_in(port, 4);
    if ((excr2 & 0x30) != 0x10) serial_port_out(port, 4, (int)((excr2 & 0x4f) | 0x10));
    serial_port_out(port, 3, 0);
    port->uart_clock = 921600 * 16;
  }
  (void)uart_resume_port(&serial8250_reg, port);
}

// Fills a slot before the initcall has run, for an early console. The port is not added to the
// serial core here; serial8250_init does that later, provided no driver has claimed the slot.
int serial8250_early_setup(uart_port *port) {
  if (port->line >= UART_NR) return -ENODEV;
  serial8250_init_ports_once();
  serial8250_port *up = &serial8250_ports[port->line];
  up->port.io_base = port->io_base;
  up->port.mem_base = port->mem_base;
  up->port.irq = port->irq;
  up->port.irq_flags = port->irq_flags;
  up->port.uart_clock = port->uart_clock;
  up->port.io_type = port->io_type;
  up->port.reg_shift = port->reg_shift;
  up->port.flags = port->flags;
  up->port.map_base = port->map_base;
  serial8250_set_defaults(up);
  return 0;
}
