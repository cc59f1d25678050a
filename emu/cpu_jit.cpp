// Host code's side of the executor: how loops and blocks are entered,
// counted, dropped and linked, whichever compiler wrote them. A word that
// control reaches other than from the word before it is counted (K_HOT,
// jit_mark) and compiled once hot (cpu_jit_block.cpp); a loop's closing
// branch is compiled when decoded (cpu_jit_loop.cpp). The compiled code
// calls back into the executor through jit_go and its kin, which follow a
// mode change, take exceptions and find the host code to go on in. A store
// over compiled words drops them (drop_jit); a full arena drops all
// (jit_drop_all). On a host with no code generator everything is
// interpreted and these only say so.
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include "cpu_jit.h"
#else
#include "cpu_impl.h"
#endif

namespace emu {

using namespace cpu_detail;

#if defined(__x86_64__)

void Cpu::Impl::JitArenaDeleter::operator()(JitArena *a) const { delete a; }

bool Cpu::Impl::jit_begin(CodePage &p) {
  if (!jit) {
    jit.reset(new JitArena(*this, cfg.host_code_room));
    jit_entry = jit->entry();
  }
  if (!jit->room(*this)) return false;
  jit_table(p);
  return true;
}

void Cpu::Impl::jit_drop_all() {
  for (auto &cp : code) {
    if (!cp || !cp->jt) continue;
    JitTable &t = *cp->jt;
    t.links.clear();
    for (unsigned i = 0; i < kPageOps; i++) {
      if (!t.fn[i]) continue;
      // Counted again from none: what was hot is compiled again once it
      // is hot again, into the room that is free now.
      if (cp->ops[i].h == handlers[K_JIT]) {
        cp->ops[i].h = handlers[K_HOT];
        t.hits[i] = 0;
      }
      t.fn[i] = nullptr;
    }
    cp->compiled = 0;
  }
}

#else  // no host code generator for this host: everything is interpreted

struct Cpu::Impl::JitArena {
  uint64_t links = 0, refills = 0;
};
void Cpu::Impl::JitArenaDeleter::operator()(JitArena *a) const { delete a; }
bool Cpu::Impl::jit_loop(CodePage &, unsigned) { return false; }
bool Cpu::Impl::jit_block(CodePage &, unsigned) { return false; }
void Cpu::Impl::jit_drop_all() {}
bool Cpu::Impl::jit_patch(JitTable &, JitLink &) { return false; }

#endif

uint64_t Cpu::host_code_links() const { return impl_->jit ? impl_->jit->links : 0; }
uint64_t Cpu::host_code_refills() const { return impl_->jit ? impl_->jit->refills : 0; }

uintptr_t Cpu::Impl::jit_go(JitState *s, uint32_t to, bool ret) {
  // The mode may have changed: the state's caches follow it, and the last
  // data pages, which were the old mode's, are forgotten.
  s->rc = rcache[mode];
  s->wc = wcache[mode];
  s->fc = fcache[mode];
  s->asid = asid_key;
  s->dtag = s->wtag = kJitNoPage;
  s->npc = to;
  if (to & 3) return 0;  // the executor raises the address error
  const FetchEntry &fe = fcache[mode][(to >> 12) & kXlatMask];
  if (fe.tag != ((to >> 12) | asid_key)) return 0;
  CodePage &p = *fe.page;
  if (&p == io_page.get()) return 0;
  const unsigned i = (to & 0xfff) >> 2;
  if (p.fns && p.fns[i]) {
    s->vbase = to & ~0xfffu;
    return reinterpret_cast<uintptr_t>(p.fns[i]);
  }
  // The word after a system call, where its handler returns, can start a
  // block, and so can the access a TLB exception's handler returns to (it
  // misses again each time the program touches a page no longer mapped).
  // Not every return's target: an interrupt's lands anywhere, and blocks
  // from there would only copy the ones already compiled.
  const void *const h = p.ops[i].h;
  if (h == handlers[K_DECODE] || h == handlers[K_HOT] || h == handlers[K_JIT] || i == 0) return 0;
  if (ret) {
    const unsigned code = (cause & CA_EXC) >> 2;
    if (code == EXC_MOD || code == EXC_TLBL || code == EXC_TLBS) {
      jit_mark(p, i);
      return 0;
    }
  }
  const void *before = p.ops[i - 1].h;
  if ((before == handlers[K_HOT] || before == handlers[K_JIT]) && p.jt) before = p.jt->orig[i - 1].get();
  if (before == handlers[K_SYSCALL]) jit_mark(p, i);
  return 0;
}

uintptr_t Cpu::Impl::jit_go_to(Impl *cpu, JitState *s, uint32_t to) { return cpu->jit_go(s, to); }
uintptr_t Cpu::Impl::jit_return_to(Impl *cpu, JitState *s, uint32_t to) { return cpu->jit_go(s, to, true); }

uint32_t Cpu::Impl::jit_tlb_op(Impl *cpu, JitState *s, uint32_t kind) {
  if (kind == K_TLBP) {
    cpu->tlbp();
    return 1;
  }
  if (!cpu->tlbw(kind == K_TLBWR ? cpu->random : cpu->index & cpu->index_mask)) return 0;
  if (kind == K_TLBWR) cpu->step_random();
  // What the write may have unmapped: the last data pages; the executor
  // forgets its own when the host code returns.
  s->dtag = s->wtag = kJitNoPage;
  cpu->jit_tlb_changed = true;
  return 1;
}

uintptr_t Cpu::Impl::jit_data_miss(Impl *cpu, JitState *s, uint32_t va, uint32_t where) {
  switch (cpu->data_miss(va, where & kJitStore ? Acc::store : Acc::load)) {
    case Miss::filled:
      return kJitRetry;
    case Miss::slow:
      return kJitStop;
    case Miss::fault:
      break;
  }
  const uint32_t at = s->vbase + 4 * (where & 0x3ffu);
  return cpu->jit_go(s, cpu->take_exception(cpu->f_code, at, (where & kJitBd) != 0, cpu->f_refill));
}

uintptr_t Cpu::Impl::jit_syscall(Impl *cpu, JitState *s, uint32_t at) {
  return cpu->jit_go(s, cpu->take_exception(EXC_SYS, at, false, false));
}

uintptr_t Cpu::Impl::jit_eret(Impl *cpu, JitState *s) {
  const uint32_t to = cpu->do_eret();
  const uint32_t st = cpu->status;
  const uintptr_t fn = cpu->jit_go(s, to, true);
  return cpu->attention_at(st) ? 1 : fn;
}

namespace {
// The host code at e is gone: jumps from it are forgotten, jumps to it go
// back to their lookups.
void drop_links(JitTable &t, unsigned e) {
  for (size_t i = 0; i < t.links.size();) {
    JitLink &l = t.links[i];
    if (l.from == e) {
      l = t.links.back();
      t.links.pop_back();
      continue;
    }
    if (l.to == e && l.patched) {
      const int32_t none = 0;
      std::memcpy(l.site, &none, 4);
      l.patched = false;
    }
    i++;
  }
}
}  // namespace

JitTable &Cpu::Impl::jit_table(CodePage &p) {
  if (!p.jt) {
    p.jt = std::make_unique<JitTable>();
    p.fns = p.jt->fn;
  }
  return *p.jt;
}

void Cpu::Impl::jit_mark(CodePage &p, unsigned at) {
  if (p.jt && p.jt->hits[at] == kJitNever) return;
  JitTable &t = jit_table(p);
  t.orig[at] = p.ops[at].h;
  t.hits[at] = 0;
  p.ops[at].h = handlers[K_HOT];
}

void Cpu::Impl::jit_target(CodePage &p, unsigned at) {
  if (p.jt && p.jt->hits[at] == kJitNever) return;
  jit_table(p).hits[at] = kJitTarget;
}

void Cpu::Impl::jit_enter(CodePage &p, unsigned at, unsigned end, JitFn fn) {
  JitTable &t = jit_table(p);
  if (p.ops[at].h != handlers[K_HOT]) t.orig[at] = p.ops[at].h;
  if (t.fn[at]) drop_links(t, at);
  t.fn[at] = fn;
  t.end[at] = uint16_t(end);
  p.compiled++;
  jit_compiled++;
  p.ops[at].h = handlers[K_JIT];
}

void Cpu::Impl::jit_link(CodePage &p, unsigned at, const std::vector<std::pair<uint8_t *, unsigned>> &sites) {
  JitTable &t = *p.jt;
  for (auto [site, to] : sites) t.links.push_back({site, uint16_t(at), uint16_t(to), false});
  for (JitLink &l : t.links)
    if (!l.patched && (l.from == at || l.to == at) && t.fn[l.to] && t.fn[l.from]) l.patched = jit_patch(t, l);
}


void Cpu::Impl::drop_jit(CodePage &p, unsigned first, unsigned last) {
  JitTable &t = *p.jt;
  std::memset(t.hits + first, 0, last - first + 1);  // new words: worth a try again
  if (!p.compiled) return;
  for (unsigned e = first >= kJitMaxSpan ? first - kJitMaxSpan : 0; e <= last && e < kPageOps; e++) {
    if (!t.fn[e] || t.end[e] <= first) continue;
    drop_links(t, e);
    t.fn[e] = nullptr;
    p.compiled--;
    if (p.ops[e].h == handlers[K_JIT]) {
      p.ops[e].h = handlers[K_DECODE];
      p.decoded--;
    }
  }
}

}  // namespace emu
