// The SPI core and its message queue on a test controller that records what
// it is asked to do: numbering, board descriptions before and after their
// controller, chip-select checks, setup checks, the device files and
// event, the statistics, message validation, bus locking, stopped and
// undrainable queues, chip-select changes and the write-then-read buffer.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/addrspace.h>

#include "log_search.h"
#include "sysfs_mount.h"
#include "uevent_tap.h"
#include "vfs_test.h"

namespace {

// What the test controller saw, in order: 'S'/'s' chip select active or
// inactive (line level low/high), 'T' a transfer.
struct tctl_log {
  char ev[64];
  int n;
  u32 speed[8];
  int nspeed;
  void add(char c) {
    // The bound leaves the last byte for the terminator: n stops at 63 and ev[63] holds the 0.
    // Further events are dropped, so a string comparison sees a cut log and not an overrun.
    if (n < (int)sizeof ev - 1) ev[n++] = c;
    ev[n] = 0;
  }
};
// One log serves all the controllers that use these hooks. A test that compares it clears it right
// before sending, or events of earlier messages would stand in front.
tctl_log tlog;

// Records the line level and knows nothing of the device's polarity, so for an active-high device
// 's' is the selecting edge and 'S' the releasing one.
void tctl_set_cs(spi_device *, bool level) { tlog.add(level ? 's' : 'S'); }

// Set: transfers "run in the background" and never finish.
bool tctl_stall;

int tctl_transfer_one(spi_master *m, spi_device *, spi_xfer *x) {
  // A positive return tells the core that the transfer is still running and that it must wait for
  // the finalize call. The stall comes before any logging, so a stalled transfer leaves neither a
  // 'T' nor a speed.
  if (tctl_stall) return 1;
  tlog.add('T');
  // This is the rate after the core has filled in or lowered it, which is what the validation test
  // compares.
  if (tlog.nspeed < 8) tlog.speed[tlog.nspeed++] = x->speed_hz;
  // A recognizable fill: finding 0x5a in a caller's buffer shows that received bytes really got
  // there.
  if (x->rx_buf) memset(x->rx_buf, 0x5a, x->len);
  spi_finalize_current_transfer(m);
  return 0;
}

// The parent is made on the first call and kept for the later tests. If adding it fails, the put
// drops the allocation's reference and p goes back to null, so the next call tries again.
platform_device *tparent() {
  static platform_device *p;
  if (!p) {
    p = platform_device_alloc("spi-test-parent", -1);
    if (p && platform_device_add(p)) {
      platform_device_put(p);
      p = nullptr;
    }
  }
  return p;
}

// A registered test controller; `bus` -1 asks for a dynamic number.
spi_master *tctl_new(int bus, u16 ncs = 2, u32 max_hz = 25000000) {
  platform_device *p = tparent();
  if (!p) return nullptr;
  spi_master *m = spi_alloc_master(&p->dev, 0);
  if (!m) return nullptr;
  m->bus_num = (s16)bus;
  m->num_chipselect = ncs;
  // Dual receive is offered but dual transmit is not. The setup and validation tests depend on
  // this difference.
  m->mode_bits = SPI_CPHA | SPI_CPOL | SPI_RX_DUAL;
  m->max_speed_hz = max_hz;
  m->set_cs = tctl_set_cs;
  m->transfer_one = tctl_transfer_one;
  if (spi_register_master(m)) {
    // A failed registration leaves the allocation's reference with this function. After a
    // successful one the caller ends the controller with spi_unregister_master.
    spi_master_put(m);
    return nullptr;
  }
  return m;
}

// Tests do not remove the returned device themselves: unregistering the controller takes its
// devices with it.
spi_device *tdev_new(spi_master *m, u8 cs, u16 mode = 0) {
  spi_board_info bi = {.modalias = "spi-test-chip", .platform_data = nullptr, .controller_data = nullptr,
                       .irq = 0, .max_speed_hz = 25000000, .bus_num = (u16)m->bus_num, .chip_select = cs,
                       .mode = mode};
  return spi_new_device(m, &bi);
}

bool spi_dev_exists(const char *name) {
  device *d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
  // The lookup returns a counted reference. It is dropped at once, and afterwards the pointer is
  // only compared with null, never followed.
  if (d) put_device(d);
  return d != nullptr;
}

// Reads once, at most size - 1 bytes, and terminates the text. An empty file gives 0 and an empty
// string; on a negative return buf is not terminated and must not be compared.
long read_text(const char *path, char *buf, size_t size) {
  kernel_buffers kb;
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  if (n >= 0) buf[n] = 0;
  return n;
}

SELFTEST(spi_core, dynamic_bus_numbers_count_down) {
  spi_master *a = tctl_new(-1), *b = tctl_new(-1);
  ASSERT_TRUE(a && b);
  // An upper bound and not an exact number, because other controllers with dynamic numbers may
  // have registered earlier. If a gets 32766, b must get 32765.
  EXPECT_TRUE(a->bus_num <= 32766);
  EXPECT_EQ(b->bus_num, a->bus_num - 1);
  char name[16];
  snprintf(name, sizeof name, "spi%u", (unsigned)a->bus_num);
  EXPECT_STREQ(dev_name(&a->dev), name);
  spi_master *found = spi_busnum_to_master((u16)b->bus_num);
  EXPECT_EQ(found, b);
  // The lookup took a reference of its own, which has to go before the controllers are
  // unregistered.
  spi_master_put(found);
  spi_unregister_master(a);
  spi_unregister_master(b);
}

SELFTEST(spi_core, descriptions_before_and_after_their_controller) {
  spi_board_info early = {.modalias = "spi-test-early", .platform_data = nullptr, .controller_data = nullptr,
                          .irq = 0, .max_speed_hz = 1000000, .bus_num = 77, .chip_select = 0, .mode = 0};
  // A count of zero is refused as an error and not taken as an empty success.
  EXPECT_EQ(spi_board_info_register(&early, 0), -EINVAL);
  ASSERT_TRUE(spi_board_info_register(&early, 1) == 0);
  EXPECT_FALSE(spi_dev_exists("spi77.0"));
  // A fixed bus number is needed here, since a board description finds its controller by bus_num.
  spi_master *m = tctl_new(77);
  ASSERT_TRUE(m != nullptr);
  EXPECT_TRUE(spi_dev_exists("spi77.0"));
  // One registered later meets the controller at once; a second on the
  // same chip select is refused with both messages.
  spi_board_info late[2] = {early, early};
  late[0].chip_select = 1;
  // This entry keeps chip select 0 from the copy, which the early device already holds.
  strscpy(late[1].modalias, "spi-test-dup", sizeof late[1].modalias);
  u64 seq = log_seq_now();
  // Registration succeeds although one of the two devices cannot be made; that failure shows only
  // in the log.
  ASSERT_TRUE(spi_board_info_register(late, 2) == 0);
  EXPECT_TRUE(spi_dev_exists("spi77.1"));
  EXPECT_EQ(logged_since(seq, "chipselect 0 already in use"), 1);
  EXPECT_EQ(logged_since(seq, "can't create new device for spi-test-dup"), 1);
  device *d = bus_find_device_by_name(&spi_bus_type, nullptr, "spi77.0");
  ASSERT_TRUE(d != nullptr);
  // The refused duplicate has not displaced the first device on chip select 0.
  EXPECT_STREQ(to_spi_device(d)->modalias, "spi-test-early");
  put_device(d);
  // Past the chip-select count.
  seq = log_seq_now();
  spi_device *spi = spi_alloc_device(m);
  ASSERT_TRUE(spi != nullptr);
  // The controller has two chip selects, 0 and 1, so 2 is the first number out of range.
  spi->chip_select = 2;
  EXPECT_EQ(spi_add_device(spi), -EINVAL);
  EXPECT_EQ(logged_since(seq, "cs2 >= max 2"), 1);
  // A failed add leaves the device with the caller, who must drop it.
  spi_dev_put(spi);
  spi_unregister_master(m);
  EXPECT_FALSE(spi_dev_exists("spi77.0"));
}

SELFTEST(spi_core, setup_checks_mode_bits_and_word_size) {
  spi_master *m = tctl_new(-1, 4);
  ASSERT_TRUE(m != nullptr);
  // Bit n - 1 stands for words of n bits: 8 bits tests bit 7, which is set, and 9 bits tests bit
  // 8, which is not. A 33-bit word has no bit in a 32-bit mask at all.
  m->bits_per_word_mask = 0xff;  // 1 to 8 bits
  struct {
    u16 mode;
    u8 bits;
    int want;
    // The mode expected after the call. A dropped bit is gone from it, while a refused setup
    // leaves the mode as it was asked for.
    u16 mode_after;
  } cases[] = {
      {SPI_TX_DUAL, 8, 0, 0},                             // warned and dropped
      {SPI_LSB_FIRST, 8, -EINVAL, SPI_LSB_FIRST},         // refused
      {SPI_TX_DUAL | SPI_TX_QUAD, 8, -EINVAL, SPI_TX_DUAL | SPI_TX_QUAD},
      {SPI_3WIRE | SPI_RX_DUAL, 8, -EINVAL, SPI_3WIRE | SPI_RX_DUAL},
      {SPI_RX_DUAL, 8, 0, SPI_RX_DUAL},
      {0, 9, -EINVAL, 0},  // outside the mask
      {0, 33, -EINVAL, 0},
  };
  // Each case gets a new device that is never added to the bus, so a put is enough to release it.
  // A lone dual-transmit bit can be dropped because one line still carries the same data; the bit
  // order cannot, and dual together with quad or with three-wire contradicts itself.
  for (auto &c : cases) {
    spi_device *spi = spi_alloc_device(m);
    ASSERT_TRUE(spi != nullptr);
    spi->mode = c.mode;
    spi->bits_per_word = c.bits;
    u64 seq = log_seq_now();
    EXPECT_EQ(spi_setup(spi), c.want);
    EXPECT_EQ(spi->mode, c.mode_after);
    // The message prints the bits in hexadecimal: 100 is the value of SPI_TX_DUAL.
    if (c.mode == SPI_TX_DUAL) EXPECT_EQ(logged_since(seq, "setup: ignoring unsupported mode bits 100"), 1);
    if (c.mode == SPI_LSB_FIRST) EXPECT_EQ(logged_since(seq, "setup: unsupported mode bits 8"), 1);
    spi_dev_put(spi);
  }
  spi_device *spi = spi_alloc_device(m);
  ASSERT_TRUE(spi != nullptr);
  // A zero rate means "not set", as does the word size that the new device still has at zero.
  // Setup fills in both.
  spi->max_speed_hz = 0;
  EXPECT_EQ(spi_setup(spi), 0);
  EXPECT_EQ(spi->bits_per_word, 8);
  EXPECT_EQ(spi->max_speed_hz, 25000000u);  // the controller's
  spi_dev_put(spi);
  spi_unregister_master(m);
}

SELFTEST(spi_core, modalias_event_and_statistics_files) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  spi_master *m = tctl_new(-1);
  ASSERT_TRUE(m != nullptr);
  quiet_uevent_helper q;
  // The tap has to run before the device is created, since the event goes out during creation. It
  // is stopped before the assertions, so that a failing one does not leave it on.
  uevent_tap_start();
  spi_device *spi = tdev_new(m, 0);
  bool found = false;
  for (int i = 0; i < uevent_tap_count && i < UEVENT_TAP_MAX; i++)
    found = found || uevent_tap_has(i, "MODALIAS=spi:spi-test-chip");
  uevent_tap_stop();
  ASSERT_TRUE(spi != nullptr);
  EXPECT_TRUE(found);
  char path[96], buf[64];
  snprintf(path, sizeof path, "/sys/bus/spi/devices/%s/modalias", dev_name(&spi->dev));
  EXPECT_TRUE(read_text(path, buf, sizeof buf) > 0);
  EXPECT_STREQ(buf, "spi:spi-test-chip\n");
  // A 0-byte and a 65536-byte transfer land in the first and last buckets.
  u8 *big = (u8 *)kmalloc(65536, GFP_KERNEL);
  ASSERT_TRUE(big != nullptr);
  spi_xfer x[2] = {};
  spi_msg msg;
  spi_message_init(&msg);
  // A transfer of length 0 needs no buffer. It still counts as a transfer and adds nothing to the
  // byte totals.
  x[0].len = 0;
  x[1].tx_buf = big;
  x[1].len = 65536;
  spi_message_add_tail(&x[0], &msg);
  spi_message_add_tail(&x[1], &msg);
  // With the queue idle, the message runs in the caller's context. That is why the files below
  // expect 1 for both spi_sync and spi_sync_immediate, and 0 for spi_async.
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  kfree(big);
  struct {
    const char *file, *want;
  } files[] = {
      {"messages", "1"},          {"transfers", "2"},
      {"bytes", "65536"},         {"bytes_tx", "65536"},
      {"bytes_rx", "0"},          {"spi_sync", "1"},
      {"spi_sync_immediate", "1"}, {"spi_async", "0"},
      {"errors", "0"},            {"timedout", "0"},
      {"transfer_bytes_histo_0-1", "1"}, {"transfer_bytes_histo_2-3", "0"},
      {"transfer_bytes_histo_32768-65535", "0"}, {"transfer_bytes_histo_65536+", "1"},
  };
  for (auto &f : files) {
    snprintf(path, sizeof path, "/sys/bus/spi/devices/%s/statistics/%s", dev_name(&spi->dev), f.file);
    EXPECT_TRUE(read_text(path, buf, sizeof buf) >= 0);
    // The statistics files hold the bare number without a newline, unlike modalias above.
    EXPECT_STREQ(buf, f.want);
  }
  // The controller keeps totals of its own beside those of the device; with a single device on it
  // the two agree.
  snprintf(path, sizeof path, "/sys/class/spi_master/%s/statistics/transfer_bytes_histo_65536+", dev_name(&m->dev));
  EXPECT_TRUE(read_text(path, buf, sizeof buf) >= 0);
  EXPECT_STREQ(buf, "1");
  spi_unregister_master(m);
}

