// The random-number driver: interrupt, input and device events are mixed
// into an input pool whose entropy is estimated; two output pools refill
// from it. "blocking" (/dev/random) never hands out more than it was
// credited, "nonblocking" (/dev/urandom, getrandom and every kernel user)
// always answers.
//
// Entropy counts are in eighths of a bit and change lock-free by
// compare-and-swap, so crediting and withdrawing may happen in interrupt
// context; each pool's words are mixed and hashed under its own lock with
// interrupts masked.
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/capability.h>
#include <veska/cryptohash.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/prandom.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/module.h>
#include <veska/random.h>
#include <veska/genhd.h>
#include <veska/slab.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/wait.h>
#include <veska/workqueue.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/uaccess.h>

namespace {

constexpr int ENTROPY_SHIFT = 3;
constexpr int INPUT_POOL_SHIFT = 12, OUTPUT_POOL_SHIFT = 10;
constexpr int INPUT_POOL_WORDS = 1 << (INPUT_POOL_SHIFT - 5), OUTPUT_POOL_WORDS = 1 << (OUTPUT_POOL_SHIFT - 5);
constexpr int SEC_XFER_SIZE = 512, EXTRACT_SIZE = 10;
constexpr unsigned long RANDOM_POOL_INITIALIZED = 0x1, RANDOM_POOL_LIMIT = 0x2;

struct random_pool_geometry {
  int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
  int tap1, tap2, tap3, tap4, tap5;
};

constexpr random_pool_geometry poolinfo_table[2] = {
    {INPUT_POOL_SHIFT, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},
    {OUTPUT_POOL_SHIFT, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},
};
static_assert(poolinfo_table[0].poolwords == INPUT_POOL_WORDS && poolinfo_table[1].poolwords == OUTPUT_POOL_WORDS);

constexpr u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                                0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

void push_to_pool(work_item *w);

}  // namespace

struct random_store {
  const random_pool_geometry *poolinfo;
  u32 *pool;
  const char *name;
  random_store *pull;
  work_item push_work;
  unsigned long last_pulled;
  spinlock_t lock;
  u16 add_ptr;
  u16 input_rotate;
  int entropy_count;  // fractional bits; changed by compare-and-swap
  int entropy_total;
  unsigned long flags;
  u8 last_data[EXTRACT_SIZE];
};

namespace {

// Each pool and, behind it, the copy the mixing reads its wrapped taps from.
constinit u32 input_pool_data[2 * INPUT_POOL_WORDS];
constinit u32 blocking_pool_data[2 * OUTPUT_POOL_WORDS];
constinit u32 nonblocking_pool_data[2 * OUTPUT_POOL_WORDS];

}  // namespace

random_store input_pool = {
    .poolinfo = &poolinfo_table[0], .pool = input_pool_data, .name = "input", .pull = nullptr,
    .push_work = {}, .last_pulled = 0, .lock = {}, .add_ptr = 0, .input_rotate = 0, .entropy_count = 0,
    .entropy_total = 0, .flags = RANDOM_POOL_LIMIT, .last_data = {}};
random_store blocking_pool = {
    .poolinfo = &poolinfo_table[1], .pool = blocking_pool_data, .name = "blocking", .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool), .last_pulled = 0, .lock = {},
    .add_ptr = 0, .input_rotate = 0, .entropy_count = 0, .entropy_total = 0, .flags = RANDOM_POOL_LIMIT,
    .last_data = {}};
random_store nonblocking_pool = {
    .poolinfo = &poolinfo_table[1], .pool = nonblocking_pool_data, .name = "nonblocking", .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(nonblocking_pool.push_work, push_to_pool), .last_pulled = 0, .lock = {},
    .add_ptr = 0, .input_rotate = 0, .entropy_count = 0, .entropy_total = 0, .flags = 0, .last_data = {}};

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
int random_min_urandom_seed = 60;

namespace {

constinit DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
constinit DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
constinit DECLARE_WAIT_QUEUE_HEAD(urandom_init_wait);
fasync_struct *fasync;
constinit list_head random_ready_list = LIST_HEAD_INIT(random_ready_list);
random_store *next_push = &blocking_pool;
int uninit_urandom_warnings = 10;

struct irq_entropy_pool {
  u32 pool[4];
  unsigned long last;
  u16 reg_idx;
  u8 count;
};
irq_entropy_pool irq_randomness;

timer_entropy_state input_timer_state = {(unsigned long)-30000, 0, 0, false};

u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> ((32 - s) & 31)); }
u32 cycle_counter() { return read_c0_count(); }

