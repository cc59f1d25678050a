// The mixed program bench/emu-vs-qemu runs on this emulator and on Debian's
// qemu-system-mips (Malta board): ROUNDS rounds of ordinary compiled code,
// each a CRC-32 by table over 256 KiB, a quicksort of 32 K words, a 48x48
// matrix product, an LZ match search over 64 KiB and 16 K operations on a
// 4 K-entry hash table, all on data a generator makes anew each round. It
// prints one line, "mixed ROUNDS CHECKSUM", on the board's UART and stops
// as the other two programs do (QEMU: the Malta board's reset register,
// with -no-reboot it exits; here: interrupts off, nothing enabled, wait).
// ROUNDS 0 runs the start-up alone: the same image, the line, the stop.
//
// Bare metal, no library: built with clang for mips32r2 big-endian,
// freestanding, linked at 0x80100000 with _start first.
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#ifndef ROUNDS
#define ROUNDS 1
#endif

__asm__(
    "  .section .text.start, \"ax\"\n"
    "  .globl _start\n"
    "  .set noreorder\n"
    "_start:\n"
    "  lui $8, 0x1000\n"  // Status: CU0, kernel mode, interrupts off
    "  mtc0 $8, $12\n"
    "  ehb\n"
    "  la $sp, stack_top\n"
    "  jal main\n"
    "  nop\n"
#ifdef QEMU
    "  li $8, 0xbf000500\n"  // the Malta board's software reset
    "  addiu $9, $zero, 0x42\n"
    "  sw $9, 0($8)\n"
#else
    "  di\n"
    "  mtc0 $zero, $12\n"
    "  ehb\n"
    "  wait\n"
#endif
    "1: b 1b\n"
    "  nop\n"
    "  .set reorder\n"
    "  .text\n");

// ---- the console ----------------------------------------------------------------------------
#ifdef QEMU
// The Malta board's first 16550, byte registers.
#define UART_THR ((volatile u8 *)0xb80003f8u)
#define UART_LSR ((volatile u8 *)0xb80003fdu)
static void putc(char c) {
  while (!(*UART_LSR & 0x20)) {
  }
  *UART_THR = (u8)c;
}
#else
// The SoC's 16550, one register a word.
#define UART_THR ((volatile u32 *)0xb8020000u)
#define UART_LSR ((volatile u32 *)0xb8020014u)
static void putc(char c) {
  while (!(*UART_LSR & 0x20)) {
  }
  *UART_THR = (u8)c;
}
#endif
static void puts(const char *s) {
  while (*s) putc(*s++);
}
static void put_hex(u32 v) {
  for (int i = 28; i >= 0; i -= 4) putc("0123456789abcdef"[(v >> i) & 15]);
}
static void put_dec(u32 v) {
  char b[12];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) putc(b[--n]);
}

// ---- the data -----------------------------------------------------------------------------------
static u32 seed;
static u32 rnd(void) {
  seed = seed * 1664525u + 1013904223u;
  return seed;
}

#define DATA_BYTES (256u * 1024u)
#define SORT_WORDS 32768u
#define MAT 48
#define LZ_BYTES 65536u
#define LZ_HASH 4096u
#define LZ_DEPTH 8
#define HT_SIZE 4096u
#define HT_OPS 16384u

static u32 crc_table[256];
static u8 data[DATA_BYTES] __attribute__((aligned(4)));
static u32 words[SORT_WORDS];
static int ma[MAT][MAT], mb[MAT][MAT], mc[MAT][MAT];
static u16 lz_head[LZ_HASH];
static u16 lz_prev[LZ_BYTES];
static u32 ht_key[HT_SIZE], ht_val[HT_SIZE];
static u32 stack[4096] __attribute__((aligned(8)));
u32 *const stack_top = stack + 4096;

static void crc_init(void) {
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}

