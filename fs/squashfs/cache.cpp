// The three block caches ("metadata", "fragment", "data") and the readers
// built on them. Entries are filled by the first caller that misses and
// shared by reference; a failed read stays in its entry, so a second lookup
// of the same block reports the error without reading the device again.
//
// The processor is single and nothing here sleeps between testing a counter
// and changing it, so the counters need no lock; callers sleep only while
// waiting for a free entry or for a pending one to be filled.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wait.h>

#include "squashfs.h"

void *squashfs_calloc(size_t n, size_t size) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return kzalloc(n * size, GFP_KERNEL);
}

squashfs_cache_slot *squashfs_cache_lookup(super_block *sb, squashfs_block_cache *cache, u64 block, int length) {
  int i, n;
  squashfs_cache_slot *entry;
  for (;;) {
    for (i = cache->curr_blk, n = 0; n < cache->entries; n++) {
      if (cache->entry[i].block == block) {
        cache->curr_blk = i;
        break;
      }
      i = (i + 1) % cache->entries;
    }
    if (n == cache->entries) {
      // Miss: take an unreferenced entry, or wait for one.
      if (cache->unused == 0) {
        cache->num_waiters++;
        wait_event(cache->wait_queue, cache->unused);
        cache->num_waiters--;
        continue;
      }
      i = cache->next_blk;
      for (n = 0; n < cache->entries; n++) {
        if (cache->entry[i].refcount == 0) break;
        i = (i + 1) % cache->entries;
      }
      cache->next_blk = (i + 1) % cache->entries;
      entry = &cache->entry[i];
      cache->unused--;
      entry->block = block;
      entry->refcount = 1;
      entry->pending = 1;
      entry->num_waiters = 0;
      entry->error = 0;
      entry->length = squashfs_read_data(sb, block, length, &entry->next_index, entry->sink);
      if (entry->length < 0) entry->error = entry->length;
      entry->pending = 0;
      if (entry->num_waiters) wake_up_all(&entry->wait_queue);
      goto out;
    }
    // Hit: share it, waiting while another caller still fills it.
    entry = &cache->entry[i];
    if (entry->refcount == 0) cache->unused--;
    entry->refcount++;
    if (entry->pending) {
      entry->num_waiters++;
      wait_event(entry->wait_queue, !entry->pending);
    }
    goto out;
  }
out:
  if (entry->error)
    SQUASHFS_ERROR("Unable to read %s cache entry [%llx]\n", cache->name, (unsigned long long)block);
  return entry;
}

void squashfs_cache_release(squashfs_cache_slot *entry) {
  squashfs_block_cache *cache = entry->cache;
  entry->refcount--;
  if (entry->refcount == 0) {
    cache->unused++;
    if (cache->num_waiters) wake_up(&cache->wait_queue);
  }
}

void squashfs_cache_delete(squashfs_block_cache *cache) {
  if (!cache) return;
  if (cache->entry) {
    for (int i = 0; i < cache->entries; i++) {
      if (cache->entry[i].data) {
        for (int j = 0; j < cache->pages; j++) kfree(cache->entry[i].data[j]);
        kfree(cache->entry[i].data);
      }
      if (cache->entry[i].sink) squashfs_sink_free(cache->entry[i].sink);
    }
    kfree(cache->entry);
  }
  kfree(cache);
}

squashfs_block_cache *squashfs_cache_init(const char *name, int entries, int block_size) {
  squashfs_block_cache *cache = (squashfs_block_cache *)kzalloc(sizeof(*cache), GFP_KERNEL);
  if (!cache) {
    SQUASHFS_ERROR("Failed to allocate %s cache\n", name);
    return nullptr;
  }
  cache->entry = (squashfs_cache_slot *)squashfs_calloc((size_t)entries, sizeof(squashfs_cache_slot));
  if (!cache->entry) {
    SQUASHFS_ERROR("Failed to allocate %s cache\n", name);
    goto cleanup;
  }
  cache->curr_blk = 0;
  cache->next_blk = 0;
  cache->unused = entries;
  cache->entries = entries;
  cache->block_size = block_size;
  cache->pages = block_size >> PAGE_SHIFT;
  if (!cache->pages) cache->pages = 1;
  cache->name = name;
  cache->num_waiters = 0;
  init_waitqueue_head(&cache->wait_queue);

  for (int i = 0; i < entries; i++) {
    squashfs_cache_slot *entry = &cache->entry[i];
    init_waitqueue_head(&entry->wait_queue);
    entry->cache = cache;
    entry->block = SQUASHFS_INVALID_BLK;
    entry->data = (void **)squashfs_calloc((size_t)cache->pages, sizeof(void *));
    if (!entry->data) {
      SQUASHFS_ERROR("Failed to allocate %s cache entry\n", name);
      goto cleanup;
    }
    for (int j = 0; j < cache->pages; j++) {
      entry->data[j] = kmalloc(PAGE_SIZE, GFP_KERNEL);
      if (!entry->data[j]) {
        SQUASHFS_ERROR("Failed to allocate %s buffer\n", name);
        goto cleanup;
      }
    }
    entry->sink = squashfs_buffer_sink(entry->data, cache->pages, 0);
    if (!entry->sink) {
      SQUASHFS_ERROR("Failed to allocate %s cache entry\n", name);
      goto cleanup;
    }
  }
  return cache;

cleanup:
  squashfs_cache_delete(cache);
  return nullptr;
}

