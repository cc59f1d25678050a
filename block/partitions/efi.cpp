// The GUID partition table: a protective MBR, a primary header at LBA 1, an
// alternate one (normally at the last LBA) and their entry arrays, each
// guarded by CRC-32. Values on the medium are little-endian.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/crc32.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "check.h"

// Finds a usable GUID partition table and turns its entries into partition slots. find_valid_gpt
// checks the protective MBR, then has is_gpt_valid test the primary header and an alternate, and
// hands the winning header with its entry array to efi_partition, which must free the array. A
// header's other fields are relied on only after its signature and CRC have passed. This flag
// skips the MBR test and also lets the last LBA be tried for an alternate header.
bool force_gpt;

namespace {

constexpr u8 GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Kept in on-disk byte order, so it can be compared directly with an entry's raw type bytes.
constexpr u8 RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};
constexpr u32 GPT_HEADER_MIN = 92, GPT_ENTRY_SIZE = 128;

// A host-order copy filled field by field by decode_header. The compiler may pad its tail, so
// sizeof is no measure of the on-disk header.
struct gpt_header {
  u8 signature[8];
  u32 revision;
  u32 header_size;
  u32 header_crc32;
  u32 reserved1;
  u64 my_lba;
  u64 alternate_lba;
  u64 first_usable_lba;
  u64 last_usable_lba;
  u8 disk_guid[16];
  u64 partition_entry_lba;
  u32 num_partition_entries;
  u32 sizeof_partition_entry;
  u32 partition_entry_array_crc32;
};

// Gives the on-disk layout; the code reads raw bytes at offsets 32 (starting_lba), 40 (ending_lba)
// and 56 (name) rather than through this type.
struct gpt_entry {
  u8 type_guid[16];
  u8 unique_guid[16];
  u64 starting_lba;
  u64 ending_lba;
  u64 attributes;
  u16 name[36];
};
static_assert(sizeof(gpt_entry) == 128);

u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters.
u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u64 le64(const u8 *p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }

// The header as the machine holds it, decoded from the block's bytes.
void decode_header(const u8 *b, gpt_header *h) {
  memcpy(h->signature, b, 8);
  h->revision = le32(b + 8);
  h->header_size = le32(b + 12);
  h->header_crc32 = le32(b + 16);
  h->reserved1 = le32(b + 20);
  h->my_lba = le64(b + 24);
  h->alternate_lba = le64(b + 32);
  h->first_usable_lba = le64(b + 40);
  h->last_usable_lba = le64(b + 48);
  memcpy(h->disk_guid, b + 56, 16);
  h->partition_entry_lba = le64(b + 72);
  h->num_partition_entries = le32(b + 80);
  h->sizeof_partition_entry = le32(b + 84);
  h->partition_entry_array_crc32 = le32(b + 88);
}

// Standard CRC-32: crc32_le is seeded with all ones and the result is inverted.
u32 efi_crc32(const void *buf, size_t len) { return crc32_le(~0u, buf, len) ^ ~0u; }

unsigned logical_block_size(partition_scan_state *state) { return scan_sector_factor(state) * 512; }

u64 last_lba(partition_scan_state *state) {
  return (u64)i_size_read(state->bdev->bd_inode) / logical_block_size(state) - 1;
}

// Reads count bytes from an LBA in 512-byte sectors; stops at the first
// sector that cannot be read. Returns the bytes read.
size_t read_lba(partition_scan_state *state, u64 lba, u8 *buffer, size_t count) {
  if (!buffer || lba > last_lba(state)) return 0;
  sector_t n = (sector_t)lba * scan_sector_factor(state);
  size_t totalreadcount = 0;
  while (count) {
    sector_holder sect;
    const u8 *data = scan_read_sector(state, n++, &sect);
    if (!data) break;
    // The final piece may be shorter than a sector: 600 bytes are copied as 512 and then 88.
    size_t copied = count < 512 ? count : 512;
    memcpy(buffer, data, copied);
    sector_release(sect);
    buffer += copied;
    totalreadcount += copied;
    count -= copied;
  }
  return totalreadcount;
}

