// The MTD block translation layer: every MTD device as a disk with its own
// request queue and worker, calling a translator's sector operations.
//
// Lock order: mtd_table_mutex, then a device's lock (open and release);
// the reference lock is taken alone.
#pragma once
#include <veska/blkdev.h>
#include <veska/genhd.h>
#include <veska/list.h>
#include <veska/mtd.h>
#include <veska/mutex.h>
#include <veska/workqueue.h>

struct mtd_blk_device;
struct hd_geometry;

struct mtd_blk_translator {
  const char *name;
  int major;
  int part_bits;
  int blksize;
  int blkshift;
  int (*readsect)(mtd_blk_device *dev, unsigned long block, char *buffer);
  int (*writesect)(mtd_blk_device *dev, unsigned long block, char *buffer);
  int (*discard)(mtd_blk_device *dev, unsigned long block, unsigned nr_blocks);
  void (*background)(mtd_blk_device *dev);
  int (*getgeo)(mtd_blk_device *dev, hd_geometry *geo);
  int (*flush)(mtd_blk_device *dev);
  int (*open)(mtd_blk_device *dev);
  void (*release)(mtd_blk_device *dev);
  void (*add_mtd)(mtd_blk_translator *tr, mtd_device *mtd);
  void (*remove_dev)(mtd_blk_device *dev);
  list_head devs;
  list_head list;
  module *owner;
};

struct mtd_blk_device {
  mtd_blk_translator *tr;
  list_head list;
  mtd_device *mtd;
  mutex lock;  // "&new->lock": all I/O and open/close of the device
  int devnum;
  bool bg_stop;
  unsigned long size;
  int readonly;
  int open;
  int ref;  // under the reference lock
  gendisk *disk;
  const attribute_group *disk_attributes;
  workqueue *wq;
  work_item work;
  request_queue *rq;
  spinlock_t queue_lock;
  void *priv;
  fmode_t file_mode;
};

[[nodiscard]] int register_mtd_blktrans(mtd_blk_translator *tr);
int deregister_mtd_blktrans(mtd_blk_translator *tr);
[[nodiscard]] int add_mtd_blktrans_dev(mtd_blk_device *dev);
int del_mtd_blktrans_dev(mtd_blk_device *dev);
bool mtd_blktrans_cease_background(mtd_blk_device *dev);

// mtdblock's record, for tests.
struct mtdblock_device {
  mtd_blk_device mbd;
  int count;
  mutex cache_mutex;  // "&mtdblk->cache_mutex"
  unsigned char *cache_data;
  unsigned long cache_offset;
  unsigned int cache_size;
  int cache_state;  // 0 empty, 1 clean, 2 dirty
};
constexpr int STATE_EMPTY = 0, STATE_CLEAN = 1, STATE_DIRTY = 2;
