// SPI messages: validation, the per-controller queue and its pump thread,
// the synchronous path that runs a message in its caller's context, the
// default per-transfer loop with chip-select handling, DMA mapping of
// transfer buffers, the shared write-then-read buffer and direct flash reads.
#include <veska/spi.h>

#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/io.h>

// Checks SPI messages, queues them per controller and runs them one at a time. Entry points
// validate a message and append it to master->queue; __spi_pump_messages, run by the worker thread
// or directly by a synchronous caller, moves the first one to cur_msg, prepares and maps it and
// calls transfer_one_message. spi_finalize_current_message then unmaps it, clears cur_msg, queues
// the pump again and calls the completion callback. queue_lock guards the list and the queue
// state, while bus_lock_mutex keeps transfers, direct flash reads and bus lock holders apart.
unsigned spi_write_then_read_last_alloc;

namespace {

constexpr unsigned SPI_BUFSIZ = 32;
// Shared by short write-then-read exchanges; taken without waiting.
constinit DEFINE_MUTEX(spi_wtr_lock);
// Allocated by spi_write_then_read_init, which has to run before the first short exchange; the
// contents belong to whoever holds spi_wtr_lock.
u8 *spi_wtr_buf;

// Holds queue_lock with interrupts off for the enclosing scope, so early returns release it too.
// Nothing that sleeps may run inside such a scope.
struct [[nodiscard]] queue_guard {
  spi_master *m;
  unsigned long flags;
  explicit queue_guard(spi_master *master) : m(master) { spin_lock_irqsave(&m->queue_lock, flags); }
  ~queue_guard() { spin_unlock_irqrestore(&m->queue_lock, flags); }
  queue_guard(const queue_guard &) = delete;
  queue_guard &operator=(const queue_guard &) = delete;
};

void stats_inc(spi_stats *s, unsigned long spi_stats::*field) {
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  s->*field += 1;
  spin_unlock_irqrestore(&s->lock, flags);
}

// The two counters have separate locks, taken one after the other and not nested, so a reader may
// briefly see the controller's count ahead of the device's.
void count_both(spi_master *m, spi_device *spi, unsigned long spi_stats::*field) {
  stats_inc(&m->statistics, field);
  stats_inc(&spi->statistics, field);
}

// A quad-capable line also accepts dual transfers, while a dual-only one refuses quad. Widths
// other than 1, 2 and 4 are refused.
bool nbits_ok(unsigned nbits, u16 mode, u16 dual, u16 quad) {
  if (nbits == 1) return true;
  if (nbits == 2) return mode & (dual | quad);
  if (nbits == 4) return mode & quad;
  return false;
}

// Checks the message and also fills defaults into its transfers, so the later stages can rely on
// the word size, rate and line widths. A transfer that fails partway through the list leaves
// earlier ones already filled in.
int __spi_validate(spi_device *spi, spi_msg *message) {
  spi_master *master = spi->master;
  if (list_empty(&message->transfers)) return -EINVAL;
  spi_xfer *xfer;
  // With one shared data line or a half-duplex controller, a single transfer can't both send and
  // receive; the exchange has to be split into two transfers.
  if ((master->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
    u16 flags = master->flags;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
      if (xfer->rx_buf && xfer->tx_buf) return -EINVAL;
      if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf) return -EINVAL;
      if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf) return -EINVAL;
    }
  }
  message->frame_length = 0;
  list_for_each_entry(xfer, &message->transfers, transfer_list) {
    message->frame_length += xfer->len;
    if (!xfer->bits_per_word) xfer->bits_per_word = spi->bits_per_word;
    // The rate falls back from the transfer to the device's limit and then to the controller's,
    // and is cut down to the controller's maximum. It stays 0 when none of them names a rate, a
    // case spi_transfer_one_message handles when it computes its timeout.
    if (!xfer->speed_hz) xfer->speed_hz = spi->max_speed_hz;
    if (!xfer->speed_hz) xfer->speed_hz = master->max_speed_hz;
    if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz) xfer->speed_hz = master->max_speed_hz;
    if (master->bits_per_word_mask) {
      if (xfer->bits_per_word > 32) return -EINVAL;
      // Bit n-1 of the mask stands for n bits per word, so 8-bit words test bit 7. The check above
      // keeps the shift within the 32-bit mask.
      if (!(master->bits_per_word_mask & (1u << (xfer->bits_per_word - 1)))) return -EINVAL;
    }
    // Words occupy 1, 2 or 4 bytes in memory, and the length must hold whole words: 12-bit words
    // take 2 bytes each, so a length of 3 is refused.
    unsigned w_size = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
    if (xfer->len % w_size) return -EINVAL;
    if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz) return -EINVAL;
    if (xfer->tx_buf && !xfer->tx_nbits) xfer->tx_nbits = 1;
    if (xfer->rx_buf && !xfer->rx_nbits) xfer->rx_nbits = 1;
    if (xfer->tx_buf && !nbits_ok(xfer->tx_nbits, spi->mode, SPI_TX_DUAL, SPI_TX_QUAD)) return -EINVAL;
    if (xfer->rx_buf && !nbits_ok(xfer->rx_nbits, spi->mode, SPI_RX_DUAL, SPI_RX_QUAD)) return -EINVAL;
  }
  message->status = -EINPROGRESS;
  return 0;
}

