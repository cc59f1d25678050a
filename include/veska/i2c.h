// The I2C bus: adapters (one per two-wire bus), the chips on them
// (`i2c_client`), the drivers that bind to chips by name, the board
// descriptions that name chips before their bus exists, and the transfer
// and SMBus calls. Every SMBus call on a bus without a native SMBus
// operation is built out of plain messages.
//
// Locks: the core mutex guards the bus-number map and serialises
// driver/adapter notification (detection); the board semaphore guards the
// board list (writers: board code and start-up; readers: adapter
// registration); an adapter's user-space lock guards its list of clients
// made through "new_device"; the root adapter's bus lock (priority
// inheriting) is held across every transfer. docs/i2c.md has the life
// cycles.
#pragma once
#include <veska/completion.h>
#include <veska/device.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rtmutex.h>
#include <veska/types.h>

struct i2c_adapter;
struct i2c_client;
struct i2c_board_info;
struct module;

constexpr int I2C_NAME_SIZE = 20;

// Client flags.
constexpr u16 I2C_CLIENT_PEC = 0x0004;
constexpr u16 I2C_CLIENT_TEN = 0x0010;
constexpr u16 I2C_CLIENT_SLAVE = 0x0020;
constexpr u16 I2C_CLIENT_WAKE = 0x0080;
constexpr u16 I2C_CLIENT_SCCB = 0x9000;

// Encoded-address bits (names and busy checks).
constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xa000;
constexpr u16 I2C_ADDR_OFFSET_SLAVE = 0x1000;

// Adapter classes.
constexpr unsigned I2C_CLASS_HWMON = 0x001;
constexpr unsigned I2C_CLASS_SPD = 0x080;
constexpr unsigned I2C_CLASS_DEPRECATED = 0x100;

// Ends an address list.
constexpr u16 I2C_CLIENT_END = 0xfffe;

// Message flags.
constexpr u16 I2C_M_RD = 0x0001;
constexpr u16 I2C_M_TEN = 0x0010;
constexpr u16 I2C_M_RECV_LEN = 0x0400;
constexpr u16 I2C_M_NO_RD_ACK = 0x0800;
constexpr u16 I2C_M_IGNORE_NAK = 0x1000;
constexpr u16 I2C_M_REV_DIR_ADDR = 0x2000;
constexpr u16 I2C_M_NOSTART = 0x4000;

// Functionality bits.
constexpr u32 I2C_FUNC_I2C = 0x00000001;
constexpr u32 I2C_FUNC_10BIT_ADDR = 0x00000002;
constexpr u32 I2C_FUNC_PROTOCOL_MANGLING = 0x00000004;
constexpr u32 I2C_FUNC_SMBUS_PEC = 0x00000008;
constexpr u32 I2C_FUNC_NOSTART = 0x00000010;
constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_FUNC_SMBUS_PROC_CALL = 0x00800000;
constexpr u32 I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000;
constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_FUNC_SMBUS_BYTE = I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE;
constexpr u32 I2C_FUNC_SMBUS_BYTE_DATA = I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
constexpr u32 I2C_FUNC_SMBUS_WORD_DATA = I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA;
constexpr u32 I2C_FUNC_SMBUS_EMUL = 0x0eff0008;

// SMBus directions and protocols.
constexpr char I2C_SMBUS_WRITE = 0;
constexpr char I2C_SMBUS_READ = 1;
constexpr int I2C_SMBUS_QUICK = 0;
constexpr int I2C_SMBUS_BYTE = 1;
constexpr int I2C_SMBUS_BYTE_DATA = 2;
constexpr int I2C_SMBUS_WORD_DATA = 3;
constexpr int I2C_SMBUS_PROC_CALL = 4;
constexpr int I2C_SMBUS_BLOCK_DATA = 5;
constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;
constexpr int I2C_SMBUS_BLOCK_MAX = 32;

union i2c_smbus_data {
  u8 byte;
  u16 word;
  u8 block[I2C_SMBUS_BLOCK_MAX + 2];  // count first, then the data; one spare for PEC
};

// One segment of a transfer.
struct i2c_xfer_msg {
  u16 addr;
  u16 flags;
  u16 len;
  u8 *buf;
};

// Quirk flags of an adapter's limits.
constexpr u64 I2C_AQ_COMB = 0x1;
constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x2;
constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x4;
constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x8;

struct i2c_adapter_limits {
  u64 flags;
  int max_num_msgs;
  u16 max_write_len;
  u16 max_read_len;
  u16 max_comb_1st_msg_len;
  u16 max_comb_2nd_msg_len;
};

struct i2c_algo_ops {
  int (*master_xfer)(i2c_adapter *adap, i2c_xfer_msg *msgs, int num);
  int (*smbus_xfer)(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command, int protocol,
                    i2c_smbus_data *data);
  u32 (*functionality)(i2c_adapter *adap);
};

struct i2c_recovery_desc {
  int (*recover_bus)(i2c_adapter *adap);
  int (*get_scl)(i2c_adapter *adap);
  void (*set_scl)(i2c_adapter *adap, int val);
  int (*get_sda)(i2c_adapter *adap);
  void (*prepare_recovery)(i2c_adapter *adap);
  void (*unprepare_recovery)(i2c_adapter *adap);
  int scl_gpio;
  int sda_gpio;
};

