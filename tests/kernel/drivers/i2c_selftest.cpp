// I2C: bus numbering with board descriptions, client names and files,
// driver binding and the order of removal; the bit-banging algorithm's
// wire sequences, retries, timeouts and line test against a software
// slave; SMBus emulation with PEC, quirks and retries; detection,
// "new_device"/"delete_device" and bus recovery.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/i2c-algo-bit.h>
#include <veska/i2c.h>
#include <veska/module.h>
#include <veska/irqflags.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include <mips/mipsregs.h>

#include "bench_window.h"
#include "gpio_test.h"
#include "i2c_soft_slave.h"
#include "log_search.h"
#include "sysfs_file.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {




// A software slave and the adapter over it, added for one case.
struct soft_bus {
  soft_slave slave;
  i2c_adapter adap;
};

soft_bus *soft_bus_new(const char *name) {
  soft_bus *b = (soft_bus *)kzalloc(sizeof *b, GFP_KERNEL);
  if (!b) return nullptr;
  b->slave = soft_slave{};
  b->slave.setup(&b->adap, name);
  return b;
}

// A test adapter whose transfer answers from a script.
struct script_adap {
  i2c_adapter adap;
  int calls;
  int answer;
};

int script_xfer(i2c_adapter *adap, i2c_xfer_msg *, int num) {
  script_adap *s = container_of(adap, script_adap, adap);
  s->calls++;
  return s->answer ? s->answer : num;
}
u32 script_func(i2c_adapter *) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }
constinit const i2c_algo_ops script_algo = {.master_xfer = script_xfer, .smbus_xfer = nullptr,
                                            .functionality = script_func};

void script_init(script_adap *s, const char *name, int nr) {
  memset(s, 0, sizeof *s);
  strscpy(s->adap.name, name, sizeof s->adap.name);
  s->adap.algo = &script_algo;
  s->adap.nr = nr;
}

// A driver binding "tchip" by name, counting what it sees.
int tchip_probes, tchip_removes;
int tchip_probe(i2c_client *, const i2c_id_entry *) {
  tchip_probes++;
  return 0;
}
int tchip_remove(i2c_client *) {
  tchip_removes++;
  return 0;
}
constinit const i2c_id_entry tchip_ids[] = {{"tchip", 0}, {"", 0}};

// The order in which clients leave the bus.
char removed[4][24];
int nremoved;
int removal_notify(notifier_block *, unsigned long action, void *data) {
  device *dev = (device *)data;
  i2c_client *c = i2c_verify_client(dev);
  if (action == BUS_NOTIFY_DEL_DEVICE && c && nremoved < 4) strscpy(removed[nremoved++], c->name, 24);
  return 0;
}
notifier_block removal_nb = {.notifier_call = removal_notify, .next = nullptr, .priority = 0};

}  // namespace