// The core's transfer operation for queued controllers.
int spi_queued_transfer(spi_device *spi, spi_msg *msg, bool need_pump) {
  // The running check and the append share one lock hold, so spi_stop_queue can't clear running
  // between them and leave a message on a stopped queue.
  spi_master *master = spi->master;
  queue_guard g(master);
  if (!master->running) return -ESHUTDOWN;
  msg->actual_length = 0;
  msg->status = -EINPROGRESS;
  list_add_tail(&msg->queue, &master->queue);
  // While busy is set, the end of the current message queues the pump again, so no kick is needed
  // here. A synchronous caller passes need_pump as false because it runs the pump itself.
  if (!master->busy && need_pump) queue_kthread_work(&master->kworker, &master->pump_messages);
  return 0;
}

// Its address also serves as a marker: __spi_sync compares master->transfer with it to learn
// whether the controller uses this queue.
int spi_queued_transfer_op(spi_device *spi, spi_msg *msg) { return spi_queued_transfer(spi, msg, true); }

// Sets message->spi before the hand-over, because the pump finds the device only through the
// message.
int __spi_async(spi_device *spi, spi_msg *message) {
  spi_master *master = spi->master;
  message->spi = spi;
  count_both(master, spi, &spi_stats::spi_async);
  return master->transfer(spi, message);
}

// --- DMA mapping of transfer buffers --------------------------------------------

int spi_map_buf(spi_master *master, device *dev, sg_table *sgt, void *buf, size_t len, int dir) {
  bool vmalloced = is_vmalloc_addr(buf);
  size_t desc_len = vmalloced ? 4096 : master->max_dma_len;
  // vmalloc memory is contiguous only within a page, so entries are counted by pages touched,
  // including the offset into the first. With an offset of 3840 and 512 bytes this gives (3840 +
  // 512 + 4095) / 4096 = 2 entries of 256 bytes each. Other buffers are cut by max_dma_len alone:
  // 10000 bytes with a limit of 4096 give 3 entries.
  unsigned sgs = vmalloced ? (unsigned)((((uintptr_t)buf & 4095) + len + 4095) / 4096)
                           : (unsigned)((len + desc_len - 1) / desc_len);
  int ret = sg_alloc_table(sgt, sgs, GFP_KERNEL);
  if (ret) return ret;
  sg_entry *sg = sgt->sgl;
  for (unsigned i = 0; i < sgs; i++, sg = sg_next(sg)) {
    size_t min = len < desc_len ? len : desc_len;
    if (vmalloced) {
      // The first piece ends at the page boundary; from then on buf is page aligned and in_page is
      // a full 4096.
      size_t in_page = 4096 - ((uintptr_t)buf & 4095);
      if (min > in_page) min = in_page;
      page *vm_page = vmalloc_to_page(buf);
      if (!vm_page) {
        sg_free_table(sgt);
        return -ENOMEM;
      }
      sg_set_page(sg, vm_page, (unsigned)min, (unsigned)((uintptr_t)buf & 4095));
      __dma_sync(vm_page, (uintptr_t)buf & 4095, min, dir);
    } else {
      sg_set_buf(sg, buf, (unsigned)min);
      // The cache is synced for the transfer's direction before the controller touches the memory,
      // piece by piece along with the mapping.
      dma_cache_sync(dev, buf, min, dir);
    }
    sg->dma_address = CPHYSADDR(sg_virt(sg));
    buf = (u8 *)buf + min;
    len -= min;
  }
  if (sgs == 0) {
    sg_free_table(sgt);
    return -ENOMEM;
  }
  sgt->nents = sgs;
  return 0;
}

