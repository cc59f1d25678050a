// The I2C data path: message transfers under the root adapter's bus lock
// with retries and the adapter's limits, and the SMBus calls, passed to a
// native SMBus operation or built out of plain messages with packet error
// checking.
#include "i2c-core.h"

#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/string.h>

namespace {

// Atomic callers (interrupt handlers, bottom halves, interrupts off) may
// not sleep on the bus lock.
bool i2c_in_atomic() { return preempt_count() != 0 || irqs_disabled(); }

// Climbs to the topmost adapter, as i2c_lock_adapter does, so both take the same lock and
// i2c_unlock_adapter can release either. A false result means that someone else holds the bus.
bool i2c_trylock_adapter(i2c_adapter *adap) {
  i2c_adapter *parent = i2c_parent_is_i2c_adapter(adap);
  if (parent) return i2c_trylock_adapter(parent);
  return rt_mutex_trylock(&adap->bus_lock);
}

// One budget is shared by the reports of all adapters, so a noisy one can also silence the others.
constinit DEFINE_RATELIMIT_WINDOW(quirk_ratelimit, 500, 10);

// The error is returned even when the rate limit swallows the report, so the refusal doesn't
// depend on logging.
int i2c_quirk_error(i2c_adapter *adap, const i2c_xfer_msg *msg, const char *err_msg) {
  if (__ratelimit(&quirk_ratelimit))
    dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
            msg->flags & I2C_M_RD ? "read" : "write");
  return -EOPNOTSUPP;
}

// Returns 0 when the messages fit the adapter's limits. A limit field of zero means that there is
// no such limit.
int i2c_check_for_quirks(i2c_adapter *adap, const i2c_xfer_msg *msgs, int num) {
  const i2c_adapter_limits *q = adap->quirks;
  int max_num = q->max_num_msgs;
  bool do_len_check = true;
  if (q->flags & I2C_AQ_COMB) {
    // Overrides max_num_msgs: with combined messages, three are refused even if that field says
    // five.
    max_num = 2;
    if (num == 2) {
      if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
        return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
      if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
        return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
      if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
        return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
      if (q->max_comb_1st_msg_len && msgs[0].len > q->max_comb_1st_msg_len)
        return i2c_quirk_error(adap, &msgs[0], "msg too long");
      if (q->max_comb_2nd_msg_len && msgs[1].len > q->max_comb_2nd_msg_len)
        return i2c_quirk_error(adap, &msgs[1], "msg too long");
      // A pair has been measured against the combined limits, which replace the per-direction
      // ones. With max_write_len 4 and max_comb_1st_msg_len 8, a 6-byte write passes as the first
      // of a pair but is refused alone.
      do_len_check = false;
    }
  }
  if (max_num && num > max_num) return i2c_quirk_error(adap, &msgs[0], "too many messages");
  for (int i = 0; i < num; i++) {
    u16 len = msgs[i].len;
    if (!do_len_check) break;
    if (msgs[i].flags & I2C_M_RD) {
      if (q->max_read_len && len > q->max_read_len) return i2c_quirk_error(adap, &msgs[i], "msg too long");
    } else if (q->max_write_len && len > q->max_write_len) {
      return i2c_quirk_error(adap, &msgs[i], "msg too long");
    }
  }
  return 0;
}

}  // namespace

// Takes no lock itself: i2c_transfer calls it with the root adapter's bus lock held, and a direct
// caller must hold that lock too. The result is whatever master_xfer last returned.
int __i2c_transfer(i2c_adapter *adap, i2c_xfer_msg *msgs, int num) {
  if (adap->quirks && i2c_check_for_quirks(adap, msgs, num)) return -EOPNOTSUPP;
  unsigned long orig_jiffies = jiffies;
  int ret = 0;
  // The first attempt isn't a retry, so retries = 3 allows four calls.
  for (int tries = 0; tries <= adap->retries; tries++) {
    ret = adap->algo->master_xfer(adap, msgs, num);
    if (ret != -EAGAIN) break;
    // The time is tested after an attempt, so a timeout stops further tries but doesn't cut a
    // running one short.
    if (time_after(jiffies, orig_jiffies + adap->timeout)) break;
  }
  return ret;
}

// A return of -EAGAIN has two sources: an atomic caller found the bus busy, or the adapter still
// answered -EAGAIN when the tries or the time ran out.
int i2c_transfer(i2c_adapter *adap, i2c_xfer_msg *msgs, int num) {
  if (!adap->algo->master_xfer) {
    return -EOPNOTSUPP;
  }
  if (i2c_in_atomic()) {
    if (!i2c_trylock_adapter(adap)) return -EAGAIN;
  } else {
    i2c_lock_adapter(adap);
  }
  int ret = __i2c_transfer(adap, msgs, num);
  i2c_unlock_adapter(adap);
  return ret;
}

