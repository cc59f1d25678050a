// The SoC SPI controller and serial NOR flash on the emulated board, and
// the board registration helpers. At start-up the self-test image
// registers the controller with two flash chips (chip selects 0 and 1)
// through the board helper, as a board with a flash pair does; cases that
// need a chip skip when the boot gave none (-drive file=F,if=mtd).
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mtd.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/spi-nor.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <veska/workqueue.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mipsregs.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mips_machine.h>

#include "../../drivers/spi/spi-ath79.h"
#include "bench_window.h"
#include "log_search.h"

namespace {

// The generic board has no flash of its own: the tests give it the pair.
// A board row registers its own.
int __init selftest_board_flash() {
  // On a machine type other than the generic one this adds nothing and still returns 0, so the
  // initcall never reports a failure.
  if (mips_machtype == MACH_GENERIC) ath79_add_spi_flash_pair(nullptr);
  return 0;
}
arch_initcall_sync(selftest_board_flash);

// A found device comes back with a reference held, so a caller that gets a non-null result must
// end with put_device on it. An unknown name gives null and leaves nothing to release.
spi_device *find_spi(const char *name) {
  device *d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
  return d ? to_spi_device(d) : nullptr;
}

// The flash on chip select `cs`, when the boot gave one and it probed.
mtd_device *chip_mtd(const char *name) {
  mtd_device *mtd = get_mtd_device_nm(name);
  // A missing chip is reported as an error pointer, not as null. It is turned into null here so
  // that callers can test with a plain "!"; a non-null result holds a reference that
  // put_mtd_device must drop.
  return IS_ERR(mtd) ? nullptr : mtd;
}

SELFTEST(soc_spi, access_time_from_the_ahb_clock) {
  EXPECT_EQ(ath79_spi_rrw_delay(200000000), 60u);
  EXPECT_EQ(ath79_spi_rrw_delay(199999999), 60u);  // a remainder counts as a whole MHz
  // A clock rate of 0 must come out as a delay of 0, so the arithmetic may not divide by the rate
  // unchecked.
  EXPECT_EQ(ath79_spi_rrw_delay(0), 0u);
  spi_master *m = spi_busnum_to_master(0);
  if (!m) SELFTEST_SKIP("no SoC SPI controller");
  ath79_spi_priv *sp = (ath79_spi_priv *)spi_master_get_devdata(m);
  // Ties the arithmetic above to the running controller: the delay it keeps must be the one the
  // function gives for the board's actual AHB clock.
  EXPECT_EQ(sp->rrw_delay, ath79_spi_rrw_delay(ath79_clock_rate_by_name("ahb")));
  // A 25 MHz device: half period 20 ns, below the access time, so no delay.
  spi_device *spi = find_spi("spi0.0");
  ASSERT_TRUE(spi != nullptr);
  spi_bitbang_dev_state *cs = (spi_bitbang_dev_state *)spi->controller_state;
  EXPECT_EQ(cs->nsecs, 20u);
  EXPECT_TRUE(cs->nsecs <= sp->rrw_delay);
  put_device(&spi->dev);
  spi_master_put(m);
}

SELFTEST(soc_spi, board_helper_registers_the_controller_and_chips) {
  // The checks below expect the plain platform name and the platform data of the board helper,
  // which this case does not look for on a device-tree board.
  if (mips_machtype == MACH_DTB) SELFTEST_SKIP("device-tree board");
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ath79-spi");
  ASSERT_TRUE(d != nullptr);
  platform_device *pdev = to_platform_device(d);
  // The id of -1 is why the lookup above uses the bare name: a device with an id of 0 or more is
  // named with a ".N" suffix, as the USB case below spells out.
  EXPECT_EQ(pdev->id, -1);
  EXPECT_EQ(pdev->num_resources, 1u);
  EXPECT_EQ(pdev->resource_[0].start, 0x1f000000u);
  // Resource ends are inclusive, so this window is 0x1000000 bytes, or 16 MiB. That is the same
  // bound the window-read case puts on the chip size.
  EXPECT_EQ(pdev->resource_[0].end, 0x1fffffffu);
  EXPECT_TRUE(d->driver != nullptr);
  // The platform data is reached through the device, so it is read and checked before put_device
  // drops the reference.
  const ath79_spi_platform_data *pd = (const ath79_spi_platform_data *)dev_get_platdata(d);
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->bus_num, 0u);
  EXPECT_EQ(pd->num_chipselect, 2u);
  put_device(d);
  spi_master *m = spi_busnum_to_master(0);
  ASSERT_TRUE(m != nullptr);
  EXPECT_EQ(m->num_chipselect, 2);
  // The mask advertises both clock bits, yet the clock-mode case below expects spi_setup to refuse
  // them. The mask alone does not tell which modes work on this controller.
  EXPECT_EQ(m->mode_bits, SPI_CPHA | SPI_CPOL | SPI_CS_HIGH);
  spi_master_put(m);
  static const char *const names[] = {"spi0.0", "spi0.1"};
  for (const char *name : names) {
    spi_device *spi = find_spi(name);
    ASSERT_TRUE(spi != nullptr);
    EXPECT_STREQ(spi->modalias, "m25p80");
    EXPECT_EQ(spi->max_speed_hz, 25000000u);
    EXPECT_EQ(spi->mode, 0);
    put_device(&spi->dev);
  }
}