int squashfs_copy_out(void *buffer, squashfs_cache_slot *entry, int offset, int length) {
  int remaining = length;
  // A failed entry has no content, and offsets come from the image, which
  // may be damaged: nothing outside what the entry holds is read.
  if (length <= 0 || entry->error || offset < 0 || offset >= entry->length) return 0;
  if (!buffer) return min(length, entry->length - offset);
  while (offset < entry->length) {
    const char *buff = (const char *)entry->data[offset / PAGE_SIZE] + (offset % PAGE_SIZE);
    const int bytes = min(entry->length - offset, (int)(PAGE_SIZE - (offset % PAGE_SIZE)));
    if (bytes >= remaining) {
      memcpy(buffer, buff, (size_t)remaining);
      remaining = 0;
      break;
    }
    memcpy(buffer, buff, (size_t)bytes);
    buffer = (char *)buffer + bytes;
    remaining -= bytes;
    offset += bytes;
  }
  return length - remaining;
}

int squashfs_read_meta(super_block *sb, void *buffer, u64 *block, int *offset, int length) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int bytes, res = length;
  // Lengths come from the image too: a negative one names nothing to read.
  if (length < 0) return -EIO;
  while (length) {
    squashfs_cache_slot *entry = squashfs_cache_lookup(sb, msblk->block_cache, *block, 0);
    if (entry->error) {
      res = entry->error;
      squashfs_cache_release(entry);
      return res;
    }
    if (*offset < 0 || *offset >= entry->length) {
      squashfs_cache_release(entry);
      return -EIO;
    }
    bytes = squashfs_copy_out(buffer, entry, *offset, length);
    if (buffer) buffer = (char *)buffer + bytes;
    length -= bytes;
    *offset += bytes;
    if (*offset == entry->length) {
      *block = entry->next_index;
      *offset = 0;
    }
    squashfs_cache_release(entry);
  }
  return res;
}

squashfs_cache_slot *squashfs_get_fragment(super_block *sb, u64 start_block, int length) {
  return squashfs_cache_lookup(sb, squashfs_sb(sb)->fragment_cache, start_block, length);
}

squashfs_cache_slot *squashfs_get_datablock(super_block *sb, u64 start_block, int length) {
  return squashfs_cache_lookup(sb, squashfs_sb(sb)->read_page, start_block, length);
}

void *squashfs_read_raw(super_block *sb, u64 block, int length) {
  const int pages = (length + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;
  void *table, *buffer, **data;
  squashfs_page_sink *sink;
  int res;
  table = buffer = kmalloc((size_t)length, GFP_KERNEL);
  if (!table) return ERR_PTR(-ENOMEM);
  data = (void **)squashfs_calloc((size_t)pages, sizeof(void *));
  if (!data) {
    res = -ENOMEM;
    goto failed;
  }
  sink = squashfs_buffer_sink(data, pages, length);
  if (!sink) {
    res = -ENOMEM;
    goto failed2;
  }
  for (int i = 0; i < pages; i++, buffer = (char *)buffer + PAGE_SIZE) data[i] = buffer;
  res = squashfs_read_data(sb, block, (int)((u32)length | SQUASHFS_COMPRESSED_BIT_BLOCK), nullptr, sink);
  squashfs_sink_free(sink);
  kfree(data);
  if (res < 0) goto failed;
  return table;

failed2:
  kfree(data);
failed:
  kfree(table);
  return ERR_PTR(res);
}