SELFTEST(i2c, numbers_names_and_files) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  // Board descriptions for bus 7 keep automatic numbers above it.
  i2c_board_info bi[1] = {};
  strscpy(bi[0].type, "tchip", sizeof bi[0].type);
  bi[0].addr = 0x50;
  ASSERT_TRUE(i2c_board_info_register(7, bi, 1) == 0);
  EXPECT_EQ(i2c_board_info_register(7, bi, 0), 0);
  static script_adap dyn, seven, twice;
  script_init(&dyn, "tdyn", -1);
  ASSERT_TRUE(i2c_add_adapter(&dyn.adap) == 0);
  EXPECT_TRUE(dyn.adap.nr >= 8);
  script_init(&seven, "tseven", 7);
  ASSERT_TRUE(i2c_add_numbered_adapter(&seven.adap) == 0);
  EXPECT_EQ(seven.adap.timeout, 100);
  script_init(&twice, "ttwice", 7);
  EXPECT_EQ(i2c_add_numbered_adapter(&twice.adap), -EBUSY);
  // The board's client exists on bus 7 with its files.
  char buf[64];
  EXPECT_STREQ(sysfs_get("/sys/bus/i2c/devices/7-0050/name", buf, sizeof buf), "tchip\n");
  EXPECT_STREQ(sysfs_get("/sys/bus/i2c/devices/7-0050/modalias", buf, sizeof buf), "i2c:tchip\n");
  EXPECT_STREQ(sysfs_get("/sys/bus/i2c/devices/i2c-7/name", buf, sizeof buf), "tseven\n");
  // Bad adapters.
  static script_adap bad;
  u64 mark = log_seq_now();
  script_init(&bad, "", -1);
  EXPECT_EQ(i2c_add_adapter(&bad.adap), -EINVAL);
  EXPECT_EQ(logged_since(mark, "i2c-core: Attempt to register an adapter with no name!"), 1);
  script_init(&bad, "tnoalgo", -1);
  bad.adap.algo = nullptr;
  EXPECT_EQ(i2c_add_adapter(&bad.adap), -EINVAL);
  EXPECT_EQ(logged_since(mark, "i2c-core: Attempt to register adapter 'tnoalgo' with no algo!"), 1);
  // Addresses: invalid ones, a used one, a ten-bit name.
  i2c_board_info info = {};
  strscpy(info.type, "tother", sizeof info.type);
  const u16 invalid[] = {0x00, 0x80};
  for (u16 a : invalid) {
    info.addr = a;
    mark = log_seq_now();
    EXPECT_TRUE(i2c_new_device(&seven.adap, &info) == nullptr);
    char want[48];
    snprintf(want, sizeof want, "Invalid 7-bit I2C address 0x%02x", a);
    EXPECT_EQ(logged_since(mark, want), 1);
  }
  info.addr = 0x50;
  mark = log_seq_now();
  EXPECT_TRUE(i2c_new_device(&seven.adap, &info) == nullptr);
  EXPECT_EQ(logged_since(mark, "Failed to register i2c client tother at 0x50 (-16)"), 1);
  info.flags = I2C_CLIENT_TEN;
  i2c_client *ten = i2c_new_device(&seven.adap, &info);
  ASSERT_TRUE(ten != nullptr);
  EXPECT_STREQ(dev_name(&ten->dev), "7-a050");
  EXPECT_TRUE(i2c_verify_client(&ten->dev) == ten);
  EXPECT_TRUE(i2c_verify_adapter(&ten->dev) == nullptr);
  EXPECT_TRUE(i2c_get_adapter(7) == &seven.adap);
  i2c_put_adapter(&seven.adap);
  // A driver in a module: getting the adapter pins the module, putting it
  // lets go, and a module on its way out gives no adapter.
  static module owner;
  owner.state = MODULE_STATE_LIVE;
  owner.refcnt = 1;
  seven.adap.owner = &owner;
  EXPECT_TRUE(i2c_get_adapter(7) == &seven.adap);
  EXPECT_EQ(owner.refcnt, 2);
  i2c_put_adapter(&seven.adap);
  EXPECT_EQ(owner.refcnt, 1);
  owner.state = MODULE_STATE_GOING;
  EXPECT_TRUE(i2c_get_adapter(7) == nullptr);
  EXPECT_EQ(owner.refcnt, 1);
  seven.adap.owner = nullptr;
  i2c_del_adapter(&seven.adap);
  EXPECT_FALSE(path_exists("/sys/bus/i2c/devices/7-0050"));
  EXPECT_FALSE(path_exists("/sys/bus/i2c/devices/7-a050"));
  EXPECT_TRUE(i2c_get_adapter(7) == nullptr);
  // The board description comes back with the bus.
  script_init(&seven, "tseven", 7);
  ASSERT_TRUE(i2c_add_numbered_adapter(&seven.adap) == 0);
  EXPECT_TRUE(path_exists("/sys/bus/i2c/devices/7-0050"));
  i2c_del_adapter(&seven.adap);
  i2c_del_adapter(&dyn.adap);
}