// Reads the chip's id twice, first as ordinary bytes and then in one message of 7-, 1- and 16-bit
// words, and compares the two. Because the odd widths add up to whole bytes on the wire, the chip
// sees the same command both times.
SELFTEST(soc_spi, words_of_any_width_most_significant_bit_first) {
  spi_device *spi = find_spi("spi0.0");
  if (!spi) SELFTEST_SKIP("no SoC SPI controller");
  mtd_device *mtd = chip_mtd("spi0.0");
  if (!mtd) {
    put_device(&spi->dev);
    SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  }
  u8 id[6];
  // This is the reference copy of the id: command 0x9f, then six bytes at the default word size.
  // The odd-width transfers are measured against it.
  EXPECT_EQ(spi_write_then_read(spi, "\x9f", 1, id, 6), 0);
  // 0x9f as a 7-bit word 1001111 and a 1-bit word; then the first id byte
  // as 7 bits and 1 bit, the rest as three 16-bit words.
  u8 op7 = 0x4f, op1 = 1, r7 = 0, r1 = 0;
  u8 r16[6] = {};
  spi_xfer x[5] = {};
  x[0].tx_buf = &op7;
  // The length counts buffer bytes, not bits, so a 7-bit or a 1-bit word still has a length of 1.
  x[0].len = 1;
  x[0].bits_per_word = 7;
  x[1].tx_buf = &op1;
  x[1].len = 1;
  x[1].bits_per_word = 1;
  x[2].rx_buf = &r7;
  x[2].len = 1;
  x[2].bits_per_word = 7;
  x[3].rx_buf = &r1;
  x[3].len = 1;
  x[3].bits_per_word = 1;
  x[4].rx_buf = r16;
  x[4].len = 6;
  x[4].bits_per_word = 16;
  spi_msg msg;
  spi_message_init(&msg);
  // The transfers are zeroed and ask for no chip-select change, so all five run under one
  // selection. The chip takes 7 + 1 command bits and answers with 7 + 1 + 48 bits, which is seven
  // bytes.
  for (auto &t : x) spi_message_add_tail(&t, &msg);
  EXPECT_EQ(spi_sync(spi, &msg), 0);
  // Read data keeps shifting: a word's bits are the low ones.
  EXPECT_EQ(r7 & 0x7f, id[0] >> 1);
  EXPECT_EQ(r1 & 1, id[0] & 1);
  // The last transfer reads six bytes, but id holds just five after its first one, so the compare
  // stops at 5. It also relies on the first byte on the wire landing at the lower address of each
  // 16-bit word.
  EXPECT_EQ(memcmp(r16, id + 1, 5), 0);
  // A 5-byte transfer at 32 bits is refused before anything moves.
  u8 five[5];
  spi_xfer bad = {};
  bad.rx_buf = five;
  // A 32-bit word takes four bytes, and 5 is not a multiple of 4.
  bad.len = 5;
  bad.bits_per_word = 32;
  // The message still links the five transfers of the first part. Without a new start the bad one
  // would be queued behind them and the refusal would not be tested on its own.
  spi_message_init(&msg);
  spi_message_add_tail(&bad, &msg);
  EXPECT_EQ(spi_sync(spi, &msg), -EINVAL);
  put_mtd_device(mtd);
  put_device(&spi->dev);
}

