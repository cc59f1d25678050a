// The SoC's Ethernet MAC (GE0 at 0x19000000 on IP4, GE1 at 0x1a000000 on
// IP5): the DMA engines walking descriptor rings in RAM, the interrupt
// status and mask, the MDIO master at offsets 0x20-0x34 with the PHYs of
// its bus, and the wire to a network back end.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus.h"
#include "net/netdev.h"
#include "net/phy_model.h"
#include "soc/soc_host.h"

namespace emu {

// The 32 addresses of one MDIO bus; an empty address reads 0xffff.
class MdioBus {
 public:
  void attach(unsigned addr, MdioTarget *phy) { phys_[addr & 31] = phy; }
  MdioTarget *phy(unsigned addr) const { return phys_[addr & 31]; }
  uint16_t read(unsigned addr, unsigned reg);
  void write(unsigned addr, unsigned reg, uint16_t value);
  // Optional log of every cycle.
  void set_trace(FILE *f, const char *name) { trace_ = f, name_ = name; }
  FILE *trace() const { return trace_; }

 private:
  std::array<MdioTarget *, 32> phys_{};
  FILE *trace_ = nullptr;
  const char *name_ = "";
};

struct GmacCounters {
  uint64_t tx_frames = 0, tx_bytes = 0, rx_frames = 0, rx_bytes = 0;
  uint64_t lost_overflow = 0, lost_too_long = 0, lost_stopped = 0, lost_link_down = 0;
};

class Gmac : public MmioDevice {
 public:
  static constexpr uint32_t kBase0 = 0x19000000, kBase1 = 0x1a000000, kSize = 0x200;
  // Registers.
  static constexpr uint32_t kMacConf1 = 0x00, kMacConf2 = 0x04, kFrameLimit = 0x10, kMdioConf = 0x20,
                            kMdioCommand = 0x24, kMdioAddress = 0x28, kMdioWdata = 0x2c, kMdioRdata = 0x30,
                            kMdioBusy = 0x34, kIfControl = 0x38, kTxRun = 0x180, kTxHead = 0x184,
                            kTxStat = 0x188, kRxRun = 0x18c, kRxHead = 0x190, kRxStat = 0x194, kIrqMask = 0x198,
                            kIrqPending = 0x19c, kRxFifoLevel = 0x1a8, kRxEngineState = 0x1b0,
                            kTxEngineState = 0x1b4;

  Gmac(SocHost &host, Bus &bus, unsigned unit, uint64_t cpu_hz);
  const char *name() const override { return unit_ ? "gmac1" : "gmac0"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  // Power-on state (also while the reset controller holds the MAC or DMA bits).
  void reset();
  void set_in_reset(bool held);
  MdioBus &mdio() { return mdio_; }
  void attach(NetBackend *be);
  NetBackend *backend() const { return backend_; }
  // A frame from the wire (without FCS).
  void receive(const std::vector<uint8_t> &frame);
  const GmacCounters &counters() const { return counters_; }
  bool rx_running() const { return regs_[kRxRun / 4] != 0; }
  // A frame arriving now would not overflow the ring.
  bool rx_room();

  enum class Fault { tx_stall, tx_bus_error, rx_bus_error, mdio_stuck };
  void set_fault(Fault f, bool on);

 private:
  void update_irq();
  void kick_tx();
  void tx_step();
  unsigned speed_mbps() const;
  // Cycles a frame of `bytes` (as handed over, without its check sequence
  // when the MAC adds one) takes on the wire at the programmed speed.
  uint64_t frame_cycles(size_t bytes);
  bool ram_read32(uint32_t addr, uint32_t &v);
  bool ram_write32(uint32_t addr, uint32_t v);
  uint8_t *ram_span(uint32_t addr, uint32_t len);

  SocHost &host_;
  Bus &bus_;
  unsigned unit_;
  uint64_t cpu_hz_;
  MdioBus mdio_;
  NetBackend *backend_ = nullptr;
  std::array<uint32_t, kSize / 4> regs_{};
  unsigned tx_count_ = 0, rx_count_ = 0;  // descriptors sent / frames received, not yet acked
  uint32_t tx_flags_ = 0, rx_flags_ = 0;  // the other status bits
  bool tx_busy_ = false, rx_started_once_ = false, in_reset_ = false;
  uint64_t tx_free_at_ = 0;
  uint64_t tx_wire_rem_ = 0;  // the fraction of a cycle carried, in bits times cpu_hz_
  EventQueue::Id tx_event_ = 0;
  bool fault_tx_stall_ = false, fault_tx_bus_ = false, fault_rx_bus_ = false, fault_mdio_stuck_ = false;
  uint64_t mdio_busy_until_ = 0;
  GmacCounters counters_;
};

// The CRC-32 of Ethernet frames.
uint32_t ether_crc32(const uint8_t *data, size_t len);

}  // namespace emu