SELFTEST(i2c, drivers_bind_and_removal_order) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  static script_adap s;
  script_init(&s, "tbind", -1);
  ASSERT_TRUE(i2c_add_adapter(&s.adap) == 0);
  static i2c_client_driver drv;
  memset(&drv, 0, sizeof drv);
  drv.driver.name = "tchip";
  drv.probe = tchip_probe;
  drv.remove = tchip_remove;
  drv.id_table = tchip_ids;
  tchip_probes = tchip_removes = 0;
  ASSERT_TRUE(i2c_add_driver(&drv) == 0);
  // A dummy at a second address of the chip, bound to "dummy", made
  // before the chip's own client.
  i2c_client *dummy = i2c_new_dummy(&s.adap, 0x21);
  ASSERT_TRUE(dummy != nullptr);
  i2c_board_info info = {};
  strscpy(info.type, "tchip", sizeof info.type);
  info.addr = 0x20;
  i2c_client *real = i2c_new_device(&s.adap, &info);
  ASSERT_TRUE(real != nullptr);
  EXPECT_EQ(tchip_probes, 1);
  EXPECT_TRUE(real->dev.driver == &drv.driver);
  EXPECT_STREQ(dummy->dev.driver ? dummy->dev.driver->name : "", "dummy");
  EXPECT_EQ(i2c_use_client(dummy), dummy);
  i2c_release_client(dummy);
  // The dummy is listed first; the real client still leaves before it.
  nremoved = 0;
  ASSERT_TRUE(bus_register_notifier(&i2c_bus_type, &removal_nb) == 0);
  i2c_del_adapter(&s.adap);
  (void)bus_unregister_notifier(&i2c_bus_type, &removal_nb);
  EXPECT_EQ(nremoved, 2);
  EXPECT_STREQ(removed[0], "tchip");
  EXPECT_STREQ(removed[1], "dummy");
  EXPECT_EQ(tchip_removes, 1);
  i2c_del_driver(&drv);
}

