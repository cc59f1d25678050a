// "cmdlinepart": partition tables written on the boot command line,
//   mtdparts=<mtd-id>:<size>[@<offset>][(<name>)][ro][lk][,...][;<mtd-id>:...]
// parsed once, at the first chip that asks; sizes "-" take what is left.
#include <veska/cmdline.h>
#include <veska/errno.h>
#include <veska/moduleparam.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "parsers.h"

namespace {

// Turns the mtdparts string into a list of partition tables, one per mtd-id definition, and fits a
// table to the real chip when that chip is probed. The setup functions only save the string's
// pointer; the first parse_cmdline_partitions call has mtdpart_setup_real walk it, with newpart
// building each table. Each definition is a single allocation holding the entries, their names,
// the list record and the mtd-id, so one kfree releases it all. Open sizes and offsets stay in the
// table as the two sentinels below until a chip's size is known.
constexpr u64 SIZE_REMAINING = ~0ULL;
constexpr u64 OFFSET_CONTINUOUS = ~0ULL;

struct cmdline_mtd_partition {
  cmdline_mtd_partition *next;
  char *mtd_id;
  int num_parts;
  mtd_part_spec *parts;
};

constinit cmdline_mtd_partition *partitions;  // newest first
constinit char *cmdline;
constinit bool cmdline_parsed;

}  // namespace

char *cmdlinepart_mtdparts;
MODULE_PARAM("cmdlinepart.mtdparts", cmdlinepart_mtdparts, charp, 0);

// Keeps the pointer, not a copy, so the string must stay intact until the first chip is probed.
int mtdpart_setup(char *s) {
  cmdline = s;
  return 1;
}