SELFTEST(spi_msg, validation) {
  spi_master *m = tctl_new(-1, 2, 25000000);
  ASSERT_TRUE(m != nullptr);
  // The device must have dual receive in its mode, or the dual case below would be refused like
  // the quad one.
  spi_device *spi = tdev_new(m, 0, SPI_RX_DUAL);
  ASSERT_TRUE(spi != nullptr);
  u8 buf[4] = {};
  struct {
    const char *what;
    unsigned len;
    u8 bits;
    u32 hz;
    u8 rx_nbits;
    int want;
    u32 want_hz;
  } cases[] = {
      {"3 bytes at 16 bits", 3, 16, 0, 0, -EINVAL, 0},
      {"4 bytes at 16 bits", 4, 16, 0, 0, 0, 25000000},
      {"rate 0 takes the device's", 2, 8, 0, 0, 0, 25000000},
      {"50 MHz lowered", 2, 8, 50000000, 0, 0, 25000000},
      {"dual receive allowed", 2, 8, 1000000, 2, 0, 1000000},
      {"quad receive refused", 2, 8, 1000000, 4, -EINVAL, 0},
      {"three lines", 2, 8, 1000000, 3, -EINVAL, 0},
  };
  // A length must be a whole number of words: 16 bits are 2 bytes, so 3 bytes leave a remainder of
  // 1 and 4 bytes pass. Line counts other than 1, 2 and 4 are refused, and 0 is accepted as unset.
  for (auto &c : cases) {
    spi_xfer x = {};
    x.rx_buf = buf;
    x.len = c.len;
    x.bits_per_word = c.bits;
    x.speed_hz = c.hz;
    x.rx_nbits = c.rx_nbits & 7;
    spi_msg msg;
    spi_message_init(&msg);
    spi_message_add_tail(&x, &msg);
    // Cleared for each case so that speed[0] belongs to this message. A refused message never
    // reaches the transfer hook, hence the rate is checked only for accepted ones.
    tlog = {};
    int r = spi_sync(spi, &msg);
    if (r != c.want) printk(KERN_ERR "spi_msg.validation: %s gave %d\n", c.what, r);
    EXPECT_EQ(r, c.want);
    if (!c.want) EXPECT_EQ(tlog.speed[0], c.want_hz);
  }
  // No transfers: refused, nothing queued, no callback.
  spi_msg empty;
  spi_message_init(&empty);
  int called = 0;
  empty.complete = [](void *c) { (*(int *)c)++; };
  empty.context = &called;
  EXPECT_EQ(spi_async(spi, &empty), -EINVAL);
  EXPECT_EQ(spi_sync(spi, &empty), -EINVAL);
  EXPECT_EQ(called, 0);
  // Direct flash reads check the lines against the device's mode.
  spi_flash_read_msg fr = {};
  // Data on four lines fails first, as the device has only dual receive. In the second try the
  // data is plain, but an address on two lines needs dual transmit, which the device lacks too.
  fr.opcode_nbits = fr.addr_nbits = 1;
  fr.data_nbits = 4;
  EXPECT_EQ(spi_flash_read(spi, &fr), -EINVAL);
  fr.data_nbits = 1;
  fr.addr_nbits = 2;
  EXPECT_EQ(spi_flash_read(spi, &fr), -EINVAL);
  spi_unregister_master(m);
}

