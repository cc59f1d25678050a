// The AMD/Fujitsu command set: a CFI-probed parallel NOR chip set becomes
// an MTD device that reads through the map, programs 16-bit words, erases
// blocks (or, for a one-block chip, the whole chip), waits for the chips by
// polling until two reads agree, and parks the chips for sync, suspend and
// reboot. Each chip has a mutex; a caller that finds its chip busy sleeps
// on the chip's wait queue until the owner releases it.
#include <veska/cfi.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/reboot.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

// The extended query table ("PRI"), as far as it is read.
struct amd_ext_query {
  u8 pri[3];
  // Both version bytes are ASCII digits, so version 1.3 is stored as '1' then '3'. Setup accepts
  // only major '1' with minor '0' to '5', after correcting some parts that report other digits.
  u8 MajorVersion;
  u8 MinorVersion;
  u8 SiliconRevision;
  // Bit 1 (value 2) is the one amd_chip_acquire() tests when a caller that is neither reading nor
  // pointing meets a chip in FL_XIP_WHILE_ERASING.
  u8 EraseSuspend;
  u8 BlkProt;
  u8 TmpBlkUnprotect;
  u8 BlkProtUnprot;
  u8 SimultaneousOps;
  u8 BurstMode;
  u8 PageMode;
  u8 VppMin;
  u8 VppMax;
  // Setup takes 3 as top boot and then reverses the erase regions. A value outside 2 to 5 is
  // replaced by 2, bottom boot. Several fix-ups rewrite this byte before it is used.
  u8 TopBottom;
};
// The structure is laid over raw bytes read from the chip, so its size and field order must match
// the table exactly. It is all u8, which keeps padding out.
static_assert(sizeof(amd_ext_query) == 16);

// Reset is written alone, at any time. In the program and erase sequences the other three bytes
// take effect only after an unlock cycle.
constexpr u8 CMD_RESET = 0xf0, CMD_PROGRAM = 0xa0, CMD_ERASE_SETUP = 0x80, CMD_CHIP_ERASE = 0x10;

inline flash_map *map_of(mtd_device *mtd) { return static_cast<flash_map *>(mtd->priv); }
// Set before cfi_cmdset_0002() runs and cleared by cfi_amdstd_destroy(), so no operation may use
// the device after destroy.
inline cfi_chip_set *cfi_of(flash_map *map) { return static_cast<cfi_chip_set *>(map->fldrv_priv); }

// The base selects the chip and addr is the command offset inside it. Callers pass chip->start as
// base and usually an unlock address as addr.
void send(flash_map *map, cfi_chip_set *cfi, unsigned long base, u8 cmd, u32 addr) {
  cfi_send_gen_cmd(cmd, addr, (u32)base, map, cfi, cfi->device_type, nullptr);
}
// The two writes must go out in this order and directly before the command byte they introduce.
// Callers hold the chip's mutex, or run in the panic path, so that no other bus cycle lands
// between them.
void unlock_cycle(flash_map *map, cfi_chip_set *cfi, unsigned long base) {
  send(map, cfi, base, 0xaa, (u32)cfi->addr_unlock1);
  send(map, cfi, base, 0x55, (u32)cfi->addr_unlock2);
}

// Two reads give the same word: no operation is toggling bit 6.
bool chip_settled(flash_map *map, unsigned long addr) {
  // These must be two separate bus reads, because the status bit toggles from one read to the next
  // while the chip works. Equal reads only prove that the chip has stopped, not that the operation
  // succeeded; chip_holds() also checks the data.
  map_word a = map_read(map, addr), b = map_read(map, addr);
  return a == b;
}
// The stability check comes first because a single status read taken during an operation could
// happen to equal the expected word.
bool chip_holds(flash_map *map, unsigned long addr, map_word expected) {
  map_word a = map_read(map, addr), b = map_read(map, addr);
  return a == b && a == expected;
}

// Sleeps on the chip's queue with its mutex released.
void sleep_on_chip(cfi_chip *chip) {
  DEFINE_WAIT(wait);
  // The task is queued before the mutex is dropped, so a wake_up() issued between the unlock and
  // schedule() is not lost. On return the mutex is held again, but the state may have changed
  // meanwhile, so every caller tests chip->state anew.
  prepare_to_wait(&chip->wq, &wait, TASK_UNINTERRUPTIBLE);
  mutex_unlock(&chip->chip_mutex);
  schedule();
  finish_wait(&chip->wq, &wait);
  mutex_lock(&chip->chip_mutex);
}

// Called with the chip's mutex held; returns with it held.
int amd_chip_acquire(flash_map *map, cfi_chip *chip, unsigned long adr, flstate_t mode) {
  auto *cfi = cfi_of(map);
  auto *extp = static_cast<amd_ext_query *>(cfi->cmdset_priv);
  unsigned long timeo = jiffies + HZ;
resettime:
  // Each wake-up starts a fresh one-second allowance, so time spent sleeping behind another owner
  // does not count against the chip.
  timeo = jiffies + HZ;
retry:
  switch (chip->state) {
    case FL_STATUS:
      for (;;) {
        if (chip_settled(map, adr)) break;
        if (time_after(jiffies, timeo)) {
          pr_err("Waiting for chip to be ready timed out.\n");
          return -EIO;
        }
        mutex_unlock(&chip->chip_mutex);
        cfi_udelay(1);
        mutex_lock(&chip->chip_mutex);
        // The mutex was released for a moment, so the state has to be examined again from the top.
        // The deadline is kept, which bounds the total polling to about one second.
        goto retry;
      }
      [[fallthrough]];
    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY: return 0;
    case FL_POINT:
      // A pointed chip is still in array mode, so a plain read can share it. Other modes wait
      // until the pointing ends.
      if (mode == FL_READY && chip->oldstate == FL_READY) return 0;
      break;
    case FL_XIP_WHILE_ERASING:
      if (mode != FL_READY && mode != FL_POINT && (!extp || !(extp->EraseSuspend & 2))) break;
      // The interrupted state is saved in oldstate so that amd_chip_release() can put it back when
      // the caller is done.
      chip->oldstate = FL_XIP_WHILE_ERASING;
      chip->state = FL_READY;
      return 0;
    // FL_SHUTDOWN is final: nothing here takes a chip out of it, so sleeping would never end.
    case FL_SHUTDOWN: return -EIO;
    default: break;
  }
  sleep_on_chip(chip);
  goto resettime;
}

// Counterpart of amd_chip_acquire(), called with the mutex still held and after the caller has set
// the final chip->state. It restores a saved erase state if there is one, then wakes the sleepers,
// who compete for the mutex and check the state again.
void amd_chip_release(flash_map *map, cfi_chip *chip, unsigned long) {
  switch (chip->oldstate) {
    case FL_ERASING:
      // Erase suspend is never used, so an erase is never resumed here.
      chip->oldstate = FL_READY;
      chip->state = FL_ERASING;
      break;
    case FL_XIP_WHILE_ERASING:
      chip->state = chip->oldstate;
      chip->oldstate = FL_READY;
      break;
    case FL_READY:
    case FL_STATUS: break;
    default: pr_err("MTD: put_chip() called with oldstate %d!!\n", chip->oldstate);
  }
  wake_up(&chip->wq);
}

