// Bitmaps and the trees' tag words with the image's 32-bit longs on a
// big-endian processor: word boundaries at 32, the little-endian forms, and
// the radix-tree chunks that take tag bits from two words.
#include <veska/bitmap.h>
#include <veska/errno.h>
#include <veska/radix-tree.h>
#include <veska/selftest.h>

SELFTEST(lib_bitmap, word_size) {
  EXPECT_EQ(BITS_PER_LONG, 32u);
  EXPECT_EQ(BITS_TO_LONGS(40), 2u);
  EXPECT_EQ(RADIX_TREE_TAG_LONGS, 2u);
  EXPECT_EQ(RADIX_TREE_MAX_PATH, 6u);
  EXPECT_EQ(BITMAP_LAST_WORD_MASK(40), 0xffUL);
  EXPECT_EQ(hweight_long(0xf0f0f0f0UL), 16ul);
  EXPECT_EQ(hweight64(~0ULL), 64ul);
  EXPECT_EQ(fls_long(0x80000000UL), 32);
}

SELFTEST(lib_bitmap, shifts_cross_words) {
  unsigned long map[2] = {1UL << 31, 0};
  bitmap_shift_left(map, map, 1, 40);
  EXPECT_EQ(map[0], 0UL);
  EXPECT_EQ(map[1] & 0xff, 1UL);
  map[0] = 0;
  map[1] = 0x80;  // bit 39
  bitmap_shift_right(map, map, 9, 40);
  EXPECT_EQ(map[0], 1UL << 30);
  EXPECT_EQ(map[1], 0UL);
  // Garbage beyond the length does not shift into range.
  map[0] = 0;
  map[1] = 0xffffff00;
  bitmap_shift_right(map, map, 4, 40);
  EXPECT_EQ(map[0], 0UL);
  unsigned long a[2] = {~0UL, 0x1ff}, b[2] = {~0UL, 0x100};
  EXPECT_TRUE(bitmap_equal(a, b, 40) == false);
  b[1] = 0xff;
  EXPECT_TRUE(bitmap_equal(a, b, 40));
  EXPECT_EQ(bitmap_weight(a, 40), 40u);
}

SELFTEST(lib_bitmap, text_forms_by_word) {
  unsigned long map[2];
  EXPECT_EQ(bitmap_parse("1,00000000", 10, map, 64), 0);
  EXPECT_EQ(map[0], 0UL);
  EXPECT_EQ(map[1], 1UL);
  EXPECT_EQ(bitmap_parselist("31-32", map, 40), 0);
  EXPECT_EQ(map[0], 0x80000000UL);
  EXPECT_EQ(map[1], 1UL);
  EXPECT_EQ(bitmap_parselist("40", map, 40), -ERANGE);
}