// One message is sent, so a result of 1 means that it went through and is turned into the byte
// count. Other results, 0 included, are passed on as they are.
int i2c_master_send(const i2c_client *client, const char *buf, int count) {
  // The cast drops const because one message type serves both directions; without I2C_M_RD the
  // buffer is a source.
  i2c_xfer_msg msg = {client->addr, (u16)(client->flags & I2C_M_TEN), (u16)count, (u8 *)buf};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  return ret == 1 ? count : ret;
}

// Mirrors i2c_master_send with I2C_M_RD set, so buf is filled and must have room for count bytes.
int i2c_master_recv(const i2c_client *client, char *buf, int count) {
  i2c_xfer_msg msg = {client->addr, (u16)((client->flags & I2C_M_TEN) | I2C_M_RD), (u16)count, (u8 *)buf};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  return ret == 1 ? count : ret;
}

// --- PEC -------------------------------------------------------------------------

namespace {

// Takes a byte in the upper half of data and divides it bit by bit by the SMBus polynomial x^8 +
// x^2 + x + 1. The constant shifted by 3 is 0x8380, that polynomial aligned to bit 15. For 0x0100,
// seven shifts give 0x8000, the XOR leaves 0x0380 and the last shift 0x0700, so the result is
// 0x07.
u8 crc8(u16 data) {
  for (int i = 0; i < 8; i++) {
    if (data & 0x8000) data = data ^ (0x1070u << 3);
    data = (u16)(data << 1);
  }
  return (u8)(data >> 8);
}

// The checksum covers the address byte as it appears on the wire, direction bit included: address
// 0x50 counts as 0xa0 for a write and 0xa1 for a read. Passing in the result of an earlier message
// continues its checksum.
u8 i2c_smbus_msg_pec(u8 pec, const i2c_xfer_msg *msg) {
  u8 addr = (u8)((msg->addr << 1) | !!(msg->flags & I2C_M_RD));
  pec = i2c_smbus_pec(pec, &addr, 1);
  return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// The buffer needs one spare byte past len. The length grows after the sum is taken, so the PEC
// byte doesn't cover itself.
void i2c_smbus_add_pec(i2c_xfer_msg *msg) {
  msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
  msg->len++;
}

// Expects the received PEC as the last byte, so len must be at least 1. Shortening the message
// first keeps that byte out of the sum; cpec carries the checksum of a preceding write, or 0.
int i2c_smbus_check_pec(u8 cpec, i2c_xfer_msg *msg) {
  u8 rpec = msg->buf[--msg->len];
  cpec = i2c_smbus_msg_pec(cpec, msg);
  if (rpec != cpec) {
    pr_debug("i2c-core: Bad PEC 0x%02x vs. 0x%02x\n", rpec, cpec);
    return -EBADMSG;
  }
  return 0;
}

}  // namespace

// Start with 0 and feed the result back in to continue over more data. A count of 0 returns crc
// unchanged.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count) {
  for (size_t i = 0; i < count; i++) crc = crc8((u16)((crc ^ p[i]) << 8));
  return crc;
}

// --- SMBus ---------------------------------------------------------------------------

