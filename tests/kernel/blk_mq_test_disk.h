// A multi-queue test driver: a tag set of one or more hardware queues whose
// queue_one answers what the case asks, keeps the requests it took, and
// records the sectors it saw; on_timeout answers a set value.
#pragma once
#include <veska/blk-mq.h>
#include <veska/genhd.h>

struct mq_test_disk {
  mq_tag_set set;
  request_queue *q;
  gendisk *disk;
  // queue_one: with hold the request is started and kept; otherwise it is
  // ended at once. A nonzero answer is returned instead (busy also stops
  // the hardware queue, as a driver out of room would).
  bool hold;
  int answer;
  int timeout_answer;
  request *held[16];
  int nr_held;
  sector_t seen[16];
  int nr_seen;
  int nr_timeouts;
};

// nr_hw queues of depth each; a disk is added when with_disk.
mq_test_disk *mq_test_disk_create(unsigned nr_hw, unsigned depth, bool with_disk);
void mq_test_disk_destroy(mq_test_disk *td);
// A one-sector bio on the disk, written or read, counting its end in ends.
int mq_test_submit(mq_test_disk *td, block_device *bdev, sector_t sector, int rw, int *ends, int *error,
                   unsigned bytes = 512);