// Context for the completion callbacks. It lives on the test's stack, so the test must wait for
// done before it returns.
struct async_done {
  completion done;
  int status;
};

SELFTEST(spi_msg, async_bus_lock_and_stopped_queue) {
  spi_master *m = tctl_new(-1);
  ASSERT_TRUE(m != nullptr);
  spi_device *a = tdev_new(m, 0), *b = tdev_new(m, 1);
  ASSERT_TRUE(a && b);
  u8 buf[2] = {};
  spi_xfer x = {};
  x.tx_buf = buf;
  x.len = 2;
  spi_msg msg;
  spi_message_init(&msg);
  spi_message_add_tail(&x, &msg);
  async_done d;
  init_completion(&d.done);
  msg.complete = [](void *c) { complete(&((async_done *)c)->done); };
  msg.context = &d;
  EXPECT_EQ(spi_bus_lock(m), 0);
  // The lock covers the whole controller, so a message to the other device is refused as well. It
  // was not queued, which is why the same message can be used again right away.
  EXPECT_EQ(spi_async(b, &msg), -EBUSY);
  // The holder itself goes through.
  EXPECT_EQ(spi_sync_locked(a, &msg), 0);
  EXPECT_EQ(spi_bus_unlock(m), 0);
  // A synchronous send puts its own callback and context into the message to wait on, so both are
  // set again before the next asynchronous send.
  msg.complete = [](void *c) { complete(&((async_done *)c)->done); };
  msg.context = &d;
  EXPECT_EQ(spi_async(b, &msg), 0);
  wait_for_completion(&d.done);
  EXPECT_EQ(msg.status, 0);
  EXPECT_EQ(msg.actual_length, 2u);
  // The attempt refused with -EBUSY is not counted.
  EXPECT_EQ(b->statistics.spi_async, 1ul);
  // A stopped queue takes nothing; started again it does.
  EXPECT_EQ(spi_master_suspend(m), 0);
  EXPECT_EQ(spi_async(b, &msg), -ESHUTDOWN);
  EXPECT_EQ(spi_master_resume(m), 0);
  EXPECT_EQ(spi_sync(b, &msg), 0);
  // A queue that never drains: a transfer that never finishes, slow
  // enough (1 kHz) to hold the queue busy for 2 * 8 s + 0.1 s. Stopping
  // gives up after about five seconds; then the transfer times out.
  static u8 slow[1000];
  spi_xfer sx = {};
  sx.tx_buf = slow;
  sx.len = sizeof slow;
  // 1000 bytes are 8000 bits, which take 8 s at 1 kHz. The core's limit is twice that plus 0.1 s,
  // well beyond the five seconds for which stopping keeps trying.
  sx.speed_hz = 1000;
  spi_msg smsg;
  spi_message_init(&smsg);
  spi_message_add_tail(&sx, &smsg);
  async_done sd;
  init_completion(&sd.done);
  smsg.complete = [](void *c) { complete(&((async_done *)c)->done); };
  smsg.context = &sd;
  // Set before the message is queued, because the queue may start the transfer at once.
  tctl_stall = true;
  u64 seq = log_seq_now();
  EXPECT_EQ(spi_async(a, &smsg), 0);
  // Gives the queue time to take up the message, so that the stop meets a transfer in progress.
  msleep(10);
  unsigned long t0 = jiffies;
  EXPECT_EQ(spi_master_suspend(m), -EBUSY);
  // The unsigned difference stays right when jiffies wraps between the two readings.
  EXPECT_TRUE(jiffies - t0 >= 5 * HZ);
  EXPECT_EQ(logged_since(seq, "could not stop message queue"), 1);
  EXPECT_EQ(logged_since(seq, "queue stop failed"), 1);
  // The message, its transfer and sd are on this stack and still in use by the queue until the
  // timeout completes them. The stall flag is also cleared only after that, for the tests that
  // follow.
  wait_for_completion(&sd.done);
  tctl_stall = false;
  EXPECT_EQ(smsg.status, -ETIMEDOUT);
  EXPECT_EQ(logged_since(seq, "SPI transfer timed out"), 1);
  EXPECT_EQ(a->statistics.timedout, 1ul);
  // t0 was read some 10 ms after queueing, so about 16.09 s of the 16.1 s remain. The check asks
  // for 16 s.
  EXPECT_TRUE(jiffies - t0 >= 16 * HZ);
  spi_unregister_master(m);
}

