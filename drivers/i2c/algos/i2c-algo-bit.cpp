// The bit-banging algorithm. All line activity of a transfer happens under
// the adapter's bus lock, with busy-waits between the line changes; a
// readable SCL lets a slave stretch the clock up to the bus's timeout.
#include <veska/i2c-algo-bit.h>

#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/moduleparam.h>
#include <veska/printk.h>
#include <veska/sched.h>

// Turns I2C messages into timed level changes on SDA and SCL, made through callbacks that the
// adapter supplies in algo_data. bit_xfer runs a transfer: a start, an address phase for messages
// that want one, then sendbytes or readbytes, and a stop whether the messages succeeded or not.
// Those two move single bytes through i2c_outb and i2c_inb, which hand over with SCL low so that
// SDA can change without looking like a start or stop. An adapter joins through i2c_bit_add_bus or
// i2c_bit_add_numbered_bus, which first test the lines if bit_test is set.
int bit_test = 0;
MODULE_PARAM("i2c_algo_bit.bit_test", bit_test, int, 0444);

namespace {

inline void setsda(i2c_bit_lines *adap, int val) { adap->setsda(adap->data, val); }
inline void setscl(i2c_bit_lines *adap, int val) { adap->setscl(adap->data, val); }
inline int getsda(i2c_bit_lines *adap) { return adap->getsda(adap->data); }
inline int getscl(i2c_bit_lines *adap) { return adap->getscl(adap->data); }

// This delay rounds up and the one in scllo rounds down, so that together they make one full low
// phase. With udelay 5, scllo waits 2 us and sdalo or sdahi 3 us; sclhi then adds 5 us high,
// giving a 10 us clock.
void sdalo(i2c_bit_lines *adap) {
  setsda(adap, 0);
  udelay((unsigned long)(adap->udelay + 1) / 2);
}

void sdahi(i2c_bit_lines *adap) {
  setsda(adap, 1);
  udelay((unsigned long)(adap->udelay + 1) / 2);
}

void scllo(i2c_bit_lines *adap) {
  setscl(adap, 0);
  udelay((unsigned long)adap->udelay / 2);
}

// Raises SCL and waits for it: a slave holding it low stretches the clock.
int sclhi(i2c_bit_lines *adap) {
  setscl(adap, 1);
  // Without a getscl callback the clock is assumed to rise at once, so stretching goes unnoticed
  // and this function cannot fail.
  if (adap->getscl) {
    unsigned long start = jiffies;
    while (!getscl(adap)) {
      // The timeout is in jiffies, and time_after keeps the comparison right when the counter
      // wraps.
      if (time_after(jiffies, start + adap->timeout)) {
        // The wait may have been preempted past the timeout just as the
        // slave let go: look once more.
        if (getscl(adap)) break;
        return -ETIMEDOUT;
      }
      // Makes the compiler reload memory on each turn of this busy-wait.
      barrier();
    }
  }
  // The high time is counted from the moment SCL is seen high, so stretching never shortens it.
  udelay((unsigned long)adap->udelay);
  return 0;
}

// SDA falling while SCL is high is the start condition. Both lines must already be released on
// entry; SCL is low on return, ready for the first bit.
void i2c_start(i2c_bit_lines *adap) {
  setsda(adap, 0);
  udelay((unsigned long)adap->udelay);
  scllo(adap);
}

// Entered with SCL low after a byte. SDA has to be released before SCL rises, otherwise there
// would be no falling edge to make the new start.
void i2c_repstart(i2c_bit_lines *adap) {
  sdahi(adap);
  (void)sclhi(adap);
  setsda(adap, 0);
  udelay((unsigned long)adap->udelay);
  scllo(adap);
}

// SDA is pulled low while SCL is still low, so that its rise after SCL makes the stop condition.
// Both lines end up released.
void i2c_stop(i2c_bit_lines *adap) {
  sdalo(adap);
  (void)sclhi(adap);
  setsda(adap, 1);
  udelay((unsigned long)adap->udelay);
}

// 1 for an acknowledge, 0 for none, -ETIMEDOUT when the slave stretched
// the clock too long.
int i2c_outb(i2c_adapter *i2c_adap, unsigned char c) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  for (int i = 7; i >= 0; i--) {
    // Bits go out highest first, and SDA changes only while SCL is low. For 0xa0 the line carries
    // 1, 0, 1 and then five zeros.
    setsda(adap, (c >> i) & 1);
    udelay((unsigned long)(adap->udelay + 1) / 2);
    if (sclhi(adap) < 0) return -ETIMEDOUT;
    scllo(adap);
  }
  // SDA is released for the ninth clock so that the slave can drive it; low means acknowledge,
  // hence the negation below.
  sdahi(adap);
  if (sclhi(adap) < 0) return -ETIMEDOUT;
  int ack = !getsda(adap);
  scllo(adap);
  return ack;
}