SELFTEST(soc_spi, clock_modes_other_than_0_fail_setup) {
  spi_master *m = spi_busnum_to_master(0);
  if (!m) SELFTEST_SKIP("no SoC SPI controller");
  // These are modes 1, 2 and 3, the combinations of phase and polarity other than both clear.
  static const u16 modes[] = {SPI_CPHA, SPI_CPOL, SPI_CPHA | SPI_CPOL};
  for (u16 mode : modes) {
    // The device is allocated but not added to the bus, so using chip select 1 does not clash with
    // the registered spi0.1, and spi_dev_put is enough to dispose of it. Each mode gets a fresh
    // device so that no state carries over.
    spi_device *spi = spi_alloc_device(m);
    ASSERT_TRUE(spi != nullptr);
    spi->chip_select = 1;
    spi->max_speed_hz = 25000000;
    spi->mode = mode;
    EXPECT_EQ(spi_setup(spi), -EINVAL);
    spi_dev_put(spi);
  }
  spi_master_put(m);
}

SELFTEST(soc_spi, window_reads_and_their_refusals) {
  spi_device *spi = find_spi("spi0.0");
  if (!spi) SELFTEST_SKIP("no SoC SPI controller");
  mtd_device *mtd = chip_mtd("spi0.0");
  if (!mtd) {
    put_device(&spi->dev);
    SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  }
  spi_master *m = spi->master;
  ath79_spi_priv *sp = (ath79_spi_priv *)spi_master_get_devdata(m);
  u8 win[64], msgbuf[64];
  spi_flash_read_msg fr = {};
  fr.buf = win;
  fr.from = 0x1230;
  fr.len = sizeof win;
  fr.read_opcode = 0x0b;
  fr.addr_width = 3;
  fr.dummy_bytes = 1;
  fr.opcode_nbits = fr.addr_nbits = 1;
  // Three address bytes reach 2^24 = 0x1000000 bytes, so the window read is tried only on a chip
  // that fits. On a larger chip win is never filled, which is why the last compare in this case
  // repeats the same condition.
  if (mtd->size <= 0x1000000) {
    EXPECT_EQ(spi_flash_read(spi, &fr), 0);
    EXPECT_EQ(fr.retlen, sizeof win);
    // The pins are back under software control, with the shadow written.
    EXPECT_EQ(*(volatile u32 *)(sp->base + 0x00), 1u);
    EXPECT_EQ(*(volatile u32 *)(sp->base + 0x08), sp->ioc_base);
    // The same bytes by a message.
    u8 cmd[5] = {0x0b, 0x00, 0x12, 0x30, 0x00};
    spi_xfer x[2] = {};
    // The command spells out by hand what fr describes: opcode 0x0b, address 0x001230 with the
    // high byte first, and one dummy byte, 1 + 3 + 1 = 5 bytes in all.
    x[0].tx_buf = cmd;
    x[0].len = 5;
    x[1].rx_buf = msgbuf;
    x[1].len = sizeof msgbuf;
    spi_msg msg;
    spi_message_init(&msg);
    spi_message_add_tail(&x[0], &msg);
    spi_message_add_tail(&x[1], &msg);
    EXPECT_EQ(spi_sync(spi, &msg), 0);
    EXPECT_EQ(memcmp(win, msgbuf, sizeof win), 0);
  }
  fr.addr_width = 4;
  // The controller's own hook is called here, not the spi_flash_read function used above, so the
  // refusal checked is the controller's answer to four address bytes.
  EXPECT_EQ(m->spi_flash_read(spi, &fr), -EOPNOTSUPP);
  spi_device *cs1 = find_spi("spi0.1");
  ASSERT_TRUE(cs1 != nullptr);
  // The width goes back to 3 so that the chip select is the one thing left to refuse.
  fr.addr_width = 3;
  EXPECT_EQ(m->spi_flash_read(cs1, &fr), -EOPNOTSUPP);
  put_device(&cs1->dev);
  // Through the flash layer, whichever road the driver took.
  size_t got = 0;
  EXPECT_EQ(mtd_read(mtd, 0x1230, sizeof msgbuf, &got, msgbuf), 0);
  EXPECT_EQ(got, sizeof msgbuf);
  if (mtd->size <= 0x1000000) EXPECT_EQ(memcmp(win, msgbuf, sizeof win), 0);
  put_mtd_device(mtd);
  put_device(&spi->dev);
}

// --- serial NOR on the emulated chip: writes and erases change the image, so
// the boot tests that run these give a snapshot drive.

mtd_device *writable_chip() {
  // A chip that is present but not writable has its reference dropped before null is returned.
  // Null therefore means that the caller has nothing to release, and the callers skip.
  mtd_device *mtd = chip_mtd("spi0.0");
  if (mtd && !(mtd->flags & MTD_FLAG_WRITEABLE)) {
    put_mtd_device(mtd);
    return nullptr;
  }
  return mtd;
}