SELFTEST(i2c, bit_banging_on_the_wires) {
  soft_bus *b = soft_bus_new("tbit");
  ASSERT_TRUE(b != nullptr);
  soft_slave &sl = b->slave;
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  EXPECT_EQ(b->adap.retries, 3);
  EXPECT_EQ(i2c_get_functionality(&b->adap), 0x0FFF801Fu);
  u8 data[4];
  // A seven-bit read of 0x50 sends 0xa1; with 0x2000 it sends 0xa0.
  i2c_xfer_msg rd = {0x50, I2C_M_RD, 1, data};
  EXPECT_EQ(i2c_transfer(&b->adap, &rd, 1), 1);
  EXPECT_EQ(sl.trace[0], soft_slave::EV_START);
  EXPECT_EQ(sl.trace[1], 0xa1 | soft_slave::EV_ACK);
  sl.clear_trace();
  rd.flags = I2C_M_RD | I2C_M_REV_DIR_ADDR;
  (void)i2c_transfer(&b->adap, &rd, 1);
  EXPECT_EQ(sl.trace[1], 0xa0 | soft_slave::EV_ACK);
  // Ten-bit read from 0x2a5: 0xf4, 0xa5, repeated start, 0xf5.
  sl.addr = 0x2a5;
  sl.ten_bit = true;
  sl.clear_trace();
  rd = {0x2a5, I2C_M_RD | I2C_M_TEN, 1, data};
  EXPECT_EQ(i2c_transfer(&b->adap, &rd, 1), 1);
  const u16 ten[] = {soft_slave::EV_START, 0xf4 | soft_slave::EV_ACK, 0xa5 | soft_slave::EV_ACK,
                     soft_slave::EV_RESTART, 0xf5 | soft_slave::EV_ACK};
  for (unsigned i = 0; i < ARRAY_SIZE(ten); i++) EXPECT_EQ(sl.trace[i], ten[i]);
  // An address nobody has: four tries with stop and start between.
  sl.clear_trace();
  rd = {0x33, I2C_M_RD, 1, data};
  EXPECT_EQ(i2c_transfer(&b->adap, &rd, 1), -ENXIO);
  EXPECT_EQ(sl.count(0x67 | soft_slave::EV_NAK), 4);
  EXPECT_EQ(sl.count(soft_slave::EV_START), 4);
  EXPECT_EQ(sl.count(soft_slave::EV_STOP), 4);
  // Data bytes refused.
  sl.addr = 0x50;
  sl.ten_bit = false;
  sl.nak_data = true;
  u64 mark = log_seq_now();
  u8 w[2] = {1, 2};
  i2c_xfer_msg wr = {0x50, 0, 2, w};
  EXPECT_EQ(i2c_transfer(&b->adap, &wr, 1), -EIO);
  EXPECT_EQ(logged_since(mark, "sendbytes: NAK bailout."), 1);
  sl.nak_data = false;
  // A block read whose count byte is 0 or 33.
  const u8 bad_counts[] = {0, 33};
  for (u8 c : bad_counts) {
    sl.resp[0] = c;
    sl.resp_len = 1;
    sl.resp_pos = 0;
    sl.clear_trace();
    u8 blk[40];
    i2c_xfer_msg m = {0x50, I2C_M_RD | I2C_M_RECV_LEN, 1, blk};
    mark = log_seq_now();
    EXPECT_EQ(i2c_transfer(&b->adap, &m, 1), -EPROTO);
    char want[48];
    snprintf(want, sizeof want, "readbytes: invalid block length (%d)", c);
    EXPECT_EQ(logged_since(mark, want), 1);
    EXPECT_EQ(sl.trace[sl.ntrace - 1], soft_slave::EV_STOP);
  }
  sl.resp_len = 0;
  // The slave holds SCL after its first byte: the acknowledge times out.
  sl.scl_hold_after_sent = sl.sent + 1;
  mark = log_seq_now();
  rd = {0x50, I2C_M_RD, 2, data};
  EXPECT_EQ(i2c_transfer(&b->adap, &rd, 1), -ETIMEDOUT);
  EXPECT_EQ(logged_since(mark, "readbytes: ack/nak timeout"), 1);
  sl.scl_hold_after_sent = -1;
  // The slave stretches the clock past the timeout after a data byte:
  // the data byte fails with -ETIMEDOUT and the stop still releases SDA.
  sl.scl_hold_after_received = sl.received + 2;
  mark = log_seq_now();
  EXPECT_EQ(i2c_transfer(&b->adap, &wr, 1), -ETIMEDOUT);
  EXPECT_EQ(logged_since(mark, "sendbytes: error -145"), 1);
  EXPECT_EQ(sl.m_sda, 1);
  sl.scl_hold_after_received = -1;
  // Stretching in the address phase counts as no acknowledge.
  sl.scl_stuck_low = true;
  EXPECT_EQ(i2c_transfer(&b->adap, &wr, 1), -ENXIO);
  sl.scl_stuck_low = false;
  i2c_del_adapter(&b->adap);
  kfree(b);
}

SELFTEST(i2c, line_test_and_busy_bus) {
  soft_bus *b = soft_bus_new("tlines");
  ASSERT_TRUE(b != nullptr);
  int saved = bit_test;
  bit_test = 1;
  u64 mark = log_seq_now();
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  EXPECT_EQ(logged_since(mark, "tlines: Test OK"), 1);
  i2c_del_adapter(&b->adap);
  // SDA tied low: with 2 the bus is refused.
  b->slave.setup(&b->adap, "tbusy");
  b->slave.sda_low_pulses = -1;
  bit_test = 2;
  mark = log_seq_now();
  EXPECT_EQ(i2c_bit_add_bus(&b->adap), -ENODEV);
  EXPECT_EQ(logged_since(mark, "tbusy: bus seems to be busy (scl=1, sda=0)"), 1);
  bit_test = saved;
  kfree(b);
}