SELFTEST(spi_msg, chip_select_changes) {
  spi_master *m = tctl_new(-1);
  ASSERT_TRUE(m != nullptr);
  spi_device *spi = tdev_new(m, 0);
  ASSERT_TRUE(spi != nullptr);
  u8 buf[3] = {};
  spi_xfer x[3] = {};
  for (auto &t : x) {
    t.tx_buf = buf;
    t.len = 1;
  }
  // On a middle transfer: deselect, 10 µs, select again.
  x[1].cs_change = 1;
  spi_msg msg;
  spi_message_init(&msg);
  for (auto &t : x) spi_message_add_tail(&t, &msg);
  tlog = {};
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  // Select, two transfers, then the release and new select asked for by the second one, the third
  // transfer and the final release.
  EXPECT_STREQ(tlog.ev, "STTsSTs");
  // On the last: the chip stays selected.
  x[1].cs_change = 0;
  x[2].cs_change = 1;
  tlog = {};
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  EXPECT_STREQ(tlog.ev, "STTT");
  // The last message left the chip selected, so it is released by hand before the polarity
  // changes.
  spi_set_cs(spi, false);
  // An active-high device gets the opposite levels.
  spi->mode |= SPI_CS_HIGH;
  x[2].cs_change = 0;
  tlog = {};
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  // The first 's' raises the line to select the chip and the final 'S' lowers it to release it.
  EXPECT_STREQ(tlog.ev, "sTTTS");
  spi_unregister_master(m);
}

