// The SoC's interrupt fabric: the miscellaneous controller in the reset block
// (status 0x10, enable 0x14, its output on CPU line IP6) and, on AR934x and
// later, the second-level status word at reset block 0xac whose groups drive
// IP2 (and IP3 on QCA955x, QCA956x and TP9343).
#pragma once
#include <cstdint>

#include "soc/soc_host.h"
#include "soc/soc_info.h"

namespace emu {

class MiscIntc {
 public:
  MiscIntc(const SocInfo &soc, SocHost &host) : soc_(soc), host_(host) {}

  void reset();

  // A level-sensitive source (UART, GPIO): its status bit follows the line,
  // so the status reads as the device's request and clearing it in software
  // does not lose a request that is still asserted.
  void set_level(unsigned bit, bool asserted);
  // An event source (timers, watchdog): latches its status bit until
  // software writes the bit to 0.
  void raise(unsigned bit);

  // A source of the second-level status word (bits of 0xac).
  void set_group_source(uint32_t mask, bool asserted);

  uint32_t status() const { return latched_ | levels_; }
  uint32_t enable() const { return enable_; }
  uint32_t group_status() const { return group_; }

  // Register accesses forwarded by the reset block.
  void write_status(uint32_t v);  // bits written as 0 are cleared
  void write_enable(uint32_t v);

 private:
  void update();

  const SocInfo &soc_;
  SocHost &host_;
  uint32_t latched_ = 0, levels_ = 0, enable_ = 0, group_ = 0;
  bool ip6_ = false, ip2_ = false, ip3_ = false;
};

}  // namespace emu