void spi_unmap_buf(spi_master *, device *dev, sg_table *sgt, int dir) {
  // An empty table means this buffer was not mapped, so the function can be called for both
  // directions of a transfer whichever were used.
  if (!sgt->orig_nents) return;
  // Received data is synced once more after the transfer, so the CPU doesn't read stale cache
  // lines. Sent data needs no second sync.
  if (dir == DMA_FROM_DEVICE) {
    sg_entry *sg = sgt->sgl;
    for (unsigned i = 0; i < sgt->nents; i++, sg = sg_next(sg)) dma_cache_sync(dev, sg_virt(sg), sg->length, dir);
  }
  sg_free_table(sgt);
}

int __spi_map_msg(spi_master *master, spi_msg *msg) {
  if (!master->can_dma) return 0;
  device *dev = master->dev.parent;
  spi_xfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (!master->can_dma(master, msg->spi, xfer)) continue;
    if (xfer->tx_buf) {
      int ret = spi_map_buf(master, dev, &xfer->tx_sg, (void *)xfer->tx_buf, xfer->len, DMA_TO_DEVICE);
      if (ret) return ret;
    }
    if (xfer->rx_buf) {
      int ret = spi_map_buf(master, dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
      if (ret) {
        // The receive side failed after the transmit side of the same transfer may have been
        // mapped, so that half is undone here.
        spi_unmap_buf(master, dev, &xfer->tx_sg, DMA_TO_DEVICE);
        return ret;
      }
    }
  }
  // Set only when the whole list went through; __spi_unmap_msg does nothing without it.
  master->cur_msg_mapped = true;
  return 0;
}

void __spi_unmap_msg(spi_master *master, spi_msg *msg) {
  if (!master->cur_msg_mapped || !master->can_dma) return;
  device *dev = master->dev.parent;
  spi_xfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (!master->can_dma(master, msg->spi, xfer)) continue;
    spi_unmap_buf(master, dev, &xfer->rx_sg, DMA_FROM_DEVICE);
    spi_unmap_buf(master, dev, &xfer->tx_sg, DMA_TO_DEVICE);
  }
}

