// Interrupt descriptors, controller operations and flow handlers. Every
// interrupt number 0-50 has one static descriptor; a controller's driver
// attaches its chip and a flow handler, and the flow handler runs the
// actions drivers installed.
#pragma once
#include <veska/types.h>
#include <veska/interrupt.h>
#include <veska/wait.h>

#define NR_IRQS_DESC 51

struct irq_chip;
struct irq_desc;
struct irq_domain;
struct module;
struct seq_file;
struct cpumask;
struct msi_msg;

using irq_flow_handler_t = void (*)(irq_desc *desc);

// Trigger types, in `status` and `state`.
inline constexpr u32 IRQ_TYPE_NONE = 0x0;
inline constexpr u32 IRQ_TYPE_EDGE_RISING = 0x1;
inline constexpr u32 IRQ_TYPE_EDGE_FALLING = 0x2;
inline constexpr u32 IRQ_TYPE_EDGE_BOTH = 0x3;
inline constexpr u32 IRQ_TYPE_LEVEL_HIGH = 0x4;
inline constexpr u32 IRQ_TYPE_LEVEL_LOW = 0x8;
inline constexpr u32 IRQ_TYPE_LEVEL_MASK = 0xc;
inline constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;
inline constexpr u32 IRQ_TYPE_PROBE = 0x10;

// `status`: the line's settings, changed through irq_modify_status.
inline constexpr u32 IRQ_LEVEL = 0x100;
inline constexpr u32 IRQ_PER_CPU = 0x200;
inline constexpr u32 IRQ_NOPROBE = 0x400;
inline constexpr u32 IRQ_NOREQUEST = 0x800;
inline constexpr u32 IRQ_NOAUTOEN = 0x1000;
inline constexpr u32 IRQ_NOBALANCE = 0x2000;
inline constexpr u32 IRQ_MOVE_IN_CONTEXT = 0x4000;
inline constexpr u32 IRQ_NESTED = 0x8000;
inline constexpr u32 IRQ_NOTHREAD = 0x10000;
inline constexpr u32 IRQ_PER_CPU_COOKIE = 0x20000;
inline constexpr u32 IRQ_POLLED = 0x40000;
inline constexpr u32 IRQ_UNLAZY_DISABLE = 0x80000;
inline constexpr u32 IRQF_MODIFY_MASK = 0xfff0f;

// `istate`: the core's own bookkeeping.
inline constexpr u32 IRQS_AUTODETECT = 0x1;
inline constexpr u32 IRQS_SPURIOUS_OFF = 0x2;
inline constexpr u32 IRQS_POLLING = 0x8;
inline constexpr u32 IRQS_ONESHOT_LINE = 0x20;
inline constexpr u32 IRQS_REPLAY = 0x40;
inline constexpr u32 IRQS_WAITING = 0x80;
inline constexpr u32 IRQS_PENDING = 0x200;

// `state`: what the controller side sees.
inline constexpr u32 IRQ_DATA_NOBALANCE = 0x400;
inline constexpr u32 IRQ_DATA_PER_CPU = 0x800;
inline constexpr u32 IRQ_DATA_LEVEL = 0x2000;
inline constexpr u32 IRQ_DATA_WAKEUP = 0x4000;
inline constexpr u32 IRQ_DATA_MOVE_IN_CONTEXT = 0x8000;
inline constexpr u32 IRQ_DATA_DISABLED = 0x10000;
inline constexpr u32 IRQ_DATA_MASKED = 0x20000;
inline constexpr u32 IRQ_DATA_INPROGRESS = 0x40000;
inline constexpr u32 IRQ_DATA_WAKE_ARMED = 0x80000;

// Chip flags.
inline constexpr u32 CHIP_SET_TYPE_MASKED = 0x1;
inline constexpr u32 CHIP_EOI_IF_HANDLED = 0x2;
inline constexpr u32 CHIP_SKIP_SET_WAKE = 0x10;
inline constexpr u32 CHIP_ONESHOT_SAFE = 0x20;
inline constexpr u32 CHIP_EOI_THREADED = 0x40;