// A protective MBR: the signature and a record of type 0xEE starting at 1.
bool pmbr_valid(const u8 *mbr) {
  if (mbr[510] != 0x55 || mbr[511] != 0xaa) return false;
  for (int i = 0; i < 4; i++) {
    // The four 16-byte records fill bytes 446 to 509, right before the signature; in each, byte 4
    // is the type and byte 8 begins the first LBA.
    const u8 *r = mbr + 446 + i * 16;
    if (r[4] == 0xee && le32(r + 8) == 1) return true;
  }
  return false;
}

// The header and entry array at an LBA when they pass every check.
bool is_gpt_valid(partition_scan_state *state, u64 lba, gpt_header *gpt, u8 **ptes) {
  // May fill *gpt even when it then returns false, but sets *ptes only on success, when the caller
  // takes over the array.
  unsigned lbs = logical_block_size(state);
  u8 *block = (u8 *)kzalloc(lbs, GFP_KERNEL);
  if (!block) return false;
  if (read_lba(state, lba, block, lbs) < lbs) {
    kfree(block);
    return false;
  }
  decode_header(block, gpt);
  bool ok = memcmp(gpt->signature, GPT_SIGNATURE, 8) == 0;
  // The upper bound keeps the CRC below inside the one block that was read.
  if (ok && (gpt->header_size < GPT_HEADER_MIN || gpt->header_size > lbs)) ok = false;
  if (ok) {
    u32 stored = gpt->header_crc32;
    // The checksum is defined over the header with its own CRC field, bytes 16 to 19, set to zero;
    // the stored value was decoded beforehand.
    memset(block + 16, 0, 4);
    ok = efi_crc32(block, gpt->header_size) == stored;
  }
  kfree(block);
  if (!ok) return false;
  // A header must name the block it was read from, so a copy lying elsewhere is refused.
  if (gpt->my_lba != lba) return false;
  u64 lastlba = last_lba(state);
  if (gpt->first_usable_lba > lastlba || gpt->last_usable_lba > lastlba) return false;
  if (gpt->last_usable_lba < gpt->first_usable_lba) return false;
  if (gpt->sizeof_partition_entry != GPT_ENTRY_SIZE) return false;
  u32 bytes = gpt->num_partition_entries * gpt->sizeof_partition_entry;
  if (!bytes) return false;
  u8 *pte = (u8 *)vzalloc(bytes);
  if (!pte) return false;
  if (read_lba(state, gpt->partition_entry_lba, pte, bytes) < bytes ||
      efi_crc32(pte, bytes) != gpt->partition_entry_array_crc32) {
    vfree(pte);
    return false;
  }
  *ptes = pte;
  return true;
}

// Reports every way two valid headers disagree.
void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba) {
  // Mismatches are only printed; they do not disqualify either header.
  bool error_found = false;
  auto pair = [&](const char *what, unsigned long long a, unsigned long long b) {
    printk(KERN_WARNING "%s", what);
    printk(KERN_WARNING "GPT:%lld != %lld\n", a, b);
    error_found = true;
  };
  if (pgpt->my_lba != agpt->alternate_lba)
    pair("GPT:Primary header LBA != Alt. header alternate_lba\n", pgpt->my_lba, agpt->alternate_lba);
  if (pgpt->alternate_lba != agpt->my_lba)
    pair("GPT:Primary header alternate_lba != Alt. header my_lba\n", pgpt->alternate_lba, agpt->my_lba);
  if (pgpt->first_usable_lba != agpt->first_usable_lba)
    pair("GPT:first_usable_lbas don't match.\n", pgpt->first_usable_lba, agpt->first_usable_lba);
  if (pgpt->last_usable_lba != agpt->last_usable_lba)
    pair("GPT:last_usable_lbas don't match.\n", pgpt->last_usable_lba, agpt->last_usable_lba);
  if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16) != 0) {
    printk(KERN_WARNING "GPT:disk_guids don't match.\n");
    error_found = true;
  }
  if (pgpt->num_partition_entries != agpt->num_partition_entries) {
    printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
           agpt->num_partition_entries);
    error_found = true;
  }
  if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
    printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
           pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
    error_found = true;
  }
  if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
    printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
           pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
    error_found = true;
  }
  if (pgpt->alternate_lba != lastlba)
    pair("GPT:Primary header thinks Alt. header is not at the end of the disk.\n", pgpt->alternate_lba,
         lastlba);
  if (agpt->my_lba != lastlba)
    pair("GPT:Alternate GPT header not at the end of the disk.\n", agpt->my_lba, lastlba);
  if (error_found) printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