SELFTEST(lib_bitmap, little_endian_forms) {
  unsigned long src[2] = {0x11223344UL, 0x55UL};
  unsigned char out[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  bitmap_copy_le(out, src, 40);  // one whole word only
  EXPECT_EQ(out[0], 0x44);
  EXPECT_EQ(out[3], 0x11);
  EXPECT_EQ(out[4], 0xee);

  unsigned long le_words[2] = {};
  unsigned char *le = (unsigned char *)le_words;
  le[0] = 0xff;
  le[2] = 0x04;
  EXPECT_EQ(find_next_zero_bit_le(le, 64, 0), 8ul);
  EXPECT_EQ(find_next_bit_le(le, 64, 8), 18ul);
  // The same bits as a native bitmap sit elsewhere on this processor.
  EXPECT_EQ(find_next_bit(le_words, 64, 8), 10ul);
}

SELFTEST(lib_bitmap, regions_of_whole_words) {
  unsigned long map[4] = {};
  EXPECT_EQ(bitmap_find_free_region(map, 128, 5), 0);
  EXPECT_EQ(map[0], ~0UL);
  EXPECT_EQ(bitmap_find_free_region(map, 128, 6), 64);
  EXPECT_EQ(map[2], ~0UL);
  EXPECT_EQ(map[3], ~0UL);
  EXPECT_EQ(bitmap_allocate_region(map, 32, 5), 0);
  EXPECT_EQ(bitmap_find_free_region(map, 128, 5), -ENOMEM);
  bitmap_release_region(map, 64, 6);
  EXPECT_EQ(map[2], 0UL);
  EXPECT_EQ(bitmap_find_next_zero_area(map, 128, 0, 33, 0), 64ul);
}

namespace {

// A one-node tree built by hand (the reads need no allocator): items at 5,
// 20, 36 and 63, tag 0 on the first three, so tag bits lie in both words.
radix_tree_node tree_node;
radix_tree tree;

void build_tree() {
  tree_node = radix_tree_node{};
  tree_node.height_and_offset = 1;
  tree_node.count = 4;
  const unsigned long at[4] = {5, 20, 36, 63};
  for (int i = 0; i < 4; i++) {
    tree_node.slots[at[i]] = (void *)(0x1000 + 0x10 * at[i]);
    if (i < 3) __set_bit(at[i], tree_node.tags[0]);
  }
  tree.height = 1;
  tree.gfp_and_tags = 1u << RADIX_TREE_ROOT_TAG_SHIFT;
  tree.root_node = (void *)((uintptr_t)&tree_node | RADIX_TREE_INDIRECT_PTR);
}

void *item(unsigned long index) { return (void *)(0x1000 + 0x10 * index); }

}  // namespace

SELFTEST(lib_bitmap, radix_chunks_take_two_tag_words) {
  build_tree();
  radix_tree_cursor iter;
  // A chunk starting inside the first tag word takes 32 bits from both
  // words and is cut to 32 slots: 5, 20 and 36 are bits 0, 15 and 31.
  const unsigned long starts[2] = {0, 5};
  for (unsigned long start : starts) {
    radix_tree_iter_init(&iter, start);
    void **slot = radix_tree_next_chunk(&tree, &iter, RADIX_TREE_ITER_TAGGED | 0);
    ASSERT_TRUE(slot != nullptr);
    EXPECT_EQ(iter.index, 5ul);
    EXPECT_EQ(iter.tag_bits, 0x80008001ul);
    EXPECT_EQ(iter.chunk_end, 37ul);
    EXPECT_EQ(*slot, item(5));
  }
  // In the last word: its bits alone, to the end of the node.
  radix_tree_iter_init(&iter, 33);
  void **slot = radix_tree_next_chunk(&tree, &iter, RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_TRUE(slot != nullptr);
  EXPECT_EQ(iter.index, 36ul);
  EXPECT_EQ(iter.tag_bits, 1ul);
  EXPECT_EQ(iter.chunk_end, 64ul);

  unsigned long seen[4] = {}, n = 0;
  radix_tree_for_each_tagged(slot, &tree, &iter, 0, 0) {
    if (n < 4) seen[n] = iter.index;
    n++;
  }
  EXPECT_EQ(n, 3ul);
  EXPECT_EQ(seen[0], 5ul);
  EXPECT_EQ(seen[1], 20ul);
  EXPECT_EQ(seen[2], 36ul);

  void *got[4];
  EXPECT_EQ(radix_tree_gang_lookup_tag(&tree, got, 6, 4, 0), 2u);
  EXPECT_EQ(got[0], item(20));
  EXPECT_EQ(got[1], item(36));
  EXPECT_EQ(radix_tree_gang_lookup(&tree, got, 21, 4), 2u);
  EXPECT_EQ(got[1], item(63));
  EXPECT_EQ(radix_tree_tag_get(&tree, 36, 0), 1);
  EXPECT_EQ(radix_tree_tag_get(&tree, 63, 0), 0);
  EXPECT_EQ(radix_tree_lookup(&tree, 63), item(63));
}
