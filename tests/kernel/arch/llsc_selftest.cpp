// The atomic read-modify-write builtins as the kernel compiles them
// (include/veska/llsc.h's ll/sc loops): each form's result and stored value
// on words, with operands that stay immediates and operands in registers;
// bytes and halfwords at every place in their word, the rest of the word
// untouched and a carry kept inside the field; pointers, whose addition
// counts bytes; and a compare-exchange that fails hands back what it found.
#include <veska/compiler.h>
#include <veska/selftest.h>
#include <veska/types.h>

namespace {

union word_view {
  u32 w;
  u16 h[2];
  u8 b[4];
};

constexpr u32 PATTERN = 0xa5c3e187;

}  // namespace

SELFTEST(llsc, word_forms) {
  int v = 5;
  EXPECT_EQ(__atomic_fetch_add(&v, 1, __ATOMIC_RELAXED), 5);
  EXPECT_EQ(__atomic_add_fetch(&v, -3, __ATOMIC_ACQ_REL), 3);
  EXPECT_EQ(__atomic_fetch_sub(&v, 1, __ATOMIC_RELEASE), 3);
  EXPECT_EQ(__atomic_sub_fetch(&v, 1, __ATOMIC_SEQ_CST), 1);
  EXPECT_EQ(v, 1);
  // Operands too wide for an immediate, and ones the compiler cannot see.
  int big = 0x12345678;
  hide_value(big);
  EXPECT_EQ(__atomic_add_fetch(&v, 0x12345678, __ATOMIC_RELAXED), 0x12345679);
  EXPECT_EQ(__atomic_sub_fetch(&v, big, __ATOMIC_RELAXED), 1);
  int min = (int)0x80000000;
  EXPECT_EQ(__atomic_sub_fetch(&v, min, __ATOMIC_RELAXED), (int)0x80000001);

  u32 m = 0xf0f0f0f0;
  u32 reg = 0x0ff00ff0;
  hide_value(reg);
  EXPECT_EQ(__atomic_fetch_and(&m, 0xff00u, __ATOMIC_RELAXED), 0xf0f0f0f0u);
  EXPECT_EQ(m, 0xf000u);
  EXPECT_EQ(__atomic_or_fetch(&m, 0x0f000000u, __ATOMIC_ACQUIRE), 0x0f00f000u);
  EXPECT_EQ(__atomic_xor_fetch(&m, 0x1u, __ATOMIC_RELAXED), 0x0f00f001u);
  EXPECT_EQ(__atomic_fetch_xor(&m, reg, __ATOMIC_RELAXED), 0x0f00f001u);
  EXPECT_EQ(m, 0x00f0fff1u);
  EXPECT_EQ(__atomic_and_fetch(&m, ~0x00f00000u, __ATOMIC_RELAXED), 0x0000fff1u);
  EXPECT_EQ(__atomic_fetch_or(&m, reg, __ATOMIC_RELAXED), 0x0000fff1u);
  EXPECT_EQ(m, 0x0ff0fff1u);

  EXPECT_EQ(__atomic_exchange_n(&m, 0u, __ATOMIC_SEQ_CST), 0x0ff0fff1u);
  EXPECT_EQ(__atomic_exchange_n(&m, reg, __ATOMIC_RELAXED), 0u);
  EXPECT_EQ(m, reg);

  // A compare-exchange that fails stores nothing and reports the value.
  u32 want = 1;
  EXPECT_FALSE(__atomic_compare_exchange_n(&m, &want, 2u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  EXPECT_EQ(want, reg);
  EXPECT_EQ(m, reg);
  EXPECT_TRUE(__atomic_compare_exchange_n(&m, &want, 0u, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  EXPECT_EQ(m, 0u);
  want = 0;
  EXPECT_TRUE(__atomic_compare_exchange_n(&m, &want, 7u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  EXPECT_EQ(m, 7u);
  EXPECT_EQ(want, 0u);
}

SELFTEST(llsc, bytes_and_halfwords_keep_their_word) {
  for (unsigned i = 0; i < 4; i++) {
    word_view u = {PATTERN};
    word_view want = {PATTERN};
    u8 old = want.b[i];
    // 0xff + 1 wraps to 0 inside the byte, whatever the neighbour is.
    u.b[i] = 0xff;
    want.b[i] = 0;
    EXPECT_EQ(__atomic_fetch_add(&u.b[i], 1, __ATOMIC_RELAXED), 0xff);
    EXPECT_EQ(u.w, want.w);
    want.b[i] = 0xfe;
    EXPECT_EQ(__atomic_sub_fetch(&u.b[i], 2, __ATOMIC_ACQ_REL), 0xfe);
    EXPECT_EQ(u.w, want.w);
    want.b[i] = 0x0e;
    EXPECT_EQ(__atomic_and_fetch(&u.b[i], 0x0f, __ATOMIC_RELAXED), 0x0e);
    EXPECT_EQ(u.w, want.w);
    want.b[i] = 0x8e;
    EXPECT_EQ(__atomic_fetch_or(&u.b[i], 0x80, __ATOMIC_RELAXED), 0x0e);
    EXPECT_EQ(u.w, want.w);
    want.b[i] = 0x71;
    EXPECT_EQ(__atomic_xor_fetch(&u.b[i], 0xff, __ATOMIC_RELAXED), 0x71);
    EXPECT_EQ(u.w, want.w);
    want.b[i] = old;
    EXPECT_EQ(__atomic_exchange_n(&u.b[i], old, __ATOMIC_SEQ_CST), 0x71);
    EXPECT_EQ(u.w, PATTERN);
    u8 expected = (u8)(old + 1);
    EXPECT_FALSE(__atomic_compare_exchange_n(&u.b[i], &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    EXPECT_EQ(expected, old);
    EXPECT_EQ(u.w, PATTERN);
    want.b[i] = 0x5a;
    EXPECT_TRUE(__atomic_compare_exchange_n(&u.b[i], &expected, 0x5a, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    EXPECT_EQ(u.w, want.w);
  }
  for (unsigned i = 0; i < 2; i++) {
    word_view u = {PATTERN};
    word_view want = {PATTERN};
    u16 old = want.h[i];
    u.h[i] = 0xffff;
    want.h[i] = 1;
    EXPECT_EQ(__atomic_add_fetch(&u.h[i], 2, __ATOMIC_RELAXED), 1);
    EXPECT_EQ(u.w, want.w);
    want.h[i] = 0xff01;
    EXPECT_EQ(__atomic_fetch_or(&u.h[i], 0xff00, __ATOMIC_RELAXED), 1);
    EXPECT_EQ(u.w, want.w);
    want.h[i] = old;
    EXPECT_EQ(__atomic_exchange_n(&u.h[i], old, __ATOMIC_RELAXED), 0xff01);
    EXPECT_EQ(u.w, PATTERN);
    u16 expected = old;
    want.h[i] = 0x1234;
    EXPECT_TRUE(__atomic_compare_exchange_n(&u.h[i], &expected, 0x1234, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    EXPECT_EQ(u.w, want.w);
    EXPECT_FALSE(__atomic_compare_exchange_n(&u.h[i], &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    EXPECT_EQ(expected, 0x1234);
    EXPECT_EQ(u.w, want.w);
  }
  // A flag of its own type.
  bool flag = false;
  EXPECT_FALSE(__atomic_exchange_n(&flag, true, __ATOMIC_ACQUIRE));
  EXPECT_TRUE(__atomic_exchange_n(&flag, false, __ATOMIC_RELEASE));
  EXPECT_FALSE(flag);
}

SELFTEST(llsc, pointers) {
  int slots[4] = {};
  int *p = &slots[0];
  // The builtins' addition to a pointer counts bytes.
  EXPECT_EQ(__atomic_fetch_add(&p, sizeof(int), __ATOMIC_RELAXED), &slots[0]);
  EXPECT_EQ(p, &slots[1]);
  EXPECT_EQ(__atomic_sub_fetch(&p, sizeof(int), __ATOMIC_RELAXED), &slots[0]);
  EXPECT_EQ(__atomic_exchange_n(&p, nullptr, __ATOMIC_SEQ_CST), &slots[0]);
  int *expected = nullptr;
  EXPECT_TRUE(__atomic_compare_exchange_n(&p, &expected, &slots[3], false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  EXPECT_EQ(p, &slots[3]);
  EXPECT_FALSE(__atomic_compare_exchange_n(&p, &expected, &slots[2], false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  EXPECT_EQ(expected, &slots[3]);
}
