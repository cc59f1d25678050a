// "RedBoot": the boot loader's flash directory, one erase block of 256-byte
// entries, by default in the second-to-last block. A directory written by
// a host of the other byte order is recognised by its own entry's size and
// read swapped.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/moduleparam.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "parsers.h"

// Locates the directory block, normalises its entries in memory and publishes them sorted by flash
// address. The block number kept here is both a parameter and shared state, since a search that
// moves on advances it. The parser reads one erase block into a buffer, looks for the directory's
// entry for itself, swaps the words if needed, and then links the live entries into a sorted list
// whose nodes point into that buffer. The buffer must therefore outlive the list, and both are
// released at the common exit once names and numbers are copied out.
int redboot_directory = -2;
MODULE_PARAM("redboot.directory", redboot_directory, int, 0);

namespace {

// Words in the processor's byte order unless the directory is swapped.
struct fis_image_desc {
  u8 name[16];
  u32 flash_base;
  u32 mem_base;
  u32 size;
  u32 entry_point;
  u32 data_length;
  u8 unused[212];
  u32 desc_cksum;
  u32 file_cksum;
};
static_assert(sizeof(fis_image_desc) == 256);
static_assert(__builtin_offsetof(fis_image_desc, desc_cksum) == 248);

struct fis_list {
  fis_image_desc *img;
  fis_list *next;
};

// The entry's name: at most 16 bytes, ended by a NUL when shorter.
size_t fis_name_len(const fis_image_desc *d) { return strnlen(reinterpret_cast<const char *>(d->name), 16); }

// Two 0xff bytes end the table, while a single one marks just that slot as unused, so callers test
// this first and the single byte second.
bool at_end(const fis_image_desc *d) { return d->name[0] == 0xff && d->name[1] == 0xff; }

int parse_redboot_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *hints) {
  u8 *buf = static_cast<u8 *>(kmalloc(master->erasesize, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  auto *dir = reinterpret_cast<fis_image_desc *>(buf);
  int ret = 0;
  int numslots = 0;
  fis_list *fl = nullptr;
  int nrparts = 0;
  size_t namelen = 0;
  s64 offset;
  for (;;) {
    int directory = redboot_directory;
    if (directory < 0) {
      // Negative numbers count from the end: on a 4 MiB chip with 64 KiB blocks, -2 gives 0x400000
      // - 0x20000 = 0x3e0000. Bad blocks are then skipped downwards; a non-negative number skips
      // them upwards.
      offset = (s64)master->size + (s64)directory * master->erasesize;
      while (offset >= 0 && mtd_block_isbad(master, offset) > 0) {
        if (!offset) {
          pr_notice("Failed to find a non-bad block to check for RedBoot partition table\n");
          kfree(buf);
          return -EIO;
        }
        offset -= master->erasesize;
      }
    } else {
      offset = (s64)directory * master->erasesize;
      while ((u64)offset < master->size && mtd_block_isbad(master, offset) > 0) {
        offset += master->erasesize;
        if ((u64)offset >= master->size) {
          pr_notice("Failed to find a non-bad block to check for RedBoot partition table\n");
          kfree(buf);
          return -EIO;
        }
      }
    }
    // A directory parameter that points outside the chip finds nothing.
    if (offset < 0 || (u64)offset >= master->size) {
      pr_notice("No RedBoot partition table detected in %s\n", master->name);
      kfree(buf);
      return 0;
    }
    pr_notice("Searching for RedBoot partition table in %s at offset 0x%lx\n", master->name,
              (unsigned long)offset);
    size_t got;
    ret = mtd_read(master, offset, master->erasesize, &got, buf);
    if (ret) goto out;
    if (got != master->erasesize) {
      ret = -EIO;
      goto out;
    }
    numslots = (int)(master->erasesize / sizeof(fis_image_desc));
    int i;
    for (i = 0; i < numslots; i++) {
      // Fourteen bytes include the terminating NUL, so a longer name with this beginning does not
      // match.
      if (memcmp(dir[i].name, "FIS directory", 14) != 0) continue;
      u32 size = dir[i].size, swapped = swab32(size);
      // With 64 KiB blocks, a foreign 0x10000 reads as 0x100 and swaps back to the exact block
      // size. A smaller foreign size such as 0x1000 reads as 0x100000, too big for the block,
      // while its swapped value fits. Either case marks the directory as swapped.
      if (swapped == master->erasesize || (size > master->erasesize && swapped < master->erasesize)) {
        numslots = (int)(swapped / sizeof(fis_image_desc));
        for (int j = 0; j < numslots; j++) {
          if (at_end(&dir[j])) break;
          if (dir[j].name[0] == 0xff) continue;
          dir[j].flash_base = swab32(dir[j].flash_base);
          dir[j].mem_base = swab32(dir[j].mem_base);
          dir[j].size = swab32(dir[j].size);
          dir[j].entry_point = swab32(dir[j].entry_point);
          dir[j].data_length = swab32(dir[j].data_length);
          dir[j].desc_cksum = swab32(dir[j].desc_cksum);
          dir[j].file_cksum = swab32(dir[j].file_cksum);
        }
      } else if (size < master->erasesize) {
        // A directory smaller than the block limits the slots examined, so whatever follows it in
        // the block is not read as entries: 0x1000 bytes mean 16 slots.
        numslots = (int)(size / sizeof(fis_image_desc));
      }
      break;
    }
    // Compares with the full slot count of the block, because numslots may have been lowered when
    // the entry was found.
    if (i < (int)(master->erasesize / sizeof(fis_image_desc))) break;
    // Not in this block: look in the next one, and remember it for the
    // chips that come later.
    if ((u64)offset + master->erasesize < master->size) {
      redboot_directory++;
      continue;
    }
    pr_notice("No RedBoot partition table detected in %s\n", master->name);
    ret = 0;
    goto out;
  }

  for (int i = 0; i < numslots; i++) {
    if (at_end(&dir[i])) break;
    if (dir[i].name[0] == 0xff) continue;
    auto *nfl = static_cast<fis_list *>(kmalloc(sizeof(fis_list), GFP_KERNEL));
    if (!nfl) {
      ret = -ENOMEM;
      goto out;
    }
    nfl->img = &dir[i];
    // Stored addresses are bus addresses and must become chip offsets. Without a known origin the
    // mask does this for a power-of-two chip size: on 4 MiB, 0x50040000 & 0x3fffff is 0x40000.
    if (hints && hints->origin) nfl->img->flash_base -= (u32)hints->origin;
    else nfl->img->flash_base &= (u32)(master->size - 1);
    // Insertion keeps the list ascending by flash_base, which the "rootfs" step below relies on
    // when it takes the next node as the next partition on flash.
    fis_list **prev = &fl;
    while (*prev && (*prev)->img->flash_base < nfl->img->flash_base) prev = &(*prev)->next;
    nfl->next = *prev;
    *prev = nfl;
    nrparts++;
    namelen += fis_name_len(&dir[i]) + 1;
  }
  if (nrparts) {
    // namelen holds each name's length plus one NUL, exactly what the copy loop writes behind the
    // array.
    auto *parts = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * (size_t)nrparts + namelen, GFP_KERNEL));
    if (!parts) {
      ret = -ENOMEM;
      goto out;
    }
    char *names = reinterpret_cast<char *>(parts + nrparts);
    int i = 0;
    for (fis_list *p = fl; p; p = p->next, i++) {
      parts[i].size = p->img->size;
      parts[i].offset = p->img->flash_base;
      size_t len = fis_name_len(p->img);
      memcpy(names, p->img->name, len);
      names[len] = 0;
      parts[i].name = names;
      names += len + 1;
      if (p->next && strcmp(parts[i].name, "rootfs") == 0) {
        u64 end = (u64)p->img->flash_base + p->img->size;
        // "rootfs" grows over a gap of at least one erase block, up to the next image's start
        // rounded down to a block. With 64 KiB blocks, a root at 0x100000 of size 0x200000 and a
        // next image at 0x3e1000, the end becomes 0x3e0000 and the size 0x2e0000.
        if (end + master->erasesize <= p->next->img->flash_base)
          parts[i].size = (p->next->img->flash_base - p->next->img->flash_base % master->erasesize) -
                          parts[i].offset;
      }
    }
    *pparts = parts;
    ret = nrparts;
  }
out:
  while (fl) {
    fis_list *old = fl;
    fl = fl->next;
    kfree(old);
  }
  kfree(buf);
  return ret;
}

}  // namespace

mtd_part_parser redboot_parser = {
    .list = {}, .owner = nullptr, .name = "RedBoot", .parse_fn = parse_redboot_partitions, .type = 0};
