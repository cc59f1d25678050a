// The MS-DOS partition table: four primary records in sector 0 and chains
// of logical partitions inside an extended one. Values on the medium are
// little-endian; starts and sizes count logical blocks.
#include <veska/genhd.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "check.h"

namespace {

// Reads the classic MBR partition table. msdos_partition first rules out other kinds of sector 0,
// then fills slots 1 to 4 from the primary records and lets parse_extended walk the chain inside
// an extended one, numbering from state->next. The record pointers refer straight into the cached
// page, so a sector stays held until its last record has been read.
constexpr u8 DOS_EXTENDED_PARTITION = 0x05, LINUX_EXTENDED_PARTITION = 0x85, WIN98_EXTENDED_PARTITION = 0x0f;
constexpr u8 LINUX_RAID_PARTITION = 0xfd, LINUX_SWAP_PARTITION = 0x82, LINUX_DATA_PARTITION = 0x83,
             LINUX_LVM_PARTITION = 0x8e, EFI_PMBR_OSTYPE_EFI_GPT = 0xee;
constexpr int MSDOS_LABEL_MAGIC_OFFSET = 510, PART_TABLE_OFFSET = 0x1be, DISK_SIG_OFFSET = 440;
// Bounds the links in a row that yield no partition, which ends an empty chain that loops back on
// itself.
constexpr int MAX_CHAIN_LINKS = 100;

// Byte fields only, so the type has alignment 1 and can be laid over the sector at offset 0x1be,
// which is not a multiple of 4.
struct dos_partition {
  u8 boot_ind;
  u8 head, sector, cyl;
  u8 sys_ind;
  u8 end_head, end_sector, end_cyl;
  u8 start_sect[4];
  u8 nr_sects[4];
};
static_assert(sizeof(dos_partition) == 16);

u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u32 start_sect(const dos_partition *p) { return le32(p->start_sect); }
u32 nr_sects(const dos_partition *p) { return le32(p->nr_sects); }

bool is_extended_partition(const dos_partition *p) {
  return p->sys_ind == DOS_EXTENDED_PARTITION || p->sys_ind == WIN98_EXTENDED_PARTITION ||
         p->sys_ind == LINUX_EXTENDED_PARTITION;
}

bool msdos_magic_present(const u8 *data) {
  return data[MSDOS_LABEL_MAGIC_OFFSET] == 0x55 && data[MSDOS_LABEL_MAGIC_OFFSET + 1] == 0xaa;
}

const dos_partition *records(const u8 *data) { return (const dos_partition *)(data + PART_TABLE_OFFSET); }

// An AIX volume: its label magic, no record of a type this system would use,
// and the LVM mark in sector 7.
bool aix_magic_present(partition_scan_state *state, const u8 *d) {
  static const u8 magic[4] = {0xc9, 0xc2, 0xd4, 0xc1};
  if (memcmp(d, magic, 4) != 0) return false;
  const dos_partition *p = records(d);
  for (int slot = 1; slot <= 4; slot++, p++) {
    if (p->sys_ind == LINUX_SWAP_PARTITION || p->sys_ind == LINUX_DATA_PARTITION ||
        p->sys_ind == LINUX_LVM_PARTITION || p->sys_ind == LINUX_RAID_PARTITION || is_extended_partition(p))
      return false;
  }
  sector_holder sect7;
  const u8 *d7 = scan_read_sector(state, 7, &sect7);
  bool ret = false;
  if (d7) {
    ret = d7[0] == '_' && d7[1] == 'L' && d7[2] == 'V' && d7[3] == 'M';
    sector_release(sect7);
  }
  return ret;
}

// A FAT boot sector on a medium without a partition table.
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }
bool fat_boot_sector(const u8 *d) {
  // Bytes 14 and 15 are the reserved-sector count, 16 the number of FATs and 21 the media
  // descriptor.
  u16 reserved = (u16)(d[14] | d[15] << 8);
  return reserved && d[16] && fat_valid_media(d[21]);
}

void set_info(partition_scan_state *state, int slot, u32 disksig) {
  if (slot >= state->limit) return;
  partition_slot &s = state->slots[slot];
  // Signature 0x1234abcd and slot 5 give "1234abcd-05".
  snprintf(s.info.uuid, sizeof s.info.uuid, "%08x-%02x", disksig, slot & 0xff);
  s.has_info = true;
}

