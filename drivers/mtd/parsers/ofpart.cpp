// Partition tables from the device tree: "ofpart" reads partition nodes
// (under a "fixed-partitions" child or directly under the flash node),
// "ofoldpart" the obsolete "partitions" property of (offset, size) pairs.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "parsers.h"

namespace {

// Converts device tree descriptions into partition arrays, with two independent parsers that share
// only their calling convention. Both return 0 when the node is absent or describes nothing, a
// negative code on failure, and otherwise the entry count with the array in pparts. The first
// walks child nodes twice, to count and then to fill, and applies this property test in both walks
// so that the counts agree. The second splits one flat property into pairs and walks a parallel
// list of names.
bool node_has_compatible(const device_node *np) { return of_get_property(np, "compatible", nullptr) != nullptr; }

int parse_ofpart_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *hints) {
  if (!hints || !hints->of_node) return 0;
  device_node *mtd_node = hints->of_node;
  device_node *ofpart_node = of_get_child_by_name(mtd_node, "partitions");
  // Decides two things further down: whether a reference to ofpart_node must be dropped on the way
  // out, and whether a child without "reg" is an error or is skipped.
  bool dedicated = ofpart_node != nullptr;
  if (dedicated) {
    if (!of_device_is_compatible(ofpart_node, "fixed-partitions")) {
      of_node_put(ofpart_node);
      return 0;
    }
  } else {
    ofpart_node = mtd_node;
  }

  int nr_parts = 0;
  device_node *pp;
  for_each_child_of_node(ofpart_node, pp) {
    // Without a dedicated container the flash node may have other children; one with a
    // "compatible" property is taken for a device, not a partition.
    if (!dedicated && node_has_compatible(pp)) continue;
    nr_parts++;
  }
  if (nr_parts == 0) {
    if (dedicated) of_node_put(ofpart_node);
    return 0;
  }
  auto *parts = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * (size_t)nr_parts, GFP_KERNEL));
  if (!parts) {
    if (dedicated) of_node_put(ofpart_node);
    return -ENOMEM;
  }
  int i = 0;
  for_each_child_of_node(ofpart_node, pp) {
    if (!dedicated && node_has_compatible(pp)) continue;
    int len;
    const void *reg = of_get_property(pp, "reg", &len);
    if (!reg) {
      if (dedicated) {
        pr_debug("%s: ofpart partition %s (%s) missing reg property.\n", master->name, of_node_full_name(pp),
                 of_node_full_name(mtd_node));
        goto bad;
      }
      // The array was sized for this child, so the count shrinks while i stays put. The filled
      // entries remain contiguous and the unused tail stays zeroed.
      nr_parts--;
      continue;
    }
    {
      int a_cells = of_n_addr_cells(pp), s_cells = of_n_size_cells(pp);
      // The length must be exactly the address and size cells, 4 bytes each. With one cell of
      // each, 8 bytes pass; 10 bytes also give 10 / 4 = 2 and are caught by the remainder test.
      if (len / 4 != a_cells + s_cells || len % 4) goto bad;
      parts[i].offset = of_read_number(reg, a_cells);
      parts[i].size = of_read_number(static_cast<const u8 *>(reg) + 4 * a_cells, s_cells);
      const char *label = static_cast<const char *>(of_get_property(pp, "label", nullptr));
      if (!label) label = static_cast<const char *>(of_get_property(pp, "name", nullptr));
      // The name points into the property's own data and is not copied.
      parts[i].name = label;
      // mask_flags lists flags to take away from the partition, so naming the writeable flag makes
      // it read-only.
      if (of_get_property(pp, "read-only", nullptr)) parts[i].mask_flags |= MTD_FLAG_WRITEABLE;
      if (of_get_property(pp, "lock", nullptr)) parts[i].mask_flags |= MTD_FLAG_POWERUP_LOCK;
      i++;
    }
    continue;
  bad:
    pr_err("%s: error parsing ofpart partition %s (%s)\n", master->name, of_node_full_name(pp),
           of_node_full_name(mtd_node));
    kfree(parts);
    if (dedicated) of_node_put(ofpart_node);
    return -EINVAL;
  }
  if (dedicated) of_node_put(ofpart_node);
  if (!nr_parts) {
    kfree(parts);
    return 0;
  }
  *pparts = parts;
  return nr_parts;
}

int parse_ofoldpart_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *hints) {
  if (!hints || !hints->of_node) return 0;
  device_node *dp = hints->of_node;
  int plen;
  const u8 *part = static_cast<const u8 *>(of_get_property(dp, "partitions", &plen));
  if (!part) return 0;
  pr_warn("Device tree uses obsolete partition map binding: %s\n", of_node_full_name(dp));
  // Each pair is two big-endian 32-bit words, 8 bytes. Leftover bytes are ignored: a 20-byte
  // property gives 2 partitions.
  int nr_parts = plen / 8;
  if (nr_parts <= 0) return 0;
  auto *parts = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * (size_t)nr_parts, GFP_KERNEL));
  if (!parts) return -ENOMEM;
  const char *names = static_cast<const char *>(of_get_property(dp, "partition-names", &plen));
  for (int i = 0; i < nr_parts; i++) {
    parts[i].offset = get_unaligned_be32(part + 8 * i);
    u32 size = get_unaligned_be32(part + 8 * i + 4);
    // Bit 0 of the size word is the read-only mark, not part of the length: 0x20001 means 0x20000
    // bytes, read-only.
    parts[i].size = size & ~1U;
    if (size & 1) parts[i].mask_flags = MTD_FLAG_WRITEABLE;
    if (names && plen > 0) {
      // The search stops at the end of the property. "boot" with its NUL has plen 5 and leaves 0;
      // the same four letters without one have plen 4 and leave -1, which selects "unnamed" below.
      size_t len = strnlen(names, (size_t)plen);
      parts[i].name = names;
      plen -= (int)len + 1;
      names += len + 1;
      // A name without its NUL inside the property is no name.
      if (plen < 0) parts[i].name = "unnamed";
    } else {
      parts[i].name = "unnamed";
    }
  }
  *pparts = parts;
  return nr_parts;
}

}  // namespace

mtd_part_parser ofpart_parser = {
    .list = {}, .owner = nullptr, .name = "ofpart", .parse_fn = parse_ofpart_partitions, .type = 0};
mtd_part_parser ofoldpart_parser = {
    .list = {}, .owner = nullptr, .name = "ofoldpart", .parse_fn = parse_ofoldpart_partitions, .type = 0};
