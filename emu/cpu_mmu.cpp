// Address translation, the joint TLB, the slow memory paths and the
// bookkeeping of decoded code pages.
#include <algorithm>

#include "cpu_impl.h"

namespace emu {

using namespace cpu_detail;

namespace {

// A store into a code page beyond this many, without the page being entered
// by a fetch in between, drops all of its decoded code: the page now holds
// data (a freed code page reused, or data sharing a page with code).
constexpr uint32_t kCodeStoreLimit = 256;

// RAM answers inside the window unless the address falls in the gap
// between the RAM's end and its repeat period.
inline bool in_ram(uint32_t pa, uint32_t ram_size, uint32_t ram_mask) {
  return ram_size != 0 && pa < Bus::kRamWindow && (pa & ram_mask) < ram_size;
}

}  // namespace

bool Cpu::Impl::xlat_core(uint32_t va, Acc acc, uint32_t &pa, unsigned &code, bool &refill,
                          bool as_kernel) const {
  const bool store = acc == Acc::store;
  const bool kernel = this->kernel || as_kernel;
  refill = false;
  if (int32_t(va) >= 0) {  // kuseg
    if (status & ST_ERL) {
      pa = va;
      return true;
    }
  } else if (va < 0xc0000000u) {  // kseg0, kseg1
    if (!kernel) goto address_error;
    pa = va & 0x1fffffffu;
    return true;
  } else if (va < 0xe0000000u) {  // ksseg / sseg
    if (!kernel && mode != 1) goto address_error;
  } else if (!kernel) {  // kseg3
    goto address_error;
  }
  {
    const uint8_t asid = uint8_t(entryhi & 0xff);
    for (unsigned i = 0; i < ntlb; i++) {
      const TlbEntry &e = tlb[i];
      const uint32_t span = e.mask | 0x1fffu;  // bytes of the pair, minus one
      if ((va & ~span) != e.vpn2) continue;
      if (!e.g && e.asid != asid) continue;
      const uint32_t page = (span + 1) >> 1;
      const uint32_t lo = (va & page) ? e.lo1 : e.lo0;
      if (!(lo & 2)) {
        code = store ? EXC_TLBS : EXC_TLBL;
        return false;
      }
      if (store && !(lo & 4)) {
        code = EXC_MOD;
        return false;
      }
      pa = (((lo & ~0x3fu) << 6) & ~(page - 1)) | (va & (page - 1));
      return true;
    }
    code = store ? EXC_TLBS : EXC_TLBL;
    refill = true;
    return false;
  }
address_error:
  code = store ? EXC_ADES : EXC_ADEL;
  return false;
}

bool Cpu::Impl::translate(uint32_t va, Acc acc, uint32_t &pa, uint32_t bad) {
  unsigned code;
  bool refill;
  if (xlat_core(va, acc, pa, code, refill)) return true;
  f_code = code;
  f_refill = refill;
  badvaddr = bad;
  if (code <= EXC_TLBS) {
    context = (context & 0xff800000u) | ((bad >> 9) & 0x007ffff0u);
    entryhi = (bad & 0xffffe000u) | (entryhi & 0xffu);
  }
  return false;
}

bool Cpu::Impl::data_watch_hit(uint32_t va, Acc acc) {
  const uint32_t need = acc == Acc::store ? 1u : 2u;  // W, R
  const uint8_t asid = uint8_t(entryhi & 0xff);
  bool hit = false;
  for (unsigned i = 2; i < kWatchPairs; i++) {
    if (!(watchlo[i] & need)) continue;
    const uint32_t ignore = (watchhi[i] & 0xff8u) | 7u;
    if ((va | ignore) != ((watchlo[i] & ~7u) | ignore)) continue;
    if (!(watchhi[i] & (1u << 30)) && ((watchhi[i] >> 16) & 0xff) != asid) continue;
    watchhi[i] |= need;
    hit = true;
  }
  if (!hit) return false;
  if (status & (ST_EXL | ST_ERL)) {  // taken once the exception level is left
    cause |= CA_WP;
    return false;
  }
  return true;
}

bool Cpu::Impl::fetch_watch_hit(uint32_t va) {
  const uint8_t asid = uint8_t(entryhi & 0xff);
  bool hit = false;
  for (unsigned i = 0; i < 2; i++) {
    if (!(watchlo[i] & 4u)) continue;
    const uint32_t ignore = (watchhi[i] & 0xff8u) | 7u;
    if ((va | ignore) != ((watchlo[i] & ~7u) | ignore)) continue;
    if (!(watchhi[i] & (1u << 30)) && ((watchhi[i] >> 16) & 0xff) != asid) continue;
    watchhi[i] |= 4u;
    hit = true;
  }
  if (!hit) return false;
  if (status & (ST_EXL | ST_ERL)) {
    cause |= CA_WP;
    return false;
  }
  return true;
}

bool Cpu::Impl::load_slow(uint32_t va, unsigned size, uint32_t &v, uint32_t bad) {
  if (data_watch && data_watch_hit(va, Acc::load)) {
    f_code = EXC_WATCH;
    f_refill = false;
    return false;
  }
  uint32_t pa;
  if (!translate(va, Acc::load, pa, bad)) return false;
  last_load_pa = pa;
  if (in_ram(pa, ram_size, ram_mask)) {
    const uint8_t *p = ram + (pa & ram_mask);
    if (size == 4)
      v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    else if (size == 2)
      v = uint32_t(p[0]) << 8 | p[1];
    else
      v = p[0];
    if (!data_watch) {
      XlatEntry &e = rcache[mode][(va >> 12) & kXlatMask];
      e.tag = (va >> 12) | asid_key;
      e.base = reinterpret_cast<uintptr_t>(ram + (pa & ram_mask & ~0xfffu)) - (va & ~0xfffu);
    }
    return true;
  }
  uint32_t val = 0;
  if (bus.read(pa, size, val) == BusResult::bus_error) {
    f_code = EXC_DBE;
    f_refill = false;
    return false;
  }
  v = size == 4 ? val : size == 2 ? (val & 0xffff) : (val & 0xff);
  return true;
}

// Watch check and translation shared by every slow store; false with the
// fault recorded when the store must not happen.
bool Cpu::Impl::store_translate(uint32_t va, uint32_t bad, uint32_t &pa) {
  if (data_watch && data_watch_hit(va, Acc::store)) {
    f_code = EXC_WATCH;
    f_refill = false;
    return false;
  }
  return translate(va, Acc::store, pa, bad);
}

// A store of n bytes at RAM offset off is about to land: drop the decoded
// instructions it overwrites. Returns the page's decoded-code record, if any.
CodePage *Cpu::Impl::ram_store_prepare(uint32_t off, unsigned n) {
  CodePage *cp = code[off >> 12].get();
  if (cp && cp->decoded) {
    invalidate_ram(off, n);
    if (++cp->stores > kCodeStoreLimit) reset_code_page(*cp);
  }
  return cp;
}

bool Cpu::Impl::store_slow(uint32_t va, unsigned size, uint32_t v, uint32_t bad) {
  uint32_t pa;
  if (!store_translate(va, bad, pa)) return false;
  if (in_ram(pa, ram_size, ram_mask)) {
    const uint32_t off = pa & ram_mask;
    CodePage *cp = ram_store_prepare(off, size);
    uint8_t *p = ram + off;
    if (size == 4) {
      p[0] = uint8_t(v >> 24);
      p[1] = uint8_t(v >> 16);
      p[2] = uint8_t(v >> 8);
      p[3] = uint8_t(v);
    } else if (size == 2) {
      p[0] = uint8_t(v >> 8);
      p[1] = uint8_t(v);
    } else {
      p[0] = uint8_t(v);
    }
    if (!data_watch && (!cp || !cp->decoded)) {
      XlatEntry &e = wcache[mode][(va >> 12) & kXlatMask];
      e.tag = (va >> 12) | asid_key;
      e.base = reinterpret_cast<uintptr_t>(ram + (off & ~0xfffu)) - (va & ~0xfffu);
    }
    return true;
  }
  const uint32_t val = size == 4 ? v : size == 2 ? (v & 0xffff) : (v & 0xff);
  if (bus.write(pa, size, val) == BusResult::bus_error) {
    f_code = EXC_DBE;
    f_refill = false;
    return false;
  }
  return true;
}

bool Cpu::Impl::store_bytes(uint32_t va, const uint8_t *bytes, unsigned n, uint32_t bad) {
  uint32_t pa;
  if (!store_translate(va, bad, pa)) return false;
  if (in_ram(pa, ram_size, ram_mask)) {
    const uint32_t off = pa & ram_mask;
    ram_store_prepare(off, n);
    std::memcpy(ram + off, bytes, n);
    return true;
  }
  if (n == 4) {
    const uint32_t w =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    if (bus.write(pa, 4, w) == BusResult::bus_error) {
      f_code = EXC_DBE;
      f_refill = false;
      return false;
    }
    return true;
  }
  for (unsigned i = 0; i < n; i++) {
    if (bus.write(pa + i, 1, bytes[i]) == BusResult::bus_error) {
      f_code = EXC_DBE;
      f_refill = false;
      return false;
    }
  }
  return true;
}

Cpu::Impl::Miss Cpu::Impl::data_miss(uint32_t va, Acc acc) {
  if (data_watch) return Miss::slow;
  uint32_t pa;
  if (!translate(va, acc, pa, va)) return Miss::fault;
  if (!in_ram(pa, ram_size, ram_mask)) return Miss::slow;
  const uint32_t off = pa & ram_mask;
  XlatEntry *cache = rcache[mode];
  if (acc == Acc::store) {
    const CodePage *cp = code[off >> 12].get();
    if (cp && cp->decoded) return Miss::slow;  // the slow store counts it
    cache = wcache[mode];
  }
  XlatEntry &e = cache[(va >> 12) & kXlatMask];
  e.tag = (va >> 12) | asid_key;
  e.base = reinterpret_cast<uintptr_t>(ram + (off & ~0xfffu)) - (va & ~0xfffu);
  return Miss::filled;
}

bool Cpu::Impl::probe_only(uint32_t va, Acc acc) {
  uint32_t pa;
  return translate(va, acc, pa, va);
}

Cpu::Impl::CodePage *Cpu::Impl::code_page(uint32_t ram_page) {
  std::unique_ptr<CodePage> &slot = code[ram_page];
  if (!slot) {
    slot = std::make_unique<CodePage>();
    for (unsigned i = 0; i < kPageOps; i++) slot->ops[i].h = handlers[K_DECODE];
    slot->ops[kPageOps].h = handlers[K_PAGE_END];
    slot->ops[kPageOps + 1].h = handlers[K_PAGE_END];
    slot->host = ram + ram_page * 4096u;
  }
  return slot.get();
}

void Cpu::Impl::reset_code_page(CodePage &p) {
  if (p.jt) drop_jit(p, 0, kPageOps - 1);
  for (unsigned i = 0; i < kPageOps; i++) p.ops[i].h = handlers[K_DECODE];
  p.decoded = 0;
  p.stores = 0;
}

void Cpu::Impl::invalidate_ram(uint32_t off, uint32_t len) {
  if (ram_size == 0 || len == 0) return;
  off &= ram_mask;
  if (len > ram_size) len = ram_size;
  const void *decode_h = handlers[K_DECODE];
  while (len) {
    const uint32_t page = off >> 12, in = off & 0xfff;
    const uint32_t chunk = std::min<uint32_t>(len, 4096 - in);
    CodePage *cp = page < code.size() ? code[page].get() : nullptr;
    if (cp && cp->decoded) {
      if (chunk == 4096) {
        reset_code_page(*cp);
      } else {
        // The operation before the first word may have taken that word in
        // with it (a jump's delay slot, lui/ori): it is decoded again too.
        const uint32_t first = in >= 4 ? (in >> 2) - 1 : 0, last = (in + chunk - 1) >> 2;
        if (cp->jt) drop_jit(*cp, first, last);
        for (uint32_t i = first; i <= last; i++) {
          if (cp->ops[i].h != decode_h) {
            cp->ops[i].h = decode_h;
            cp->decoded--;
          }
        }
      }
    }
    len -= chunk;
    off = (off + chunk) & ram_mask;
  }
}

Cpu::Impl::CodePage *Cpu::Impl::fetch_slow(uint32_t va) {
  uint32_t pa;
  if (!translate(va, Acc::fetch, pa, va)) return nullptr;
  if (in_ram(pa, ram_size, ram_mask)) {
    CodePage *cp = code_page((pa & ram_mask) >> 12);
    FetchEntry &e = fcache[mode][(va >> 12) & kXlatMask];
    e.tag = (va >> 12) | asid_key;
    e.page = cp;
    return cp;
  }
  // Executing from a device (flash, boot ROM): fetched and decoded one word at
  // a time; the sentinel after it makes the next instruction fetch again.
  uint32_t w = 0;
  if (bus.read(pa, 4, w) == BusResult::bus_error) {
    f_code = EXC_IBE;
    f_refill = false;
    return nullptr;
  }
  const unsigned idx = (va & 0xfff) >> 2;
  io_word = w;
  decode(w, io_page->ops[idx], idx);
  io_page->ops[idx + 1].h = handlers[K_PAGE_END];
  return io_page.get();
}

void Cpu::Impl::flush_xlat() {
  for (unsigned m = 0; m < kModes; m++) {
    for (unsigned i = 0; i < kXlatSize; i++) {
      rcache[m][i].tag = kNoTag;
      wcache[m][i].tag = kNoTag;
      fcache[m][i].tag = kNoTag;
    }
  }
}

void Cpu::Impl::flush_wcache() {
  for (unsigned m = 0; m < kModes; m++)
    for (unsigned i = 0; i < kXlatSize; i++) wcache[m][i].tag = kNoTag;
}

// Drops the cached translations an entry may have produced (any ASID).
void Cpu::Impl::invalidate_xlat_entry(const TlbEntry &e) {
  if (e.mask != 0) {
    flush_xlat();
    return;
  }
  for (uint32_t vpn = e.vpn2 >> 12; vpn <= (e.vpn2 >> 12) + 1; vpn++) {
    const unsigned i = vpn & kXlatMask;
    for (unsigned m = 0; m < kModes; m++) {
      if ((rcache[m][i].tag & 0xfffffu) == vpn) rcache[m][i].tag = kNoTag;
      if ((wcache[m][i].tag & 0xfffffu) == vpn) wcache[m][i].tag = kNoTag;
      if ((fcache[m][i].tag & 0xfffffu) == vpn) fcache[m][i].tag = kNoTag;
    }
  }
}

void Cpu::Impl::tlb_reset() {
  // Distinct unmapped-segment tags, so the reset contents never match a
  // mapped address and never count as duplicates.
  for (unsigned i = 0; i < 64; i++) tlb[i] = TlbEntry{0x80000000u + i * 0x2000u, 0, 0, 0, 0, false};
}

void Cpu::Impl::tlbp() {
  const uint32_t vpn2 = entryhi & 0xffffe000u;
  const uint8_t asid = uint8_t(entryhi & 0xff);
  for (unsigned i = 0; i < ntlb; i++) {
    const TlbEntry &e = tlb[i];
    if ((vpn2 & ~(e.mask | 0x1fffu)) != e.vpn2) continue;
    if (!e.g && e.asid != asid) continue;
    index = i;
    return;
  }
  index = 0x80000000u;
}

void Cpu::Impl::tlbr() {
  const TlbEntry &e = tlb[(index & index_mask) % ntlb];
  entryhi = e.vpn2 | e.asid;
  pagemask = e.mask;
  entrylo0 = e.lo0 | (e.g ? 1u : 0u);
  entrylo1 = e.lo1 | (e.g ? 1u : 0u);
  asid_key = uint32_t(e.asid) << 20;
}

bool Cpu::Impl::tlbw(unsigned idx) {
  idx %= ntlb;
  TlbEntry ne;
  ne.mask = pagemask;
  ne.vpn2 = entryhi & 0xffffe000u & ~pagemask;
  ne.asid = uint8_t(entryhi & 0xff);
  ne.g = (entrylo0 & entrylo1 & 1u) != 0;
  ne.lo0 = entrylo0 & ~1u;
  ne.lo1 = entrylo1 & ~1u;
  // Like the 24K and 74K, refuse a write that would make two entries match
  // one address: machine check, with Status.TS set.
  for (unsigned j = 0; j < ntlb; j++) {
    if (j == idx) continue;
    const TlbEntry &o = tlb[j];
    const uint32_t span = o.mask | ne.mask | 0x1fffu;
    if (((o.vpn2 ^ ne.vpn2) & ~span) != 0) continue;
    if (!o.g && !ne.g && o.asid != ne.asid) continue;
    status |= ST_TS;
    return false;
  }
  invalidate_xlat_entry(tlb[idx]);
  tlb[idx] = ne;
  return true;
}

}  // namespace emu