// Dummy buffers for controllers that must always send or receive.
int spi_map_msg(spi_master *master, spi_msg *msg) {
  // Finds the longest transfer lacking each direction, grows the shared dummy buffers to that size
  // and points the missing sides at them. This has to come before the DMA mapping, which looks at
  // tx_buf and rx_buf.
  if (master->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)) {
    size_t max_tx = 0, max_rx = 0;
    spi_xfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
      if ((master->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf && xfer->len > max_tx) max_tx = xfer->len;
      if ((master->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf && xfer->len > max_rx) max_rx = xfer->len;
    }
    if (max_tx) {
      if (max_tx > master->dummy_tx_len) {
        // krealloc leaves the old buffer valid when it fails, so dummy_tx and its length are
        // changed only after success.
        void *tmp = krealloc(master->dummy_tx, max_tx, GFP_KERNEL);
        if (!tmp) return -ENOMEM;
        master->dummy_tx = tmp;
        master->dummy_tx_len = max_tx;
      }
      // Cleared for each message that uses it, so the controller clocks out zeros where the caller
      // supplied no data.
      memset(master->dummy_tx, 0, max_tx);
    }
    if (max_rx && max_rx > master->dummy_rx_len) {
      void *tmp = krealloc(master->dummy_rx, max_rx, GFP_KERNEL);
      if (!tmp) return -ENOMEM;
      master->dummy_rx = tmp;
      master->dummy_rx_len = max_rx;
    }
    if (max_tx || max_rx) {
      list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (!xfer->tx_buf) xfer->tx_buf = max_tx ? master->dummy_tx : nullptr;
        if (!xfer->rx_buf) xfer->rx_buf = max_rx ? master->dummy_rx : nullptr;
      }
    }
  }
  return __spi_map_msg(master, msg);
}

// Takes the dummy buffers out of the transfers again, so a message its owner reuses doesn't carry
// pointers to memory the pump frees on going idle. The DMA unmapping that follows works from the
// scatter tables and doesn't need these pointers.
void spi_unmap_msg(spi_master *master, spi_msg *msg) {
  spi_xfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (xfer->tx_buf && xfer->tx_buf == master->dummy_tx) xfer->tx_buf = nullptr;
    if (xfer->rx_buf && xfer->rx_buf == master->dummy_rx) xfer->rx_buf = nullptr;
  }
  __spi_unmap_msg(master, msg);
}

// --- the default per-transfer loop --------------------------------------------------

int spi_transfer_one_message(spi_master *master, spi_msg *msg) {
  bool keep_cs = false;
  int ret = 0;
  spi_set_cs(msg->spi, true);
  count_both(master, msg->spi, &spi_stats::messages);
  spi_xfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    spi_statistics_add_transfer_stats(&master->statistics, xfer, master);
    spi_statistics_add_transfer_stats(&msg->spi->statistics, xfer, master);
    if (xfer->tx_buf || xfer->rx_buf) {
      // Reset before the transfer starts; a completion signalled from an interrupt right after the
      // start would otherwise be wiped out.
      reinit_completion(&master->xfer_completion);
      // A negative result is a failure, 0 means the transfer is already done, and a positive one
      // means it is under way and spi_finalize_current_transfer will signal its end.
      ret = master->transfer_one(master, msg->spi, xfer);
      if (ret < 0) {
        count_both(master, msg->spi, &spi_stats::errors);
        dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
        goto out;
      }
      if (ret > 0) {
        ret = 0;
        // A controller without any rate: timed as if at 100 kHz.
        unsigned long rate = xfer->speed_hz ? xfer->speed_hz : 100000;
        // Bits times 1000 over the rate gives milliseconds, then doubled with 100 ms added as
        // slack. 4096 bytes at 1 MHz take 32 ms after rounding down, so the wait is 164 ms.
        unsigned long long ms = (unsigned long long)xfer->len * 8000 / rate;
        ms = ms * 2 + 100;
        unsigned long left = wait_for_completion_timeout(&master->xfer_completion,
                                                         msecs_to_jiffies(ms > 0xffffffffu ? 0xffffffffu : (unsigned)ms));
        if (!left) {
          count_both(master, msg->spi, &spi_stats::timedout);
          dev_err(&msg->spi->dev, "SPI transfer timed out\n");
          msg->status = -ETIMEDOUT;
        }
      }
    } else if (xfer->len) {
      dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
    }
    // A timeout above, or a status set by the controller's driver, ends the message here before
    // its remaining transfers run.
    if (msg->status != -EINPROGRESS) goto out;
    if (xfer->delay_usecs) udelay(xfer->delay_usecs);
    // Between transfers cs_change pulses chip select, which ends one device command and starts the
    // next. On the last transfer it means the opposite: chip select stays active after the
    // message.
    if (xfer->cs_change) {
      if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
        keep_cs = true;
      } else {
        spi_set_cs(msg->spi, false);
        udelay(10);
        spi_set_cs(msg->spi, true);
      }
    }
    msg->actual_length += xfer->len;
  }