// Sends one erase request and hands back both the return code and the state left in the request.
// The request starts zeroed, so a state of 0 afterwards means that nobody marked it. It lives on
// this stack, so the erase has to be finished with it by the time the call returns.
int erase_range(mtd_device *mtd, u64 addr, u64 len, u8 *state) {
  mtd_erase_request req = {};
  req.mtd = mtd;
  req.addr = addr;
  req.len = len;
  int r = mtd->erase(mtd, &req);
  *state = req.state;
  return r;
}

SELFTEST(spi_nor, page_writes_split_at_page_boundaries) {
  mtd_device *mtd = writable_chip();
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  EXPECT_EQ(mtd->type, MTD_NORFLASH);
  // A write size of 1 means single bytes can be programmed, which the five-byte write at an odd
  // offset below depends on.
  EXPECT_EQ(mtd->writesize, 1u);
  EXPECT_EQ(mtd->flags & 0xc00u, 0xc00u);
  u8 state;
  // Programming NOR flash can only turn ones into zeros, so the block must be erased to 0xff
  // before the pattern is written, or the old contents would show through.
  ASSERT_TRUE(erase_range(mtd, 0x10000, mtd->erasesize, &state) == 0);
  EXPECT_EQ(state, MTD_ERASE_DONE);
  u8 *buf = (u8 *)kmalloc(600, GFP_KERNEL);
  ASSERT_TRUE(buf != nullptr);
  // As 13 is odd, the pattern runs through all 256 byte values before it repeats, so data shifted
  // by less than 256 bytes would not match.
  for (int i = 0; i < 300; i++) buf[i] = (u8)(i * 13 + 1);
  size_t done = 0;
  // The start lies 0xc8 = 200 bytes into a 256-byte page. A page program that runs past the end of
  // its page wraps to the start of that page in the chip, so the write has to be sent in two
  // parts.
  EXPECT_EQ(mtd_write(mtd, 0x100c8, 300, &done, buf), 0);  // 56 bytes, then 244
  EXPECT_EQ(done, 300u);
  size_t got = 0;
  EXPECT_EQ(mtd_read(mtd, 0x10000, 600, &got, buf + 300), 0);
  EXPECT_EQ(buf[300 + 0xc7], 0xff);
  EXPECT_EQ(memcmp(buf, buf + 300 + 0xc8, 300), 0);
  // Five bytes at an odd offset (one command here, the AAI sequence on the
  // chips that write that way).
  EXPECT_EQ(mtd_write(mtd, 0x10401, 5, &done, (const u8 *)"abcde"), 0);
  EXPECT_EQ(mtd_read(mtd, 0x10400, 7, &got, buf), 0);
  // The bytes on both sides of the write must still be erased. The literal is split after the
  // first \xff because "abcde" are hex digits and would be read as part of the escape.
  EXPECT_EQ(memcmp(buf, "\xff" "abcde\xff", 7), 0);
  kfree(buf);
  put_mtd_device(mtd);
}

SELFTEST(spi_nor, erase_checks_alignment_and_marks_the_request) {
  mtd_device *mtd = writable_chip();
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  u8 state = 0;
  // The start is aligned, so half an erase block as the length is the sole reason for the refusal.
  EXPECT_EQ(erase_range(mtd, 0x20000, mtd->erasesize / 2, &state), -EINVAL);
  EXPECT_EQ(state, 0);  // nothing sent, nothing marked
  size_t done = 0;
  // Zeros are programmed first so that the erase has something to undo; on a block that was
  // already blank the 0xff check below would pass without an erase.
  EXPECT_EQ(mtd_write(mtd, 0x20010, 4, &done, (const u8 *)"\0\0\0\0"), 0);
  EXPECT_EQ(erase_range(mtd, 0x20000, 2 * (u64)mtd->erasesize, &state), 0);
  EXPECT_EQ(state, MTD_ERASE_DONE);
  u8 b[4];
  EXPECT_EQ(mtd_read(mtd, 0x20010, 4, &done, b), 0);
  EXPECT_EQ(memcmp(b, "\xff\xff\xff\xff", 4), 0);
  put_mtd_device(mtd);
}

// Erases the whole chip: run only when named.
SELFTEST(spi_nor, whole_chip_erase) {
  if (!selftest_named("spi_nor.whole_chip_erase")) SELFTEST_SKIP("erases the chip: run it by name");
  mtd_device *mtd = writable_chip();
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  u8 state = 0;
  EXPECT_EQ(erase_range(mtd, 0, mtd->size, &state), 0);
  EXPECT_EQ(state, MTD_ERASE_DONE);
  u8 b[2];
  size_t got;
  EXPECT_EQ(mtd_read(mtd, mtd->size - 2, 2, &got, b), 0);
  // The AND is 0xff only when both bytes are. The last two bytes of the chip stand in for the
  // whole of it here.
  EXPECT_EQ(b[0] & b[1], 0xff);
  put_mtd_device(mtd);
}