namespace {

s32 i2c_smbus_xfer_emulated(i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                            int size, i2c_smbus_data *data) {
  // Room for the command, the count byte, a full block and the PEC. The reply buffer needs one
  // byte less, having no command.
  u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
  u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
  // A read is normally a write of the command followed by a read of the reply; a write fits in one
  // message. Cases below override this where the protocol differs.
  int num = read_write == I2C_SMBUS_READ ? 2 : 1;
  i2c_xfer_msg msg[2] = {{addr, flags, 1, msgbuf0}, {addr, (u16)(flags | I2C_M_RD), 0, msgbuf1}};
  u8 partial_pec = 0;
  msgbuf0[0] = command;
  switch (size) {
    case I2C_SMBUS_QUICK:
      // No data bytes are sent: the direction bit is the whole content, so data may be null here.
      msg[0].len = 0;
      msg[0].flags = (u16)(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
      num = 1;
      break;
    case I2C_SMBUS_BYTE:
      // A byte read sends no command, so the single message reads straight into msgbuf0. A byte
      // write needs no change, as its value already sits in the command slot.
      if (read_write == I2C_SMBUS_READ) {
        msg[0].flags = I2C_M_RD | flags;
        num = 1;
      }
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (read_write == I2C_SMBUS_READ) {
        msg[1].len = 1;
      } else {
        msg[0].len = 2;
        msgbuf0[1] = data->byte;
      }
      break;
    case I2C_SMBUS_WORD_DATA:
      if (read_write == I2C_SMBUS_READ) {
        msg[1].len = 2;
      } else {
        msg[0].len = 3;
        // SMBus words travel low byte first: 0x1234 goes out as 0x34, 0x12.
        msgbuf0[1] = data->word & 0xff;
        msgbuf0[2] = data->word >> 8;
      }
      break;
    case I2C_SMBUS_PROC_CALL:
      num = 2;
      // The call returns a word whatever direction the caller passed, and this makes the decoding
      // at the end run.
      read_write = I2C_SMBUS_READ;
      msg[0].len = 3;
      msg[1].len = 2;
      msgbuf0[1] = data->word & 0xff;
      msgbuf0[2] = data->word >> 8;
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (read_write == I2C_SMBUS_READ) {
        // The device announces the block length in its first byte, so only that byte is asked for.
        // The adapter driver must add the announced count to len, or the PEC check would look at
        // the wrong byte.
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
      } else {
        // The two extra bytes are command and count. A block of 3 gives len 5, and the loop copies
        // the count and three data bytes to msgbuf0[1] to msgbuf0[4].
        msg[0].len = (u16)(data->block[0] + 2);
        if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
          dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
          return -EINVAL;
        }
        for (int i = 1; i < msg[0].len; i++) msgbuf0[i] = data->block[i - 1];
      }
      break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
      num = 2;
      read_write = I2C_SMBUS_READ;
      // Tested before the copy, since a larger count would run past msgbuf0.
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
        dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
        return -EINVAL;
      }
      msg[0].len = (u16)(data->block[0] + 2);
      for (int i = 1; i < msg[0].len; i++) msgbuf0[i] = data->block[i - 1];
      msg[1].flags |= I2C_M_RECV_LEN;
      msg[1].len = 1;
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (read_write == I2C_SMBUS_READ) {
        // This protocol has no count byte on the wire, so the caller states the wanted length in
        // block[0].
        msg[1].len = data->block[0];
      } else {
        msg[0].len = (u16)(data->block[0] + 1);
        if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 1) {
          dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
          return -EINVAL;
        }
        // Starts at block[1]: the count is left out of the message, unlike in the SMBus block
        // write.
        for (int i = 1; i <= data->block[0]; i++) msgbuf0[i] = data->block[i];
      }
      break;
    default:
      dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
      return -EOPNOTSUPP;
  }

  bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
  if (pec) {
    // A lone write gets its PEC appended. The write half of a pair carries none; its checksum
    // becomes the starting value for the reply's, so one PEC covers both messages. A lone read
    // starts from 0.
    if (!(msg[0].flags & I2C_M_RD)) {
      if (num == 1)
        i2c_smbus_add_pec(&msg[0]);
      else
        partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
    }
    // Asks for one more byte, the PEC that the device sends after its data.
    if (msg[num - 1].flags & I2C_M_RD) msg[num - 1].len++;
  }

  int status = i2c_transfer(adapter, msg, num);
  if (status < 0) return status;

  // Runs before the decoding, so a reply with a bad checksum isn't copied to the caller.
  if (pec && (msg[num - 1].flags & I2C_M_RD)) {
    status = i2c_smbus_check_pec(partial_pec, &msg[num - 1]);
    if (status < 0) return status;
  }

  if (read_write == I2C_SMBUS_READ) switch (size) {
      case I2C_SMBUS_BYTE:
        data->byte = msgbuf0[0];
        break;
      case I2C_SMBUS_BYTE_DATA:
        data->byte = msgbuf1[0];
        break;
      case I2C_SMBUS_WORD_DATA:
      case I2C_SMBUS_PROC_CALL:
        data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8));
        break;
      case I2C_SMBUS_I2C_BLOCK_DATA:
        // block[0] keeps the requested length; the bytes go in behind it.
        for (int i = 0; i < data->block[0]; i++) data->block[i + 1] = msgbuf1[i];
        break;
      case I2C_SMBUS_BLOCK_DATA:
      case I2C_SMBUS_BLOCK_PROC_CALL:
        // One more than the count, because the count byte itself lands in block[0].
        for (int i = 0; i < msgbuf1[0] + 1; i++) data->block[i] = msgbuf1[i];
        break;
    }
  return 0;
}

}  // namespace