namespace {

// One partition and, recursively, those after it; returns the table with
// room for `extra` more entries before this one and their names behind
// the entries. *num_parts counts this one and those after it.
mtd_part_spec *newpart(char *s, char **retptr, int *num_parts, int this_part, char **extra_mem_ptr,
                       size_t extra_mem_size) {
  u64 size, offset = OFFSET_CONTINUOUS;
  const char *name = nullptr;
  size_t name_len = 0;
  u32 mask_flags = 0;

  if (*s == '-') {
    size = SIZE_REMAINING;
    s++;
  } else {
    // Text that is not a number also parses as 0, so an empty entry as in "64k,,64k" ends in this
    // error too.
    size = memparse(s, &s);
    if (size == 0) {
      pr_err("mtd: partition has size 0\n");
      return static_cast<mtd_part_spec *>(ERR_PTR(-EINVAL));
    }
  }
  if (*s == '@') {
    s++;
    offset = memparse(s, &s);
  }
  if (*s == '(') {
    name = ++s;
    char *p = strchr(s, ')');
    if (!p) {
      pr_err("mtd: no closing %c found in partition name\n", ')');
      return static_cast<mtd_part_spec *>(ERR_PTR(-EINVAL));
    }
    name_len = (size_t)(p - name);
    s = p + 1;
  } else {
    name_len = 13;  // "Partition_000"
  }
  // Each level adds its own name and terminator, so the innermost call knows the total to
  // allocate.
  extra_mem_size += name_len + 1;
  // The suffixes are positional: "rolk" sets both flags, while "lkro" leaves "ro" unread and the
  // caller rejects the 'r'. The flags are ones to mask off, hence "ro" names the writeable flag.
  if (strncmp(s, "ro", 2) == 0) {
    mask_flags |= MTD_FLAG_WRITEABLE;
    s += 2;
  }
  if (strncmp(s, "lk", 2) == 0) {
    mask_flags |= MTD_FLAG_POWERUP_LOCK;
    s += 2;
  }

  mtd_part_spec *parts;
  if (*s == ',') {
    if (size == SIZE_REMAINING) {
      pr_err("mtd: no partitions allowed after a fill-up partition\n");
      return static_cast<mtd_part_spec *>(ERR_PTR(-EINVAL));
    }
    // The tail is parsed before this entry is stored, because the table does not exist until the
    // last partition has been reached.
    parts = newpart(s + 1, &s, num_parts, this_part + 1, extra_mem_ptr, extra_mem_size);
    if (IS_ERR(parts)) return parts;
  } else {
    *num_parts = this_part + 1;
    // Only the last partition gets here, and its index gives the count. For "64k(boot),-(fs)" that
    // is two entries plus 5 + 3 bytes of names plus the caller's share.
    size_t alloc = sizeof(mtd_part_spec) * (size_t)*num_parts + extra_mem_size;
    parts = static_cast<mtd_part_spec *>(kzalloc(alloc, GFP_KERNEL));
    if (!parts) return static_cast<mtd_part_spec *>(ERR_PTR(-ENOMEM));
    *extra_mem_ptr = reinterpret_cast<char *>(parts + *num_parts);
  }
  parts[this_part].size = size;
  parts[this_part].offset = offset;
  parts[this_part].mask_flags = mask_flags;
  // Names are laid down as the recursion unwinds, last partition first: "fs" and then "boot" in
  // the example above. Each level moves the pointer past its own name, which finally leaves it
  // where the caller's record may start.
  char *extra = *extra_mem_ptr;
  if (name) memcpy(extra, name, name_len);
  else snprintf(extra, name_len + 1, "Partition_%03d", this_part);
  extra[name_len] = 0;
  parts[this_part].name = extra;
  *extra_mem_ptr = extra + name_len + 1;
  *retptr = s;
  return parts;
}

int mtdpart_setup_real(char *s) {
  // Set before any parsing, so a malformed string is reported once and not parsed again for later
  // chips.
  cmdline_parsed = true;
  for (; s != nullptr;) {
    char *p = strchr(s, ':');
    if (!p) {
      pr_err("mtd: no mtd-id\n");
      return -EINVAL;
    }
    size_t mtd_id_len = (size_t)(p - s);
    char *mtd_id = s;
    int num_parts = 0;
    char *extra_mem;
    // The extra size covers the record, its worst-case alignment padding and the mtd-id with its
    // terminator.
    mtd_part_spec *parts = newpart(p + 1, &s, &num_parts, 0, &extra_mem,
                                   sizeof(cmdline_mtd_partition) + alignof(cmdline_mtd_partition) +
                                       mtd_id_len + 1);
    if (IS_ERR(parts)) return (int)PTR_ERR(parts);
    // The definition's record and its mtd-id ride in the same block, after
    // the names.
    auto *def = reinterpret_cast<cmdline_mtd_partition *>(
        (reinterpret_cast<uintptr_t>(extra_mem) + alignof(cmdline_mtd_partition) - 1) &
        ~(uintptr_t)(alignof(cmdline_mtd_partition) - 1));
    def->parts = parts;
    def->num_parts = num_parts;
    def->mtd_id = reinterpret_cast<char *>(def + 1);
    memcpy(def->mtd_id, mtd_id, mtd_id_len);
    def->mtd_id[mtd_id_len] = 0;
    // Prepending means that when an mtd-id appears twice, the later definition is the one found.
    def->next = partitions;
    partitions = def;
    if (*s == 0) break;
    if (*s != ';') {
      pr_err("mtd: bad character after partition (%c)\n", *s);
      return -EINVAL;
    }
    s++;
  }
  return 0;
}

int parse_cmdline_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *) {
  if (!cmdline_parsed) {
    int err = cmdline ? mtdpart_setup_real(cmdline) : (cmdline_parsed = true, 0);
    if (err) return err;
  }
  cmdline_mtd_partition *part;
  for (part = partitions; part; part = part->next) {
    // A chip without a name takes the newest definition.
    if (!master->name || strcmp(part->mtd_id, master->name) == 0) break;
  }
  if (!part) return 0;
  // Running end of the previous partition. On a 1M chip "64k,128k@256k,-" gives 0 to 64k, 256k to
  // 384k, and 384k to 1M.
  u64 offset = 0;
  for (int i = 0; i < part->num_parts; i++) {
    // The stored definition is edited in place, so a later call that matches it starts from these
    // resolved values.
    mtd_part_spec *p = &part->parts[i];
    if (p->offset == OFFSET_CONTINUOUS) p->offset = offset;
    else offset = p->offset;
    if (p->size == SIZE_REMAINING) p->size = p->offset < master->size ? master->size - p->offset : 0;
    // Comparing with the space left, not with offset + size, keeps huge values from wrapping. On a
    // 1M chip, 256k at 896k is cut to 128k.
    if (p->offset >= master->size || p->size > master->size - p->offset) {
      pr_warn("mtd: %s: partitioning exceeds flash size, truncating\n", part->mtd_id);
      p->size = p->offset < master->size ? master->size - p->offset : 0;
    }
    offset += p->size;
    if (p->size == 0) {
      pr_warn("mtd: %s: skipping zero sized partition\n", part->mtd_id);
      part->num_parts--;
      memmove(p, p + 1, sizeof *p * (size_t)(part->num_parts - i));
      // The next entry has moved into this slot, so the index steps back to visit it.
      i--;
    }
  }
  if (part->num_parts == 0) return 0;
  auto *copy = static_cast<mtd_part_spec *>(kmalloc(sizeof(mtd_part_spec) * (size_t)part->num_parts, GFP_KERNEL));
  if (!copy) return -ENOMEM;
  // Only the array is copied; the names still point into the definition's block, which
  // cmdlinepart_reset frees.
  memcpy(copy, part->parts, sizeof(mtd_part_spec) * (size_t)part->num_parts);
  *pparts = copy;
  return part->num_parts;
}

}  // namespace

// The module parameter, when given, replaces the boot option's string.
void cmdlinepart_take_parameter() {
  // Has an effect only before the first parse, since later calls no longer look at cmdline.
  if (cmdlinepart_mtdparts) cmdline = cmdlinepart_mtdparts;
}

// Forgets the definitions so the next call parses `s` anew: for the self-tests.
void cmdlinepart_reset(char *s) {
  while (partitions) {
    // Read before the kfree, because the record lives inside the block that parts heads.
    cmdline_mtd_partition *next = partitions->next;
    kfree(partitions->parts);
    partitions = next;
  }
  cmdline = s;
  cmdline_parsed = false;
}

mtd_part_parser cmdline_parser = {
    .list = {}, .owner = nullptr, .name = "cmdlinepart", .parse_fn = parse_cmdline_partitions, .type = 0};
