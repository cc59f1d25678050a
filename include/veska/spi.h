// The SPI bus: controllers (`spi_master`), the chips on their chip selects
// (`spi_device`), the board descriptions that name them (`spi_board_info`),
// and the messages drivers exchange with them. A controller either brings
// its own queue (a transfer operation) or lets the core queue messages and
// run them through its per-transfer operation, from the controller's pump
// thread or, for synchronous callers, in the caller's own context.
//
// Locks: the board mutex guards the board and controller lists; the add
// mutex serialises the chip-select check of spi_add_device; a controller's
// queue lock (interrupts off) guards its queue and flags; its bus-lock
// mutex is held while a message runs and around a direct flash read.
#pragma once
#include <veska/completion.h>
#include <veska/device.h>
#include <veska/kthread.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/scatterlist.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct spi_master;
struct spi_device;
struct spi_msg;
struct spi_xfer;
struct spi_flash_read_msg;

constexpr int SPI_NAME_SIZE = 32;

// Device mode bits.
constexpr u16 SPI_CPHA = 0x0001;
constexpr u16 SPI_CPOL = 0x0002;
constexpr u16 SPI_MODE_0 = 0;
constexpr u16 SPI_CS_HIGH = 0x0004;
constexpr u16 SPI_LSB_FIRST = 0x0008;
constexpr u16 SPI_3WIRE = 0x0010;
constexpr u16 SPI_TX_DUAL = 0x0100;
constexpr u16 SPI_TX_QUAD = 0x0200;
constexpr u16 SPI_RX_DUAL = 0x0400;
constexpr u16 SPI_RX_QUAD = 0x0800;

// Controller flags.
constexpr u16 SPI_MASTER_HALF_DUPLEX = 0x01;
constexpr u16 SPI_MASTER_NO_RX = 0x02;
constexpr u16 SPI_MASTER_NO_TX = 0x04;
constexpr u16 SPI_MASTER_MUST_RX = 0x08;
constexpr u16 SPI_MASTER_MUST_TX = 0x10;

// A device without a chip-select GPIO uses the controller's own line.
constexpr int SPI_CS_GPIO_NONE = -2;

constexpr int SPI_STATISTICS_HISTO_SIZE = 17;

struct spi_stats {
  spinlock_t lock;  // interrupts off
  unsigned long messages;
  unsigned long transfers;
  unsigned long errors;
  unsigned long timedout;
  unsigned long spi_sync;
  unsigned long spi_sync_immediate;
  unsigned long spi_async;
  u64 bytes;
  u64 bytes_rx;
  u64 bytes_tx;
  unsigned long transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
};

struct spi_device {
  device dev;
  spi_master *master;
  u32 max_speed_hz;
  u8 chip_select;
  u8 bits_per_word;
  u16 mode;
  int irq;
  void *controller_state;
  void *controller_data;
  char modalias[SPI_NAME_SIZE];
  int cs_gpio;
  spi_stats statistics;
};

struct spi_master {
  device dev;
  list_head list;
  s16 bus_num;
  u16 num_chipselect;
  u16 mode_bits;
  u32 bits_per_word_mask;
  u32 min_speed_hz;
  u32 max_speed_hz;
  u16 flags;
  mutex bus_lock_mutex;
  bool bus_lock_flag;

  int (*setup)(spi_device *spi);
  int (*transfer)(spi_device *spi, spi_msg *msg);
  void (*cleanup)(spi_device *spi);
  bool (*can_dma)(spi_master *master, spi_device *spi, spi_xfer *xfer);

  // The core queue: guarded by queue_lock.
  bool queued;
  kthread_worker kworker;
  task_struct *kworker_task;
  kthread_work pump_messages;
  spinlock_t queue_lock;
  list_head queue;
  spi_msg *cur_msg;
  bool idling;
  bool busy;
  bool running;
  bool rt;
  bool cur_msg_prepared;
  bool cur_msg_mapped;
  completion xfer_completion;
  size_t max_dma_len;

  int (*prepare_transfer_hardware)(spi_master *master);
  int (*transfer_one_message)(spi_master *master, spi_msg *msg);
  int (*unprepare_transfer_hardware)(spi_master *master);
  int (*prepare_message)(spi_master *master, spi_msg *msg);
  int (*unprepare_message)(spi_master *master, spi_msg *msg);
  int (*spi_flash_read)(spi_device *spi, spi_flash_read_msg *msg);
  void (*set_cs)(spi_device *spi, bool enable);
  int (*transfer_one)(spi_master *master, spi_device *spi, spi_xfer *xfer);
  void (*handle_err)(spi_master *master, spi_msg *msg);

  int *cs_gpios;
  spi_stats statistics;
  void *dummy_rx;
  void *dummy_tx;
  size_t dummy_rx_len;  // the dummies' allocated sizes
  size_t dummy_tx_len;
};

struct spi_board_info {
  char modalias[SPI_NAME_SIZE];
  const void *platform_data;
  void *controller_data;
  int irq;
  u32 max_speed_hz;
  u16 bus_num;
  u16 chip_select;
  u16 mode;
};