SELFTEST(i2c, smbus_emulation) {
  soft_bus *b = soft_bus_new("tsmbus");
  ASSERT_TRUE(b != nullptr);
  soft_slave &sl = b->slave;
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  i2c_client cl = {};
  cl.adapter = &b->adap;
  cl.addr = 0x50;
  EXPECT_EQ(i2c_smbus_write_byte_data(&cl, 0x10, 0x5a), 0);
  EXPECT_EQ(sl.mem[0x10], 0x5a);
  EXPECT_EQ(i2c_smbus_read_byte_data(&cl, 0x10), 0x5a);
  sl.mem[0x20] = 0x34;
  sl.mem[0x21] = 0x12;
  EXPECT_EQ(i2c_smbus_read_word_data(&cl, 0x20), 0x1234);
  EXPECT_EQ(i2c_smbus_write_word_data(&cl, 0x30, 0xbeef), 0);
  EXPECT_EQ(sl.mem[0x30], 0xef);
  EXPECT_EQ(sl.mem[0x31], 0xbe);
  // I2C block transfers are cut to 32 bytes.
  u8 blk[40];
  for (int i = 0; i < 40; i++) blk[i] = (u8)(0x80 + i);
  EXPECT_EQ(i2c_smbus_write_i2c_block_data(&cl, 0x40, 40, blk), 0);
  EXPECT_EQ(sl.mem[0x40 + 31], 0x80 + 31);
  EXPECT_EQ(sl.mem[0x40 + 32], 0);
  u8 back[40] = {};
  EXPECT_EQ(i2c_smbus_read_i2c_block_data(&cl, 0x40, 40, back), 32);
  EXPECT_EQ(memcmp(back, blk, 32), 0);
  memset(back, 0, sizeof back);
  EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(&cl, 0x40, 5, back), 5);
  EXPECT_EQ(memcmp(back, blk, 5), 0);
  // A block write of 33 through emulation touches nothing.
  i2c_smbus_data d;
  d.block[0] = 33;
  sl.clear_trace();
  u64 mark = log_seq_now();
  EXPECT_EQ(i2c_smbus_xfer(&b->adap, 0x50, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &d), -EINVAL);
  EXPECT_EQ(logged_since(mark, "Invalid block write size 33"), 1);
  EXPECT_EQ(sl.ntrace, 0);
  EXPECT_EQ(i2c_smbus_xfer(&b->adap, 0x50, 0, I2C_SMBUS_WRITE, 0, 6, &d), -EOPNOTSUPP);
  EXPECT_EQ(logged_since(mark, "Unsupported transaction 6"), 1);
  EXPECT_EQ(sl.ntrace, 0);
  // PEC: the right CRC-8 passes, a wrong one gives -EBADMSG.
  cl.flags = I2C_CLIENT_PEC;
  u8 seq[] = {0xa0, 0x10, 0xa1, 0x5a};
  u8 pec = i2c_smbus_pec(0, seq, sizeof seq);
  sl.resp[0] = 0x5a;
  sl.resp[1] = pec;
  sl.resp_len = 2;
  sl.resp_pos = 0;
  EXPECT_EQ(i2c_smbus_read_byte_data(&cl, 0x10), 0x5a);
  sl.resp[1] = (u8)(pec ^ 1);
  sl.resp_pos = 0;
  EXPECT_EQ(i2c_smbus_read_byte_data(&cl, 0x10), -EBADMSG);
  sl.resp_len = 0;
  // A known CRC-8 value: "123456789" gives 0xf4.
  EXPECT_EQ(i2c_smbus_pec(0, (const u8 *)"123456789", 9), 0xf4);
  i2c_del_adapter(&b->adap);
  kfree(b);
}