out:
  // An error overrides the request to keep the device selected.
  if (ret != 0 || !keep_cs) spi_set_cs(msg->spi, false);
  if (msg->status == -EINPROGRESS) msg->status = ret;
  if (msg->status && master->handle_err) master->handle_err(master, msg);
  // The completion callback runs inside this call and the message may be gone afterwards, so msg
  // must not be touched below.
  spi_finalize_current_message(master);
  return ret;
}

// --- the pump ----------------------------------------------------------------------

// `bus_locked`: the caller already holds the bus-lock mutex (a synchronous
// caller that locked the bus), so the pump does not take it again.
void __spi_pump_messages(spi_master *master, bool in_kthread, bool bus_locked) {
  bool was_busy = false;
  {
    queue_guard g(master);
    // Another context is running a message. Its finalize step queues the pump again, so nothing is
    // lost by returning.
    if (master->cur_msg) return;
    // The pump thread is tearing down with the lock released; the work is queued to look again
    // once idling is cleared.
    if (master->idling) {
      queue_kthread_work(&master->kworker, &master->pump_messages);
      return;
    }
    if (list_empty(&master->queue) || !master->running) {
      if (!master->busy) return;
      // Going idle frees buffers and calls the driver's unprepare hook, which is left to the pump
      // thread and not done in a synchronous caller's context.
      if (!in_kthread) {
        queue_kthread_work(&master->kworker, &master->pump_messages);
        return;
      }
      master->busy = false;
      master->idling = true;
    } else {
      // From here this context owns the message: a set cur_msg turns other pump calls away until
      // spi_finalize_current_message clears it.
      master->cur_msg = list_first_entry(&master->queue, spi_msg, queue);
      list_del_init(&master->cur_msg->queue);
      was_busy = master->busy;
      master->busy = true;
    }
  }
  if (!master->cur_msg) {
    // Going idle, in the pump thread.
    kfree(master->dummy_rx);
    master->dummy_rx = nullptr;
    master->dummy_rx_len = 0;
    kfree(master->dummy_tx);
    master->dummy_tx = nullptr;
    master->dummy_tx_len = 0;
    if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
      dev_err(&master->dev, "failed to unprepare transfer hardware\n");
    queue_guard g(master);
    master->idling = false;
    return;
  }
  spi_msg *msg = master->cur_msg;
  // The hardware is prepared only on the step from idle to busy, so back-to-back messages skip it.
  if (!was_busy && master->prepare_transfer_hardware) {
    int ret = master->prepare_transfer_hardware(master);
    if (ret) {
      dev_err(&master->dev, "failed to prepare transfer hardware\n");
      msg->status = ret;
      spi_finalize_current_message(master);
      return;
    }
  }
  // Taken after queue_lock was dropped, since a mutex may sleep. It keeps this message off the bus
  // while spi_bus_lock or a flash read holds it.
  if (!bus_locked) mutex_lock(&master->bus_lock_mutex);
  int ret = 0;
  if (master->prepare_message) {
    ret = master->prepare_message(master, msg);
    if (ret) {
      dev_err(&master->dev, "failed to prepare message: %d\n", ret);
      msg->status = ret;
      spi_finalize_current_message(master);
      goto out;
    }
    // Tells the finalize step that unprepare_message is owed; a failed prepare above leaves it
    // false.
    master->cur_msg_prepared = true;
  }
  ret = spi_map_msg(master, msg);
  if (ret) {
    msg->status = ret;
    spi_finalize_current_message(master);
    goto out;
  }
  ret = master->transfer_one_message(master, msg);
  if (ret) dev_err(&master->dev, "failed to transfer one message from queue\n");
out:
  if (!bus_locked) mutex_unlock(&master->bus_lock_mutex);
}