// --- reading -------------------------------------------------------------------

int do_read_onechip(flash_map *map, cfi_chip *chip, loff_t adr, size_t len, u8 *buf) {
  adr += chip->start;
  // Commands and status polls need a word-aligned address, while the copy below starts at the
  // exact byte. With a two-byte bus, 0x1003 is polled at 0x1002.
  unsigned long cmd_addr = (unsigned long)adr & ~(MAP_BANKWIDTH - 1);
  mutex_lock(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, cmd_addr, FL_READY);
  if (ret) {
    mutex_unlock(&chip->chip_mutex);
    return ret;
  }
  // A chip left in a status or query mode would return that data in place of the array contents,
  // so it is first reset to array mode.
  if (chip->state != FL_POINT && chip->state != FL_READY) {
    map_write(map, cfi_build_cmd(CMD_RESET, map, cfi_of(map)), cmd_addr);
    chip->state = FL_READY;
  }
  map_copy_from(map, buf, (unsigned long)adr, len);
  amd_chip_release(map, chip, cmd_addr);
  mutex_unlock(&chip->chip_mutex);
  return 0;
}

int cfi_amdstd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  // The high bits of the offset select the chip and the rest is the offset inside it. With
  // chipshift 20, offset 0x1ffff0 is chip 1 at 0xffff0.
  int chipnum = (int)(from >> cfi->chipshift);
  loff_t ofs = from - ((loff_t)chipnum << cfi->chipshift);
  while (len) {
    if (chipnum >= cfi->numchips) break;
    size_t thislen = len;
    // The transfer is cut at the end of the chip when its last byte lies beyond it. For ofs
    // 0xffff0, len 0x20 and chipshift 20, the last byte is 0x10000f, so 0x10 bytes come from this
    // chip and the rest from offset 0 of the next. Running past the last chip ends the loop with 0
    // and a short *retlen.
    if ((u64)(ofs + (loff_t)len - 1) >> cfi->chipshift) thislen = (size_t)((1ULL << cfi->chipshift) - (u64)ofs);
    int ret = do_read_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
    if (ret) return ret;
    *retlen += thislen;
    len -= thislen;
    buf += thislen;
    ofs = 0;
    chipnum++;
  }
  return 0;
}

// --- writing -------------------------------------------------------------------

int do_write_oneword(flash_map *map, cfi_chip *chip, unsigned long adr, map_word datum, flstate_t mode) {
  auto *cfi = cfi_of(map);
  adr += chip->start;
  int ret = 0;
  int retry_cnt = 0;
  mutex_lock(&chip->chip_mutex);
  ret = amd_chip_acquire(map, chip, adr, mode);
  if (ret) {
    mutex_unlock(&chip->chip_mutex);
    return ret;
  }
  if (mode == FL_OTP_WRITE) {
    unlock_cycle(map, cfi, chip->start);
    send(map, cfi, chip->start, 0x88, (u32)cfi->addr_unlock1);
    // Cached contents of the normal array at this address must be dropped, or the comparison below
    // would look at the wrong area.
    inline_map_inval(map, adr, MAP_BANKWIDTH);
  }
  // A word already there needs no program cycle.
  if (chip_holds(map, adr, datum)) goto op_done;
  map_vpp(map, 1);
retry:
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, CMD_PROGRAM, (u32)cfi->addr_unlock1);
  map_write(map, datum, adr);
  // The state must change before the mutex is released; otherwise a waiting reader would find
  // FL_READY and read status bits as data.
  chip->state = mode;
  mutex_unlock(&chip->chip_mutex);
  inline_map_inval(map, adr, MAP_BANKWIDTH);
  cfi_udelay(chip->word_write_time);
  mutex_lock(&chip->chip_mutex);
  {
    // The allowance is short because a word normally completes within the delay above. If the chip
    // was taken over meanwhile, it is extended to half a second from the wake-up.
    unsigned long timeo = jiffies + 1;
    for (;;) {
      if (chip->state != mode) {
        // Someone else owns the chip now: wait for it.
        sleep_on_chip(chip);
        timeo = jiffies + HZ / 2;
        continue;
      }
      // A chip that settled on other data will never hold the word (a bit
      // cannot be programmed back to 1): that times out too.
      if (time_after(jiffies, timeo) && (!chip_settled(map, adr) || !chip_holds(map, adr, datum))) {
        pr_warn("MTD %s(): software timeout\n", "do_write_oneword");
        break;
      }
      // This check comes after the timeout test, which lets a correct word through: a program that
      // finished late, perhaps because this task was scheduled out, still counts as success.
      if (chip_holds(map, adr, datum)) goto op_vpp_done;
      mutex_unlock(&chip->chip_mutex);
      cfi_udelay(1);
      mutex_lock(&chip->chip_mutex);
    }
  }
  if (!chip_holds(map, adr, datum)) {
    map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
    // The reset returns the chip to array mode before the whole unlock and program sequence is
    // repeated. Three retries are allowed, so a word gets at most four attempts before -EIO.
    if (++retry_cnt <= 3) goto retry;
    ret = -EIO;
  }
op_vpp_done:
  // Success and final failure both pass here, which balances the map_vpp(map, 1) above. The early
  // exit for a word already present skips it because programming voltage was never requested.
  map_vpp(map, 0);
op_done:
  if (mode == FL_OTP_WRITE) {
    unlock_cycle(map, cfi, chip->start);
    // The pair 0x90, 0x00 leaves the one-time area. Without it, later reads of these addresses
    // would return that area and not the array.
    send(map, cfi, chip->start, 0x90, (u32)cfi->addr_unlock1);
    send(map, cfi, chip->start, 0x00, (u32)cfi->addr_unlock1);
    inline_map_inval(map, adr, MAP_BANKWIDTH);
  }
  chip->state = FL_READY;
  amd_chip_release(map, chip, adr);
  mutex_unlock(&chip->chip_mutex);
  return ret;
}

// Waits (sleeping) until the chip is ready, then reads the bus word at adr.
map_word read_word_when_ready(flash_map *map, cfi_chip *chip, unsigned long bus_ofs) {
  mutex_lock(&chip->chip_mutex);
  while (chip->state != FL_READY) sleep_on_chip(chip);
  map_word w = map_read(map, bus_ofs + chip->start);
  mutex_unlock(&chip->chip_mutex);
  return w;
}

// The byte at an odd or even position of a big-endian bus word.
inline map_word merge_byte(map_word w, unsigned pos, u8 b) {
  // Position 0 is the high byte and position 1 the low byte. With w = 0x1234 and b = 0xab,
  // position 0 gives 0xab34 and position 1 gives 0x12ab.
  return pos ? (map_word)((w & 0xff00) | b) : (map_word)((w & 0x00ff) | b << 8);
}