// Results of set-type.
inline constexpr int IRQ_SET_MASK_OK = 0;
inline constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;
inline constexpr int IRQ_SET_MASK_OK_DONE = 2;

// What every chip operation gets: the line as the controller knows it.
struct irq_data {
  u32 mask;  // the line's bit in a generic chip's registers
  u32 irq;
  unsigned long hwirq;
  u32 *state_use_accessors;  // the descriptor's `state`
  const irq_chip *chip;
  irq_domain *domain;
  void *chip_data;
};

// A controller's operations; an empty slot means the operation is absent.
struct irq_chip {
  const char *name;
  unsigned int (*irq_startup)(irq_data *data);
  void (*irq_shutdown)(irq_data *data);
  void (*irq_enable)(irq_data *data);
  void (*irq_disable)(irq_data *data);
  void (*irq_ack)(irq_data *data);
  void (*irq_mask)(irq_data *data);
  void (*irq_mask_ack)(irq_data *data);
  void (*irq_unmask)(irq_data *data);
  void (*irq_eoi)(irq_data *data);
  int (*irq_set_affinity)(irq_data *data, const cpumask *dest, bool force);
  int (*irq_retrigger)(irq_data *data);
  int (*irq_set_type)(irq_data *data, unsigned int flow_type);
  int (*irq_set_wake)(irq_data *data, unsigned int on);
  void (*irq_bus_lock)(irq_data *data);
  void (*irq_bus_sync_unlock)(irq_data *data);
  void (*irq_cpu_online)(irq_data *data);
  void (*irq_cpu_offline)(irq_data *data);
  void (*irq_suspend)(irq_data *data);
  void (*irq_resume)(irq_data *data);
  void (*irq_pm_shutdown)(irq_data *data);
  void (*irq_calc_mask)(irq_data *data);
  void (*irq_print_chip)(irq_data *data, seq_file *p);
  int (*irq_request_resources)(irq_data *data);
  void (*irq_release_resources)(irq_data *data);
  void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg);
  void (*irq_write_msi_msg)(irq_data *data, msi_msg *msg);
  int (*irq_get_irqchip_state)(irq_data *data, int which, bool *state);
  int (*irq_set_irqchip_state)(irq_data *data, int which, bool state);
  int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info);
  u32 flags;
};

struct irq_desc {
  u32 state;  // IRQ_DATA_* and the trigger type
  void *handler_data;
  irq_data irq_data;
  u32 *kstat_irqs;  // this line's count on the one CPU
  irq_flow_handler_t handle_irq;
  irq_action *action;
  u32 status;  // settings (IRQ_LEVEL ...)
  u32 istate;  // IRQS_*
  u32 depth;   // nested disables; 1 = disabled
  u32 wake_depth;
  u32 irq_count;
  unsigned long last_unhandled;
  u32 irqs_unhandled;
  s32 threads_handled;
  s32 threads_handled_last;
  void *percpu_enabled;
  unsigned long threads_oneshot;
  s32 threads_active;
  waitqueue_head wait_for_threads;  // synchronize_irq waits here for handler threads
  void *dir;               // no per-line /proc directory exists
  module *owner;
  const char *name;
  // To 128 bytes: the dispatcher's look-up of a line's descriptor, on
  // every interrupt, is then a shift rather than a multiplication.
  u32 reserved[3];
};
static_assert(sizeof(irq_desc) == 128);

extern const irq_chip no_irq_chip;
extern const irq_chip dummy_irq_chip;
extern irq_action chained_action;
extern u64 irqs_sum;
extern bool noirqdebug;  // "noirqdebug": the spurious detector is off
// Unclaimed interrupts offered to other lines' handlers: 0 off,
// 1 "irqfixup", 2 "irqpoll".
extern int irqfixup;