SELFTEST(i2c, transfer_retries_quirks_and_atomic_callers) {
  static script_adap s;
  script_init(&s, "tretry", -1);
  ASSERT_TRUE(i2c_add_adapter(&s.adap) == 0);
  s.adap.retries = 3;
  s.answer = -EAGAIN;
  u8 buf[4] = {};
  i2c_xfer_msg m[2] = {{0x10, 0, 1, buf}, {0x10, I2C_M_RD, 2, buf}};
  EXPECT_EQ(i2c_transfer(&s.adap, m, 1), -EAGAIN);
  EXPECT_EQ(s.calls, 4);
  s.answer = 0;
  // Another transfer holds the bus: an atomic caller does not wait.
  i2c_lock_adapter(&s.adap);
  {
    irq_save_guard g;
    EXPECT_EQ(i2c_transfer(&s.adap, m, 1), -EAGAIN);
  }
  i2c_unlock_adapter(&s.adap);
  // Quirks refuse without touching the bus.
  static constinit const i2c_adapter_limits q = {.flags = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST |
                                                           I2C_AQ_COMB_READ_SECOND | I2C_AQ_COMB_SAME_ADDR,
                                                 .max_num_msgs = 0,
                                                 .max_write_len = 2,
                                                 .max_read_len = 0,
                                                 .max_comb_1st_msg_len = 0,
                                                 .max_comb_2nd_msg_len = 0};
  s.adap.quirks = &q;
  s.calls = 0;
  EXPECT_EQ(i2c_transfer(&s.adap, m, 2), 2);
  u64 mark = log_seq_now();
  m[1].addr = 0x11;
  EXPECT_EQ(i2c_transfer(&s.adap, m, 2), -EOPNOTSUPP);
  EXPECT_EQ(logged_since(mark, "adapter quirk: comb msg only to same addr (addr 0x0010, size 1, write)"), 1);
  m[1].addr = 0x10;
  m[0].len = 3;
  EXPECT_EQ(i2c_transfer(&s.adap, m, 1), -EOPNOTSUPP);
  EXPECT_EQ(logged_since(mark, "adapter quirk: msg too long (addr 0x0010, size 3, write)"), 1);
  i2c_xfer_msg three[3] = {m[0], m[1], m[1]};
  three[0].len = 1;
  EXPECT_EQ(i2c_transfer(&s.adap, three, 3), -EOPNOTSUPP);
  EXPECT_EQ(logged_since(mark, "adapter quirk: too many messages"), 1);
  EXPECT_EQ(s.calls, 1);
  s.adap.quirks = nullptr;
  i2c_del_adapter(&s.adap);
}

namespace {

int tdetect_calls;
int tdetect(i2c_client *client, i2c_board_info *info) {
  tdetect_calls++;
  strscpy(info->type, "tfound", sizeof info->type);
  return 0;
}
constinit const unsigned short tdetect_addrs[] = {0x4f, 0x50, 0x51, I2C_CLIENT_END};
constinit const unsigned short tdetect_bad[] = {0x07, 0x50, I2C_CLIENT_END};
constinit const i2c_id_entry tfound_ids[] = {{"tfound", 0}, {"", 0}};

}  // namespace

SELFTEST(i2c, detection_and_probed_devices) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  soft_bus *b = soft_bus_new("tdetect");
  ASSERT_TRUE(b != nullptr);
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  static i2c_client_driver drv;
  memset(&drv, 0, sizeof drv);
  drv.driver.name = "tfound";
  drv.class_ = I2C_CLASS_SPD;
  drv.detect = tdetect;
  drv.address_list = tdetect_addrs;
  drv.id_table = tfound_ids;
  drv.probe = tchip_probe;
  tdetect_calls = 0;
  ASSERT_TRUE(i2c_add_driver(&drv) == 0);
  // Only the EEPROM's address answers the one-byte read probe.
  EXPECT_EQ(tdetect_calls, 1);
  char path[64];
  snprintf(path, sizeof path, "/sys/bus/i2c/devices/%d-0050", b->adap.nr);
  EXPECT_TRUE(path_exists(path));
  i2c_del_driver(&drv);
  EXPECT_FALSE(path_exists(path));
  // An address outside 0x08-0x77 ends the pass.
  drv.address_list = tdetect_bad;
  tdetect_calls = 0;
  u64 mark = log_seq_now();
  ASSERT_TRUE(i2c_add_driver(&drv) == 0);
  EXPECT_EQ(logged_since(mark, "Invalid probe address 0x07"), 1);
  EXPECT_EQ(tdetect_calls, 0);
  i2c_del_driver(&drv);
  // The first address that answers.
  i2c_board_info info = {};
  strscpy(info.type, "tprobed", sizeof info.type);
  i2c_client *c = i2c_new_probed_device(&b->adap, &info, tdetect_addrs, nullptr);
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(c->addr, 0x50);
  i2c_unregister_device(c);
  i2c_del_adapter(&b->adap);
  kfree(b);
}