// Returns the byte as 0 to 255, or -ETIMEDOUT. The acknowledge clock is left to acknak, which has
// to follow unless the message asks for none.
int i2c_inb(i2c_adapter *i2c_adap) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  unsigned char indata = 0;
  // The master must let go of SDA, or it would read back its own low level instead of the slave's
  // bits.
  sdahi(adap);
  for (int i = 0; i < 8; i++) {
    if (sclhi(adap) < 0) return -ETIMEDOUT;
    indata = (unsigned char)(indata << 1);
    if (getsda(adap)) indata |= 0x01;
    setscl(adap, 0);
    // After the last bit just half the low phase is waited, because acknak supplies the other half
    // before it raises SCL.
    udelay((unsigned long)(i == 7 ? adap->udelay / 2 : adap->udelay));
  }
  return indata;
}

// Moves one line at a time and checks that it follows and that the other stays high. This detects
// a stuck line and also SDA and SCL shorted together. It drives the bus directly, so it has to run
// before the adapter is registered.
int test_bus(i2c_adapter *i2c_adap) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  const char *name = i2c_adap->name;
  int scl, sda, ret;
  if (adap->pre_xfer) {
    ret = adap->pre_xfer(i2c_adap);
    if (ret < 0) return -ENODEV;
  }
  if (!adap->getscl) pr_info("%s: Testing SDA only, SCL is not readable\n", name);
  sda = getsda(adap);
  // When SCL cannot be read, each step substitutes the level it expects, 1 here and 0 after scllo,
  // so that the SCL checks pass.
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!scl || !sda) {
    pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);
    goto bailout;
  }
  sdalo(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (sda) {
    pr_warn("%s: SDA stuck high!\n", name);
    goto bailout;
  }
  if (!scl) {
    pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
    goto bailout;
  }
  sdahi(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!sda) {
    pr_warn("%s: SDA stuck low!\n", name);
    goto bailout;
  }
  if (!scl) {
    pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
    goto bailout;
  }
  scllo(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 0 : getscl(adap);
  if (scl) {
    pr_warn("%s: SCL stuck high!\n", name);
    goto bailout;
  }
  if (!sda) {
    pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
    goto bailout;
  }
  (void)sclhi(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!scl) {
    pr_warn("%s: SCL stuck low!\n", name);
    goto bailout;
  }
  if (!sda) {
    pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
    goto bailout;
  }
  if (adap->post_xfer) adap->post_xfer(i2c_adap);
  pr_info("%s: Test OK\n", name);
  return 0;
bailout:
  // Both lines are released whichever step failed, and post_xfer balances the earlier pre_xfer.
  sdahi(adap);
  (void)sclhi(adap);
  if (adap->post_xfer) adap->post_xfer(i2c_adap);
  return -ENODEV;
}

// Expects a start to have been sent already. With retries at 3 the address goes out up to four
// times, with a stop and a new start between attempts. After the last attempt no stop is sent;
// bit_xfer does that.
int try_address(i2c_adapter *i2c_adap, unsigned char addr, int retries) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  int ret = 0;
  for (int i = 0; i <= retries; i++) {
    ret = i2c_outb(i2c_adap, addr);
    if (ret == 1 || i == retries) break;
    i2c_stop(adap);
    udelay((unsigned long)adap->udelay);
    yield();
    i2c_start(adap);
  }
  return ret;
}