// Splits the request into an optional leading byte, whole words, and an optional trailing byte,
// since the chip programs only full words. *retlen is added to, not cleared, and after an error it
// still tells how many bytes were written. For offset 3 and length 6, the steps are byte 3, the
// words at 4 and 6, and the byte at 8.
int cfi_amdstd_write_words(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  int chipnum = (int)(to >> cfi->chipshift);
  unsigned long ofs = (unsigned long)(to - ((loff_t)chipnum << cfi->chipshift));
  unsigned long chipsize = 1UL << cfi->chipshift;
  // A leading odd byte: merged into the word holding it.
  if (ofs & (MAP_BANKWIDTH - 1)) {
    unsigned long bus_ofs = ofs & ~(MAP_BANKWIDTH - 1UL);
    unsigned pos = (unsigned)(ofs - bus_ofs);
    // The other byte is written back with the value it already has, which leaves its bits
    // unchanged.
    map_word w = read_word_when_ready(map, &cfi->chips[chipnum], bus_ofs);
    w = merge_byte(w, pos, *buf);
    int ret = do_write_oneword(map, &cfi->chips[chipnum], bus_ofs, w, FL_WRITING);
    if (ret) return ret;
    ofs += 1;
    buf += 1;
    *retlen += 1;
    len -= 1;
    // The odd byte may have been the last one on this chip, in which case the write goes on at
    // offset 0 of the next chip, or ends if there is none.
    if (ofs >> cfi->chipshift) {
      chipnum++;
      ofs = 0;
      if (chipnum == cfi->numchips) return 0;
    }
  }
  while (len >= MAP_BANKWIDTH) {
    // The first buffer byte goes into the high half, matching the positions used by merge_byte().
    map_word w = (map_word)(buf[0] << 8 | buf[1]);
    int ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, w, FL_WRITING);
    if (ret) return ret;
    ofs += MAP_BANKWIDTH;
    buf += MAP_BANKWIDTH;
    *retlen += MAP_BANKWIDTH;
    len -= MAP_BANKWIDTH;
    if (ofs >= chipsize) {
      chipnum++;
      ofs = 0;
      if (chipnum == cfi->numchips) return 0;
    }
  }
  if (len) {
    // At this point ofs is word-aligned, so the last byte takes position 0 and the byte after it
    // keeps its old value.
    map_word w = read_word_when_ready(map, &cfi->chips[chipnum], ofs);
    w = merge_byte(w, 0, *buf);
    int ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, w, FL_WRITING);
    if (ret) return ret;
    *retlen += len;
  }
  return 0;
}

// --- erasing -------------------------------------------------------------------

// Polls until the range reads erased; the erase's own wait loop.
int wait_erased(flash_map *map, cfi_chip *chip, unsigned long adr, const char *what) {
  auto *cfi = cfi_of(map);
  unsigned long timeo = jiffies + (HZ * 20);
  for (;;) {
    if (chip->state != FL_ERASING) {
      sleep_on_chip(chip);
      continue;
    }
    if (chip->erase_suspended) {
      // Time spent suspended is not erase time, so the twenty-second limit starts again.
      timeo = jiffies + (HZ * 20);
      chip->erase_suspended = false;
    }
    if (chip_holds(map, adr, 0xffff)) return 0;
    if (time_after(jiffies, timeo)) {
      pr_warn("MTD %s(): software timeout\n", what);
      // The task may have been delayed past the deadline while the chip finished, so the result is
      // checked once more before the erase is declared failed.
      if (chip_holds(map, adr, 0xffff)) return 0;
      map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
      return -EIO;
    }
    mutex_unlock(&chip->chip_mutex);
    // Erases are slow, so the poll runs only every 10 ms, with the mutex free so that other
    // callers can look at the state and queue up.
    cfi_udelay(10000);
    mutex_lock(&chip->chip_mutex);
  }
}

// Matches the callback signature of cfi_varsize_frob(), which calls it for the blocks of a range.
// The address is relative to the chip.
int do_erase_oneblock(flash_map *map, cfi_chip *chip, unsigned long adr, int len, void *) {
  auto *cfi = cfi_of(map);
  adr += chip->start;
  mutex_lock(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, adr, FL_ERASING);
  if (ret) {
    mutex_unlock(&chip->chip_mutex);
    return ret;
  }
  map_vpp(map, 1);
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, CMD_ERASE_SETUP, (u32)cfi->addr_unlock1);
  unlock_cycle(map, cfi, chip->start);
  // Unlike the other cycles, the last write goes to the block's own address, because that address
  // selects what is erased. The command is a field of the chip set since some parts need a
  // different byte; see fixup_sst39vf_rev_b().
  map_write(map, cfi->sector_erase_cmd, adr);
  chip->state = FL_ERASING;
  chip->erase_suspended = false;
  chip->in_progress_block_addr = adr;
  mutex_unlock(&chip->chip_mutex);
  inline_map_inval(map, adr, (size_t)len);
  // erase_time is the typical time in milliseconds, so times 500 gives half of it in microseconds.
  // A typical 1024 ms erase is left alone for 512 ms before polling begins.
  cfi_udelay(chip->erase_time * 500);
  mutex_lock(&chip->chip_mutex);
  ret = wait_erased(map, chip, adr, "do_erase_oneblock");
  chip->state = FL_READY;
  map_vpp(map, 0);
  amd_chip_release(map, chip, adr);
  mutex_unlock(&chip->chip_mutex);
  return ret;
}

int cfi_amdstd_erase_varsize(mtd_device *mtd, mtd_erase_request *instr) {
  // On failure the request is returned with the error and without the completion callback; the
  // state becomes MTD_ERASE_DONE only if all blocks succeeded.
  int ret = cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int do_erase_chip(flash_map *map, cfi_chip *chip) {
  auto *cfi = cfi_of(map);
  // No block address is needed for a whole-chip erase. The unlock address merely serves as a place
  // to poll, since every word ends up as 0xffff.
  unsigned long adr = cfi->addr_unlock1;
  mutex_lock(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, adr, FL_ERASING);
  if (ret) {
    mutex_unlock(&chip->chip_mutex);
    return ret;
  }
  map_vpp(map, 1);
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, CMD_ERASE_SETUP, (u32)cfi->addr_unlock1);
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, CMD_CHIP_ERASE, (u32)cfi->addr_unlock1);
  chip->state = FL_ERASING;
  chip->erase_suspended = false;
  chip->in_progress_block_addr = adr;
  mutex_unlock(&chip->chip_mutex);
  // The whole chip changes, so cached data for its entire range is dropped, not just for one
  // block.
  inline_map_inval(map, chip->start, 1UL << cfi->chipshift);
  cfi_udelay(chip->erase_time * 500);
  mutex_lock(&chip->chip_mutex);
  ret = wait_erased(map, chip, adr, "do_erase_chip");
  chip->state = FL_READY;
  map_vpp(map, 0);
  amd_chip_release(map, chip, adr);
  mutex_unlock(&chip->chip_mutex);
  return ret;
}