struct spi_device_id {
  char name[SPI_NAME_SIZE];
  unsigned long driver_data;
};

struct spi_driver {
  const spi_device_id *id_table;
  int (*probe)(spi_device *spi);
  int (*remove)(spi_device *spi);
  void (*shutdown)(spi_device *spi);
  device_driver driver;
};

// One transfer of a message.
struct spi_xfer {
  const void *tx_buf;
  void *rx_buf;
  unsigned len;
  dma_addr_t tx_dma;
  dma_addr_t rx_dma;
  sg_table tx_sg;
  sg_table rx_sg;
  unsigned cs_change : 1;
  unsigned tx_nbits : 3;
  unsigned rx_nbits : 3;
  u8 bits_per_word;
  u16 delay_usecs;
  u32 speed_hz;
  list_head transfer_list;
};

struct spi_msg {
  list_head transfers;
  spi_device *spi;
  void (*complete)(void *context);
  void *context;
  unsigned frame_length;
  unsigned actual_length;
  int status;
  list_head queue;
  void *state;
};

struct spi_flash_read_msg {
  void *buf;
  u64 from;
  size_t len;
  size_t retlen;
  u8 read_opcode;
  u8 addr_width;
  u8 dummy_bytes;
  u8 opcode_nbits;
  u8 addr_nbits;
  u8 data_nbits;
};

extern bus_type spi_bus_type;
extern class_ spi_master_class;

static inline spi_device *to_spi_device(device *dev) { return container_of(dev, spi_device, dev); }
static inline spi_driver *to_spi_driver(device_driver *drv) { return container_of(drv, spi_driver, driver); }
static inline void *spi_get_drvdata(spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_set_drvdata(spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
static inline void *spi_master_get_devdata(spi_master *m) { return dev_get_drvdata(&m->dev); }
static inline spi_master *spi_master_get(spi_master *m) {
  return m && get_device(&m->dev) ? m : nullptr;
}
static inline void spi_master_put(spi_master *m) {
  if (m) put_device(&m->dev);
}
static inline void spi_dev_put(spi_device *spi) {
  if (spi) put_device(&spi->dev);
}

static inline void spi_message_init(spi_msg *m) {
  *m = {};
  INIT_LIST_HEAD(&m->transfers);
  INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_add_tail(spi_xfer *t, spi_msg *m) { list_add_tail(&t->transfer_list, &m->transfers); }

// Controllers and devices.
spi_master *spi_alloc_master(device *parent, unsigned size);
[[nodiscard]] int spi_register_master(spi_master *master);
[[nodiscard]] int devm_spi_register_master(device *dev, spi_master *master);
void spi_unregister_master(spi_master *master);
spi_master *spi_busnum_to_master(u16 bus_num);
spi_device *spi_alloc_device(spi_master *master);
[[nodiscard]] int spi_add_device(spi_device *spi);
spi_device *spi_new_device(spi_master *master, const spi_board_info *chip);
void spi_unregister_device(spi_device *spi);
[[nodiscard]] int spi_setup(spi_device *spi);
[[nodiscard]] int spi_board_info_register(const spi_board_info *info, unsigned n);
[[nodiscard]] int __spi_register_driver(module *owner, spi_driver *sdrv);
#define spi_register_driver(drv) __spi_register_driver(nullptr, (drv))
void spi_unregister_driver(spi_driver *sdrv);
const spi_device_id *spi_get_device_id(const spi_device *sdev);
void spi_statistics_add_transfer_stats(spi_stats *stats, spi_xfer *xfer, spi_master *master);

// Messages.
[[nodiscard]] int spi_sync(spi_device *spi, spi_msg *msg);
[[nodiscard]] int spi_sync_locked(spi_device *spi, spi_msg *msg);
[[nodiscard]] int spi_async(spi_device *spi, spi_msg *msg);
[[nodiscard]] int spi_async_locked(spi_device *spi, spi_msg *msg);
int spi_bus_lock(spi_master *master);
int spi_bus_unlock(spi_master *master);
[[nodiscard]] int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);
[[nodiscard]] int spi_flash_read(spi_device *spi, spi_flash_read_msg *msg);
static inline bool spi_flash_read_supported(spi_device *spi) { return spi->master->spi_flash_read != nullptr; }

// For controller drivers.
void spi_finalize_current_transfer(spi_master *master);
void spi_finalize_current_message(spi_master *master);
spi_msg *spi_get_next_queued_message(spi_master *master);
int spi_master_suspend(spi_master *master);
int spi_master_resume(spi_master *master);

// The core's internals shared between its files.
int spi_master_initialize_queue(spi_master *master);
int spi_destroy_queue(spi_master *master);
void spi_set_cs(spi_device *spi, bool enable);
int spi_write_then_read_init();
void spi_write_then_read_exit();
// How many bytes spi_write_then_read allocated instead of using the shared
// buffer, last time it had to (0 before that): for the self-tests.
extern unsigned spi_write_then_read_last_alloc;
