// The SoC Ethernet MAC driver's state, shared by its ring, link and MDIO
// parts.
#pragma once
#include <veska/interrupt.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/platform_data/ag71xx.h>
#include <veska/timer.h>
#include <veska/workqueue.h>

struct platform_device;
struct ag71xx_builtin_switch;

struct ag71xx_mdio {
  mii_bus *mii_bus;
  int mii_irq[PHY_MAX_ADDR];
  void *regs;
  ag71xx_mdio_platform_data *pdata;
};

int ag71xx_mdio_raw_read(ag71xx_mdio *am, int addr, int reg);
int ag71xx_mdio_raw_write(ag71xx_mdio *am, int addr, int reg, u16 val);
int ag71xx_mdio_bus_reset(mii_bus *bus);
// The divider index for the clocks (the default when none fits, *found false).
int ag71xx_mdio_divider_index(u32 flags, u32 ref_clock, u32 mdio_clock, bool *found);

// The MAC's registers, as offsets into its block: one list for the data
// path, the MDIO master and the ring code.
namespace ag71xx_regs {
constexpr u32 MAC_CONF1 = 0x00, MAC_CONF2 = 0x04, FRAME_LIMIT = 0x10, MDIO_CONF = 0x20, MDIO_COMMAND = 0x24,
              MDIO_ADDRESS = 0x28, MDIO_WDATA = 0x2c, MDIO_RDATA = 0x30, MDIO_BUSY = 0x34, IF_CONTROL = 0x38,
              STATION_ADDR1 = 0x40, STATION_ADDR2 = 0x44, FIFO_CONF0 = 0x48, FIFO_CONF1 = 0x4c, FIFO_CONF2 = 0x50,
              FIFO_CONF3 = 0x54, FIFO_CONF4 = 0x58, FIFO_CONF5 = 0x5c;
constexpr u32 TX_DMA_RUN = 0x180, TX_DMA_HEAD = 0x184, TX_DMA_STAT = 0x188, RX_DMA_RUN = 0x18c,
              RX_DMA_HEAD = 0x190, RX_DMA_STAT = 0x194, IRQ_MASK = 0x198, IRQ_PENDING = 0x19c,
              RX_FIFO_LEVEL = 0x1a8, RX_ENGINE_STATE = 0x1b0, TX_ENGINE_STATE = 0x1b4;
}  // namespace ag71xx_regs

// One hardware descriptor; a ring slot is 32 bytes.
struct ag71xx_desc {
  u32 data;
  u32 ctrl;
  u32 next;
  u32 pad;
};
static_assert(sizeof(ag71xx_desc) == 16);
constexpr unsigned AG71XX_DESC_SIZE = 32;
constexpr u32 DESC_EMPTY = 1u << 31, DESC_MORE = 1u << 24;

struct ag71xx_slot_info {
  union {
    struct {
      skbuff *skb;
      unsigned long timestamp;
      u32 len;
    } tx;
    struct {
      void *rx_buf;
      u32 dma_addr;
    } rx;
  };
};

struct ag71xx_dma_ring {
  ag71xx_slot_info *slots;
  u8 *descs;
  u32 descs_dma;
  u16 split;
  u16 order;
  u32 curr;
  u32 dirty;
};

struct ag71xx_port {
  // First, so that the poll's context is the port's own address.
  napi_context napi;
  void *regs;
  platform_device *pdev;
  net_device *dev;
  u32 message_mask;
  ag71xx_desc *stop_desc;
  u32 stop_desc_dma;
  ag71xx_dma_ring rx_ring;
  ag71xx_dma_ring tx_ring;
  mii_bus *mii_bus;
  phy_device *phy_dev;
  void *phy_priv;
  ag71xx_builtin_switch *builtin_switch;
  int link, speed, duplex;
  u32 max_frame_len;
  u32 desc_pktlen_mask;
  u32 rx_buf_size;
  delayed_work_item restart_work;
  delayed_work_item link_work;
  wheel_timer oom_timer;
  // Receive-buffer allocations to fail, for the out-of-memory path's tests.
  int refill_fail;
  // What the data path reads of the platform data on every frame, copied
  // at probe: the write-buffer flush, the receive offset, the switch header
  // and stall detection flags.
  void (*ddr_flush)();
  u32 rx_offset;
  bool switch_header;
  bool stall_detect;
};

void ag71xx_tx_reclaim(ag71xx_port *ag, bool flush);
int ag71xx_datapath_up(ag71xx_port *ag);
void ag71xx_datapath_down(ag71xx_port *ag);
void ag71xx_dma_quiesce(ag71xx_port *ag);
void ag71xx_mac_halt(ag71xx_port *ag);
void ag71xx_mac_setup(ag71xx_port *ag);
void ag71xx_apply_link(ag71xx_port *ag, bool update);
void ag71xx_set_station_addr(ag71xx_port *ag, const u8 *mac);
int ag71xx_napi_poll(napi_context *napi, int budget);
netdev_tx_t ag71xx_xmit_frame(skbuff *skb, net_device *dev);
irq_return_t ag71xx_irq_handler(int irq, void *dev_id);
void ag71xx_watchdog_expired(net_device *dev);
void ag71xx_rebuild_work(work_item *work);
void ag71xx_refill_timer(unsigned long data);
int ag71xx_set_mtu(net_device *dev, int new_mtu);
// ethtool entry points (the ethtool dispatcher calls them through the
// device's operations once it has slots for them).
int ag71xx_get_settings(net_device *dev, ethtool_cmd *cmd);
int ag71xx_set_settings(net_device *dev, ethtool_cmd *cmd);
void ag71xx_get_drvinfo(net_device *dev, ethtool_drvinfo *info);
void ag71xx_get_ringparam(net_device *dev, ethtool_ringparam *er);
int ag71xx_set_ringparam(net_device *dev, ethtool_ringparam *er);
u32 ag71xx_get_msglevel(net_device *dev);
void ag71xx_set_msglevel(net_device *dev, u32 msg_level);