int cfi_amdstd_erase_chip(mtd_device *mtd, mtd_erase_request *instr) {
  flash_map *map = map_of(mtd);
  // This method replaces the block erase on devices with a single block, so only a request
  // covering the full device makes sense.
  if (instr->addr != 0 || instr->len != mtd->size) return -EINVAL;
  int ret = do_erase_chip(map, &cfi_of(map)->chips[0]);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

// --- sync, suspend, resume, reboot ---------------------------------------------

void cfi_amdstd_sync(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  int i;
  for (i = 0; i < cfi->numchips; i++) {
    cfi_chip *chip = &cfi->chips[i];
    mutex_lock(&chip->chip_mutex);
    for (;;) {
      if (chip->state == FL_READY || chip->state == FL_STATUS || chip->state == FL_CFI_QUERY ||
          chip->state == FL_JEDEC_QUERY) {
        chip->oldstate = chip->state;
        chip->state = FL_SYNCING;
        break;
      }
      // Another sync has parked this chip already, so it is idle. The saved oldstate must not be
      // overwritten with FL_SYNCING.
      if (chip->state == FL_SYNCING) break;
      sleep_on_chip(chip);
    }
    mutex_unlock(&chip->chip_mutex);
  }
  for (i--; i >= 0; i--) {
    cfi_chip *chip = &cfi->chips[i];
    mutex_lock(&chip->chip_mutex);
    // With two syncs overlapping, the other one may have restored the chip already; then there is
    // nothing to undo.
    if (chip->state == FL_SYNCING) {
      chip->state = chip->oldstate;
      wake_up(&chip->wq);
    }
    mutex_unlock(&chip->chip_mutex);
  }
}

// Does not wait: a chip that is busy makes the whole suspend fail with -EAGAIN, and the chips
// already parked are released. Parked chips stay in FL_PM_SUSPENDED, where amd_chip_acquire()
// sleeps until resume wakes it.
int cfi_amdstd_suspend(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  int i, ret = 0;
  for (i = 0; !ret && i < cfi->numchips; i++) {
    cfi_chip *chip = &cfi->chips[i];
    mutex_guard g(&chip->chip_mutex);
    switch (chip->state) {
      case FL_READY:
      case FL_STATUS:
      case FL_CFI_QUERY:
      case FL_JEDEC_QUERY:
        chip->oldstate = chip->state;
        chip->state = FL_PM_SUSPENDED;
        break;
      case FL_PM_SUSPENDED: break;
      default: ret = -EAGAIN; break;
    }
  }
  if (ret) {
    // Undo what was parked, the refusing chip excluded.
    for (i -= 2; i >= 0; i--) {
      cfi_chip *chip = &cfi->chips[i];
      mutex_guard g(&chip->chip_mutex);
      if (chip->state == FL_PM_SUSPENDED) {
        chip->state = chip->oldstate;
        wake_up(&chip->wq);
      }
    }
  }
  return ret;
}

void cfi_amdstd_resume(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  for (int i = 0; i < cfi->numchips; i++) {
    cfi_chip *chip = &cfi->chips[i];
    mutex_guard g(&chip->chip_mutex);
    if (chip->state == FL_PM_SUSPENDED) {
      chip->state = FL_READY;
      // Power may have been lost and the read mode with it, so the chip is reset to array mode
      // before sleepers are woken to a chip marked FL_READY.
      map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
      wake_up(&chip->wq);
    } else {
      pr_err("Argh. Chip not in PM_SUSPENDED state upon resume()\n");
    }
  }
}

// Brings the chips into array mode, so that firmware can read them after a reboot, and closes them
// for good: amd_chip_acquire() returns -EIO from then on. A chip that is already shut down fails
// the acquire and is skipped, so repeated calls do no harm.
void cfi_amdstd_reset(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  for (int i = 0; i < cfi->numchips; i++) {
    cfi_chip *chip = &cfi->chips[i];
    mutex_guard g(&chip->chip_mutex);
    if (amd_chip_acquire(map, chip, chip->start, FL_SHUTDOWN) == 0) {
      map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
      chip->state = FL_SHUTDOWN;
      amd_chip_release(map, chip, chip->start);
    }
  }
}

int cfi_amdstd_reboot(notifier_block *nb, unsigned long, void *) {
  // The notifier block is embedded in the device, so the device is found from its address. That is
  // why the notifier has to be unregistered before the device is freed.
  mtd_device *mtd = container_of(nb, mtd_device, reboot_notifier);
  cfi_amdstd_reset(mtd);
  return NOTIFY_DONE;
}

void cfi_amdstd_destroy(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  // The reset works through the chip set and has to run before anything is freed. The mtd
  // structure itself is not freed here.
  cfi_amdstd_reset(mtd);
  (void)unregister_reboot_notifier(&mtd->reboot_notifier);
  kfree(cfi->cmdset_priv);
  kfree(cfi->cfiq);
  kfree(cfi);
  kfree(mtd->eraseregions);
  map->fldrv_priv = nullptr;
}

constinit mtd_chip_driver cfi_amdstd_chipdrv = {
    .probe = nullptr, .destroy = cfi_amdstd_destroy, .owner = nullptr, .name = "cfi_cmdset_0002", .list = {}};

// --- the crash-dump write: no sleeping, no locks --------------------------------

int amd_panic_wait(flash_map *map, cfi_chip *chip, unsigned long adr) {
  auto *cfi = cfi_of(map);
  if (chip->state == FL_READY && chip_settled(map, adr)) return 0;
  for (int retries = 10; retries; retries--) {
    map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
    for (int i = 0; i < 10000; i++) {
      if (chip_settled(map, adr)) return 0;
      udelay(1);
    }
  }
  return -EBUSY;
}

// Same sequence as do_write_oneword(), but with busy waiting and with chip->state left untouched.
// Up to four attempts are made, each failed one followed by a reset.
int do_panic_write_oneword(flash_map *map, cfi_chip *chip, unsigned long adr, map_word datum) {
  auto *cfi = cfi_of(map);
  adr += chip->start;
  int ret = amd_panic_wait(map, chip, adr);
  if (ret) return ret;
  if (chip_holds(map, adr, datum)) return 0;
  for (int attempt = 0; attempt < 4; attempt++) {
    unlock_cycle(map, cfi, chip->start);
    send(map, cfi, chip->start, CMD_PROGRAM, (u32)cfi->addr_unlock1);
    map_write(map, datum, adr);
    for (int i = 0; i < 10000; i++) {
      if (chip_settled(map, adr)) break;
      udelay(1);
    }
    if (chip_holds(map, adr, datum)) return 0;
    map_write(map, cfi_build_cmd(CMD_RESET, map, cfi), chip->start);
  }
  return -EIO;
}

// Handles odd ends in one loop instead of three stages. With a two-byte bus, offset 3 and length 6
// give n = 1, 2, 2, 1.
int cfi_amdstd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  int chipnum = (int)(to >> cfi->chipshift);
  unsigned long ofs = (unsigned long)(to - ((loff_t)chipnum << cfi->chipshift));
  unsigned long chipsize = 1UL << cfi->chipshift;
  while (len) {
    // Running past the last chip ends the write with 0; the caller sees the shortfall in *retlen.
    if (chipnum >= cfi->numchips) return 0;
    cfi_chip *chip = &cfi->chips[chipnum];
    unsigned long bus_ofs = ofs & ~(MAP_BANKWIDTH - 1UL);
    unsigned pos = (unsigned)(ofs - bus_ofs);
    size_t n = MAP_BANKWIDTH - pos < len ? MAP_BANKWIDTH - pos : len;
    map_word w;
    if (n == MAP_BANKWIDTH) {
      w = (map_word)(buf[0] << 8 | buf[1]);
    } else {
      // The merge needs true array data, so the chip must have settled before the old word is
      // read.
      int ret = amd_panic_wait(map, chip, bus_ofs + chip->start);
      if (ret) return ret;
      w = map_read(map, bus_ofs + chip->start);
      w = merge_byte(w, pos, buf[0]);
    }
    int ret = do_panic_write_oneword(map, chip, bus_ofs, w);
    if (ret) return ret;
    ofs += n;
    buf += n;
    len -= n;
    *retlen += n;
    if (ofs >= chipsize) {
      ofs = 0;
      chipnum++;
    }
  }
  return 0;
}