SELFTEST(spi_nor, block_protect_lock_arithmetic) {
  mtd_device *mtd = writable_chip();
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  if (!mtd->lock) {
    put_mtd_device(mtd);
    SELFTEST_SKIP("the chip has no block protection");
  }
  // On a 16 MiB chip top is 0x40000 (256 KiB), so the first locked area starts at 0xfc0000.
  // Locking the piece below it moves the start down to 0xf80000.
  u64 size = mtd->size, top = size / 64;  // BP 1
  EXPECT_EQ(mtd->is_locked(mtd, (loff_t)(size - top), top), 0);
  EXPECT_EQ(mtd->lock(mtd, (loff_t)(size - top), top), 0);
  EXPECT_EQ(mtd->is_locked(mtd, (loff_t)(size - top), top), 1);
  EXPECT_EQ(mtd->is_locked(mtd, (loff_t)(size - 2 * top), top), 0);
  // The rest up to the top is not protected: refused.
  EXPECT_EQ(mtd->lock(mtd, 0, mtd->erasesize), -EINVAL);
  // Below a protected area: extends it (BP 2, the top 32nd).
  EXPECT_EQ(mtd->lock(mtd, (loff_t)(size - 2 * top), top), 0);
  EXPECT_EQ(mtd->is_locked(mtd, (loff_t)(size - 2 * top), 2 * top), 1);
  // Protected blocks keep what they hold.
  u8 b = 0, back = 0;
  size_t n;
  // The write is expected to report success even though the chip ignores it, so only the read-back
  // shows the protection. This needs the last byte to be 0xff beforehand.
  EXPECT_EQ(mtd_write(mtd, (loff_t)(size - 1), 1, &n, &b), 0);
  EXPECT_EQ(mtd_read(mtd, (loff_t)(size - 1), 1, &n, &back), 0);
  // The variable starts at 0, so a read that stored nothing would fail here too.
  EXPECT_EQ(back, 0xff);
  // Unlocking a block whose lower neighbour stays covered is refused.
  EXPECT_EQ(mtd->unlock(mtd, (loff_t)(size - top), top), -EINVAL);
  // Unlocking the whole protected area in one call leaves no covered neighbour below it, and it
  // returns the chip to a writable state for the cases that follow.
  EXPECT_EQ(mtd->unlock(mtd, (loff_t)(size - 2 * top), 2 * top), 0);
  EXPECT_EQ(mtd->is_locked(mtd, (loff_t)(size - top), top), 0);
  put_mtd_device(mtd);
}

// --- board helpers ------------------------------------------------------------------

platform_device *find_pdev(const char *name) {
  // As with find_spi, a non-null result carries a device reference that the caller has to drop.
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, name);
  return d ? to_platform_device(d) : nullptr;
}

