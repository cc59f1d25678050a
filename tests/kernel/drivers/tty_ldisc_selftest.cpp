// Line disciplines, their semaphore and the terminal input queue, on
// terminals set up by hand: a base discipline stands in slot 0 while a
// case runs, a recording discipline takes what the input work delivers.
#include <veska/bitops.h>
#include <veska/errno.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tty.h>
#include "thread_helpers.h"

namespace {

struct disc_log {
  int opens, closes, flushes;
  int fail_open;
  int room;  // bytes the next receive takes at most
  u8 chars[6000];
  u8 flags[6000];
  int got;
};
disc_log logs[3];

template <int N> int rec_open(tty *) {
  logs[N].opens++;
  return logs[N].fail_open;
}
template <int N> void rec_close(tty *) { logs[N].closes++; }
template <int N> void rec_flush(tty *) { logs[N].flushes++; }
template <int N> int rec_receive(tty *, const u8 *cp, const u8 *fp, int count) {
  disc_log &l = logs[N];
  int n = count < l.room ? count : l.room;
  if (n > (int)sizeof l.chars - l.got) n = (int)sizeof l.chars - l.got;
  memcpy(l.chars + l.got, cp, (size_t)n);
  if (fp) memcpy(l.flags + l.got, fp, (size_t)n);
  else memset(l.flags + l.got, TTY_NORMAL, (size_t)n);
  l.got += n;
  l.room -= n;
  return n;
}

template <int N> constexpr ldisc_ops rec_ops() {
  return {.magic = TTY_LDISC_MAGIC, .name = "trec", .open = rec_open<N>, .close = rec_close<N>,
          .flush_buffer = rec_flush<N>, .receive_counted = rec_receive<N>};
}
constinit ldisc_ops base_ops = rec_ops<0>();
constinit ldisc_ops other_ops = rec_ops<1>();
constinit ldisc_ops failing_ops = rec_ops<2>();

// A terminal and its port, as the terminal core sets them up.
struct test_tty {
  tty t = {};
  tty_port port = {};
  bool ok;
  test_tty() {
    memset(logs, 0, sizeof logs);
    ok = tty_register_ldisc(N_TTY, &base_ops) == 0;
    t.magic = TTY_MAGIC;
    t.refcount = 1;
    tty_ldisc_sem_init(&t.ldisc_sem);
    mutex_init(&t.legacy_mutex);
    init_rwsem(&t.termios_rwsem);
    init_waitqueue_head(&t.read_wait);
    init_waitqueue_head(&t.write_wait);
    t.termios = tty_std_termios;
    strscpy(t.name, "ttest0", sizeof t.name);
    tty_flip_init(&port);
    port.itty = &t;
    t.port = &port;
    ldisc_attach_default(&t);
    ok = ok && ldisc_open_pair(&t, nullptr) == 0;
  }
  ~test_tty() {
    tty_flip_cancel(&port);
    if (t.ldisc) ldisc_release_pair(&t);
    tty_flip_free_all(&port);
    (void)tty_unregister_ldisc(N_TTY);
    n_tty_init();
  }
};

}  // namespace

