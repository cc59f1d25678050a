// The two built-in controllers: "none" for lines nobody has set up, whose
// acknowledge reports the stray interrupt, and "dummy", which does nothing.
#include <veska/irq.h>
#include "internals.h"

namespace {

unsigned int noop_startup(irq_data *) { return 0; }
void noop(irq_data *) {}
void ack_bad(irq_data *d) { irq_desc_report_bad(d->irq); }

}  // namespace

constinit const irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_startup,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = CHIP_SKIP_SET_WAKE,
};

constinit const irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_startup,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = CHIP_SKIP_SET_WAKE,
};