// --- one-time-programmable areas ------------------------------------------------

// Only M29EW parts carry one 256-byte area per chip.
bool is_m29ew(const cfi_chip_set *cfi) {
  // An 8-bit device reports only the low byte of the identifier, hence the masked comparison for
  // device type 1 and the full one for type 2.
  return cfi->mfr == 0x89 &&
         ((cfi->device_type == 1 && (cfi->id & 0xff) == 0x7e) || (cfi->device_type == 2 && cfi->id == 0x227e));
}

using otp_op_t = int (*)(flash_map *map, cfi_chip *chip, loff_t adr, size_t len, u8 *buf, size_t grouplen);

// The one-time area overlays the normal addresses between the 0x88 and 0x90/0x00 commands.
// chip->state stays FL_READY throughout, which is possible only because the mutex is held for the
// whole sequence and nobody can observe the chip in between.
int do_otp_read(flash_map *map, cfi_chip *chip, loff_t adr, size_t len, u8 *buf, size_t) {
  auto *cfi = cfi_of(map);
  mutex_lock(&chip->chip_mutex);
  while (chip->state != FL_READY) sleep_on_chip(chip);
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, 0x88, (u32)cfi->addr_unlock1);
  // Cached array data would hide the one-time area, and after leaving it the cached area data
  // would hide the array, so the range is invalidated on both sides.
  inline_map_inval(map, chip->start, 256);
  map_copy_from(map, buf, chip->start + (unsigned long)adr, len);
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, 0x90, (u32)cfi->addr_unlock1);
  send(map, cfi, chip->start, 0x00, (u32)cfi->addr_unlock1);
  inline_map_inval(map, chip->start, 256);
  wake_up(&chip->wq);
  mutex_unlock(&chip->chip_mutex);
  return 0;
}

// Programs the area word by word, leaving entry to and exit from it to do_write_oneword(). A
// partial word is first filled from the area itself, not from the array, to keep the neighbouring
// byte.
int do_otp_write(flash_map *map, cfi_chip *chip, loff_t adr, size_t len, u8 *buf, size_t) {
  while (len) {
    unsigned long bus_ofs = (unsigned long)adr & ~(MAP_BANKWIDTH - 1UL);
    unsigned pos = (unsigned)((unsigned long)adr - bus_ofs);
    size_t n = MAP_BANKWIDTH - pos < len ? MAP_BANKWIDTH - pos : len;
    u8 cur[MAP_BANKWIDTH];
    if (n != MAP_BANKWIDTH) {
      int ret = do_otp_read(map, chip, (loff_t)bus_ofs, MAP_BANKWIDTH, cur, 0);
      if (ret) return ret;
    }
    // For a full word pos is 0 and both bytes come from the buffer, so cur needs no earlier read.
    for (size_t i = 0; i < n; i++) cur[pos + i] = buf[i];
    int ret = do_write_oneword(map, chip, bus_ofs, (map_word)(cur[0] << 8 | cur[1]), FL_OTP_WRITE);
    if (ret) return ret;
    adr += (loff_t)n;
    buf += n;
    len -= n;
  }
  return 0;
}

int do_otp_lock(flash_map *map, cfi_chip *chip, loff_t adr, size_t len, u8 *, size_t grouplen) {
  auto *cfi = cfi_of(map);
  // The lock covers the area as a whole, so a partial range is refused. The walk passes the size
  // cut to what the caller asked for: a length of 100 arrives here as 100, not 256, and gives
  // -EINVAL.
  if (adr != 0 || len != grouplen) return -EINVAL;
  mutex_lock(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, chip->start, FL_LOCKING);
  if (ret) {
    mutex_unlock(&chip->chip_mutex);
    return ret;
  }
  chip->state = FL_LOCKING;
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, 0x40, (u32)cfi->addr_unlock1);
  // Clearing bit 0 locks the area; the other bits of the register are written back as read.
  // Programmed bits cannot return to 1, so this is permanent.
  map_word lockreg = map_read(map, chip->start) & ~1;
  map_write(map, cfi_build_cmd(CMD_PROGRAM, map, cfi), chip->start);
  map_write(map, lockreg, chip->start);
  unsigned long timeo = jiffies + 1;
  while (!chip_settled(map, chip->start)) {
    if (time_after(jiffies, timeo)) {
      pr_err("Waiting for chip to be ready timed out.\n");
      ret = -EIO;
      break;
    }
    udelay(1);
  }
  // The exit commands are sent even after a timeout, because the chip would otherwise go on
  // answering with the lock register.
  send(map, cfi, chip->start, 0x90, (u32)cfi->addr_unlock1);
  send(map, cfi, chip->start, 0x00, (u32)cfi->addr_unlock1);
  chip->state = FL_READY;
  amd_chip_release(map, chip, chip->start);
  mutex_unlock(&chip->chip_mutex);
  return ret;
}