// The static descriptor table (kernel/irq/irqdesc.cpp). A lookup is a
// bounds check and an index: every interrupt dispatch makes one.
struct irq_desc_table {
  irq_desc d[NR_IRQS_DESC];
};
extern irq_desc_table irq_descs;
static inline irq_desc *irq_to_desc(unsigned int irq) {
  return irq < NR_IRQS_DESC ? &irq_descs.d[irq] : nullptr;
}
irq_data *irq_get_irq_data(unsigned int irq);
int generic_handle_irq(unsigned int irq);
static inline void generic_handle_irq_desc(irq_desc *desc) { desc->handle_irq(desc); }
u32 irq_stat_count(unsigned int irq);
u32 irq_stat_count_user(unsigned int irq);
static inline u32 irqd_state(const irq_data *d) { return *d->state_use_accessors; }

// Setters: -22 without a descriptor, else 0.
int irq_set_chip(unsigned int irq, const irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
void irq_modify_status(unsigned int irq, u32 clear, u32 set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, int is_chained,
                       const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip,
                                   irq_flow_handler_t handler, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handler, void *data);
static inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip *chip,
                                            irq_flow_handler_t handler) {
  irq_set_chip_and_handler_name(irq, chip, handler, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handler) {
  __irq_set_handler(irq, handler, 0, nullptr);
}
static inline void *irq_desc_get_handler_data(const irq_desc *desc) { return desc->handler_data; }
static inline const irq_chip *irq_desc_get_chip(const irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);

// Chip primitives on a locked descriptor.
int irq_line_startup(irq_desc *desc, bool resend);
void irq_line_shutdown(irq_desc *desc);
void irq_line_enable(irq_desc *desc);
void irq_line_disable(irq_desc *desc);
void irq_line_mask(irq_desc *desc);
void irq_line_unmask(irq_desc *desc);
void irq_line_mask_ack(irq_desc *desc);
void irq_line_unmask_threaded(irq_desc *desc);
void irq_line_resend(irq_desc *desc);
int irq_line_set_trigger(irq_desc *desc, unsigned long type);

// Flow handlers.
void handle_simple_irq(irq_desc *desc);
void handle_level_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_cpu_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
void handle_nested_irq(unsigned int irq);

irq_return_t irq_handle_event(irq_desc *desc);
void irq_wake_thread(unsigned int irq, void *dev_id);

// The nested disable count of a line (a sub-source's enable enables it).
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
// Disables the line and waits for its hard handler only; whether no thread
// of the line is active afterwards.
bool disable_hardirq(unsigned int irq);
// Waits until no handler of the line runs.
void synchronize_irq(unsigned int irq);
// Waits for the hard handler only; whether no thread of the line is active.
bool synchronize_hardirq(unsigned int irq);

// Per-CPU lines (IRQ_PER_CPU_COOKIE): one action whose cookie names a
// per-CPU object, enabled on each CPU by itself. -EINVAL without cookie or
// on another kind of line, -ENOMEM, or a setup error.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *name, void *percpu_dev_id);
// Refused, with a warning, while a CPU still has the line enabled.
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
// A non-zero trigger type is set first.
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

// Counts the line in or out as a wake-up source; the chip is told on the
// first and the last. 0, the chip's error, -ENXIO without set-wake.
int irq_set_irq_wake(unsigned int irq, unsigned int on);
// The controller's own state of the line (pending, active, masked); the
// chip's result, -EINVAL without a descriptor or the operation.
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
// -ENOSYS when the chip has no such operation.
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

// Autoprobe of an unknown device's line: probe_irq_on starts every unused
// probeable line and returns the candidates 0-31; the caller makes its
// device interrupt; probe_irq_off names the line that fired (0 none, its
// negative when several did), probe_irq_mask the lines 0-15 that fired.
unsigned long probe_irq_on();
unsigned int probe_irq_mask(unsigned long val);
int probe_irq_off(unsigned long val);

// Architecture hooks: the report for an interrupt nobody handles, and the
// last step of the descriptor start-up (0 or an error).
void mips_unexpected_irq(unsigned int irq);
int irq_arch_early_init();
// The lowest number a dynamic descriptor allocation starting at `from` may
// use.
unsigned int irq_dyn_lower_bound(unsigned int from);

// Start-up: the descriptor table's defaults. Returns the architecture's
// early hook result.
int irq_descs_early_init();
