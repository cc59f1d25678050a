// The board's network hardware: both MACs with their MDIO buses, the PHYs,
// the back ends bound to the MACs, capture filters, the GMAC/MII
// configuration block and the monitor commands that act on them.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "net/gmac.h"
#include "net/net_options.h"
#include "net/netdev.h"
#include "net/phy_model.h"
#include "net/switch_model.h"
#include "net/ar8xxx_model.h"
#include "net/rtl_smi_model.h"
#include "net/mv88e6060_model.h"
#include "net/ip17xx_model.h"
#include "net/rtl8306_model.h"
#include "soc/soc_host.h"

namespace emu {

// Plain storage: the GMAC/MII configuration block at 0x18070000.
class GmacConfigBlock : public MmioDevice {
 public:
  static constexpr uint32_t kBase = 0x18070000, kSize = 0x100;
  const char *name() const override { return "gmac-config"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() { regs_ = power_on_; }
  uint32_t word(uint32_t offset) const { return regs_[(offset / 4) % regs_.size()]; }
  // The power-on value of a word (`-reg`), to see which bits a board
  // clears; false outside the block.
  bool preset(uint32_t offset, uint32_t value);
  // With the SGMII SerDes (a board whose e-fuse feeds its calibration):
  // register 0x18 reads its lock flag, bit 15, while the reset register
  // holds neither SGMII reset (bits 0x1000 and 0x100).
  void set_serdes(bool on) { serdes_ = on; }
  void reset_lines(uint32_t value) { serdes_reset_ = value & (kSgmiiReset | kSgmiiAnalogReset); }

 private:
  static constexpr uint32_t kSerdes = 0x18, kSerdesLock = 1u << 15, kSgmiiReset = 0x1000,
                            kSgmiiAnalogReset = 0x100;
  std::array<uint32_t, kSize / 4> regs_{}, power_on_{};
  bool serdes_ = false;
  uint32_t serdes_reset_ = kSgmiiReset | kSgmiiAnalogReset;
};

class Network {
 public:
  // Throws std::runtime_error with a message for the user on bad settings.
  Network(SocHost &host, Bus &bus, uint64_t cpu_hz, const NetOptions &opts);
  ~Network();

  Gmac &gmac(unsigned unit) { return *gmacs_[unit & 1]; }
  GmacConfigBlock &config() { return config_; }
  // The PHYs of "-device phy,bus=mdio-gpio", reached by the GPIO lines'
  // MDIO decoder.
  MdioBus &gpio_mdio() { return gpio_mdio_; }
  // The switch chips on GPIO lines, for the board's pins.
  const std::vector<std::unique_ptr<RtlSmiSwitch>> &smi_chips() const { return smi_chips_; }
  // Power-on state of every MAC and PHY (board reset).
  void reset();
  // The reset controller's register changed: the MAC/DMA and MDIO bits.
  void reset_lines(uint32_t value);
  // Takes input from socket back ends; true when a frame arrived.
  // `host_now` is the host's clock in the board's cycles (0 when the board
  // does not follow it). While the board's clock is more than a
  // millisecond behind it (the host held the emulator up), frames stay in
  // the host's queues until the board's clock has come to that time: a
  // stall never hands the board at one moment what the host sent over a
  // longer time, which would age the board's queues (a slow host may slow
  // the board, never make it drop).
  bool poll(uint64_t host_now = 0);
  std::vector<int> poll_fds() const;
  // Back ends that the host feeds in its own time (tap, socket, monitor).
  bool live() const { return !udp_.empty() || !taps_.empty() || monitor_fd_ >= 0; }
  // A monitor command; returns its reply text (an error message starts
  // with "error:").
  std::string command(const std::string &line);
  NetBackend *backend(const std::string &id);
  void flush();

 private:
  SocHost &host_;
  std::vector<std::unique_ptr<Gmac>> gmacs_;
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<std::unique_ptr<NetBackend>> backends_;
  std::vector<UdpBackend *> udp_;
  std::vector<TapBackend *> taps_;
  // The monitor: its listening socket and connected clients with the
  // partial line each has sent.
  int monitor_fd_ = -1;
  uint64_t lag_;                     // the board's clock may trail the host's by this
  EventQueue::Id input_event_ = 0;  // the host back ends' deferred poll
  std::string monitor_path_;
  std::vector<std::pair<int, std::string>> monitor_clients_;
  bool poll_monitor();
  GmacConfigBlock config_;
  MdioBus gpio_mdio_;
  // The SoC's own switch, on the machines that have one.
  std::unique_ptr<BuiltinSwitch> builtin_;
  std::vector<std::unique_ptr<Ar8xxxSwitch>> chips_;
  std::vector<std::unique_ptr<RtlSmiSwitch>> smi_chips_;
  void make_smi_chips(const NetOptions &o, uint64_t cpu_hz);
  std::vector<std::unique_ptr<Mv88e6060Switch>> marvell_;
  void make_marvell(const SwitchOption &so, uint64_t cpu_hz);
  // The IC+ chips and the RTL8306 on an MDIO bus.
  std::vector<std::unique_ptr<Ip17xxSwitch>> icplus_;
  std::vector<std::unique_ptr<Rtl8306Switch>> rtl8306_;
  void make_mdio_chip(const SwitchOption &so, uint64_t cpu_hz);
  void make_switches(const NetOptions &o, uint64_t cpu_hz);
  // What holds each MAC as a switch's CPU port, and each MDIO address, for
  // refusals that name what is in the way.
  std::string cpu_owner_[2], cpu_owner_board_[2];
  // The PHYs of the switch made from each `switches` entry.
  std::vector<std::function<PhyModel *(unsigned)>> switch_phys_;
  std::map<std::string, std::string> mdio_owner_;  // "mdio0:4" -> owner
  std::string describe(const SwitchOption &so) const;
  // The MAC wired to a switch's CPU port (cpu=, cpu6=): refused when it has
  // a back end or is another switch's already.
  Gmac *cpu_mac(const SwitchOption &so, int unit, const char *setting);
  // Takes the addresses a chip answers at on an MDIO bus.
  void claim_mdio(const SwitchOption &so, const std::string &bus, MdioBus &mdio,
                  const std::vector<unsigned> &addrs);
  void make_chips(const NetOptions &o, uint64_t cpu_hz);
  FILE *mdio_trace_ = nullptr;
  uint32_t reset_bits_ = 0;
};

}  // namespace emu