s32 i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command, int protocol,
                   i2c_smbus_data *data) {
  // Drops other client flags, which would otherwise end up among the message flags in the
  // emulation.
  flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;
  if (adapter->algo->smbus_xfer) {
    i2c_lock_adapter(adapter);
    unsigned long orig_jiffies = jiffies;
    s32 res = 0;
    for (int tries = 0; tries <= adapter->retries; tries++) {
      res = adapter->algo->smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
      if (res != -EAGAIN) break;
      if (time_after(jiffies, orig_jiffies + adapter->timeout)) break;
    }
    // Must come before the fallback: i2c_transfer takes the same lock itself and would block on
    // it.
    i2c_unlock_adapter(adapter);
    // Emulation is tried just when the native operation declines the protocol; a real transfer
    // error goes back to the caller.
    if (res != -EOPNOTSUPP || !adapter->algo->master_xfer) return res;
  }
  return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

// A byte comes back as 0 to 255, so a negative result is an error.
s32 i2c_smbus_read_byte(const i2c_client *client) {
  i2c_smbus_data data;
  s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
  return status < 0 ? status : data.byte;
}

// The value travels as the command byte, which is why no data is passed.
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value) {
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE,
                        nullptr);
}

s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command) {
  i2c_smbus_data data;
  s32 status =
      i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);
  return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value) {
  i2c_smbus_data data;
  data.byte = value;
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA,
                        &data);
}

s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command) {
  i2c_smbus_data data;
  s32 status =
      i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);
  return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value) {
  i2c_smbus_data data;
  data.word = value;
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA,
                        &data);
}

// The device chooses the count, so values should have room for I2C_SMBUS_BLOCK_MAX bytes. Returns
// the number copied.
s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values) {
  i2c_smbus_data data;
  s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_BLOCK_DATA, &data);
  if (status) return status;
  memcpy(values, &data.block[1], data.block[0]);
  return data.block[0];
}

s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values) {
  i2c_smbus_data data;
  // A longer request is shortened without an error, so callers must split larger writes
  // themselves.
  if (length > I2C_SMBUS_BLOCK_MAX) length = I2C_SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(&data.block[1], values, length);
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA,
                        &data);
}

s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values) {
  i2c_smbus_data data;
  if (length > I2C_SMBUS_BLOCK_MAX) length = I2C_SMBUS_BLOCK_MAX;
  // Tells the transfer how much to read. It is read again afterwards for the copy and the result,
  // so a native operation may change it.
  data.block[0] = length;
  s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_I2C_BLOCK_DATA, &data);
  if (status < 0) return status;
  memcpy(values, &data.block[1], data.block[0]);
  return data.block[0];
}

s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values) {
  i2c_smbus_data data;
  if (length > I2C_SMBUS_BLOCK_MAX) length = I2C_SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(data.block + 1, values, length);
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                        I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

// Falls back from a block read to word and byte reads at rising command values, so the device must
// expose its data as consecutive registers. On an error, values may already be partly filled.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values) {
  if (length > I2C_SMBUS_BLOCK_MAX) length = I2C_SMBUS_BLOCK_MAX;
  if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
    return i2c_smbus_read_i2c_block_data(client, command, length, values);
  if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA)) return -EOPNOTSUPP;
  u8 i = 0;
  if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
    // With length 5, words are read at offsets 0 and 2, and the loop below fetches offset 4 as a
    // byte. Without word support that loop does all the work.
    while (i + 2 <= length) {
      s32 status = i2c_smbus_read_word_data(client, (u8)(command + i));
      if (status < 0) return status;
      values[i] = status & 0xff;
      values[i + 1] = (u8)(status >> 8);
      i += 2;
    }
  }
  while (i < length) {
    s32 status = i2c_smbus_read_byte_data(client, (u8)(command + i));
    if (status < 0) return status;
    values[i] = (u8)status;
    i++;
  }
  return i;
}

// Returns 1 if the transfer succeeded and 0 on any error.
int i2c_probe_func_quick_read(i2c_adapter *adap, unsigned short addr) {
  return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

// Returns nonzero if a device answered. The masks select 0x50 to 0x5f and 0x30 to 0x37, which are
// probed with a byte read, as is any address when the adapter lacks the quick command. With no
// usable method the address counts as empty.
int i2c_default_probe(i2c_adapter *adap, unsigned short addr) {
  int err;
  i2c_smbus_data dummy;
  // Quick writes can lock up or corrupt EEPROMs and some sensors: those
  // address ranges are probed by reading.
  if ((addr & ~0x0f) == 0x50 || (addr & ~0x07) == 0x30 || !i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK)) {
    if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE)) {
      err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    } else {
      dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
      err = -EOPNOTSUPP;
    }
  } else {
    err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
  }
  return err >= 0;
}