SELFTEST(tty_ldisc, registry_and_switching) {
  test_tty tt;
  ASSERT_TRUE(tt.ok);
  tty *t = &tt.t;
  EXPECT_EQ(logs[0].opens, 1);
  EXPECT_EQ(tty_register_ldisc(30, &other_ops), -EINVAL);
  EXPECT_EQ(tty_unregister_ldisc(-1), -EINVAL);
  // An empty slot has nothing to release.
  EXPECT_EQ(tty_unregister_ldisc(9), 0);
  EXPECT_EQ(ldisc_switch(t, 30), -EINVAL);
  EXPECT_EQ(ldisc_switch(t, 29), -EINVAL);
  ASSERT_TRUE(tty_register_ldisc(7, &other_ops) == 0);
  EXPECT_EQ(other_ops.num, 7);
  // A switch closes the old instance, opens the new and records the number.
  EXPECT_EQ(ldisc_switch(t, 7), 0);
  EXPECT_EQ(logs[0].closes, 1);
  EXPECT_EQ(logs[1].opens, 1);
  EXPECT_EQ(t->termios.c_line, 7);
  // To the same number: nothing is closed or opened.
  EXPECT_EQ(ldisc_switch(t, 7), 0);
  EXPECT_EQ(logs[1].opens + logs[1].closes, 1);
  EXPECT_EQ(tty_unregister_ldisc(7), -EBUSY);
  // A discipline whose open fails: the error is returned and the old
  // number is back, opened afresh.
  logs[2].fail_open = -ENOMEM;
  ASSERT_TRUE(tty_register_ldisc(8, &failing_ops) == 0);
  EXPECT_EQ(ldisc_switch(t, 8), -ENOMEM);
  EXPECT_EQ(t->termios.c_line, 7);
  EXPECT_EQ(t->ldisc->ops, &other_ops);
  EXPECT_EQ(logs[1].opens, 2);
  EXPECT_EQ(failing_ops.refcount, 0);
  // A hung-up terminal refuses.
  set_bit(TTY_HUPPED, &t->flags);
  EXPECT_EQ(ldisc_switch(t, N_TTY), -EIO);
  clear_bit(TTY_HUPPED, &t->flags);
  // Hangup reopens the terminal's own number; the final release leaves no
  // instance and N_TTY recorded.
  ldisc_hangup_reset(t);
  EXPECT_EQ(logs[1].flushes, 1);
  EXPECT_EQ(logs[1].closes, 2);
  EXPECT_EQ(logs[1].opens, 3);
  EXPECT_TRUE(!test_bit(TTY_LDISC_HALTED, &t->flags));
  ldisc_release_pair(t);
  EXPECT_EQ(t->ldisc, (ldisc_instance *)nullptr);
  EXPECT_EQ(t->termios.c_line, N_TTY);
  EXPECT_EQ(tty_ldisc_ref(t), (ldisc_instance *)nullptr);
  EXPECT_EQ(tty_unregister_ldisc(7), 0);
  EXPECT_EQ(tty_unregister_ldisc(8), 0);
}

namespace {

ldisc_sem shared_sem;
int hold_read_briefly(void *) {
  if (!tty_ldisc_sem_read_wait(&shared_sem, MAX_SCHEDULE_TIMEOUT)) return -1;
  test_sleep(3);
  tty_ldisc_sem_read_release(&shared_sem);
  return 0;
}

}  // namespace

SELFTEST(tty_ldisc, semaphore_readers_writers_and_timeouts) {
  ldisc_sem *sem = &shared_sem;
  tty_ldisc_sem_init(sem);
  EXPECT_TRUE(tty_ldisc_sem_read_trylock(sem));
  EXPECT_TRUE(tty_ldisc_sem_read_trylock(sem));
  EXPECT_EQ(sem->count, 2);
  tty_ldisc_sem_read_release(sem);
  tty_ldisc_sem_read_release(sem);
  EXPECT_TRUE(tty_ldisc_sem_write_wait(sem, 1));
  EXPECT_FALSE(tty_ldisc_sem_read_trylock(sem));
  // A reader that times out leaves the count exactly as it found it.
  int before = sem->count;
  EXPECT_FALSE(tty_ldisc_sem_read_wait(sem, 2));
  EXPECT_EQ(sem->count, before);
  // So does a writer.
  EXPECT_FALSE(tty_ldisc_sem_write_wait(sem, 2));
  EXPECT_EQ(sem->count, before);
  tty_ldisc_sem_write_release(sem);
  EXPECT_EQ(sem->count, 0);
  // A writer waits for a reader of another thread and gets the lock when
  // it leaves.
  static test_thread reader;
  ASSERT_TRUE(test_thread_start(&reader, hold_read_briefly, nullptr, "tldsem"));
  EXPECT_TRUE(test_wait_until(sem->count > 0, 10));
  EXPECT_TRUE(tty_ldisc_sem_write_wait(sem, 100));
  EXPECT_TRUE(test_thread_join(&reader, 100));
  EXPECT_EQ(reader.ret, 0);
  EXPECT_EQ(sem->count, LDSEM_WRITE_BIAS);
  tty_ldisc_sem_write_release(sem);
  EXPECT_EQ(sem->count, 0);
}