// Treats the areas of matching chips as one continuous range of 256-byte groups and applies the
// action to the part inside from and len. A null action lists the areas as mtd_otp_info records
// instead. Chips of other types, and areas of the other owner, are passed over without counting
// towards from; if none match, the result is 0 with *retlen at 0.
int cfi_amdstd_otp_walk(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf, otp_op_t action,
                        bool user_regs) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  *retlen = 0;
  for (int chipnum = 0; chipnum < cfi->numchips; chipnum++) {
    if (!is_m29ew(cfi)) continue;
    cfi_chip *chip = &cfi->chips[chipnum];
    u8 otp;
    bool otplocked;
    {
      // The guard's scope ends before the action is called. The actions take the same mutex
      // themselves, so holding it longer would deadlock.
      mutex_guard g(&chip->chip_mutex);
      int ret = amd_chip_acquire(map, chip, chip->start, FL_CFI_QUERY);
      if (ret) return ret;
      cfi_qry_mode_on(chip->start, map, cfi);
      // The query offset is scaled by the bus layout: with interleave 1 and device type 2 the byte
      // is read at offset 6.
      otp = cfi_read_query(map, chip->start + (u32)(0x3 * cfi->interleave * cfi->device_type));
      cfi_qry_mode_off(chip->start, map, cfi);
      otplocked = otp & 0x80;
      if (!otplocked) {
        unlock_cycle(map, cfi, chip->start);
        send(map, cfi, chip->start, 0x40, (u32)cfi->addr_unlock1);
        // Bit 0 of the lock register reads 0 once the area is locked, the same bit that
        // do_otp_lock() clears.
        otplocked = !(map_read(map, chip->start) & 1);
        send(map, cfi, chip->start, 0x90, (u32)cfi->addr_unlock1);
        send(map, cfi, chip->start, 0x00, (u32)cfi->addr_unlock1);
      }
      amd_chip_release(map, chip, chip->start);
    }
    // Bit 7: the area is the factory's; else it is the user's.
    bool factory = otp & 0x80;
    // A factory area is skipped for user requests, and a user area for factory requests.
    if (factory == user_regs) continue;
    size_t grouplen = 0x100;
    if (!action) {
      if (len < sizeof(mtd_otp_info)) return -ENOSPC;
      auto *info = reinterpret_cast<mtd_otp_info *>(buf);
      info->start = (u32)from;
      info->length = (u32)grouplen;
      info->locked = factory ? 1 : otplocked;
      buf += sizeof *info;
      len -= sizeof *info;
      *retlen += sizeof *info;
      from += (loff_t)grouplen;
      continue;
    }
    if (from >= (loff_t)grouplen) {
      // The range starts beyond this group, so the group is consumed. With from = 300, the first
      // area is skipped and the second is entered at 44.
      from -= (loff_t)grouplen;
      continue;
    }
    // For from = 44 and len = 400, this group supplies 212 bytes; the remaining 188 come from
    // offset 0 of the next matching area.
    size_t size = grouplen - (size_t)from < len ? grouplen - (size_t)from : len;
    int ret = action(map, chip, from, size, buf, grouplen);
    if (ret < 0) return ret;
    from = 0;
    buf += size;
    len -= size;
    *retlen += size;
    if (!len) break;
  }
  return 0;
}

int cfi_amdstd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8 *>(buf), nullptr, false);
}
int cfi_amdstd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8 *>(buf), nullptr, true);
}
int cfi_amdstd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_otp_read, false);
}
int cfi_amdstd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_otp_read, true);
}
int cfi_amdstd_write_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, const u8 *buf) {
  // The cast only fits the shared action signature; do_otp_write() does not modify the buffer.
  return cfi_amdstd_otp_walk(mtd, from, len, retlen, const_cast<u8 *>(buf), do_otp_write, true);
}
int cfi_amdstd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len) {
  size_t retlen;
  // Locking has no byte count to report, so the walk's count is received in a local and dropped.
  return cfi_amdstd_otp_walk(mtd, from, len, &retlen, nullptr, do_otp_lock, true);
}

// --- Atmel sector locks ---------------------------------------------------------

int do_atmel_lock(flash_map *map, cfi_chip *chip, unsigned long adr, int, void *) {
  auto *cfi = cfi_of(map);
  mutex_guard g(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, adr + chip->start, FL_LOCKING);
  if (ret) return ret;
  chip->state = FL_LOCKING;
  unlock_cycle(map, cfi, chip->start);
  send(map, cfi, chip->start, CMD_ERASE_SETUP, (u32)cfi->addr_unlock1);
  unlock_cycle(map, cfi, chip->start);
  map_write(map, cfi_build_cmd(0x40, map, cfi), chip->start + adr);
  chip->state = FL_READY;
  amd_chip_release(map, chip, adr + chip->start);
  return 0;
}

int do_atmel_unlock(flash_map *map, cfi_chip *chip, unsigned long adr, int, void *) {
  auto *cfi = cfi_of(map);
  mutex_guard g(&chip->chip_mutex);
  int ret = amd_chip_acquire(map, chip, adr + chip->start, FL_UNLOCKING);
  if (ret) return ret;
  chip->state = FL_UNLOCKING;
  // Unlocking takes a shorter sequence: one 0xaa write, then 0x70 at the block, without the 0x55
  // cycle.
  send(map, cfi, chip->start, 0xaa, (u32)cfi->addr_unlock1);
  map_write(map, cfi_build_cmd(0x70, map, cfi), chip->start + adr);
  chip->state = FL_READY;
  amd_chip_release(map, chip, adr + chip->start);
  return 0;
}

int cfi_atmel_lock(mtd_device *mtd, loff_t ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_atmel_lock, ofs, (size_t)len, nullptr);
}
int cfi_atmel_unlock(mtd_device *mtd, loff_t ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_atmel_unlock, ofs, (size_t)len, nullptr);
}

// --- fix-ups ----------------------------------------------------------------------

void fixup_convert_atmel_pri(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  auto *extp = static_cast<amd_ext_query *>(cfi->cmdset_priv);
  // Atmel keeps its own layout in these bytes: features, then bottom boot.
  u8 features = extp->SiliconRevision, bottom_boot = extp->EraseSuspend;
  memset(reinterpret_cast<u8 *>(extp) + 5, 0, sizeof(amd_ext_query) - 5);
  if (features & 0x02) extp->EraseSuspend = 2;
  // This one device reports its boot flag the other way round, so the values 2 and 3 are swapped
  // for it.
  if (cfi->id == 0x00d6) extp->TopBottom = bottom_boot ? 3 : 2;
  else extp->TopBottom = bottom_boot ? 2 : 3;
  // Zero timeouts mark buffered writes as unsupported in the query data; setup then leaves the
  // computed maximum out and uses its floor of 2000.
  cfi->cfiq->BufWriteTimeoutTyp = 0;
  cfi->cfiq->BufWriteTimeoutMax = 0;
}