static u32 crc32(const u8 *p, u32 n) {
  u32 c = ~0u;
  while (n--) c = crc_table[(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

// Text-like bytes: runs copied from earlier in the buffer, so the match
// search finds matches of all lengths.
static void fill_data(void) {
  u32 i = 0;
  while (i < DATA_BYTES) {
    const u32 r = rnd();
    if (i > 64 && (r & 3) == 0) {
      u32 from = i - 1 - ((r >> 8) % (i < 4096 ? i - 1 : 4095));
      u32 len = 3 + ((r >> 20) & 31);
      while (len-- && i < DATA_BYTES) data[i++] = data[from++];
    } else {
      data[i++] = (u8)('a' + ((r >> 16) % 26));
    }
  }
}

static void sort(u32 *a, int lo, int hi) {
  while (hi - lo > 16) {
    const u32 p = a[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    for (;;) {
      while (a[i] < p) i++;
      while (a[j] > p) j--;
      if (i >= j) break;
      const u32 t = a[i];
      a[i++] = a[j];
      a[j--] = t;
    }
    // The smaller side by recursion, the larger in the loop.
    if (j - lo < hi - j) {
      sort(a, lo, j);
      lo = j + 1;
    } else {
      sort(a, j + 1, hi);
      hi = j;
    }
  }
  for (int i = lo + 1; i <= hi; i++) {
    const u32 v = a[i];
    int j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      j--;
    }
    a[j + 1] = v;
  }
}

static u32 sort_round(void) {
  for (u32 i = 0; i < SORT_WORDS; i++) words[i] = rnd();
  sort(words, 0, SORT_WORDS - 1);
  u32 sum = 0;
  for (u32 i = 0; i < SORT_WORDS; i += 97) sum = sum * 31 + words[i];
  for (u32 i = 1; i < SORT_WORDS; i++)
    if (words[i - 1] > words[i]) return 0xdeadu;
  return sum;
}

static u32 matrix_round(void) {
  for (int i = 0; i < MAT; i++)
    for (int j = 0; j < MAT; j++) {
      ma[i][j] = (int)(rnd() >> 24) - 128;
      mb[i][j] = (int)(rnd() >> 24) - 128;
    }
  for (int i = 0; i < MAT; i++)
    for (int j = 0; j < MAT; j++) {
      int s = 0;
      for (int k = 0; k < MAT; k++) s += ma[i][k] * mb[k][j];
      mc[i][j] = s;
    }
  u32 sum = 0;
  for (int i = 0; i < MAT; i++) sum = sum * 33 + (u32)mc[i][(i * 7) % MAT];
  return sum;
}

// Greedy LZ parse of a 64 KiB window: for each position the longest match
// among the last LZ_DEPTH with the same three-byte hash.
static u32 lz_round(const u8 *w) {
  for (u32 i = 0; i < LZ_HASH; i++) lz_head[i] = 0xffffu;
  u32 pos = 0, literals = 0, matched = 0, dist_sum = 0;
  while (pos + 3 <= LZ_BYTES) {
    const u32 h = ((u32)w[pos] << 8 ^ (u32)w[pos + 1] << 4 ^ w[pos + 2]) & (LZ_HASH - 1);
    u32 cand = lz_head[h], best = 0, best_dist = 0;
    const u32 room = LZ_BYTES - pos < 258 ? LZ_BYTES - pos : 258;
    for (int d = 0; d < LZ_DEPTH && cand != 0xffffu && cand < pos; d++) {
      u32 n = 0;
      while (n < room && w[cand + n] == w[pos + n]) n++;
      if (n > best) {
        best = n;
        best_dist = pos - cand;
      }
      const u32 next = lz_prev[cand];
      if (next >= cand) break;
      cand = next;
    }
    const u32 step = best >= 3 ? best : 1;
    for (u32 k = 0; k < step && pos + 3 <= LZ_BYTES; k++, pos++) {
      const u32 hk = ((u32)w[pos] << 8 ^ (u32)w[pos + 1] << 4 ^ w[pos + 2]) & (LZ_HASH - 1);
      lz_prev[pos] = lz_head[hk];
      lz_head[hk] = (u16)pos;
    }
    if (best >= 3) {
      matched += best;
      dist_sum += best_dist;
    } else {
      literals++;
    }
  }
  return literals * 65599u + matched * 31u + dist_sum;
}

// Open addressing with linear probes: inserts, look-ups that hit and miss,
// and deletions by tombstone, three quarters full at most.
static u32 hash_round(void) {
  for (u32 i = 0; i < HT_SIZE; i++) ht_key[i] = 0;
  u32 used = 0, found = 0, sum = 0;
  for (u32 op = 0; op < HT_OPS; op++) {
    const u32 r = rnd();
    const u32 key = ((r >> 12) & 0x3fffu) | 1;  // 0 is empty, 2 a tombstone: keys are odd
    u32 h = (key * 2654435761u) >> 20;
    const u32 kind = r & 3;
    if (kind <= 1 && used < HT_SIZE * 3 / 4) {  // insert or update
      u32 free_at = HT_SIZE;
      while (ht_key[h] != 0 && ht_key[h] != key) {
        if (ht_key[h] == 2 && free_at == HT_SIZE) free_at = h;
        h = (h + 1) & (HT_SIZE - 1);
      }
      if (ht_key[h] == key) {
        ht_val[h] += r;
      } else {
        if (free_at != HT_SIZE) h = free_at;
        ht_key[h] = key;
        ht_val[h] = r;
        used++;
      }
    } else {  // look up, and delete every other hit
      while (ht_key[h] != 0 && ht_key[h] != key) h = (h + 1) & (HT_SIZE - 1);
      if (ht_key[h] == key) {
        found++;
        sum += ht_val[h];
        if (kind == 3) {
          ht_key[h] = 2;
          used--;
        }
      }
    }
  }
  return sum ^ found << 16 ^ used;
}

int main(void) {
  seed = 0x12345678u;
  crc_init();
  u32 check = 0;
  for (u32 round = 0; round < ROUNDS; round++) {
    fill_data();
    check = check * 0x01000193u ^ crc32(data, DATA_BYTES);
    check = check * 0x01000193u ^ sort_round();
    check = check * 0x01000193u ^ matrix_round();
    check = check * 0x01000193u ^ lz_round(data + (round & 3) * LZ_BYTES);
    check = check * 0x01000193u ^ hash_round();
  }
  puts("mixed ");
  put_dec(ROUNDS);
  putc(' ');
  put_hex(check);
  puts("\r\n");
  return 0;
}