SELFTEST(board_helpers, leds_and_buttons_get_copies) {
  // The case unregisters whatever it finds under these names, so on a board with LEDs or buttons
  // of its own it would take the real devices away.
  if (find_pdev("leds-gpio") || find_pdev("gpio-keys-polled")) SELFTEST_SKIP("the board has its own");
  static led_gpio_desc leds[2] = {
      {.name = "test:green:wlan", .default_trigger = "phy0tpt", .gpio = 12, .active_low = 1,
       .retain_state_suspended = 0, .default_state = 0, .gpiod = nullptr},
      {.name = "test:red:power", .default_trigger = nullptr, .gpio = 13, .active_low = 0,
       .retain_state_suspended = 0, .default_state = LEDS_GPIO_DEFSTATE_ON, .gpiod = nullptr},
  };
  ath79_add_leds_gpio(-1, 2, leds);
  platform_device *p = find_pdev("leds-gpio");
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(p->id, -1);
  const led_gpio_platform_data *lp = (const led_gpio_platform_data *)dev_get_platdata(&p->dev);
  ASSERT_TRUE(lp != nullptr);
  EXPECT_EQ(lp->num_leds, 2);
  EXPECT_TRUE(lp->leds != leds);
  // The table must be a separate copy with equal contents. The compare covers the name pointers
  // and not the text behind them, so the strings themselves are shared with the caller's table.
  EXPECT_EQ(memcmp(lp->leds, leds, sizeof leds), 0);
  EXPECT_TRUE(lp->gpio_blink_set == nullptr);
  // The pointer is saved before the device goes, because the platform data that holds it must not
  // be read after the unregister. The copied table is not freed along with the device, so the test
  // frees it itself.
  const led_gpio_desc *copy = lp->leds;
  put_device(&p->dev);
  platform_device_unregister(p);
  kfree(copy);

  static polled_button_desc buttons[1] = {
      {.code = 0x198, .gpio = 17, .active_low = 1, .desc = "reset", .type = EV_KEY, .wakeup = 0,
       .debounce_interval = 60, .reserved = {}},
  };
  ath79_add_gpio_keys_polled(-1, 20, 1, buttons);
  p = find_pdev("gpio-keys-polled");
  ASSERT_TRUE(p != nullptr);
  const polled_buttons_platform_data *bp = (const polled_buttons_platform_data *)dev_get_platdata(&p->dev);
  ASSERT_TRUE(bp != nullptr);
  EXPECT_EQ(bp->nbuttons, 1);
  EXPECT_EQ(bp->poll_interval, 20u);
  EXPECT_TRUE(bp->buttons != buttons);
  EXPECT_EQ(memcmp(bp->buttons, buttons, sizeof buttons), 0);
  const polled_button_desc *bcopy = bp->buttons;
  put_device(&p->dev);
  platform_device_unregister(p);
  kfree(bcopy);
}

// One expected USB host. The size is a length, from which the inclusive resource end is worked
// out, and a negative id stands for a name without a suffix.
struct usb_want {
  const char *name;
  int id;
  u32 base, size;
  int irq;
};

SELFTEST(board_helpers, usb_hosts_of_this_family) {
  if (soc_is_tp9343()) SELFTEST_SKIP("no USB helper for TP9343");
  if (find_pdev("ehci-platform") || find_pdev("ohci-platform")) SELFTEST_SKIP("the board has its own");
  usb_want want[2] = {};
  // A family that matches none of the branches leaves this at 0, and then no device is looked up
  // in the loop.
  int n = 0;
  if (soc_is_ar71xx()) {
    want[n++] = {"ohci-platform", -1, 0x1c000000, 0x1000, 14};
    want[n++] = {"ehci-platform", -1, 0x1b000000, 0x1000, 3};
  } else if (ath79_soc_type == ATH79_SOC_AR7240) {
    // This exact type has to be tested before the broader soc_is_ar724x branch, which would
    // otherwise take the chip and expect an EHCI host.
    want[n++] = {"ohci-platform", -1, 0x1b000000, 0x1000, 3};
  } else if (soc_is_ar724x() || soc_is_ar933x() || soc_is_ar913x()) {
    want[n++] = {"ehci-platform", -1, 0x1b000000, 0x1000, 3};
  } else if (soc_is_ar934x() || soc_is_qca953x()) {
    want[n++] = {"ehci-platform", -1, 0x1b000000, 0x200, 3};
  } else if (soc_is_qca955x()) {
    want[n++] = {"ehci-platform", 0, 0x1b000000, 0x1000, 48};
    want[n++] = {"ehci-platform", 1, 0x1b400000, 0x1000, 49};
  } else if (soc_is_qca956x()) {
    want[n++] = {"ehci-platform", 0, 0x1b000000, 0x200, 48};
    want[n++] = {"ehci-platform", 1, 0x1b400000, 0x200, 49};
  }
  ath79_add_usb();
  for (int i = 0; i < n; i++) {
    char name[32];
    if (want[i].id < 0)
      snprintf(name, sizeof name, "%s", want[i].name);
    else
      snprintf(name, sizeof name, "%s.%d", want[i].name, want[i].id);
    platform_device *p = find_pdev(name);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(p->num_resources, 2u);
    EXPECT_EQ(p->resource_[0].start, want[i].base);
    // For example, base 0x1b000000 with size 0x200 must end at 0x1b0001ff.
    EXPECT_EQ(p->resource_[0].end, want[i].base + want[i].size - 1);
    EXPECT_EQ(p->resource_[1].start, (u32)want[i].irq);
    // The device holds a pointer to its DMA mask, unlike the coherent mask, so the helper has to
    // give it storage as well as a value.
    EXPECT_EQ(*p->dev.dma_mask, 0xffffffffull);
    EXPECT_EQ(p->dev.coherent_dma_mask, 0xffffffffull);
    if (!strcmp(want[i].name, "ehci-platform")) {
      const usb_ehci_pdata *e = (const usb_ehci_pdata *)dev_get_platdata(&p->dev);
      ASSERT_TRUE(e != nullptr);
      if (soc_is_ar71xx()) {
        EXPECT_EQ(e->caps_offset, 0u);
        EXPECT_EQ(e->flags, 0x40000000u);
      } else {
        EXPECT_EQ(e->caps_offset, 256u);
        EXPECT_EQ(e->flags, soc_is_ar913x() ? 0x80000000u : 0x80c00000u);
      }
      bool want_reset = soc_is_qca955x() || (soc_is_ar934x() && ath79_soc_revision >= 3);
      EXPECT_EQ(e->reset != nullptr, want_reset);
    }
    put_device(&p->dev);
    platform_device_unregister(p);
  }
  // No OHCI from the newer families, and the AR71xx control words.
  if (!soc_is_ar71xx() && ath79_soc_type != ATH79_SOC_AR7240) EXPECT_TRUE(find_pdev("ohci-platform") == nullptr);
  // The devices are unregistered by now, but the control registers still hold what the set-up put
  // there.
  if (soc_is_ar71xx()) {
    EXPECT_EQ(ath79_raw_readl(0x18030004), 0xf0000u);
    EXPECT_EQ(ath79_raw_readl(0x18030000), 0x20c00u);
  }
  if (ath79_soc_type == ATH79_SOC_AR7240) EXPECT_EQ(ath79_raw_readl(0x18030000), 3u);
}