void spi_pump_messages(kthread_work *work) {
  spi_master *master = container_of(work, spi_master, pump_messages);
  __spi_pump_messages(master, true, false);
}

// Returns -EBUSY if the queue is running or still busy. The pump is kicked at once in case
// messages are already waiting on the list.
int spi_start_queue(spi_master *master) {
  {
    queue_guard g(master);
    if (master->running || master->busy) return -EBUSY;
    master->running = true;
    master->cur_msg = nullptr;
  }
  queue_kthread_work(&master->kworker, &master->pump_messages);
  return 0;
}

// Waits for the queue to drain, up to 500 sleeps of 10 to 11 ms, about 5 seconds. The lock is
// dropped for each sleep and held again for the test, so running is cleared in the same lock hold
// that saw the queue empty and idle. On -EBUSY the queue keeps running.
int spi_stop_queue(spi_master *master) {
  unsigned limit = 500;
  unsigned long flags;
  spin_lock_irqsave(&master->queue_lock, flags);
  while ((!list_empty(&master->queue) || master->busy) && limit--) {
    spin_unlock_irqrestore(&master->queue_lock, flags);
    usleep_range(10000, 11000);
    spin_lock_irqsave(&master->queue_lock, flags);
  }
  int ret = 0;
  if (!list_empty(&master->queue) || master->busy)
    ret = -EBUSY;
  else
    master->running = false;
  spin_unlock_irqrestore(&master->queue_lock, flags);
  if (ret) dev_warn(&master->dev, "could not stop message queue\n");
  return ret;
}

void spi_complete(void *arg) { complete((completion *)arg); }

// Runs the message in the caller's context when it can, which saves a switch to the pump thread.
// The completion lives on this stack, so the function must not return before the wait ends.
int __spi_sync(spi_device *spi, spi_msg *message, bool bus_locked) {
  spi_master *master = spi->master;
  int status = __spi_validate(spi, message);
  if (status) return status;
  completion done;
  init_completion(&done);
  message->complete = spi_complete;
  message->context = &done;
  message->spi = spi;
  count_both(master, spi, &spi_stats::spi_sync);
  if (!bus_locked) mutex_lock(&master->bus_lock_mutex);
  if (master->transfer == spi_queued_transfer_op) {
    status = spi_queued_transfer(spi, message, false);
  } else {
    status = __spi_async(spi, message);
  }
  // Released before pumping, because the pump takes the same mutex itself unless bus_locked says
  // the caller holds it.
  if (!bus_locked) mutex_unlock(&master->bus_lock_mutex);
  if (status == 0) {
    if (master->transfer == spi_queued_transfer_op) {
      count_both(master, spi, &spi_stats::spi_sync_immediate);
      // The pump takes the first message on the queue, which may be someone else's. In that case
      // the worker, queued by the finalize step, gets to this one and the wait below covers it.
      __spi_pump_messages(master, false, bus_locked);
    }
    wait_for_completion(&done);
    status = message->status;
  }
  message->context = nullptr;
  return status;
}

}  // namespace

// enable means selected, whatever the polarity. Chip select is active low by default, so the line
// is driven to !enable; SPI_CS_HIGH flips enable first. A valid GPIO takes precedence over the
// controller's own set_cs hook.
void spi_set_cs(spi_device *spi, bool enable) {
  if (spi->mode & SPI_CS_HIGH) enable = !enable;
  if (gpio_is_valid(spi->cs_gpio))
    gpio_set_value((unsigned)spi->cs_gpio, !enable);
  else if (spi->master->set_cs)
    spi->master->set_cs(spi, !enable);
}