SELFTEST(spi_msg, write_then_read_buffer) {
  spi_master *m = tctl_new(-1);
  ASSERT_TRUE(m != nullptr);
  spi_device *spi = tdev_new(m, 0);
  ASSERT_TRUE(spi != nullptr);
  u8 tx[4] = {1, 2, 3, 4}, rx[29];
  // Reset so that a 0 after the first call means that this call allocated nothing.
  spi_write_then_read_last_alloc = 0;
  memset(rx, 0, sizeof rx);
  // 4 bytes out and 28 in make exactly 32 and fit the shared buffer. With 29 in, the sum is 33 and
  // a buffer of that size is allocated.
  EXPECT_EQ(spi_write_then_read(spi, tx, 4, rx, 28), 0);
  EXPECT_EQ(spi_write_then_read_last_alloc, 0u);  // the shared 32 bytes
  EXPECT_EQ(rx[27], 0x5a);
  EXPECT_EQ(spi_write_then_read(spi, tx, 4, rx, 29), 0);
  EXPECT_EQ(spi_write_then_read_last_alloc, 33u);
  EXPECT_EQ(rx[28], 0x5a);
  spi_unregister_master(m);
}

// --- device-tree children of a controller -------------------------------------

struct dt_child {
  device_node node;
  // Properties are chained by pointers into this array, so a dt_child must stay where it is once
  // prop() has been used. There is room for six, and the good child below uses all of them.
  dt_property props[6];
  int n;
  // Keeps the value pointer without copying, so the value must outlive the node. The first
  // property becomes the node's list head and each later one is linked behind its predecessor.
  void prop(const char *name, const void *value, int len) {
    props[n] = {.name = name, .length = len, .value = (void *)value, .next = nullptr, .attr = {}};
    if (n) props[n - 1].next = &props[n];
    else node.properties = &props[0];
    n++;
  }
};