// Serves as a recognisable address: the NAND case checks that this pointer reaches the platform
// data and does not call it.
int nfc_fixup(void *) { return 0; }

SELFTEST(board_helpers, nand_controller_record) {
  if (!soc_is_ar934x() && !soc_is_qca955x()) SELFTEST_SKIP("no NAND controller on this family");
  // The mode and the hook are set before the controller is added, as the device record made by
  // that call must already carry them.
  ath79_nfc_set_mode(3);
  ath79_nfc_set_fixup_hook(nfc_fixup);
  EXPECT_EQ(ath79_add_nand_controller(), 0);
  platform_device *p = find_pdev("ar934x-nfc");
  ASSERT_TRUE(p != nullptr);
  u32 base = soc_is_ar934x() ? 0x1b000000 : 0x1b800000;
  EXPECT_EQ(p->resource_[0].start, base + 0x200);
  // The range runs from 0x200 to 0x2b7 inclusive, which is 0xb8 = 184 bytes of registers.
  EXPECT_EQ(p->resource_[0].end, base + 0x2b7);
  EXPECT_EQ(p->resource_[1].start, 29u);
  const ar934x_nfc_platform_data *d = (const ar934x_nfc_platform_data *)dev_get_platdata(&p->dev);
  ASSERT_TRUE(d != nullptr);
  EXPECT_TRUE(d->name == nullptr && d->parts == nullptr && d->nr_parts == 0);
  EXPECT_EQ(d->ecc_mode, 3u);
  EXPECT_TRUE(d->scan_fixup == nfc_fixup);
  EXPECT_TRUE(d->hw_reset == (soc_is_ar934x() ? ath79_nfc_reset_ar934x : ath79_nfc_reset_qca955x));
  // Into reset and out again: the NAND bit goes on and off.
  d->hw_reset(true);
  EXPECT_TRUE(ath79_device_reset_get() & (1u << 14));
  // Besides checking the bit, this leaves the controller out of reset when the case ends.
  d->hw_reset(false);
  EXPECT_FALSE(ath79_device_reset_get() & (1u << 14));
  put_device(&p->dev);
  platform_device_unregister(p);
}

}  // namespace

// --- benchmarks: emulated instructions, by the cycle counter ------------------------

