// Relay channels without a buffer file: the sizes a channel refuses, the
// default callbacks' refusal when every sub-buffer is full, records larger
// than a sub-buffer, and flush, reset and consumed counts.
#include <veska/relay.h>
#include <veska/selftest.h>
#include <veska/string.h>

namespace {

void write_records(rchan *chan, unsigned count, size_t len) {
  char rec[64];
  for (unsigned i = 0; i < count; i++) {
    memset(rec, 'a' + (int)(i % 26), sizeof rec);
    relay_write(chan, rec, len);
  }
}

}  // namespace

SELFTEST(relay, sizes_refused) {
  EXPECT_TRUE(relay_open(nullptr, nullptr, 64, 0, nullptr, nullptr) == nullptr);
  EXPECT_TRUE(relay_open(nullptr, nullptr, 0, 4, nullptr, nullptr) == nullptr);
  EXPECT_TRUE(relay_open(nullptr, nullptr, 0x10000, 0x10001, nullptr, nullptr) == nullptr);
  // The product passes the size check, but rounding it up to whole pages
  // would wrap to a buffer smaller than its sub-buffer.
  EXPECT_TRUE(relay_open(nullptr, nullptr, 0xfffff001u, 1, nullptr, nullptr) == nullptr);
  rchan *chan = relay_open(nullptr, nullptr, 100, 3, nullptr, nullptr);
  ASSERT_TRUE(chan != nullptr);
  EXPECT_EQ(chan->version, 7u);
  EXPECT_EQ(chan->alloc_size, 4096u);
  EXPECT_EQ(chan->buf[0]->page_count, 1u);
  relay_close(chan);
}

SELFTEST(relay, full_buffer_drops_until_consumed) {
  rchan *chan = relay_open(nullptr, nullptr, 64, 4, nullptr, nullptr);
  ASSERT_TRUE(chan != nullptr);
  rchan_buf *buf = chan->buf[0];
  // Four sub-buffers of one 64-byte record each fill the buffer.
  write_records(chan, 4, 64);
  EXPECT_EQ(buf->subbufs_produced, 3u);
  EXPECT_EQ(buf->offset, 64u);
  // The fifth record's switch is refused: nothing is written.
  EXPECT_EQ(relay_switch_subbuf(buf, 64), 0u);
  EXPECT_EQ(buf->offset, 65u);
  EXPECT_TRUE(relay_buf_full(buf));
  write_records(chan, 2, 64);
  EXPECT_EQ(buf->subbufs_produced, 4u);
  EXPECT_EQ(buf->offset, 65u);
  // A flush after the refusal adds no padding and produces nothing.
  relay_flush(chan);
  EXPECT_EQ(buf->subbufs_produced, 4u);
  // Counts above the number of sub-buffers are ignored.
  relay_subbufs_consumed(chan, 0, 5);
  EXPECT_EQ(buf->subbufs_consumed, 0u);
  relay_subbufs_consumed(chan, 1, 1);
  EXPECT_EQ(buf->subbufs_consumed, 0u);
  // One consumed sub-buffer makes room for one more.
  relay_subbufs_consumed(chan, 0, 1);
  EXPECT_EQ(buf->subbufs_consumed, 1u);
  write_records(chan, 1, 64);
  EXPECT_EQ(buf->offset, 64u);
  EXPECT_TRUE(buf->data == buf->start);
  EXPECT_FALSE(relay_buf_full(buf));
  // Consuming more than was produced stops at what was produced.
  relay_subbufs_consumed(chan, 0, 4);
  EXPECT_EQ(buf->subbufs_consumed, buf->subbufs_produced);
  relay_reset(chan);
  EXPECT_EQ(buf->subbufs_produced, 0u);
  EXPECT_EQ(buf->subbufs_consumed, 0u);
  EXPECT_EQ(buf->offset, 0u);
  EXPECT_TRUE(buf->data == buf->start);
  relay_close(chan);
}

SELFTEST(relay, flush_pads_and_toobig_is_reported) {
  rchan *chan = relay_open(nullptr, nullptr, 64, 4, nullptr, nullptr);
  ASSERT_TRUE(chan != nullptr);
  rchan_buf *buf = chan->buf[0];
  write_records(chan, 1, 40);
  relay_flush(chan);
  EXPECT_EQ(buf->subbufs_produced, 1u);
  EXPECT_EQ(buf->padding[0], 24u);
  EXPECT_EQ(buf->early_bytes, 40u);
  // A record larger than a sub-buffer is never written.
  char big[65] = {};
  relay_write(chan, big, 65);
  EXPECT_EQ(chan->last_toobig, 65u);
  EXPECT_EQ(buf->offset, 0u);
  // Closing reports it (the boot test reads the message).
  relay_close(chan);
}
