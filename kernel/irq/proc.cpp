// The interrupt core's side of /proc/interrupts: a header, one line per
// line that is in use or has fired, then the architecture's error line.
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/irqflags.h>
#include <veska/interrupt.h>
#include <veska/seq_file.h>
#include <mips/irq.h>


int show_interrupts(seq_file *p, void *v) {
  int i = (int)*(loff_t *)v;
  int prec = 3;
  for (int j = 1000; prec < 10 && j <= NR_IRQS_DESC; j *= 10) prec++;
  if (i == 0) {
    seq_printf(p, "%*s", prec + 8, "");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
  }
  if (i == NR_IRQS_DESC) {
    mips_show_irq_err_count(p, prec);
    return 0;
  }
  irq_desc *desc = irq_to_desc((unsigned)i);
  if (!desc) return 0;
  irq_save_guard g;
  u32 count = desc->kstat_irqs ? *desc->kstat_irqs : 0;
  irq_action *action = desc->action;
  if ((!action || action == &chained_action) && !count) return 0;
  seq_printf(p, "%*d: ", prec, i);
  seq_printf(p, "%10u ", count);
  const irq_chip *chip = desc->irq_data.chip;
  if (chip) {
    if (chip->irq_print_chip) chip->irq_print_chip(&desc->irq_data, p);
    else if (chip->name) seq_printf(p, " %8s", chip->name);
    else seq_printf(p, " %8s", "-");
  } else {
    seq_printf(p, " %8s", "None");
  }
  if (desc->irq_data.domain) seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
  if (desc->name) seq_printf(p, "-%-8s", desc->name);
  if (action) {
    seq_printf(p, "  %s", action->name);
    while ((action = action->next) != nullptr) seq_printf(p, ", %s", action->name);
  }
  seq_putc(p, '\n');
  return 0;
}