namespace {

// Times four reads of 64 KiB at successive offsets, so no round repeats the data of another. The
// chip must hold at least 0x40000 bytes, or a read fails and the case with it.
SELFTEST(spi_nor_bench, read_64k) {
  mtd_device *mtd = chip_mtd("spi0.0");
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  constexpr u32 ROUNDS = 4, LEN = 65536;
  u8 *buf = (u8 *)kmalloc(LEN, GFP_KERNEL);
  if (!buf) {
    put_mtd_device(mtd);
    SELFTEST_SKIP("no memory for the buffer");
  }
  u32 ticks = 0;
  bool ok = true;
  for (u32 r = 0; r < ROUNDS; r++) {
    size_t got = 0;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // Results are gathered in a flag and checked after the loop, which keeps the test macros out
    // of the timed stretch.
    ok &= mtd_read(mtd, (loff_t)r * LEN, LEN, &got, buf) == 0 && got == LEN;
    // Unsigned subtraction gives the right distance even when the 32-bit counter wraps between the
    // two reads, provided a round takes fewer than 2^32 ticks.
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  // The MIPS count register advances once every two cycles, hence the factor of 2. With 400000
  // ticks over the 4 rounds this prints 200000 for one round.
  printk("spi_nor_read_64k %u instructions\n", ticks * 2 / ROUNDS);
  EXPECT_TRUE(ok);
  kfree(buf);
  put_mtd_device(mtd);
}

// One 256-byte page programmed through bit-banged messages: write enable,
// the program command, and the ready wait.
SELFTEST(spi_nor_bench, program_page) {
  mtd_device *mtd = writable_chip();
  if (!mtd) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  constexpr u32 ROUNDS = 4;
  static u8 page[256], back[256];
  for (u32 i = 0; i < sizeof page; i++) page[i] = (u8)(i ^ 0xa5);
  u8 state;
  // One erase serves all the rounds: they program four different pages, 0x40000 to 0x403ff, so no
  // page is written twice.
  EXPECT_EQ(erase_range(mtd, 0x40000, mtd->erasesize, &state), 0);
  u32 ticks = 0;
  bool ok = true;
  for (u32 r = 0; r < ROUNDS; r++) {
    size_t done = 0, got = 0;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // Every offset is a multiple of 256, so a write fills exactly one page and is not split.
    ok &= mtd_write(mtd, 0x40000 + r * 256, sizeof page, &done, page) == 0;
    ticks += read_c0_count() - start;
    selftest_bench_end();
    // The read-back lies outside the timed stretch. If the write came up short the read is skipped
    // and back keeps old data, but the flag is already false by then.
    ok &= done == sizeof page && mtd_read(mtd, 0x40000 + r * 256, sizeof back, &got, back) == 0;
    ok &= memcmp(page, back, sizeof page) == 0;
  }
  printk("spi_nor_program_page %u instructions\n", ticks * 2 / ROUNDS);
  EXPECT_TRUE(ok);
  put_mtd_device(mtd);
}

}  // namespace

namespace {

// Two chips join into "flash" once both registered; a name that only
// starts like a chip's joins nothing.
SELFTEST(board_helpers, flash_pair_joins_both_chips) {
  mtd_device *a = chip_mtd("spi0.0");
  if (!a) SELFTEST_SKIP("needs a flash chip (-drive file=F,if=mtd)");
  mtd_device *b = chip_mtd("spi0.1");
  if (!b) {
    // One chip: a look-alike name completes no pair.
    mtd_device fake = {};
    fake.name = "spi0.10";
    // The notifier is called by hand with a record that exists only on this stack, so the
    // look-alike never becomes a real flash device. "spi0.10" begins with "spi0.1" and would be
    // taken for the second chip by a prefix compare.
    ath79_spi_flash_notifier_add(&fake);
    // Any join is done from scheduled work, so the queue is drained before the absence of "flash"
    // is checked and before the stack record goes out of scope.
    flush_scheduled_work();
    mtd_device *f = get_mtd_device_nm("flash");
    EXPECT_TRUE(IS_ERR(f));
    if (!IS_ERR(f)) put_mtd_device(f);
    put_mtd_device(a);
    SELFTEST_SKIP("needs a second flash chip for the join");
  }
  // Waits for the queued join, since looking up "flash" straight away could come too early.
  flush_scheduled_work();
  mtd_device *f = get_mtd_device_nm("flash");
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(f->size, a->size + b->size);
  EXPECT_EQ(f->erasesize, a->erasesize);
  // A read across the join is whole.
  u8 buf[8], x[4], y[4];
  size_t got = 0, g2 = 0;
  // Takes the last four bytes of the first chip and the first four of the second in one call. With
  // two 16 MiB chips that is 0xfffffc to 0x1000003, so the read has to be divided between them.
  EXPECT_EQ(mtd_read(f, (loff_t)a->size - 4, 8, &got, buf), 0);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(mtd_read(a, (loff_t)a->size - 4, 4, &g2, x), 0);
  EXPECT_EQ(mtd_read(b, 0, 4, &g2, y), 0);
  EXPECT_EQ(memcmp(buf, x, 4), 0);
  EXPECT_EQ(memcmp(buf + 4, y, 4), 0);
  put_mtd_device(f);
  put_mtd_device(b);
  put_mtd_device(a);
}

}  // namespace