int sendbytes(i2c_adapter *i2c_adap, i2c_xfer_msg *msg) {
  const unsigned char *temp = msg->buf;
  int count = msg->len;
  unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
  int wrcount = 0;
  while (count > 0) {
    int retval = i2c_outb(i2c_adap, *temp);
    // An ignored NAK counts as a sent byte, but a timeout is negative and still ends the message.
    if (retval > 0 || (nak_ok && retval == 0)) {
      count--;
      temp++;
      wrcount++;
    } else if (retval == 0) {
      dev_err(&i2c_adap->dev, "sendbytes: NAK bailout.\n");
      return -EIO;
    } else {
      dev_err(&i2c_adap->dev, "sendbytes: error %d\n", retval);
      return retval;
    }
  }
  return wrcount;
}

int acknak(i2c_adapter *i2c_adap, int is_ack) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  // For a NAK nothing needs driving, since i2c_inb left SDA released and a high level on the ninth
  // clock is the NAK.
  if (is_ack) setsda(adap, 0);
  udelay((unsigned long)(adap->udelay + 1) / 2);
  if (sclhi(adap) < 0) {
    dev_err(&i2c_adap->dev, "readbytes: ack/nak timeout\n");
    return -ETIMEDOUT;
  }
  scllo(adap);
  return 0;
}

int readbytes(i2c_adapter *i2c_adap, i2c_xfer_msg *msg) {
  int rdcount = 0;
  unsigned char *temp = msg->buf;
  int count = msg->len;
  const unsigned flags = msg->flags;
  while (count > 0) {
    int inval = i2c_inb(i2c_adap);
    // A timeout ends the loop with a short count, which bit_xfer turns into -EIO.
    if (inval < 0) break;
    *temp = (unsigned char)inval;
    rdcount++;
    if (rdcount == 1 && (flags & I2C_M_RECV_LEN)) {
      // The length comes from the slave, so it is checked before it extends the read; the buffer
      // must have room for that many further bytes. The NAK tells the slave to stop sending.
      if (inval <= 0 || inval > I2C_SMBUS_BLOCK_MAX) {
        if (!(flags & I2C_M_NO_RD_ACK)) (void)acknak(i2c_adap, 0);
        dev_err(&i2c_adap->dev, "readbytes: invalid block length (%d)\n", inval);
        return -EPROTO;
      }
      // The count byte is not part of the data: it makes room for what
      // follows.
      count += inval;
      // bit_xfer compares the result with msg->len, so the length has to grow too. With len 1 and
      // a count byte of 4, both len and the number of bytes read end at 5.
      msg->len = (u16)(msg->len + inval);
    }
    temp++;
    count--;
    if (!(flags & I2C_M_NO_RD_ACK)) {
      // The remaining count doubles as the acknowledge flag: nonzero asks for more, and zero after
      // the last byte sends the NAK that ends the read.
      int ret = acknak(i2c_adap, count);
      if (ret) return ret;
    }
  }
  return rdcount;
}

int bit_doAddress(i2c_adapter *i2c_adap, i2c_xfer_msg *msg) {
  unsigned short flags = msg->flags;
  unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  // If a missing acknowledge is acceptable there is nothing to retry for.
  int retries = nak_ok ? 0 : i2c_adap->retries;
  int ret;
  if (flags & I2C_M_TEN) {
    // The first byte carries address bits 9 and 8 behind the ten-bit prefix. For 0x2a5, the shift
    // gives 5, the mask 4 and the byte 0xf4; 0xa5 follows as the second byte.
    unsigned char addr = (unsigned char)(0xf0 | ((msg->addr >> 7) & 0x06));
    ret = try_address(i2c_adap, addr, retries);
    if (ret != 1 && !nak_ok) {
      dev_err(&i2c_adap->dev, "died at extended address code\n");
      return -ENXIO;
    }
    ret = i2c_outb(i2c_adap, (unsigned char)(msg->addr & 0xff));
    if (ret != 1 && !nak_ok) {
      dev_err(&i2c_adap->dev, "died at 2nd address code\n");
      return -ENXIO;
    }
    // The full ten-bit address is always sent as a write. A read then needs a repeated start and
    // the first byte again with the read bit set.
    if (flags & I2C_M_RD) {
      i2c_repstart(adap);
      addr |= 0x01;
      ret = try_address(i2c_adap, addr, retries);
      if (ret != 1 && !nak_ok) {
        dev_err(&i2c_adap->dev, "died at repeated address code\n");
        return -EIO;
      }
    }
  } else {
    // The address sits above the direction bit: 0x50 becomes 0xa0 for a write and 0xa1 for a read.
    unsigned char addr = (unsigned char)(msg->addr << 1);
    if (flags & I2C_M_RD) addr |= 1;
    if (flags & I2C_M_REV_DIR_ADDR) addr ^= 1;
    ret = try_address(i2c_adap, addr, retries);
    if (ret != 1 && !nak_ok) return -ENXIO;
  }
  return 0;
}

