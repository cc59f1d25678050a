// The version 2 receive ring: variable-length frames packed block by
// block. A block is opened when the kernel starts filling it and closed
// (handed to the program) when the next frame does not fit or the retire
// timer finds it unchanged for one timeout. A ring whose next block is
// still the program's freezes until that block comes back.
//
// The block state changes under the receive-queue lock; frames are copied
// outside it, counted by the fill-in-progress counter that closing waits
// for.
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/flow_dissector.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/cacheflush.h>

#include <veska/div64.h>

#include "af_packet.h"

// Lays out a block as a header, a private area rounded up to 8 bytes and then the frames, and
// moves the ring from block to block. A frame takes two calls: ring_block_frame reserves its space
// under the lock, and ring_block_frame_done reports the copy finished without it. The active block
// index, the next free offset and the freeze flag are shared by the frame path and the retire
// timer. Closing moves the index on but opens nothing, so the closer must then test the next
// block's owner and either open it or freeze.
static unsigned blk_plus_priv(unsigned priv) { return BLK_HDR_LEN + ((priv + 7) & ~7u); }

static tpacket_block_desc *block_desc(packet_block_core *core, unsigned idx) {
  return (tpacket_block_desc *)core->pkbdq[idx];
}

// The status word is shared with the program, which hands a block back by changing it, so the
// volatile read fetches it afresh on each call.
bool ring_block_user_owned(packet_block_core *core, unsigned idx) {
  barrier();
  return ((volatile tpacket_block_desc *)block_desc(core, idx))->block_status & TP_STATUS_USER;
}

static void block_now(u32 *sec, u32 *nsec) {
  timespec64 ts;
  getnstimeofday64(&ts);
  *sec = (u32)ts.tv_sec;
  *nsec = (u32)ts.tv_nsec;
}

// Records which block was active when the timer was set; the timer handler compares this with the
// current index to tell whether the ring has moved on.
static void ring_block_arm_timer(packet_block_core *core) {
  mod_timer(&core->retire_blk_timer, jiffies + core->tov_in_jiffies);
  core->last_kactive_blk_num = core->kactive_blk_num;
}

// The caller must have found the block not owned by the program, since its header is overwritten
// here. Opening also clears the freeze flag and restarts the timeout.
static void ring_block_open(packet_block_core *core, unsigned idx) {
  tpacket_block_desc *pbd = block_desc(core, idx);
  pbd->seq_num = core->knxt_seq_num++;
  pbd->num_pkts = 0;
  // The used length starts with the header and private area already counted: a private size of 13
  // takes 16 bytes.
  pbd->blk_len = blk_plus_priv(core->blk_sizeof_priv);
  block_now(&pbd->ts_first_sec, &pbd->ts_first_nsec);
  core->pkblk_start = (char *)pbd;
  core->nxt_offset = (char *)pbd + blk_plus_priv(core->blk_sizeof_priv);
  pbd->offset_to_first_pkt = blk_plus_priv(core->blk_sizeof_priv);
  pbd->offset_to_priv = BLK_HDR_LEN;
  pbd->version = core->version;
  core->prev = core->nxt_offset;
  core->pkblk_end = core->pkblk_start + core->kblk_size;
  core->reset_pending_on_curr_blk = 0;
  ring_block_arm_timer(core);
}

// Runs with the queue lock held, so no new frame can raise the counter while it spins. The acquire
// load pairs with the release in ring_block_frame_done, making the copied bytes visible before the
// block is closed.
static void ring_block_wait_fills(packet_block_core *core) {
  while (__atomic_load_n(&core->blk_fill_in_prog, __ATOMIC_ACQUIRE)) barrier();
}