void fixup_amd_bootblock(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  auto *extp = static_cast<amd_ext_query *>(cfi->cmdset_priv);
  // The two ASCII digits are compared as one number: 1.0 is 0x3130 and is below 0x3131, so its
  // boot byte is replaced by a guess from the device identifier. Version 1.1 and later keep their
  // own value.
  if (((extp->MajorVersion << 8) | extp->MinorVersion) >= 0x3131) return;
  if (cfi->mfr == 0xc2 && (cfi->id == 0xba || cfi->id == 0x22ba)) {
    extp->TopBottom = 2;
  } else if (cfi->id & 0x80) {
    pr_warn("%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name, cfi->id);
    extp->TopBottom = 3;
  } else {
    extp->TopBottom = 2;
  }
}

void fixup_s29gl064n_sectors(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  // The low 16 bits hold the block count minus one. 0x003f means 64 blocks; setting bit 6 gives
  // 0x007f, which is 128. The exact comparison leaves chips with a right table alone.
  if ((cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0x003f) {
    cfi->cfiq->EraseRegionInfo[0] |= 0x0040;
    pr_warn("%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
  }
}
void fixup_s29gl032n_sectors(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  // Here the count is too high: 0x007e means 127 blocks, and clearing bit 6 gives 0x003e, which is
  // 63.
  if ((cfi->cfiq->EraseRegionInfo[1] & 0xffff) == 0x007e) {
    cfi->cfiq->EraseRegionInfo[1] &= ~0x0040U;
    pr_warn("%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
  }
}
void fixup_s29ns512p_sectors(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  // Decoded as in setup, the low half 0x01ff is 512 blocks and the high half 0x0200 times 256 is
  // 128 KiB, together 64 MiB.
  cfi->cfiq->EraseRegionInfo[0] = 0x020001ff;
  pr_warn("%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}
void fixup_sst38vf640x_sectorsize(mtd_device *mtd);
void fixup_sst39vf_rev_b(mtd_device *mtd) {
  flash_map *map = map_of(mtd);
  cfi_chip_set *cfi = cfi_of(map);
  // Only the first erase region is kept. Setup requires the regions to add up to the device size,
  // so a second description of the same memory would make it fail.
  cfi->cfiq->NumEraseRegions = 1;
  cfi->addr_unlock1 = 0x555;
  cfi->addr_unlock2 = 0x2aa;
  // These parts take 0x50 as the last cycle of a block erase; do_erase_oneblock() picks it up from
  // this field.
  cfi->sector_erase_cmd = cfi_build_cmd(0x50, map, cfi);
}
void fixup_sst38vf640x_sectorsize(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  fixup_sst39vf_rev_b(mtd);
  cfi->cfiq->EraseRegionInfo[1] = 0x002003ff;
  pr_warn("%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}
void fixup_sst39vf(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  cfi->cfiq->NumEraseRegions = 1;
  cfi->addr_unlock1 = 0x5555;
  cfi->addr_unlock2 = 0x2aaa;
}
void fixup_use_secsi(mtd_device *mtd) {
  mtd->read_fact_prot_reg = cfi_amdstd_read_user_prot_reg;
  mtd->read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
}
void fixup_use_erase_chip(mtd_device *mtd) {
  cfi_chip_set *cfi = cfi_of(map_of(mtd));
  // One region with a count field of 0 means one single block, so erasing it is the same as
  // erasing the chip.
  if (cfi->cfiq->NumEraseRegions == 1 && (cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0) mtd->erase = cfi_amdstd_erase_chip;
}
void fixup_use_atmel_lock(mtd_device *mtd) {
  mtd->lock = cfi_atmel_lock;
  mtd->unlock = cfi_atmel_unlock;
  mtd->flags |= MTD_FLAG_POWERUP_LOCK;
}

// Rows are matched by manufacturer and device, and a null function ends each table. This one is
// applied only when an extended query table was read, since several of its functions use
// cmdset_priv without checking it.
constinit const cfi_fixup_row cfi_fixup_table[] = {
    {0x1f, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x01, CFI_ID_ANY, fixup_amd_bootblock},
    {0x37, CFI_ID_ANY, fixup_amd_bootblock},
    {0xc2, CFI_ID_ANY, fixup_amd_bootblock},
    {0x01, 0x0050, fixup_use_secsi},
    {0x01, 0x0053, fixup_use_secsi},
    {0x01, 0x0055, fixup_use_secsi},
    {0x01, 0x0056, fixup_use_secsi},
    {0x01, 0x005c, fixup_use_secsi},
    {0x01, 0x005f, fixup_use_secsi},
    {0x01, 0x0c01, fixup_s29gl064n_sectors},
    {0x01, 0x1301, fixup_s29gl064n_sectors},
    {0x01, 0x1a00, fixup_s29gl032n_sectors},
    {0x01, 0x1a01, fixup_s29gl032n_sectors},
    {0x01, 0x3f00, fixup_s29ns512p_sectors},
    {0xbf, 0x536a, fixup_sst38vf640x_sectorsize},
    {0xbf, 0x536b, fixup_sst38vf640x_sectorsize},
    {0xbf, 0x536c, fixup_sst38vf640x_sectorsize},
    {0xbf, 0x536d, fixup_sst38vf640x_sectorsize},
    {0, 0, nullptr}};
// Applied in CFI mode with or without an extended table, after the default unlock addresses are
// set, so its values win over them.
constinit const cfi_fixup_row cfi_nopri_fixup_table[] = {
    {0xbf, 0x234a, fixup_sst39vf},       {0xbf, 0x234b, fixup_sst39vf},       {0xbf, 0x235a, fixup_sst39vf},
    {0xbf, 0x235b, fixup_sst39vf},       {0xbf, 0x235c, fixup_sst39vf_rev_b}, {0xbf, 0x235d, fixup_sst39vf_rev_b},
    {0xbf, 0x236c, fixup_sst39vf_rev_b}, {0xbf, 0x236d, fixup_sst39vf_rev_b}, {0, 0, nullptr}};
constinit const cfi_fixup_row fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_erase_chip}, {0x1f, 0x00d6, fixup_use_atmel_lock}, {0, 0, nullptr}};

}  // namespace

// Builds the MTD device for a probed chip set. The order matters: the extended table is read and
// corrected, then the erase regions are put in order, and only then are chip timings and the
// region list derived. Returns nullptr on failure, with the new device freed. The reboot notifier
// is registered last, so the error paths need not undo it.
mtd_device *cfi_cmdset_0002(flash_map *map, int primary) {
  cfi_chip_set *cfi = cfi_of(map);
  auto *mtd = static_cast<mtd_device *>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) return nullptr;
  mtd->priv = map;
  mtd->type = MTD_NORFLASH;
  mtd->erase = cfi_amdstd_erase_varsize;
  mtd->write = cfi_amdstd_write_words;
  mtd->read = cfi_amdstd_read;
  mtd->sync = cfi_amdstd_sync;
  mtd->suspend = cfi_amdstd_suspend;
  mtd->resume = cfi_amdstd_resume;
  mtd->read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
  mtd->read_fact_prot_reg = cfi_amdstd_read_fact_prot_reg;
  mtd->get_fact_prot_info = cfi_amdstd_get_fact_prot_info;
  mtd->get_user_prot_info = cfi_amdstd_get_user_prot_info;
  mtd->write_user_prot_reg = cfi_amdstd_write_user_prot_reg;
  mtd->lock_user_prot_reg = cfi_amdstd_lock_user_prot_reg;
  mtd->panic_write = cfi_amdstd_panic_write;
  mtd->flags = MTD_CAP_NORFLASH;
  mtd->name = map->name;
  // Any byte offset and length may be written, because the write methods merge odd bytes into
  // whole words.
  mtd->writesize = 1;
  mtd->writebufsize = 1U << cfi->cfiq->MaxBufWriteSize;
  mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;

  if (cfi->cfi_mode == CFI_MODE_CFI) {
    u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
    auto *extp = static_cast<amd_ext_query *>(cfi_read_pri(map, adr, sizeof(amd_ext_query), "Amd/Fujitsu"));
    if (extp) {
      if (cfi->mfr == 0xec && (extp->MajorVersion == '0' || extp->MajorVersion == '3') &&
          extp->MajorVersion == extp->MinorVersion) {
        pr_notice("  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n", extp->MinorVersion);
        // These parts report 0.0 or 3.3; only the major digit is changed, so they become 1.0 and
        // 1.3 and pass the version check below.
        extp->MajorVersion = '1';
      }
      if (cfi->mfr == 0xbf && (cfi->id >> 4) == 0x536) {
        extp->MajorVersion = '1';
        extp->MinorVersion = '0';
      }
      if (extp->MajorVersion != '1' || extp->MinorVersion < '0' || extp->MinorVersion > '5') {
        pr_err("  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n", extp->MajorVersion,
               extp->MinorVersion, extp->MajorVersion, extp->MinorVersion);
        // The table is not yet stored in cmdset_priv, so it has to be freed here directly.
        kfree(extp);
        kfree(mtd);
        return nullptr;
      }
      pr_info("  Amd/Fujitsu Extended Query version %c.%c.\n", extp->MajorVersion, extp->MinorVersion);
      // Must be set before the fix-ups run, as they reach the table through this field.
      cfi->cmdset_priv = extp;
      cfi_fixup(mtd, cfi_fixup_table);
      // Advanced sector protection (PPB bits) is not offered here: its
      // devices keep the plain command set.
      int bootloc = extp->TopBottom;
      if (bootloc < 2 || bootloc > 5) {
        pr_warn("%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n", map->name, bootloc);
        bootloc = 2;
      }
      // The table lists regions as for a bottom-boot chip, small blocks first. A top-boot chip has
      // them at the end, so the list is reversed: regions A, B, C become C, B, A.
      if (bootloc == 3 && cfi->cfiq->NumEraseRegions > 1) {
        pr_info("%s: Swapping erase regions for top-boot CFI table.\n", map->name);
        for (int i = 0; i < cfi->cfiq->NumEraseRegions / 2; i++) {
          int j = cfi->cfiq->NumEraseRegions - 1 - i;
          u32 t = cfi->cfiq->EraseRegionInfo[i];
          cfi->cfiq->EraseRegionInfo[i] = cfi->cfiq->EraseRegionInfo[j];
          cfi->cfiq->EraseRegionInfo[j] = t;
        }
      }
      // Overrides whatever the first fix-up table set; the next table may still replace these
      // values, for instance with 0x5555 and 0x2aaa.
      cfi->addr_unlock1 = 0x555;
      cfi->addr_unlock2 = 0x2aa;
    }
    cfi_fixup(mtd, cfi_nopri_fixup_table);
    // Without an extended table the addresses can be missing. No program or erase command could
    // then be formed, so the device is refused.
    if (!cfi->addr_unlock1 || !cfi->addr_unlock2) {
      kfree(mtd);
      return nullptr;
    }
  }
  cfi_fixup(mtd, fixup_table);

  for (int i = 0; i < cfi->numchips; i++) {
    cfi_chip *c = &cfi->chips[i];
    const cfi_query *q = cfi->cfiq;
    // The query stores times as powers of two: a value of 4 means 16 µs for a word. Erase times
    // are in milliseconds.
    c->word_write_time = 1 << q->WordWriteTimeoutTyp;
    c->buffer_write_time = 1 << q->BufWriteTimeoutTyp;
    c->erase_time = 1 << q->BlockEraseTimeoutTyp;
    if (q->BufWriteTimeoutTyp && q->BufWriteTimeoutMax)
      c->buffer_write_time_max = 1 << (q->BufWriteTimeoutTyp + q->BufWriteTimeoutMax);
    if (c->buffer_write_time_max < 2000) c->buffer_write_time_max = 2000;
    __init_waitqueue_head(&c->wq, "&(cfi->chips[i].wq)", nullptr);
  }
  map->fldrv = &cfi_amdstd_chipdrv;

  pr_notice("number of %s chips: %d\n", cfi->cfi_mode == CFI_MODE_CFI ? "CFI" : "JEDEC", cfi->numchips);
  // Interleaved chips sit side by side on the bus and act as one larger chip, so sizes are
  // multiplied by the interleave.
  unsigned long devsize = (1UL << cfi->cfiq->DevSize) * (unsigned long)cfi->interleave;
  mtd->size = (u64)devsize * (u64)cfi->numchips;
  mtd->numeraseregions = cfi->cfiq->NumEraseRegions * cfi->numchips;
  mtd->eraseregions = static_cast<mtd_erase_region *>(
      kzalloc(sizeof(mtd_erase_region) * (size_t)mtd->numeraseregions, GFP_KERNEL));
  if (!mtd->eraseregions) goto setup_err;
  {
    unsigned long offset = 0;
    for (int i = 0; i < cfi->cfiq->NumEraseRegions; i++) {
      u32 info = cfi->cfiq->EraseRegionInfo[i];
      // The upper 16 bits give the block size in units of 256 bytes. For info 0x0100007f, the
      // shift gives 0x10000 after masking, so 64 KiB, and the low half gives 128 blocks.
      unsigned long ersize = ((info >> 8) & ~0xffU) * (unsigned)cfi->interleave;
      unsigned long ernum = (info & 0xffff) + 1;
      // The device reports the largest block size; devices with mixed sizes are described exactly
      // by the region list.
      if (mtd->erasesize < ersize) mtd->erasesize = (u32)ersize;
      for (int j = 0; j < cfi->numchips; j++) {
        // The entries are grouped by chip, so they stand in ascending address order: with two
        // regions, chip 1 uses entries 2 and 3.
        mtd_erase_region *r = &mtd->eraseregions[j * cfi->cfiq->NumEraseRegions + i];
        r->offset = (u64)j * devsize + offset;
        r->erasesize = (u32)ersize;
        r->numblocks = (u32)ernum;
      }
      offset += ersize * ernum;
    }
    // Regions that do not fill the device exactly mean the query data is wrong, and erases based
    // on it would hit the wrong blocks, so setup stops.
    if (offset != devsize) {
      pr_warn("Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset, devsize);
      goto setup_err;
    }
  }
  (void)register_reboot_notifier(&mtd->reboot_notifier);
  return mtd;

setup_err:
  // Also reached when the allocation failed; kfree() accepts the null pointer. cmdset_priv is
  // cleared because the chip set outlives this function and must not keep a pointer to freed
  // memory.
  kfree(mtd->eraseregions);
  kfree(mtd);
  kfree(cfi->cmdset_priv);
  cfi->cmdset_priv = nullptr;
  return nullptr;
}
