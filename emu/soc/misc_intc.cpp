/*
 * Keeps request bits from event sources, level sources and the second-level groups, and turns them
 * into CPU interrupt lines. The setters and register writes change one word, then call update(),
 * which tells the host about a line just when its level differs from the cached one.
 */
#include "soc/misc_intc.h"

namespace emu {

void MiscIntc::reset() {
  // Drives the lines low without consulting the cached levels, so cache and host agree again.
  latched_ = levels_ = enable_ = group_ = 0;
  ip6_ = ip2_ = ip3_ = false;
  host_.set_cpu_irq(kCpuLineIp6, false);
  if (soc_has_ip2_group(soc_)) host_.set_cpu_irq(kCpuLineIp2, false);
  if (soc_has_ip3_group(soc_)) host_.set_cpu_irq(kCpuLineIp3, false);
}

void MiscIntc::set_level(unsigned bit, bool asserted) {
  uint32_t m = 1u << bit;
  levels_ = asserted ? levels_ | m : levels_ & ~m;
  update();
}

void MiscIntc::raise(unsigned bit) {
  latched_ |= 1u << bit;
  update();
}

void MiscIntc::set_group_source(uint32_t mask, bool asserted) {
  group_ = asserted ? group_ | mask : group_ & ~mask;
  update();
}

void MiscIntc::write_status(uint32_t v) {
  latched_ &= v;
  update();
}

void MiscIntc::write_enable(uint32_t v) {
  enable_ = v;
  update();
}

void MiscIntc::update() {
  bool ip6 = (status() & enable_) != 0;
  if (ip6 != ip6_) host_.set_cpu_irq(kCpuLineIp6, ip6_ = ip6);
  if (soc_has_ip2_group(soc_)) {
    bool ip2 = (group_ & kIp2GroupMask) != 0;
    if (ip2 != ip2_) host_.set_cpu_irq(kCpuLineIp2, ip2_ = ip2);
  }
  if (soc_has_ip3_group(soc_)) {
    bool ip3 = (group_ & kIp3GroupMask) != 0;
    if (ip3 != ip3_) host_.set_cpu_irq(kCpuLineIp3, ip3_ = ip3);
  }
}

}  // namespace emu