static void ring_block_close(packet_sock_info *po, packet_block_core *core, u32 extra) {
  tpacket_block_desc *pbd = block_desc(core, core->kactive_blk_num);
  u32 status = TP_STATUS_USER | extra;
  // The drop count is cleared when the program reads its statistics, so this flag means drops
  // since that read.
  if (po->stats.tp_drops) status |= TP_STATUS_LOSING;
  // The last frame ends the chain with a zero offset and lends its timestamp to the block. A block
  // without frames takes the current time instead.
  if (pbd->num_pkts) {
    auto *last = (tpacket3_hdr *)core->prev;
    last->tp_next_offset = 0;
    pbd->ts_last_sec = last->tp_sec;
    pbd->ts_last_nsec = last->tp_nsec;
  } else {
    block_now(&pbd->ts_last_sec, &pbd->ts_last_nsec);
  }
  // Every page after the first, then the status, then the first page.
  char *start = (char *)pbd + PAGE_SIZE;
  char *end = (char *)(((uintptr_t)core->pkblk_end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
  // A block of a single page leaves start equal to end, and there is nothing to flush here.
  if (start < end) packet_flush_frame_pages(start, end);
  barrier();
  ((volatile tpacket_block_desc *)pbd)->block_status = status;
  // The status lies in this first page, so flushing it last keeps the program from seeing the
  // block as its own before the other pages are written back.
  packet_flush_frame_pages(pbd, (char *)pbd + 1);
  barrier();
  po->sk.sk_data_ready(&po->sk);
  core->kactive_blk_num = (u16)((core->kactive_blk_num + 1u) % core->knum_blocks);
}

static void ring_block_freeze(packet_sock_info *po, packet_block_core *core) {
  core->reset_pending_on_curr_blk = 1;
  po->stats.tp_freeze_q_cnt++;
}

static void ring_block_fill(packet_sock_info *po, packet_block_core *core, char *curr, skbuff *skb, u32 len) {
  auto *h = (tpacket3_hdr *)curr;
  auto *pbd = (tpacket_block_desc *)core->pkblk_start;
  // Frames start on 8-byte boundaries: a len of 61 advances the offset by 64.
  u32 step = (len + 7) & ~7u;
  h->tp_next_offset = step;
  core->prev = curr;
  core->nxt_offset += step;
  pbd->blk_len += step;
  pbd->num_pkts++;
  // Raised before the lock is dropped, so a close that follows waits for this frame's copy.
  __atomic_add_fetch(&core->blk_fill_in_prog, 1, __ATOMIC_RELAXED);
  if (skb_vlan_tag_present(skb)) {
    h->tp_vlan_tci = skb_vlan_tag_get(skb);
    h->tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
    h->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
  } else {
    h->tp_vlan_tci = 0;
    h->tp_vlan_tpid = 0;
    h->tp_status = 0;
  }
  h->tp_padding = 0;
  h->tp_rxhash = (core->feature_req_word & 1) ? __skb_get_hash_symmetric(skb) : 0;
}

// Under the receive-queue lock: where a frame of len bytes goes, or null.
void *ring_block_frame(packet_sock_info *po, skbuff *skb, u32 len) {
  packet_block_core *core = &po->rx_ring.prb_bdqc;
  // While frozen, each new frame tests the block again; the first one to find it returned reopens
  // it and carries on.
  if (core->reset_pending_on_curr_blk) {
    if (ring_block_user_owned(core, core->kactive_blk_num)) return nullptr;
    ring_block_open(core, core->kactive_blk_num);
  }
  char *curr = core->nxt_offset;
  // The comparison is strict: with 128 bytes left, a len of 121 rounds to 128 and goes to the next
  // block.
  if (curr + ((len + 7) & ~7u) < core->pkblk_end) {
    ring_block_fill(po, core, curr, skb, len);
    return curr;
  }
  if (!ring_block_user_owned(core, core->kactive_blk_num)) {
    ring_block_wait_fills(core);
    ring_block_close(po, core, 0);
  }
  // After a close the index already names the following block, so this asks whether the program
  // still holds that one.
  if (ring_block_user_owned(core, core->kactive_blk_num)) {
    ring_block_freeze(po, core);
    return nullptr;
  }
  ring_block_open(core, core->kactive_blk_num);
  curr = core->nxt_offset;
  // The caller must keep len within max_frame_len, as the frame is placed in the fresh block
  // without another comparison.
  ring_block_fill(po, core, curr, skb, len);
  return curr;
}

void ring_block_frame_done(packet_sock_info *po, void *frame, skbuff *, u32 status) {
  auto *h = (tpacket3_hdr *)frame;
  barrier();
  // Added with OR because ring_block_fill may have set the VLAN bits. The decrement must come
  // last: from then on the block can be closed and handed over.
  h->tp_status |= status;
  __atomic_sub_fetch(&po->rx_ring.prb_bdqc.blk_fill_in_prog, 1, __ATOMIC_RELEASE);
}

static void ring_block_retire_timer(unsigned long data) {
  auto *po = (packet_sock_info *)data;
  packet_block_core *core = &po->rx_ring.prb_bdqc;
  spin_lock_guard g(&po->sk.sk_receive_queue.lock);
  // Returning without arming the timer again lets shutdown finish.
  if (core->delete_blk_timer) return;
  tpacket_block_desc *pbd = block_desc(core, core->kactive_blk_num);
  if (pbd->num_pkts) ring_block_wait_fills(core);
  if (core->last_kactive_blk_num == core->kactive_blk_num) {
    if (!core->reset_pending_on_curr_blk) {
      // An empty block is not handed over; it stays open and its timeout starts again.
      if (!pbd->num_pkts) {
        ring_block_arm_timer(core);
        return;
      }
      ring_block_close(po, core, TP_STATUS_BLK_TMO);
      if (ring_block_user_owned(core, core->kactive_blk_num)) {
        ring_block_freeze(po, core);
        // Freezing does not arm the timer, while opening does, so this branch must do it to keep
        // checking for the block's return.
        ring_block_arm_timer(core);
      } else {
        ring_block_open(core, core->kactive_blk_num);
      }
      return;
    }
    if (ring_block_user_owned(core, core->kactive_blk_num))
      ring_block_arm_timer(core);
    else
      ring_block_open(core, core->kactive_blk_num);
    return;
  }
  // The active block changed since the timer was set, so the new one gets a full timeout before it
  // is judged.
  ring_block_arm_timer(core);
}

static unsigned ring_block_default_timeout(packet_sock_info *po, unsigned blk_size) {
  rtnl_guard r;
  net_device *dev = __dev_get_by_index(&init_net, po->ifindex);
  if (!dev) return 8;
  ethtool_cmd ecmd{};
  int err = __ethtool_get_settings(dev, &ecmd);
  if (!err) {
    u32 speed = ethtool_cmd_speed(&ecmd);
    if (speed < 1000 || speed == 0xffffffffu) return 8;
  }
  // Estimates the milliseconds needed to fill a block at link speed, plus one: 4 MiB is 32
  // megabits, and at 10000 Mb/s that gives 32 / 10 + 1 = 4.
  unsigned mbits = (unsigned)(((u64)blk_size * 8) / (1024 * 1024));
  if (err) return 0;
  return mbits / (ethtool_cmd_speed(&ecmd) / 1000) + 1;
}

void ring_block_core_init(packet_sock_info *po, packet_ring *rb, char **pg_vec,
                          const packet_ring_request *req) {
  packet_block_core *core = &rb->prb_bdqc;
  memset(core, 0, sizeof(*core));
  core->knxt_seq_num = 1;
  core->pkbdq = pg_vec;
  core->pkblk_start = pg_vec[0];
  core->kblk_size = req->tp_block_size;
  core->knum_blocks = req->tp_block_nr;
  core->hdrlen = po->tp_hdrlen;
  core->version = (u16)TPACKET_V3;
  core->last_kactive_blk_num = 0;
  po->stats.tp_freeze_q_cnt = 0;
  unsigned tov =
      req->tp_retire_blk_tov ? req->tp_retire_blk_tov : ring_block_default_timeout(po, req->tp_block_size);
  core->retire_blk_tov = (u16)tov;
  core->tov_in_jiffies = msecs_to_jiffies(core->retire_blk_tov);
  core->blk_sizeof_priv = (u16)req->tp_sizeof_priv;
  core->max_frame_len = core->kblk_size - blk_plus_priv(core->blk_sizeof_priv);
  core->feature_req_word = req->tp_feature_req_word;
  // The timer must be set up before block 0 is opened, because opening arms it.
  setup_timer(&core->retire_blk_timer, ring_block_retire_timer, (unsigned long)po);
  core->retire_blk_timer.expires = jiffies;
  ring_block_open(core, 0);
}

void ring_block_core_shutdown(packet_sock_info *po, packet_ring *rb) {
  {
    bh_guard b;
    spin_lock_guard g(&po->sk.sk_receive_queue.lock);
    rb->prb_bdqc.delete_blk_timer = 1;
  }
  // Called after the lock is released: the handler takes that same lock, so waiting for it with
  // the lock held would deadlock.
  del_timer_sync(&rb->prb_bdqc.retire_blk_timer);
}