// first_sector and first_size describe the whole extended partition and stay fixed, while
// this_sector and this_size follow the current link. All four are in 512-byte sectors.
void parse_extended(partition_scan_state *state, sector_t first_sector, sector_t first_size, u32 disksig) {
  unsigned f = scan_sector_factor(state);
  sector_t this_sector = first_sector, this_size = first_size;
  int loopct = 0;
  for (;;) {
    if (++loopct > MAX_CHAIN_LINKS) return;
    if (state->next == state->limit) return;
    sector_holder sect;
    const u8 *data = scan_read_sector(state, this_sector, &sect);
    if (!data) return;
    if (!msdos_magic_present(data)) {
      sector_release(sect);
      return;
    }
    const dos_partition *p = records(data);
    for (int i = 0; i < 4; i++, p++) {
      sector_t offs = (sector_t)start_sect(p) * f, size = (sector_t)nr_sects(p) * f;
      if (!nr_sects(p) || is_extended_partition(p)) continue;
      // A logical partition's start is relative to the table that lists it: a table at 10000 with
      // start 63 gives 10063.
      sector_t at = this_sector + offs;
      // The first two records are taken as they stand; the other two must fit both the current
      // link and the whole extended partition.
      if (i >= 2) {
        if (offs + size > this_size) continue;
        if (at < first_sector) continue;
        if (at + size > first_sector + first_size) continue;
      }
      scan_put_slot(state, state->next, at, size);
      set_info(state, state->next, disksig);
      if (p->sys_ind == LINUX_RAID_PARTITION && state->next < state->limit)
        state->slots[state->next].flags = ADDPART_FLAG_RAID;
      // Only empty links add up towards the limit, so a long chain of real partitions is not cut
      // short.
      loopct = 0;
      if (++state->next == state->limit) {
        sector_release(sect);
        return;
      }
    }
    // The next link: relative to the primary extended partition.
    p = records(data);
    int i = 0;
    for (; i < 4; i++, p++)
      if (nr_sects(p) && is_extended_partition(p)) break;
    if (i == 4) {
      sector_release(sect);
      return;
    }
    // Unlike the entries above, links count from first_sector: 10000 plus a link start of 5000
    // gives 15000, wherever the current table lies.
    this_sector = first_sector + (sector_t)start_sect(p) * f;
    this_size = (sector_t)nr_sects(p) * f;
    sector_release(sect);
  }
}

// The sub-table types: each has its handler in the second pass, none of
// which reads anything on this system.
void subtable_none(partition_scan_state *, sector_t, sector_t, int) {}
struct subtype_entry {
  u8 id;
  void (*parse)(partition_scan_state *, sector_t, sector_t, int);
};
constinit const subtype_entry subtypes[] = {
    {0xa5, subtable_none}, {0xa9, subtable_none}, {0xa6, subtable_none}, {0x81, subtable_none},
    {0x63, subtable_none}, {0x82, subtable_none}, {0xbf, subtable_none},
};

}  // namespace

int msdos_partition(partition_scan_state *state) {
  unsigned f = scan_sector_factor(state);
  sector_holder sect;
  const u8 *data = scan_read_sector(state, 0, &sect);
  if (!data) return -1;

  if (aix_magic_present(state, data)) {
    sector_release(sect);
    // This parser runs last and returns 0 here, so the label is printed only if the scan ends in
    // an error.
    scan_line_append(state, " [AIX]");
    return 0;
  }
  if (!msdos_magic_present(data)) {
    sector_release(sect);
    return 0;
  }
  // A boot indicator other than 0 or 0x80 means this is no table; a FAT
  // boot sector in its place is a medium without partitions.
  const dos_partition *p = records(data);
  for (int slot = 1; slot <= 4; slot++, p++) {
    if (p->boot_ind != 0 && p->boot_ind != 0x80) {
      if (slot == 1 && fat_boot_sector(data)) {
        sector_release(sect);
        // Success with no slot filled: the scan accepts the disk as having no partitions.
        scan_line_append(state, "\n");
        return 1;
      }
      sector_release(sect);
      return 0;
    }
  }
  p = records(data);
  for (int slot = 1; slot <= 4; slot++, p++) {
    // Has to come before slots are filled: such a disk belongs to the GPT parser, even if that one
    // has already turned it down.
    if (p->sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
      sector_release(sect);
      return 0;
    }
  }

  u32 disksig = le32(data + DISK_SIG_OFFSET);
  // Slots 1 to 4 are reserved for the primary records, even unused ones, so logical partitions
  // start at 5.
  state->next = 5;
  p = records(data);
  for (int slot = 1; slot <= 4; slot++, p++) {
    sector_t start = (sector_t)start_sect(p) * f, size = (sector_t)nr_sects(p) * f;
    if (!size) continue;
    if (is_extended_partition(p)) {
      // A stub covering the extended record itself: two sectors, or one
      // logical block when that is larger.
      sector_t n = f > 2 ? f : 2;
      // With f = 1 the stub is 2 sectors, with f = 8 it is 8, and a smaller partition keeps its
      // own size.
      scan_put_slot(state, slot, start, size < n ? size : n);
      scan_line_append(state, " <");
      parse_extended(state, start, size, disksig);
      scan_line_append(state, " >");
      continue;
    }
    scan_put_slot(state, slot, start, size);
    // scan_put_slot silently drops a slot at or above the limit, so the direct access below needs
    // its own test.
    if (slot < state->limit) {
      set_info(state, slot, disksig);
      if (p->sys_ind == LINUX_RAID_PARTITION) state->slots[slot].flags = ADDPART_FLAG_RAID;
    }
    if (p->sys_ind == 0x54) scan_line_append(state, "[DM]");
    if (p->sys_ind == 0x55) scan_line_append(state, "[EZD]");
  }
  scan_line_append(state, "\n");

  p = records(data);
  for (int slot = 1; slot <= 4; slot++, p++) {
    if (!nr_sects(p)) continue;
    for (const subtype_entry &t : subtypes)
      if (t.id == p->sys_ind) t.parse(state, (sector_t)start_sect(p) * f, (sector_t)nr_sects(p) * f, slot);
  }
  sector_release(sect);
  return 1;
}