// Chooses the header to use; the caller frees the entries it gets.
bool find_valid_gpt(partition_scan_state *state, gpt_header *gpt, u8 **ptes) {
  u64 lastlba = last_lba(state);
  if (!force_gpt) {
    u8 *mbr = (u8 *)kzalloc(512, GFP_KERNEL);
    if (!mbr) return false;
    (void)read_lba(state, 0, mbr, 512);
    // An unread sector leaves the buffer zeroed, so the signature test fails without a separate
    // check of the read.
    bool good = pmbr_valid(mbr);
    kfree(mbr);
    if (!good) return false;
  }
  gpt_header pgpt{}, agpt{};
  u8 *pptes = nullptr, *aptes = nullptr;
  bool good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
  bool good_agpt = false;
  // The alternate is looked up where the primary says it is. Without force_gpt a bad primary
  // therefore ends the search, as the last LBA is tried only when that flag is set.
  if (good_pgpt) good_agpt = is_gpt_valid(state, pgpt.alternate_lba, &agpt, &aptes);
  if (!good_agpt && force_gpt) good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
  if (!good_pgpt && !good_agpt) return false;
  if (good_pgpt && good_agpt) compare_gpts(&pgpt, &agpt, lastlba);
  if (good_pgpt) {
    *gpt = pgpt;
    *ptes = pptes;
    // The primary wins when both are valid. aptes is still null if no alternate passed, and vfree
    // accepts null.
    vfree(aptes);
    if (!good_agpt) printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
    return true;
  }
  *gpt = agpt;
  *ptes = aptes;
  vfree(pptes);
  printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
  return true;
}

bool is_pte_valid(const u8 *pte, u64 lastlba) {
  static const u8 zero[16] = {};
  if (memcmp(pte, zero, 16) == 0) return false;
  return le64(pte + 32) <= lastlba && le64(pte + 40) <= lastlba;
}

// The unique GUID as text: the first three fields are little-endian.
void guid_text(const u8 *g, char *out) {
  // The size 37 is 36 characters and the terminator. Leading bytes 78 56 34 12 print as 12345678.
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1],
           g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

}  // namespace

int force_gpt_option(char *) {
  force_gpt = true;
  return 1;
}

int efi_partition(partition_scan_state *state) {
  gpt_header gpt{};
  u8 *ptes = nullptr;
  // Each failure reads as "not GPT", so the scan goes on to the next parser.
  if (!find_valid_gpt(state, &gpt, &ptes)) return 0;
  unsigned f = scan_sector_factor(state);
  u64 lastlba = last_lba(state);
  // Entry i goes to slot i + 1, hence limit - 1: with a limit of 16 the last entry taken is 14, in
  // slot 15.
  for (u32 i = 0; i < gpt.num_partition_entries && (int)i < state->limit - 1; i++) {
    const u8 *pte = ptes + (size_t)i * GPT_ENTRY_SIZE;
    // Skipped entries keep their number, so later partitions are not renumbered.
    if (!is_pte_valid(pte, lastlba)) continue;
    // ending_lba is inclusive: 2048 to 4095 is 2048 blocks, or 16384 sectors when f is 8.
    u64 start = le64(pte + 32) * f, size = (le64(pte + 40) - le64(pte + 32) + 1) * f;
    int slot = (int)i + 1;
    scan_put_slot(state, slot, start, size);
    partition_slot &s = state->slots[slot];
    if (memcmp(pte, RAID_GUID, 16) == 0) s.flags = ADDPART_FLAG_RAID;
    guid_text(pte + 16, s.info.uuid);
    // The volume name: the low byte of each UTF-16 unit, unprintable ones
    // shown as '!'.
    size_t label_max = sizeof s.info.volname - 1;
    if (label_max > 36) label_max = 36;
    for (size_t k = 0; k < label_max; k++) {
      u8 c = (u8)(le16(pte + 56 + 2 * k) & 0xff);
      // A zero byte is kept and ends the string; U+00E9 becomes '!', while U+0141 keeps only 0x41
      // and shows as 'A'.
      if (c && !(c >= 0x20 && c < 0x7f)) c = '!';
      s.info.volname[k] = (char)c;
    }
    s.info.volname[label_max] = 0;
    s.has_info = true;
  }
  vfree(ptes);
  scan_line_append(state, "\n");
  return 1;
}