int spi_master_initialize_queue(spi_master *master) {
  master->transfer = spi_queued_transfer_op;
  // A driver may bring its own loop; it must then finish each message with
  // spi_finalize_current_message, as the default does.
  if (!master->transfer_one_message) master->transfer_one_message = spi_transfer_one_message;
  master->running = false;
  master->busy = false;
  init_kthread_worker(&master->kworker);
  master->kworker_task = kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
  if (IS_ERR(master->kworker_task)) {
    dev_err(&master->dev, "failed to create message pump task\n");
    int ret = (int)PTR_ERR(master->kworker_task);
    master->kworker_task = nullptr;
    dev_err(&master->dev, "problem initializing queue\n");
    return ret;
  }
  // The work item must be set up before spi_start_queue, which queues it straight away.
  init_kthread_work(&master->pump_messages, spi_pump_messages);
  if (master->rt) {
    dev_info(&master->dev, "will run message pump with realtime priority\n");
    sched_param param = {.sched_priority = 99};
    (void)sched_setscheduler_nocheck(master->kworker_task, SCHED_FIFO, &param);
  }
  master->queued = true;
  int ret = spi_start_queue(master);
  if (ret) {
    dev_err(&master->dev, "problem starting queue\n");
    spi_destroy_queue(master);
    return ret;
  }
  return 0;
}

int spi_destroy_queue(spi_master *master) {
  // If the queue doesn't drain, the thread is left alive, because it still has messages to finish.
  int ret = spi_stop_queue(master);
  if (ret) {
    dev_err(&master->dev, "problem destroying queue\n");
    return ret;
  }
  flush_kthread_worker(&master->kworker);
  kthread_stop(master->kworker_task);
  return 0;
}

// For the controller's driver, to end a transfer for which transfer_one returned a positive value.
void spi_finalize_current_transfer(spi_master *master) { complete(&master->xfer_completion); }

// Only peeks: the message stays on the queue and is still owned by it.
spi_msg *spi_get_next_queued_message(spi_master *master) {
  queue_guard g(master);
  return list_empty(&master->queue) ? nullptr : list_first_entry(&master->queue, spi_msg, queue);
}

// Ends the current message, in the order unmap, unprepare, clear cur_msg, notify. The status must
// be set before the call, since the waiter reads it as soon as the callback runs.
void spi_finalize_current_message(spi_master *master) {
  spi_msg *mesg;
  {
    queue_guard g(master);
    mesg = master->cur_msg;
  }
  spi_unmap_msg(master, mesg);
  master->cur_msg_mapped = false;
  if (master->cur_msg_prepared && master->unprepare_message) {
    int ret = master->unprepare_message(master, mesg);
    if (ret) dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
  }
  {
    queue_guard g(master);
    master->cur_msg = nullptr;
    master->cur_msg_prepared = false;
    // Queued in the same lock hold that clears cur_msg, so the pump sees the slot free and either
    // takes the next message or goes idle.
    queue_kthread_work(&master->kworker, &master->pump_messages);
  }
  mesg->state = nullptr;
  // Has to come last: the callback may wake a synchronous caller whose message lives on its stack.
  if (mesg->complete) mesg->complete(mesg->context);
}

int spi_master_suspend(spi_master *master) {
  if (!master->queued) return 0;
  int ret = spi_stop_queue(master);
  if (ret) dev_err(&master->dev, "queue stop failed\n");
  return ret;
}

int spi_master_resume(spi_master *master) {
  if (!master->queued) return 0;
  int ret = spi_start_queue(master);
  if (ret) dev_err(&master->dev, "queue restart failed\n");
  return ret;
}

int spi_sync(spi_device *spi, spi_msg *msg) { return __spi_sync(spi, msg, false); }
// The caller must hold the bus through spi_bus_lock; the mutex is not taken here.
int spi_sync_locked(spi_device *spi, spi_msg *msg) { return __spi_sync(spi, msg, true); }

int spi_async(spi_device *spi, spi_msg *msg) {
  spi_master *master = spi->master;
  int ret = __spi_validate(spi, msg);
  if (ret) return ret;
  unsigned long flags;
  spin_lock_irqsave(&master->queue_lock, flags);
  bool held = master->bus_lock_flag;
  // Dropped before the hand-over, because spi_queued_transfer takes the same lock.
  spin_unlock_irqrestore(&master->queue_lock, flags);
  if (held) return -EBUSY;
  return __spi_async(spi, msg);
}