SELFTEST(tty_flip, chunks_flags_and_delivery) {
  test_tty tt;
  ASSERT_TRUE(tt.ok);
  tty_port *port = &tt.port;
  static u8 data[5001];
  for (unsigned i = 0; i < sizeof data; i++) data[i] = (u8)(i * 7);
  // Normal bytes use the flag area for characters too.
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, data, TTY_NORMAL, 5000), 5000);
  tty_flip_chunk *a = port->buf.sentinel.next;
  ASSERT_TRUE(a != nullptr && a->next != nullptr);
  EXPECT_EQ(a->size, 1792);
  EXPECT_EQ(a->used, 3584);
  EXPECT_EQ(a->flags, TTY_FLIP_NO_FLAGS);
  EXPECT_EQ(a->next->size, 1536);
  EXPECT_EQ(a->next->used, 1416);
  // A flagged byte needs a chunk with a flag area although the tail has
  // room.
  tty_flip_chunk *tail = port->buf.tail;
  EXPECT_EQ(tty_insert_flip_char(port, data[5000], TTY_PARITY), 1);
  EXPECT_NE(port->buf.tail, tail);
  EXPECT_EQ(port->buf.tail->flags, 0);
  EXPECT_EQ(port->buf.tail->size, 256);
  // A discipline that takes nothing stops the work; the bytes wait.
  logs[0].room = 0;
  tty_flip_buffer_push(port);
  tty_flip_wait_idle(port);
  EXPECT_EQ(logs[0].got, 0);
  logs[0].room = 100000;
  tty_flip_buffer_push(port);
  tty_flip_wait_idle(port);
  EXPECT_EQ(logs[0].got, 5001);
  EXPECT_EQ(memcmp(logs[0].chars, data, 5001), 0);
  EXPECT_EQ(logs[0].flags[4999], TTY_NORMAL);
  EXPECT_EQ(logs[0].flags[5000], TTY_PARITY);
  // Consumed chunks are gone; the 256-byte one waits on the free list.
  EXPECT_EQ(port->buf.mem_used, 256);
  EXPECT_EQ(tty_buffer_set_limit(port, 255), -EINVAL);
  EXPECT_EQ(tty_buffer_set_limit(port, 256), 0);
  // Above the limit only recycled small chunks are still handed out; a
  // larger request gets the tail's remaining space.
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, data, TTY_NORMAL, 300), 300);
  EXPECT_EQ(port->buf.mem_used, 768);
  // Room with a flag area needs a new chunk, which is refused.
  EXPECT_EQ(tty_buffer_request_room(port, 1000), 0);
  u8 *room = nullptr;
  EXPECT_EQ(tty_prepare_flip_string(port, &room, 1000), 724);
  EXPECT_TRUE(room != nullptr);
  EXPECT_EQ(tty_insert_flip_char(port, 1, TTY_FRAME), 0);
  EXPECT_EQ(tty_buffer_space_avail(port), 0);
  // Discarding drops what was published and tells the discipline.
  logs[0].room = 0;
  logs[0].got = 0;
  tty_flip_buffer_push(port);
  tty_flip_wait_idle(port);
  tty_ldisc_flush(&tt.t);
  EXPECT_EQ(logs[0].flushes, 1);
  logs[0].room = 100000;
  tty_flip_buffer_push(port);
  tty_flip_wait_idle(port);
  EXPECT_EQ(logs[0].got, 0);
}