SELFTEST(i2c, new_device_and_delete_device) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  static script_adap s;
  script_init(&s, "tuser", -1);
  ASSERT_TRUE(i2c_add_adapter(&s.adap) == 0);
  char nd[64], dd[64], client[64];
  snprintf(nd, sizeof nd, "/sys/bus/i2c/devices/i2c-%d/new_device", s.adap.nr);
  snprintf(dd, sizeof dd, "/sys/bus/i2c/devices/i2c-%d/delete_device", s.adap.nr);
  u64 mark = log_seq_now();
  EXPECT_EQ(sysfs_put(nd, "eeprom 0x50\n"), 12);
  snprintf(client, sizeof client, "/sys/bus/i2c/devices/%d-0050", s.adap.nr);
  EXPECT_TRUE(path_exists(client));
  EXPECT_EQ(logged_since(mark, "new_device: Instantiated device eeprom at 0x50"), 1);
  EXPECT_EQ(sysfs_put(dd, "0x50\n"), 5);
  EXPECT_FALSE(path_exists(client));
  EXPECT_EQ(sysfs_put(dd, "0x51\n"), -ENOENT);
  EXPECT_EQ(logged_since(mark, "delete_device: Can't find device in list"), 1);
  // Ten-bit form.
  EXPECT_EQ(sysfs_put(nd, "eeprom 0xa050\n"), 14);
  snprintf(client, sizeof client, "/sys/bus/i2c/devices/%d-a050", s.adap.nr);
  EXPECT_TRUE(path_exists(client));
  EXPECT_EQ(sysfs_put(dd, "0xa050"), 6);
  EXPECT_FALSE(path_exists(client));
  // Names of 19 and 20 characters, and the parse errors.
  EXPECT_EQ(sysfs_put(nd, "abcdefghijklmnopqrs 0x51"), 24);
  EXPECT_EQ(sysfs_put(dd, "0x51"), 4);
  struct {
    const char *line;
    const char *message;
  } const bad[] = {
      {"abcdefghijklmnopqrst 0x51", "new_device: Invalid device name"},
      {"eeprom", "new_device: Missing parameters"},
      {"eeprom zz", "new_device: Can't parse I2C address"},
      {"eeprom 0x52 x", "new_device: Extra parameters"},
  };
  for (const auto &c : bad) {
    mark = log_seq_now();
    EXPECT_EQ(sysfs_put(nd, c.line), -EINVAL);
    EXPECT_EQ(logged_since(mark, c.message), 1);
  }
  // Deleting the adapter takes user-space clients with it.
  EXPECT_EQ(sysfs_put(nd, "eeprom 0x53"), 11);
  i2c_del_adapter(&s.adap);
}

namespace {

soft_slave *recovery_slave;
int rec_get_scl(i2c_adapter *) { return recovery_slave->scl(); }
int rec_get_sda(i2c_adapter *) { return recovery_slave->sda(); }
void rec_set_scl(i2c_adapter *, int v) { soft_slave::set_scl(recovery_slave, v); }

gpiochip *recovery_chip;
const char *labels_seen[2];
void rec_prepare(i2c_adapter *) {
  labels_seen[0] = gpiochip_is_requested(recovery_chip, 12);
  labels_seen[1] = gpiochip_is_requested(recovery_chip, 13);
}

}  // namespace