// Skips the bus_lock_flag test, for the caller that locked the bus itself.
int spi_async_locked(spi_device *spi, spi_msg *msg) {
  int ret = __spi_validate(spi, msg);
  if (ret) return ret;
  return __spi_async(spi, msg);
}

// Returns with bus_lock_mutex held until spi_bus_unlock. The mutex holds off the pump and
// synchronous callers, and the flag makes spi_async fail with -EBUSY, since it can't wait.
int spi_bus_lock(spi_master *master) {
  mutex_lock(&master->bus_lock_mutex);
  queue_guard g(master);
  master->bus_lock_flag = true;
  return 0;
}

int spi_bus_unlock(spi_master *master) {
  {
    queue_guard g(master);
    master->bus_lock_flag = false;
  }
  mutex_unlock(&master->bus_lock_mutex);
  return 0;
}

// Copies through a kernel buffer, so the caller's memory may be of a kind unfit for DMA, such as
// the stack. Up to 32 bytes in total use the shared buffer if its lock is free; otherwise a buffer
// of at least 32 bytes is allocated. With both lengths 0 the message has no transfers and
// validation returns -EINVAL.
int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx) {
  u8 *local_buf;
  bool shared = false;
  if (n_tx + n_rx <= SPI_BUFSIZ && mutex_trylock(&spi_wtr_lock)) {
    local_buf = spi_wtr_buf;
    shared = true;
  } else {
    unsigned size = n_tx + n_rx > SPI_BUFSIZ ? n_tx + n_rx : SPI_BUFSIZ;
    local_buf = (u8 *)kmalloc(size, GFP_KERNEL);
    if (!local_buf) return -ENOMEM;
    spi_write_then_read_last_alloc = size;
  }
  spi_msg message;
  spi_xfer x[2] = {};
  spi_message_init(&message);
  if (n_tx) {
    x[0].len = n_tx;
    spi_message_add_tail(&x[0], &message);
  }
  if (n_rx) {
    x[1].len = n_rx;
    spi_message_add_tail(&x[1], &message);
  }
  memcpy(local_buf, txbuf, n_tx);
  x[0].tx_buf = local_buf;
  // Received bytes land right behind the sent ones: with 4 sent and 8 received, they occupy
  // offsets 4 to 11.
  x[1].rx_buf = local_buf + n_tx;
  int status = spi_sync(spi, &message);
  if (status == 0) memcpy(rxbuf, x[1].rx_buf, n_rx);
  if (shared)
    mutex_unlock(&spi_wtr_lock);
  else
    kfree(local_buf);
  return status;
}

// Bypasses the queue and has the controller read the flash itself. Address and opcode widths are
// checked against the transmit modes, the data width against the receive modes. The controller
// must supply spi_flash_read.
int spi_flash_read(spi_device *spi, spi_flash_read_msg *msg) {
  spi_master *master = spi->master;
  if ((msg->opcode_nbits == 2 || msg->addr_nbits == 2) && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
    return -EINVAL;
  if ((msg->opcode_nbits == 4 || msg->addr_nbits == 4) && !(spi->mode & SPI_TX_QUAD)) return -EINVAL;
  if (msg->data_nbits == 2 && !(spi->mode & (SPI_RX_QUAD | SPI_RX_DUAL))) return -EINVAL;
  if (msg->data_nbits == 4 && !(spi->mode & SPI_RX_QUAD)) return -EINVAL;
  // The pump holds this mutex while it runs a message, so the direct read can't cut into one.
  mutex_guard g(&master->bus_lock_mutex);
  return master->spi_flash_read(spi, msg);
}

int spi_write_then_read_init() {
  spi_wtr_buf = (u8 *)kmalloc(SPI_BUFSIZ, GFP_KERNEL);
  return spi_wtr_buf ? 0 : -ENOMEM;
}

void spi_write_then_read_exit() {
  kfree(spi_wtr_buf);
  spi_wtr_buf = nullptr;
}