struct i2c_adapter {
  module *owner;
  unsigned int class_;
  const i2c_algo_ops *algo;
  void *algo_data;
  // Held across every transfer on this bus (and its child buses).
  rt_mutex bus_lock;
  int timeout;  // ticks
  int retries;
  device dev;
  int nr;
  char name[48];
  completion dev_released;
  // Guards userspace_clients.
  struct mutex userspace_clients_lock;
  list_head userspace_clients;
  i2c_recovery_desc *bus_recovery_info;
  const i2c_adapter_limits *quirks;
};

struct i2c_client {
  u16 flags;
  u16 addr;
  char name[I2C_NAME_SIZE];
  i2c_adapter *adapter;
  device dev;
  int irq;
  list_head detected;
};

struct i2c_id_entry {
  char name[I2C_NAME_SIZE];
  unsigned long driver_data;
};

struct i2c_board_info {
  char type[I2C_NAME_SIZE];
  u16 flags;
  u16 addr;
  void *platform_data;
  void *archdata;
  device_node *of_node;
  fwnode_handle *fwnode;
  int irq;
};

struct i2c_client_driver {
  unsigned int class_;
  int (*attach_adapter)(i2c_adapter *adap);
  int (*probe)(i2c_client *client, const i2c_id_entry *id);
  int (*remove)(i2c_client *client);
  void (*shutdown)(i2c_client *client);
  void (*alert)(i2c_client *client, unsigned int data);
  int (*command)(i2c_client *client, unsigned int cmd, void *arg);
  device_driver driver;
  const i2c_id_entry *id_table;
  int (*detect)(i2c_client *client, i2c_board_info *info);
  const unsigned short *address_list;
  list_head clients;
};

extern bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;

static inline i2c_adapter *to_i2c_adapter(device *d) { return container_of(d, i2c_adapter, dev); }
static inline i2c_client *to_i2c_client(device *d) { return container_of(d, i2c_client, dev); }
static inline i2c_client_driver *to_i2c_driver(device_driver *d) { return container_of(d, i2c_client_driver, driver); }
static inline void *i2c_get_clientdata(const i2c_client *c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(i2c_client *c, void *data) { dev_set_drvdata(&c->dev, data); }
static inline void *i2c_get_adapdata(const i2c_adapter *a) { return dev_get_drvdata(&a->dev); }
static inline void i2c_set_adapdata(i2c_adapter *a, void *data) { dev_set_drvdata(&a->dev, data); }
static inline int i2c_adapter_id(const i2c_adapter *a) { return a->nr; }
static inline u32 i2c_get_functionality(i2c_adapter *a) { return a->algo->functionality(a); }
static inline bool i2c_check_functionality(i2c_adapter *a, u32 func) { return (func & i2c_get_functionality(a)) == func; }

// Adapters.
[[nodiscard]] int i2c_add_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_add_numbered_adapter(i2c_adapter *adap);
void i2c_del_adapter(i2c_adapter *adap);
i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter *adap);
i2c_adapter *i2c_verify_adapter(device *dev);
i2c_adapter *i2c_parent_is_i2c_adapter(const i2c_adapter *adap);
void i2c_lock_adapter(i2c_adapter *adap);
void i2c_unlock_adapter(i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data));
i2c_adapter *of_find_i2c_adapter_by_node(device_node *node);
i2c_adapter *of_get_i2c_adapter_by_node(device_node *node);

// Clients.
i2c_client *i2c_new_device(i2c_adapter *adap, const i2c_board_info *info);
i2c_client *i2c_new_dummy(i2c_adapter *adap, u16 address);
i2c_client *i2c_new_probed_device(i2c_adapter *adap, i2c_board_info *info, const unsigned short *addr_list,
                                  int (*probe)(i2c_adapter *adap, unsigned short addr));
void i2c_unregister_device(i2c_client *client);
i2c_client *i2c_verify_client(device *dev);
i2c_client *i2c_use_client(i2c_client *client);
void i2c_release_client(i2c_client *client);
void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg);
i2c_client *of_find_i2c_device_by_node(device_node *node);

// Drivers.
[[nodiscard]] int i2c_register_driver(module *owner, i2c_client_driver *driver);
void i2c_del_driver(i2c_client_driver *driver);
#define i2c_add_driver(driver) i2c_register_driver(nullptr, (driver))

// Board code: descriptions for a bus that is registered later.
[[nodiscard]] int i2c_board_info_register(int busnum, const i2c_board_info *info, unsigned len);

// Transfers.
[[nodiscard]] int i2c_transfer(i2c_adapter *adap, i2c_xfer_msg *msgs, int num);
[[nodiscard]] int __i2c_transfer(i2c_adapter *adap, i2c_xfer_msg *msgs, int num);
[[nodiscard]] int i2c_master_send(const i2c_client *client, const char *buf, int count);
[[nodiscard]] int i2c_master_recv(const i2c_client *client, char *buf, int count);
[[nodiscard]] s32 i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                                 int protocol, i2c_smbus_data *data);
s32 i2c_smbus_read_byte(const i2c_client *client);
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values);
int i2c_probe_func_quick_read(i2c_adapter *adap, unsigned short addr);
// The probe detection and i2c_new_probed_device use when given none.
int i2c_default_probe(i2c_adapter *adap, unsigned short addr);
// CRC-8 (x^8 + x^2 + x + 1) over data, continuing from crc.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);

// Bus recovery.
int i2c_recover_bus(i2c_adapter *adap);
int i2c_generic_scl_recovery(i2c_adapter *adap);
int i2c_generic_gpio_recovery(i2c_adapter *adap);