SELFTEST(i2c, bus_recovery) {
  soft_bus *b = soft_bus_new("trecover");
  ASSERT_TRUE(b != nullptr);
  recovery_slave = &b->slave;
  static i2c_recovery_desc rd;
  rd = {};
  rd.recover_bus = i2c_generic_scl_recovery;
  rd.get_scl = rec_get_scl;
  rd.set_scl = rec_set_scl;
  rd.get_sda = rec_get_sda;
  b->adap.bus_recovery_info = &rd;
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  ASSERT_TRUE(b->adap.bus_recovery_info == &rd);
  // SDA let go after the third pulse.
  b->slave.pulses = 0;
  b->slave.sda_low_pulses = 3;
  EXPECT_EQ(i2c_recover_bus(&b->adap), 0);
  EXPECT_EQ(b->slave.pulses, 3);
  // SCL held low.
  b->slave.sda_low_pulses = -1;
  b->slave.scl_stuck_low = true;
  u64 mark = log_seq_now();
  EXPECT_EQ(i2c_recover_bus(&b->adap), -EBUSY);
  EXPECT_EQ(logged_since(mark, "SCL is stuck low, exit recovery"), 1);
  i2c_del_adapter(&b->adap);
  // Without a recover operation there is no recovery.
  b->slave.setup(&b->adap, "tnorecover");
  b->slave.scl_stuck_low = false;
  b->slave.sda_low_pulses = 0;
  rd.recover_bus = nullptr;
  b->adap.bus_recovery_info = &rd;
  mark = log_seq_now();
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  EXPECT_EQ(logged_since(mark, "No recover_bus() found, not using recovery"), 1);
  EXPECT_EQ(i2c_recover_bus(&b->adap), -EOPNOTSUPP);
  i2c_del_adapter(&b->adap);
  // The GPIO form takes both lines for the recovery only; the SoC's lines
  // float high, so SDA is free at once.
  soc_gpio_holder soc;
  ASSERT_TRUE(soc.chip != nullptr);
  recovery_chip = soc.chip;
  b->slave.setup(&b->adap, "tgpiorecover");
  rd = {};
  rd.recover_bus = i2c_generic_gpio_recovery;
  rd.prepare_recovery = rec_prepare;
  rd.scl_gpio = soc.chip->base + 12;
  rd.sda_gpio = soc.chip->base + 13;
  b->adap.bus_recovery_info = &rd;
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  EXPECT_TRUE(rd.get_sda != nullptr && rd.set_scl != nullptr);
  EXPECT_EQ(i2c_recover_bus(&b->adap), 0);
  EXPECT_STREQ(labels_seen[0], "i2c-scl");
  EXPECT_STREQ(labels_seen[1], "i2c-sda");
  EXPECT_TRUE(gpiochip_is_requested(soc.chip, 12) == nullptr);
  EXPECT_TRUE(gpiochip_is_requested(soc.chip, 13) == nullptr);
  i2c_del_adapter(&b->adap);
  // An invalid clock line: no recovery.
  b->slave.setup(&b->adap, "tbadrecover");
  rd.scl_gpio = 600;
  b->adap.bus_recovery_info = &rd;
  mark = log_seq_now();
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  EXPECT_EQ(logged_since(mark, "Invalid SCL gpio, not using recovery"), 1);
  i2c_del_adapter(&b->adap);
  kfree(b);
}

// --- benchmarks: emulated instructions, by the cycle counter ------------------------

SELFTEST(i2c_bench, smbus_byte_data_read) {
  // The algorithm's own cost per transfer: no delays, a software slave.
  soft_bus *b = soft_bus_new("tbench");
  if (!b) SELFTEST_SKIP("no memory for the bus");
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  i2c_client cl = {};
  cl.adapter = &b->adap;
  cl.addr = 0x50;
  b->slave.mem[0x10] = 0x5a;
  constexpr u32 ROUNDS = 8;
  u32 ticks = 0;
  bool ok = true;
  for (u32 r = 0; r < ROUNDS; r++) {
    selftest_bench_begin();
    u32 start = read_c0_count();
    ok &= i2c_smbus_read_byte_data(&cl, 0x10) == 0x5a;
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  printk("i2c_smbus_byte_data_read %u instructions\n", ticks * 2 / ROUNDS);
  EXPECT_TRUE(ok);
  i2c_del_adapter(&b->adap);
  kfree(b);
}
