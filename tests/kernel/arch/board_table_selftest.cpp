// The board lists against the board table: every list is some row's set-up,
// its records are whole, and each row's addresses, calibration blocks and
// MAC order are printed for tests/boot/test_board_table.py to hold against
// the emulator's machine table.
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/mips_machine.h>

#include "../../arch/mips/ath79/board_desc.h"

namespace {

using namespace ath79_board;

constexpr unsigned kMaxFacts = 16;

struct facts {
  u32 mac[kMaxFacts], cal[kMaxFacts], pcical[kMaxFacts], mactext[kMaxFacts];
  unsigned nr_mac = 0, nr_cal = 0, nr_pcical = 0, nr_mactext = 0;
  int eth[kMaxFacts];
  unsigned nr_eth = 0;
  int cmdline = 0;  // ports addressed from the boot loader's "ethaddr="
  int calls = 0;    // steps of the board's own
  bool whole = true;
};

void add_once(u32 *set, unsigned &n, u32 v, facts &f) {
  for (unsigned i = 0; i < n; i++)
    if (set[i] == v) return;
  if (n == kMaxFacts) {
    f.whole = false;
    return;
  }
  set[n++] = v;
}

void note_mac(const mac_source &m, facts &f) {
  if (m.kind == mac_source::kAt || m.kind == mac_source::kStored || m.kind == mac_source::kStoredLocal)
    add_once(f.mac, f.nr_mac, m.addr, f);
  if (m.kind == mac_source::kCmdline || m.kind == mac_source::kCmdlineLocal) f.cmdline++;
  if (m.kind == mac_source::kText) add_once(f.mactext, f.nr_mactext, m.addr, f);
}

void walk(const board_desc &d, facts &f, int depth) {
  if (depth > 4 || !d.steps) {
    f.whole = false;
    return;
  }
  for (const board_step *s = d.steps; s != d.steps + d.n; s++) {
    switch (s->kind) {
      case board_step::kFlash:
      case board_step::kFlashPair:
        if (!s->flash) f.whole = false;
        break;
      case board_step::kLeds:
        if (!s->leds || !s->n) f.whole = false;
        break;
      case board_step::kButtons:
        if (!s->buttons.list || !s->n) f.whole = false;
        break;
      case board_step::kMdioInfo:
        if (!s->mdio_info || !s->n) f.whole = false;
        break;
      case board_step::kMdio0Chip:
        if (!s->mdio0_chip.pdata) f.whole = false;
        break;
      case board_step::kWmac:
      case board_step::kPciWmac:
        if (s->wmac.cal)
          add_once(s->kind == board_step::kWmac ? f.cal : f.pcical,
                   s->kind == board_step::kWmac ? f.nr_cal : f.nr_pcical, s->wmac.cal, f);
        note_mac(s->wmac.mac, f);
        break;
      case board_step::kPciWmacPair:
        for (u32 cal : s->pci_wmac_pair.cal) add_once(f.pcical, f.nr_pcical, cal, f);
        for (u32 mac : s->pci_wmac_pair.mac)
          if (mac) add_once(f.mac, f.nr_mac, mac, f);  // 0: the radio keeps its own
        break;
      case board_step::kI2c:
      case board_step::kSpi:
        if (!s->n) f.whole = false;
        break;
      case board_step::kEth:
        if (s->eth.id > 1 || f.nr_eth == kMaxFacts) {
          f.whole = false;
          break;
        }
        f.eth[f.nr_eth++] = s->eth.id;
        note_mac(s->eth.mac, f);
        break;
      case board_step::kEthRecord:
        note_mac(s->eth.mac, f);
        break;
      case board_step::kCall:
        if (!s->fn) f.whole = false;
        f.calls++;
        break;
      case board_step::kSteps:
        walk({s->steps.list, s->n}, f, depth + 1);
        break;
      case board_step::kStepsIf:
        if (!s->steps_if.test) f.whole = false;
        f.calls++;
        walk({s->steps_if.list, s->n}, f, depth + 1);
        break;
      default:
        break;
    }
  }
}

void print_set(const char *key, const u32 *v, unsigned n) {
  printk(KERN_CONT " %s=", key);
  for (unsigned i = 0; i < n; i++) printk(KERN_CONT "%s0x%08x", i ? "," : "", v[i]);
}

}  // namespace

SELFTEST(board_table, every_list_is_a_row) {
  unsigned lists = 0;
  for (const board_entry *e = __ath79_boards_start; e != __ath79_boards_end; e++) {
    lists++;
    bool found = false;
    for (const mips_machine *m = __machines_start; m != __machines_end; m++)
      if (m->setup == e->setup) found = true;
    EXPECT_TRUE(found);
    EXPECT_TRUE(e->desc.n > 0);
  }
  EXPECT_TRUE(lists > 0);
}

// The facts are printed when the case is named itself: the run of every
// case on every machine only checks the lists are whole.
SELFTEST(board_table, row_facts) {
  const bool print = selftest_named("board_table.row_facts");
  for (const mips_machine *m = __machines_start; m != __machines_end; m++) {
    if (!m->setup || m->type == 0) continue;  // the device-tree and generic rows
    const board_desc *d = board_of(m->setup);
    if (!d) {
      if (print) printk("# row %s code\n", m->id);
      continue;
    }
    facts f;
    walk(*d, f, 0);
    EXPECT_TRUE(f.whole);
    if (!print) continue;
    printk("# row %s", m->id);
    print_set("mac", f.mac, f.nr_mac);
    print_set("cal", f.cal, f.nr_cal);
    print_set("pcical", f.pcical, f.nr_pcical);
    print_set("mactext", f.mactext, f.nr_mactext);
    printk(KERN_CONT " eth=");
    for (unsigned i = 0; i < f.nr_eth; i++) printk(KERN_CONT "%s%d", i ? "," : "", f.eth[i]);
    printk(KERN_CONT " cmdline=%d calls=%d\n", f.cmdline, f.calls);
  }
}