// Cells are big-endian, as this processor's words are.
constinit u32 cell0 = 0, cell1 = 1, cell2 = 2, cell3 = 3, hz25 = 25000000;

SELFTEST(spi_core, device_tree_children_become_devices) {
  static device_node ctl_node;
  static dt_child good, no_reg, no_hz, off;
  // The nodes are static because the devices made from them point back at them; they are reset
  // here so that a repeated run starts with empty property lists.
  ctl_node = {};
  ctl_node.name = "spi";
  ctl_node.type = "<NULL>";
  ctl_node.full_name = "/spi@1f000000";
  dt_child *kids[] = {&good, &no_reg, &no_hz, &off};
  const char *paths[] = {"/spi@1f000000/widget@0", "/spi@1f000000/widget@1", "/spi@1f000000/widget@2",
                         "/spi@1f000000/widget@3"};
  for (int i = 0; i < 4; i++) {
    *kids[i] = {};
    kids[i]->node.name = "widget";
    kids[i]->node.type = "<NULL>";
    kids[i]->node.full_name = paths[i];
    kids[i]->node.parent = &ctl_node;
    if (i) kids[i - 1]->node.sibling = &kids[i]->node;
    // The length counts the terminating zero: 11 characters and 1. The part after the comma
    // becomes the device's modalias.
    kids[i]->prop("compatible", "acme,widget", 12);
  }
  ctl_node.child = &good.node;
  good.prop("reg", &cell0, 4);
  good.prop("spi-max-frequency", &hz25, 4);
  // A flag property: its presence alone sets the mode bit, so it has no value.
  good.prop("spi-cpha", nullptr, 0);
  good.prop("spi-tx-bus-width", &cell2, 4);  // the controller has no dual transmit: dropped
  good.prop("spi-rx-bus-width", &cell3, 4);  // no such width: warned
  no_reg.prop("spi-max-frequency", &hz25, 4);
  no_hz.prop("reg", &cell2, 4);
  off.prop("reg", &cell3, 4);
  off.prop("status", "disabled", 9);
  (void)cell1;

  platform_device *p = tparent();
  ASSERT_TRUE(p != nullptr);
  spi_master *m = spi_alloc_master(&p->dev, 0);
  ASSERT_TRUE(m != nullptr);
  m->num_chipselect = 4;
  m->mode_bits = SPI_CPHA | SPI_CPOL;
  m->set_cs = tctl_set_cs;
  m->transfer_one = tctl_transfer_one;
  // The node must be in place before registration, since registering the controller is what walks
  // its children.
  m->dev.of_node = &ctl_node;
  u64 seq = log_seq_now();
  ASSERT_TRUE(spi_register_master(m) == 0);
  char name[24];
  snprintf(name, sizeof name, "spi%u.0", (unsigned)(u16)m->bus_num);
  device *d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
  ASSERT_TRUE(d != nullptr);
  spi_device *spi = to_spi_device(d);
  EXPECT_STREQ(spi->modalias, "widget");
  EXPECT_EQ(spi->max_speed_hz, 25000000u);
  // Only the clock phase is left: setup dropped dual transmit, and the unsupported receive width
  // added no bit.
  EXPECT_EQ(spi->mode, SPI_CPHA);
  EXPECT_TRUE(spi->dev.of_node == &good.node);
  put_device(d);
  EXPECT_EQ(logged_since(seq, "spi-rx-bus-width 3 not supported"), 1);
  EXPECT_EQ(logged_since(seq, "setup: ignoring unsupported mode bits 100"), 1);
  EXPECT_EQ(logged_since(seq, "/spi@1f000000/widget@1 has no valid 'reg' property"), 1);
  EXPECT_EQ(logged_since(seq, "/spi@1f000000/widget@2 has no valid 'spi-max-frequency' property"), 1);
  EXPECT_EQ(logged_since(seq, "Failed to create SPI device for /spi@1f000000/widget@1"), 1);
  EXPECT_EQ(logged_since(seq, "Failed to create SPI device for /spi@1f000000/widget@2"), 1);
  EXPECT_EQ(logged_since(seq, "widget@3"), 0);  // disabled: not looked at
  snprintf(name, sizeof name, "spi%u.2", (unsigned)(u16)m->bus_num);
  EXPECT_FALSE(spi_dev_exists(name));
  spi_unregister_master(m);
}