int bit_xfer(i2c_adapter *i2c_adap, i2c_xfer_msg *msgs, int num) {
  i2c_bit_lines *adap = (i2c_bit_lines *)i2c_adap->algo_data;
  int i, ret;
  if (adap->pre_xfer) {
    ret = adap->pre_xfer(i2c_adap);
    if (ret < 0) return ret;
  }
  i2c_start(adap);
  for (i = 0; i < num; i++) {
    i2c_xfer_msg *pmsg = &msgs[i];
    unsigned short nak_ok = pmsg->flags & I2C_M_IGNORE_NAK;
    // A message flagged I2C_M_NOSTART continues the data of the one before it, with neither a
    // repeated start nor an address. The first message needs no repeated start because i2c_start
    // has just run.
    if (!(pmsg->flags & I2C_M_NOSTART)) {
      if (i) i2c_repstart(adap);
      ret = bit_doAddress(i2c_adap, pmsg);
      if (ret != 0 && !nak_ok) goto bailout;
    }
    if (pmsg->flags & I2C_M_RD) {
      ret = readbytes(i2c_adap, pmsg);
    } else {
      ret = sendbytes(i2c_adap, pmsg);
    }
    // A message of length 0 passes, since 0 is not below 0; it just addresses the slave. A short
    // count becomes -EIO, while negative errors go through unchanged.
    if (ret < pmsg->len) {
      if (ret >= 0) ret = -EIO;
      goto bailout;
    }
  }
  // All messages are done, so i equals num. The success path then falls into the same stop and
  // post_xfer as the failures.
  ret = i;
bailout:
  i2c_stop(adap);
  if (adap->post_xfer) adap->post_xfer(i2c_adap);
  return ret;
}

u32 bit_func(i2c_adapter *) {
  return I2C_FUNC_I2C | I2C_FUNC_NOSTART | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
         I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_10BIT_ADDR | I2C_FUNC_PROTOCOL_MANGLING;
}
// Pins the combined mask, so a changed flag value breaks the build rather than what callers are
// told.
static_assert((I2C_FUNC_I2C | I2C_FUNC_NOSTART | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
               I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_10BIT_ADDR | I2C_FUNC_PROTOCOL_MANGLING) == 0x0FFF801F);

int __i2c_bit_add_bus(i2c_adapter *adap, int (*add_adapter)(i2c_adapter *)) {
  i2c_bit_lines *bit_adap = (i2c_bit_lines *)adap->algo_data;
  // A value of 1 tests the bus and registers it whatever the result; from 2 on, a failed test
  // keeps the adapter out.
  if (bit_test) {
    int ret = test_bus(adap);
    if (bit_test >= 2 && ret < 0) return -ENODEV;
  }
  // Set before registration, because transfers may begin as soon as the adapter is added. Any
  // retries value from the caller is overwritten.
  adap->algo = &i2c_bit_algo;
  adap->retries = 3;
  int ret = add_adapter(adap);
  if (ret < 0) return ret;
  if (!bit_adap->getscl) {
    dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
    dev_warn(&adap->dev, "Bus may be unreliable\n");
  }
  return 0;
}

}  // namespace

constinit const i2c_algo_ops i2c_bit_algo = {.master_xfer = bit_xfer, .smbus_xfer = nullptr, .functionality = bit_func};

int i2c_bit_add_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_adapter); }
int i2c_bit_add_numbered_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_numbered_adapter); }