// One geometry's mixing. Each pool is followed by a copy of itself, written
// with every word, so a tap is one load at a fixed distance from the word
// being mixed however far it reaches: nothing wraps but the position. The
// nearest tap (one word on) is the word the previous byte wrote, kept in a
// register. The rotation is kept negated, as the right rotation the
// processor has, and only its low five bits count.
template <int G>
void mix_geometry(random_store *r, const signed char *bytes, int nbytes) {
  constexpr random_pool_geometry geo = poolinfo_table[G];
  constexpr int P = geo.poolwords;
  static_assert(geo.tap5 == 1 && geo.tap1 < P && geo.tap1 > geo.tap2 && geo.tap4 > geo.tap5);
  u32 *const pool = r->pool;
  unsigned i = r->add_ptr;
  unsigned nrot = 0u - r->input_rotate;
  u32 prev = pool[i];  // the first byte's nearest tap
  const signed char *const end = bytes + nbytes;
  while (bytes != end) {
    if (!i) i = P;
    // Positions i - 1 down to 0 at most, where the run stops: the byte at
    // position 0 turns the next byte's rotation by 14 instead of 7.
    unsigned n = (unsigned)(end - bytes) < i ? (unsigned)(end - bytes) : i;
    u32 *p = pool + i - 1;
    i -= n;
    u32 *stop = pool + i - 1;
    // The end is hidden from the optimiser, which would otherwise count the
    // run down in a register of its own beside the pointer.
    asm("" : "+r"(stop));
    do {
      // The byte sign-extends: 0x80 mixes as 0xffffff80.
      u32 w = __builtin_rotateright32((u32)(s32)*bytes++, nrot);
      nrot -= 7;
      w ^= p[0] ^ p[geo.tap1] ^ p[geo.tap2] ^ p[geo.tap3] ^ p[geo.tap4] ^ prev;
      prev = (w >> 3) ^ twist_table[w & 7];
      p[0] = prev;
      p[P] = prev;
    } while (--p != stop);
    if (!i) nrot -= 7;
  }
  r->input_rotate = (u16)((0u - nrot) & 31);
  r->add_ptr = (u16)i;
}

void _mix_pool_bytes(random_store *r, const void *in, int nbytes) {
  const signed char *bytes = static_cast<const signed char *>(in);
  if (nbytes <= 0) return;
  if (r->poolinfo == &poolinfo_table[0])
    mix_geometry<0>(r, bytes, nbytes);
  else
    mix_geometry<1>(r, bytes, nbytes);
}

void mix_pool_bytes(random_store *r, const void *in, int nbytes) {
  irq_save_guard g;
  _mix_pool_bytes(r, in, nbytes);
}

void process_random_ready_list() {
  irq_save_guard g;
  random_ready_hook *rdy, *tmp;
  list_for_each_entry_safe(rdy, tmp, &random_ready_list, list) {
    module *owner = rdy->owner;
    list_del_init(&rdy->list);
    rdy->func(rdy);
    module_put(owner);
  }
}