// --- dummy buffers and DMA mapping ---------------------------------------------

struct seen_xfer {
  bool tx_dummy, rx_dummy, tx_zero;
  unsigned tx_sg, rx_sg;
  u32 first_dma;
};
seen_xfer seen[4];
int nseen;

// With this limit the 64-byte and 8192-byte transfers below are mapped and the 8-byte one is not.
bool tdma_can(spi_master *, spi_device *, spi_xfer *x) { return x->len >= 16; }

int tdma_transfer_one(spi_master *m, spi_device *, spi_xfer *x) {
  if (nseen < 4) {
    seen_xfer &s = seen[nseen++];
    // The dummies have to be recognized while the transfer runs, because the core takes them out
    // of the transfer again afterwards.
    s.tx_dummy = x->tx_buf && x->tx_buf == m->dummy_tx;
    s.rx_dummy = x->rx_buf && x->rx_buf == m->dummy_rx;
    s.tx_zero = s.tx_dummy && ((const u8 *)x->tx_buf)[0] == 0 && ((const u8 *)x->tx_buf)[x->len - 1] == 0;
    s.tx_sg = x->tx_sg.nents;
    s.rx_sg = x->rx_sg.nents;
    s.first_dma = x->tx_sg.nents ? x->tx_sg.sgl[0].dma_address : 0;
  }
  spi_finalize_current_transfer(m);
  return 0;
}