void credit_entropy_bits(random_store *r, int nbits) {
  if (!nbits) return;
  const int pool_size = r->poolinfo->poolfracbits;
  int nfrac = nbits << ENTROPY_SHIFT;
  int orig, entropy_count;
  do {
    entropy_count = orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
    if (nfrac < 0) {
      entropy_count += nfrac;
    } else {
      // Each step fills 3/4 of the remaining room times the share of the
      // pool being added, so the count nears the pool size but a credit
      // never claims more than could be new.
      int pnfrac = nfrac;
      const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
      do {
        unsigned anfrac = (unsigned)(pnfrac < pool_size / 2 ? pnfrac : pool_size / 2);
        unsigned add = ((unsigned)(pool_size - entropy_count) * anfrac * 3) >> s;
        entropy_count += (int)add;
        pnfrac -= (int)anfrac;
      } while (entropy_count < pool_size - 2 && pnfrac);
    }
    if (entropy_count < 0) {
      printk(KERN_WARNING "random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
      WARN_ON(1);
      entropy_count = 0;
    } else if (entropy_count > pool_size) {
      entropy_count = pool_size;
    }
  } while (!__atomic_compare_exchange_n(&r->entropy_count, &orig, entropy_count, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  r->entropy_total += nbits;
  if (!(r->flags & RANDOM_POOL_INITIALIZED) && r->entropy_total > 128) {
    r->flags |= RANDOM_POOL_INITIALIZED;
    r->entropy_total = 0;
    if (r == &nonblocking_pool) {
      prandom_reseed_late();
      process_random_ready_list();
      wake_up_all(&urandom_init_wait);
      printk(KERN_NOTICE "random: %s pool is initialized\n", r->name);
    }
  }
  if (r == &input_pool) {
    int entropy_bits = entropy_count >> ENTROPY_SHIFT;
    if (entropy_bits >= random_read_wakeup_bits) {
      wake_up_interruptible(&random_read_wait);
      kill_fasync(&fasync, SIGIO, POLL_IN);
    }
    if (entropy_bits > random_write_wakeup_bits && (r->flags & RANDOM_POOL_INITIALIZED) &&
        r->entropy_total >= 2 * random_read_wakeup_bits) {
      random_store *other = &blocking_pool;
      if (next_push == &blocking_pool) other = &nonblocking_pool;
      if (other->entropy_count <= 3 * other->poolinfo->poolfracbits / 4) next_push = other;
      if (next_push->entropy_count <= 3 * next_push->poolinfo->poolfracbits / 4) {
        schedule_work(&next_push->push_work);
        r->entropy_total = 0;
      }
    }
  }
}

// Takes up to nbytes of credit out of the store; what was granted.
size_t account(random_store *r, size_t nbytes, int min, int reserved) {
  BUG_ON(r->entropy_count > r->poolinfo->poolfracbits);
  int entropy_count, orig;
  size_t ibytes;
  do {
    entropy_count = orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
    ibytes = nbytes;
    if (r->flags & RANDOM_POOL_LIMIT) {
      int have_bytes = entropy_count >> (ENTROPY_SHIFT + 3);
      have_bytes -= reserved;
      if (have_bytes < 0) have_bytes = 0;
      if ((size_t)have_bytes < ibytes) ibytes = (size_t)have_bytes;
    }
    if (ibytes < (size_t)min) ibytes = 0;
    if (entropy_count < 0) {
      printk(KERN_WARNING "random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
      WARN_ON(1);
      entropy_count = 0;
    }
    int nfrac = (int)ibytes << (ENTROPY_SHIFT + 3);
    entropy_count = entropy_count > nfrac ? entropy_count - nfrac : 0;
  } while (!__atomic_compare_exchange_n(&r->entropy_count, &orig, entropy_count, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
    // A writer or poller joins the queue before it looks at the count, so
    // an empty queue has nobody to wake.
    if (waitqueue_active(&random_write_wait)) wake_up_interruptible(&random_write_wait);
    if (fasync) kill_fasync(&fasync, SIGIO, POLL_OUT);
  }
  return ibytes;
}

// Clears a secret left on the stack with stores the compiler keeps (the
// words count as read afterwards).
template <typename T, size_t N>
inline void wipe_words(T (&w)[N]) {
  for (T &x : w) x = T{};
  asm volatile("" : : "r"(w) : "memory");
}

// One SHA-1 pass over the store gives 10 bytes, out's first ten; the hash
// is mixed back so the next pass starts from a different state.
void extract_buf(random_store *r, be32 out[3]) {
  u32 hash[SHA_DIGEST_WORDS];
  u32 workspace[SHA_WORKSPACE_WORDS];
  sha_init(hash);
  {
    irq_save_guard g;
    const u32 *pool = r->pool, *const end = pool + r->poolinfo->poolwords;
    for (; pool != end; pool += 16) sha_transform(hash, pool, workspace);
    _mix_pool_bytes(r, hash, sizeof hash);
  }
  wipe_words(workspace);
  // The folded hash's bytes, most significant first: 4 of hash[0] ^ hash[3],
  // 4 of hash[1] ^ hash[4], 2 of hash[2]'s halves folded.
  out[0] = cpu_to_be32(hash[0] ^ hash[3]);
  out[1] = cpu_to_be32(hash[1] ^ hash[4]);
  out[2] = cpu_to_be32(((hash[2] >> 16) ^ (hash[2] & 0xffff)) << 16);
  wipe_words(hash);
}

ssize_t extract_entropy(random_store *r, void *buf, size_t nbytes, int min, int reserved);

void _xfer_secondary_pool(random_store *r, size_t nbytes) {
  u32 tmp[(SEC_XFER_SIZE + 3) / 4];
  int rsvd_bytes = (r->flags & RANDOM_POOL_LIMIT) ? 0 : random_read_wakeup_bits / 4;
  int bytes = (int)nbytes;
  if (bytes < random_read_wakeup_bits / 8) bytes = random_read_wakeup_bits / 8;
  if (bytes > (int)sizeof tmp) bytes = (int)sizeof tmp;
  if (bytes > r->poolinfo->poolbytes) bytes = r->poolinfo->poolbytes;
  ssize_t got = extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_bits / 8, rsvd_bytes);
  if (got > 0) {
    mix_pool_bytes(r, tmp, (int)got);
    credit_entropy_bits(r, (int)got * 8);
  }
  memset(tmp, 0, sizeof tmp);
}

void xfer_secondary_pool(random_store *r, size_t nbytes) {
  if (!r->pull || r->entropy_count >= (int)(nbytes << (ENTROPY_SHIFT + 3)) ||
      r->entropy_count > r->poolinfo->poolfracbits)
    return;
  if (!(r->flags & RANDOM_POOL_LIMIT) && random_min_urandom_seed) {
    unsigned long now = jiffies;
    if (time_before(now, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ)) return;
    r->last_pulled = now;
  }
  _xfer_secondary_pool(r, nbytes);
}

void push_to_pool(work_item *w) {
  random_store *r = container_of(w, random_store, push_work);
  _xfer_secondary_pool(r, (size_t)random_read_wakeup_bits / 8);
}

// The blocks of nbytes granted, into a kernel buffer.
ssize_t extract_blocks(random_store *r, void *buf, size_t nbytes) {
  be32 tmp[3];
  ssize_t ret = 0;
  u8 *out = static_cast<u8 *>(buf);
  while (nbytes) {
    extract_buf(r, tmp);
    size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
    copy_short_bytes(out, tmp, i);
    nbytes -= i;
    out += i;
    ret += (ssize_t)i;
  }
  wipe_words(tmp);
  return ret;
}

ssize_t extract_entropy(random_store *r, void *buf, size_t nbytes, int min, int reserved) {
  xfer_secondary_pool(r, nbytes);
  return extract_blocks(r, buf, account(r, nbytes, min, reserved));
}

ssize_t extract_entropy_user(random_store *r, u32 buf, size_t nbytes) {
  be32 tmp[3];
  bool large = nbytes > 256;
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, 0, 0);
  ssize_t ret = 0;
  while (nbytes) {
    if (large && need_resched()) {
      if (signal_pending(current)) {
        if (!ret) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    extract_buf(r, tmp);
    size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
    if (copy_to_user(buf, tmp, (u32)i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    buf += (u32)i;
    ret += (ssize_t)i;
  }
  wipe_words(tmp);
  return ret;
}

random_store *timing_target() {
  return (nonblocking_pool.flags & RANDOM_POOL_INITIALIZED) ? &input_pool : &nonblocking_pool;
}

int bit_length(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

// Credit by how unpredictable the timing looks: the smallest of the first,
// second and third differences of the arrival times.
void random_add_timing_event(timer_entropy_state *state, unsigned num) {
  struct {
    u32 jiffies_, cycles, num;
  } sample = {(u32)jiffies, cycle_counter(), num};
  random_store *r = timing_target();
  mix_pool_bytes(r, &sample, sizeof sample);
  if (state->dont_count_entropy) return;
  long delta = (long)(sample.jiffies_ - state->last_time);
  state->last_time = sample.jiffies_;
  long delta2 = delta - state->last_delta;
  state->last_delta = delta;
  long delta3 = delta2 - state->last_delta2;
  state->last_delta2 = delta2;
  if (delta < 0) delta = -delta;
  if (delta2 < 0) delta2 = -delta2;
  if (delta3 < 0) delta3 = -delta3;
  if (delta > delta2) delta = delta2;
  if (delta > delta3) delta = delta3;
  int bits = bit_length((u32)delta >> 1);
  credit_entropy_bits(r, bits < 11 ? bits : 11);
}

void fast_mix(irq_entropy_pool *f) {
  u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];
  for (int round = 0; round < 2; round++) {
    a += b; c += d; b = rol32(b, 6); d = rol32(d, 27); d ^= a; b ^= c;
    a += b; c += d; b = rol32(b, 16); d = rol32(d, 14); d ^= a; b ^= c;
  }
  f->pool[0] = a, f->pool[1] = b, f->pool[2] = c, f->pool[3] = d;
  f->count++;
}

// The per-boot key and state of get_random_int.
u32 random_int_secret[MD5_BLOCK_WORDS];
u32 get_random_int_hash[MD5_HASH_WORDS];

}  // namespace

// ---------------------------------------------------------------------------
// Feeding the pools.

void add_device_randomness(const void *buf, unsigned int size) {
  u32 time = cycle_counter() ^ (u32)jiffies;
  {
    irq_save_guard g;
    _mix_pool_bytes(&input_pool, buf, (int)size);
    _mix_pool_bytes(&input_pool, &time, sizeof time);
  }
  irq_save_guard g;
  _mix_pool_bytes(&nonblocking_pool, buf, (int)size);
  _mix_pool_bytes(&nonblocking_pool, &time, sizeof time);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {
  static unsigned int last_value;
  if (value == last_value) return;  // autorepeat
  last_value = value;
  random_add_timing_event(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// --- disks ---------------------------------------------------------------------

void random_disk_state_alloc(gendisk *disk) {
  auto *state = (timer_entropy_state *)kzalloc(sizeof(timer_entropy_state), GFP_KERNEL);
  if (state) {
    state->last_time = (unsigned long)-30000;
    disk->random = state;
  }
}

void add_disk_randomness(gendisk *disk) {
  if (!disk || !disk->random) return;
  random_add_timing_event(disk->random, 0x100 + disk_devt(disk));
}

namespace {

// Every 64 interrupts, or once a second: the fast pool goes into the
// timing target, worth one bit. Its arguments are those of
// add_interrupt_randomness, so that the call can be a plain jump.
noinline void spill_fast_pool(int, int) {
  irq_entropy_pool *fast_pool = &irq_randomness;
  random_store *r = timing_target();
  fast_pool->last = jiffies;
  {
    irq_save_guard g;
    _mix_pool_bytes(r, &fast_pool->pool, sizeof fast_pool->pool);
  }
  fast_pool->count = 0;
  credit_entropy_bits(r, 1);
}

// A counter that reads 0 is replaced by one word of the interrupted
// registers, a different one each time.
u32 saved_register_word(irq_entropy_pool *fast_pool, const trap_frame *regs) {
  if (fast_pool->reg_idx > TF_SIZE / 4 - 1) fast_pool->reg_idx = 0;
  return ((const u32 *)regs)[fast_pool->reg_idx++];
}

}  // namespace

// Per interrupt only the fast pool's mix: the rest waits for the spill, so
// the usual call makes no frame.
void add_interrupt_randomness(int irq, int irq_flags) {
  // Where the caller resumes, for a call without interrupted registers:
  // read from the return register as the function is entered (the
  // compiler's own builtin would give the function a frame to keep it).
  u32 caller;
  asm volatile("move %0, $31" : "=r"(caller));
  irq_entropy_pool *fast_pool = &irq_randomness;
  // The interrupted registers are known in hard-interrupt context only.
  const trap_frame *regs = get_irq_regs();
  if (!in_irq()) regs = nullptr;
  u32 c = cycle_counter();
  unsigned long now = jiffies;
  if (unlikely(!c) && regs) c = saved_register_word(fast_pool, regs);
  fast_pool->pool[0] ^= c ^ (u32)irq;
  fast_pool->pool[1] ^= (u32)now;
  u32 pc = caller;
  if (regs) pc = regs->cp0_epc;
  fast_pool->pool[2] ^= pc;
  unsigned long last = fast_pool->last;
  fast_mix(fast_pool);
  if (fast_pool->count < 64 && !time_after(now, last + HZ)) return;
  [[clang::musttail]] return spill_fast_pool(irq, irq_flags);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy) {
  random_store *poolp = &input_pool;
  if (!(nonblocking_pool.flags & RANDOM_POOL_INITIALIZED)) {
    poolp = &nonblocking_pool;
  } else {
    // Nothing to gain while the input pool is full: wait for readers.
    (void)wait_event_interruptible(random_write_wait, kthread_should_stop() ||
                                                         (input_pool.entropy_count >> ENTROPY_SHIFT) <=
                                                             random_write_wakeup_bits);
  }
  mix_pool_bytes(poolp, buffer, (int)count);
  credit_entropy_bits(poolp, (int)entropy);
}

// ---------------------------------------------------------------------------
// Drawing from them.

void get_random_bytes(void *buf, int nbytes) {
  if (nbytes <= 0) return;
  (void)extract_entropy(&nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}

void get_random_bytes_arch(void *buf, int nbytes) { get_random_bytes(buf, nbytes); }

unsigned int get_random_int() {
  u32 *hash = get_random_int_hash;
  irq_save_guard g;
  hash[0] += (u32)current->pid + (u32)jiffies + cycle_counter();
  md5_transform(hash, random_int_secret);
  return hash[0];
}

void generate_random_uuid(unsigned char uuid_out[16]) {
  get_random_bytes(uuid_out, 16);
  uuid_out[6] = (u8)((uuid_out[6] & 0x0f) | 0x40);
  uuid_out[8] = (u8)((uuid_out[8] & 0x3f) | 0x80);
}

// A listed hook keeps its owner module loaded until the callback ran or
// the hook was taken off.
int add_random_ready_callback(random_ready_hook *rdy) {
  if (nonblocking_pool.flags & RANDOM_POOL_INITIALIZED) return -EALREADY;
  if (!try_module_get(rdy->owner)) return -ENOENT;
  {
    irq_save_guard g;
    if (!(nonblocking_pool.flags & RANDOM_POOL_INITIALIZED)) {
      list_add(&rdy->list, &random_ready_list);
      return 0;
    }
  }
  module_put(rdy->owner);
  return -EALREADY;
}

void del_random_ready_callback(random_ready_hook *rdy) {
  module *owner = nullptr;
  {
    irq_save_guard g;
    if (!list_empty(&rdy->list)) {
      list_del_init(&rdy->list);
      owner = rdy->owner;
    }
  }
  module_put(owner);
}

int random_entropy_avail() { return input_pool.entropy_count >> ENTROPY_SHIFT; }
bool random_nonblocking_ready() { return nonblocking_pool.flags & RANDOM_POOL_INITIALIZED; }

void random_mix_scratch(u32 *pool_and_copy, bool input_geometry, u16 *add_ptr, u16 *input_rotate, const void *in,
                        int nbytes, void *out) {
  random_store r = {};
  r.poolinfo = &poolinfo_table[input_geometry ? 0 : 1];
  r.pool = pool_and_copy;
  r.add_ptr = *add_ptr;
  r.input_rotate = *input_rotate;
  if (out)
    (void)extract_blocks(&r, out, (size_t)nbytes);
  else
    _mix_pool_bytes(&r, in, nbytes);
  *add_ptr = r.add_ptr;
  *input_rotate = r.input_rotate;
}

// ---------------------------------------------------------------------------
// Start-up.

namespace {

void init_std_data(random_store *r) {
  r->last_pulled = jiffies;
  s64 now = ktime_get_real();  // nanoseconds of the real-time clock
  mix_pool_bytes(r, &now, sizeof now);
  {
    // One masking for the whole pass: each counter word is still read
    // just before it is mixed.
    irq_save_guard g;
    for (int i = r->poolinfo->poolbytes; i > 0; i -= 4) {
      u32 rv = cycle_counter();
      _mix_pool_bytes(r, &rv, sizeof rv);
    }
  }
  mix_pool_bytes(r, utsname(), sizeof(*utsname()));
}

}  // namespace

int __init random_pools_init() {
  init_std_data(&input_pool);
  init_std_data(&blocking_pool);
  init_std_data(&nonblocking_pool);
  return 0;
}
early_initcall(random_pools_init);

void random_int_seed_init() { get_random_bytes(random_int_secret, sizeof random_int_secret); }

// ---------------------------------------------------------------------------
// The devices and the system call.

namespace {

constexpr unsigned RNDGETENTCNT = 0x40045200, RNDADDTOENTCNT = 0x80045201, RNDADDENTROPY = 0x80085203,
                   RNDZAPENTCNT = 0x20005204, RNDCLEARPOOL = 0x20005206;
constexpr unsigned GRND_NONBLOCK = 0x1, GRND_RANDOM = 0x2;

ssize_t _random_read(bool nonblock, u32 buf, size_t nbytes) {
  if (!nbytes) return 0;
  if (nbytes > SEC_XFER_SIZE) nbytes = SEC_XFER_SIZE;
  for (;;) {
    ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
    if (n) return n;
    if (nonblock) return -EAGAIN;
    if (wait_event_interruptible(random_read_wait,
                                 (input_pool.entropy_count >> ENTROPY_SHIFT) >= random_read_wakeup_bits))
      return -ERESTARTSYS;
  }
}

ssize_t random_read(file *f, char *buf, size_t nbytes, loff_t *) {
  return _random_read(f->f_flags & O_NONBLOCK, (u32)(uintptr_t)buf, nbytes);
}

ssize_t urandom_read_user(u32 buf, size_t nbytes) {
  if (!(nonblocking_pool.flags & RANDOM_POOL_INITIALIZED) && uninit_urandom_warnings > 0) {
    uninit_urandom_warnings--;
    printk(KERN_NOTICE "random: %s: uninitialized urandom read (%zd bytes read, %d bits of entropy available)\n",
           current->comm, (size_t)nbytes, nonblocking_pool.entropy_total);
  }
  if (nbytes > 0x1ffffff) nbytes = 0x1ffffff;
  return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

ssize_t urandom_read(file *, char *buf, size_t nbytes, loff_t *) {
  return urandom_read_user((u32)(uintptr_t)buf, nbytes);
}

unsigned random_poll(file *f, poll_table *wait) {
  poll_wait(f, &random_read_wait, wait);
  poll_wait(f, &random_write_wait, wait);
  unsigned mask = 0;
  int bits = input_pool.entropy_count >> ENTROPY_SHIFT;
  if (bits >= random_read_wakeup_bits) mask |= POLLIN | POLLRDNORM;
  if (bits < random_write_wakeup_bits) mask |= POLLOUT | POLLWRNORM;
  return mask;
}

int write_pool(random_store *r, u32 buffer, size_t count) {
  u32 buf[16];
  while (count > 0) {
    size_t bytes = count < sizeof buf ? count : sizeof buf;
    if (copy_from_user(buf, buffer, (u32)bytes)) return -EFAULT;
    count -= bytes;
    buffer += (u32)bytes;
    mix_pool_bytes(r, buf, (int)bytes);
    cond_resched();
  }
  return 0;
}

ssize_t random_write(file *, const char *buffer, size_t count, loff_t *) {
  u32 p = (u32)(uintptr_t)buffer;
  int ret = write_pool(&blocking_pool, p, count);
  if (ret) return ret;
  ret = write_pool(&nonblocking_pool, p, count);
  if (ret) return ret;
  return (ssize_t)count;
}

long random_ioctl(file *, unsigned cmd, unsigned long arg) {
  u32 p = (u32)arg;
  u32 v;
  switch (cmd) {
    case RNDGETENTCNT:
      return put_user_u32((u32)(input_pool.entropy_count >> ENTROPY_SHIFT), p) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user_u32(v, p)) return -EFAULT;
      if ((int)v < 0) return -EINVAL;
      credit_entropy_bits(&input_pool, (int)(v < 0x0fffffff ? v : 0x0fffffff));
      return 0;
    case RNDADDENTROPY: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      u32 size;
      if (get_user_u32(v, p)) return -EFAULT;
      if ((int)v < 0) return -EINVAL;
      if (get_user_u32(size, p + 4)) return -EFAULT;
      int ret = write_pool(&input_pool, p + 8, size);
      if (ret < 0) return ret;
      credit_entropy_bits(&input_pool, (int)(v < 0x0fffffff ? v : 0x0fffffff));
      return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      input_pool.entropy_count = 0;
      nonblocking_pool.entropy_count = 0;
      blocking_pool.entropy_count = 0;
      return 0;
    default:
      return -EINVAL;
  }
}

int random_fasync(int fd, file *f, int on) { return fasync_helper(fd, f, on, &fasync); }

}  // namespace

constinit const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

constinit const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

long sys_getrandom(u32 buf, size_t count, unsigned int flags) {
  if (flags & ~(GRND_NONBLOCK | GRND_RANDOM)) return -EINVAL;
  if (count > 0x7fffffff) count = 0x7fffffff;
  if (flags & GRND_RANDOM) return _random_read(flags & GRND_NONBLOCK, buf, count);
  if (!(nonblocking_pool.flags & RANDOM_POOL_INITIALIZED)) {
    if (flags & GRND_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(urandom_init_wait, nonblocking_pool.flags & RANDOM_POOL_INITIALIZED))
      return -ERESTARTSYS;
  }
  return urandom_read_user(buf, count);
}