SELFTEST(spi_msg, dummy_buffers_and_dma_mapping) {
  platform_device *p = tparent();
  ASSERT_TRUE(p != nullptr);
  spi_master *m = spi_alloc_master(&p->dev, 0);
  ASSERT_TRUE(m != nullptr);
  m->num_chipselect = 1;
  // These flags make the core supply a dummy buffer for whichever direction a transfer leaves out.
  m->flags = SPI_MASTER_MUST_TX | SPI_MASTER_MUST_RX;
  m->set_cs = tctl_set_cs;
  m->transfer_one = tdma_transfer_one;
  m->can_dma = tdma_can;
  ASSERT_TRUE(spi_register_master(m) == 0);
  spi_device *spi = tdev_new(m, 0);
  ASSERT_TRUE(spi != nullptr);
  // A receive-only transfer gets the zeroed transmit dummy; a transmit-only
  // one the receive dummy; a long kmalloc buffer maps as one segment, a
  // vmalloc one spanning three pages as three.
  u8 *rx = (u8 *)kmalloc(64, GFP_KERNEL);
  u8 *tx = (u8 *)kmalloc(8, GFP_KERNEL);
  u8 *vbuf = (u8 *)vmalloc(3 * 4096);
  ASSERT_TRUE(rx && tx && vbuf);
  spi_xfer x[3] = {};
  x[0].rx_buf = rx;
  x[0].len = 64;
  x[1].tx_buf = tx;
  x[1].len = 8;
  // Starting 100 bytes into a page, the 8192 bytes split into 3996, 4096 and 100. Neighbouring
  // vmalloc pages need not be adjacent in physical memory, so each piece is a segment of its own.
  x[2].tx_buf = vbuf + 100;
  x[2].len = 2 * 4096;
  spi_msg msg;
  spi_message_init(&msg);
  for (auto &t : x) spi_message_add_tail(&t, &msg);
  nseen = 0;
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  EXPECT_EQ(nseen, 3);
  EXPECT_TRUE(seen[0].tx_dummy && seen[0].tx_zero && !seen[0].rx_dummy);
  EXPECT_EQ(seen[0].tx_sg, 1u);  // the dummy is mapped too
  EXPECT_EQ(seen[0].rx_sg, 1u);
  EXPECT_TRUE(seen[1].rx_dummy && !seen[1].tx_dummy);
  EXPECT_EQ(seen[1].tx_sg, 0u);  // too short for DMA here
  EXPECT_EQ(seen[2].tx_sg, 3u);
  // The dummies are taken back; they counted as no data moved.
  EXPECT_TRUE(x[0].tx_buf == nullptr && x[1].rx_buf == nullptr);
  // The 64 zero bytes sent from the dummy during the first transfer are left out: 8 + 8192 = 8200.
  EXPECT_EQ(spi->statistics.bytes_tx, 8u + 2 * 4096);
  EXPECT_EQ(spi->statistics.bytes_rx, 64u);
  kfree(rx);
  kfree(tx);
  vfree(vbuf);
  spi_unregister_master(m);
}

SELFTEST(spi_core, managed_registration_goes_with_the_device) {
  platform_device *p = platform_device_alloc("spi-test-managed", -1);
  ASSERT_TRUE(p != nullptr);
  ASSERT_TRUE(platform_device_add(p) == 0);
  spi_master *m = spi_alloc_master(&p->dev, 16);
  ASSERT_TRUE(m != nullptr);
  // The driver's 16 bytes come in the same allocation, directly behind the controller structure.
  EXPECT_TRUE(spi_master_get_devdata(m) == (void *)(m + 1));
  m->set_cs = tctl_set_cs;
  m->transfer_one = tctl_transfer_one;
  m->bus_num = 91;
  ASSERT_TRUE(devm_spi_register_master(&p->dev, m) == 0);
  spi_master *found = spi_busnum_to_master(91);
  EXPECT_EQ(found, m);
  spi_master_put(found);
  // Releasing the device's managed resources is what unregisters the controller, so this test does
  // not call spi_unregister_master. The count is a lower bound, as the device may hold other
  // resources.
  EXPECT_TRUE(devres_release_all(&p->dev) >= 1);
  EXPECT_TRUE(spi_busnum_to_master(91) == nullptr);
  platform_device_unregister(p);
  // Without a parent there is nothing to allocate for.
  EXPECT_TRUE(spi_alloc_master(nullptr, 0) == nullptr);
}

}  // namespace
