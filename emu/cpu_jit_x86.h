// The x86-64 encoder host code is written with: the host's registers and
// condition codes, and an Emitter that appends instructions at p. Its
// contract: each call writes exactly the bytes its comment names (no
// padding, no reordering), jumps are rel32 to be patched (patch) once their
// target is known, and relative offsets are taken between two places the
// same distance apart in the view written and the view run. It knows the
// guest only as far as both compilers address it the same way: the guest's
// big-endian loads and stores at [rdx + rax], the state's translation
// caches (cache_probe, cache_take) and the data pages a loop or block keeps
// in the state (DataSlot). Nothing here allocates or decides: the loop
// compiler (cpu_jit_loop.cpp) and the block compiler (cpu_jit_block.cpp)
// choose what to write.
#pragma once
#if defined(__x86_64__)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cpu_impl.h"

namespace emu::jit {

using namespace cpu_detail;

// Host registers (x86-64 numbering). rdi holds the register file, rsi the
// state, rbp the budget (the state's left, loaded and stored by the way
// in); eax, ecx and edx are scratch; r15b keeps a branch's decision across
// its delay slot.
constexpr unsigned RAX = 0, RCX = 1, RDX = 2, RBX = 3, RBP = 5, RSI_REG = 6, R15 = 15;
constexpr unsigned R8 = 8, R9 = 9, R10 = 10;

// x86 condition codes.
constexpr unsigned CC_O = 0, CC_B = 2, CC_AE = 3, CC_BE = 6, CC_E = 4, CC_NE = 5, CC_L = 0xc, CC_GE = 0xd, CC_LE = 0xe, CC_G = 0xf;

struct DataSlot;

struct Emitter {
  uint8_t *p;
  static constexpr unsigned RAX_ = 0;

  // The guest's big-endian load of kind k from [rdx + rax] into eax, and
  // its store of ecx there (loops and blocks address data the same way).
  void load_at_base(Kind k) {
    if (k == K_LW) {
      bytes({0x8b, 0x04, 0x02, 0x0f, 0xc8});  // mov eax, [rdx + rax]; bswap eax
    } else if (k == K_LH || k == K_LHU) {
      bytes({0x0f, 0xb7, 0x04, 0x02, 0x66, 0xc1, 0xc0, 0x08});  // movzx eax, word; rol ax, 8
      bytes({0x0f, uint8_t(k == K_LH ? 0xbf : 0xb7), 0xc0});    // movsx / movzx eax, ax
    } else {
      bytes({0x0f, uint8_t(k == K_LB ? 0xbe : 0xb6), 0x04, 0x02});  // movsx / movzx eax, byte
    }
  }
  // The same load straight into host register r.
  void load_into(Kind k, unsigned r) {
    if (r == RAX_) {
      load_at_base(k);
      return;
    }
    rex(false, r, 0);
    if (k == K_LW)
      b(0x8b);  // mov r, [rdx + rax]
    else
      bytes({0x0f, uint8_t(k == K_LB ? 0xbe : k == K_LBU ? 0xb6 : 0xb7)});  // movsx / movzx r, byte / word
    bytes({uint8_t(0x04 | (r & 7) << 3), 0x02});
    if (k == K_LW) {
      rex(false, 0, r);
      bytes({0x0f, uint8_t(0xc8 | (r & 7))});  // bswap r
    } else if (k == K_LH || k == K_LHU) {
      b(0x66);
      rex(false, 0, r);
      bytes({0xc1, uint8_t(0xc0 | (r & 7)), 0x08});  // rol r16, 8
      if (k == K_LH) {
        rex(false, r, r);
        bytes({0x0f, 0xbf, uint8_t(0xc0 | (r & 7) << 3 | (r & 7))});  // movsx r, r16
      }
    }
  }
  void store_at_base(Kind k) {
    if (k == K_SW)
      bytes({0x0f, 0xc9, 0x89, 0x0c, 0x02});  // bswap ecx; mov [rdx + rax], ecx
    else if (k == K_SH)
      bytes({0x66, 0xc1, 0xc1, 0x08, 0x66, 0x89, 0x0c, 0x02});  // rol cx, 8; mov word
    else
      bytes({0x88, 0x0c, 0x02});  // mov byte [rdx + rax], cl
  }

  // The mode's translation cache for the guest address in eax: rdx at its
  // entry, flags equal when the entry holds the address's page.
  void cache_probe(bool store) {
    rr(0x89, RCX, RAX);
    shift(5, RCX, 12);
    bytes({0x89, 0xca, 0x81, 0xe2});  // mov edx, ecx; and edx, the cache's mask
    d32(kXlatMask);
    shift(4, RDX, 4);                                   // the entry's offset
    bytes({0x48, 0x03, 0x56, uint8_t(store ? 40 : 32)});  // add rdx, [rsi + cache]
    bytes({0x0b, 0x4e, 48, 0x3b, 0x0a});                // or ecx, [rsi + asid]; cmp ecx, [rdx]
  }
  // The entry found becomes the page of a data slot (the last data page of
  // its kind, or an access's own).
  void cache_take(const struct DataSlot &d);

  void b(uint8_t x) { *p++ = x; }
  void bytes(std::initializer_list<uint8_t> l) {
    for (uint8_t x : l) b(x);
  }
  void d32(uint32_t x) {
    std::memcpy(p, &x, 4);
    p += 4;
  }
  void rex(bool w, unsigned reg, unsigned rm) {
    const uint8_t v = uint8_t(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) | (rm >> 3));
    if (v != 0x40) b(v);
  }
  // opc r/m32, r32 with both in registers (mov 89, add 01, or 09, and 21,
  // sub 29, xor 31, cmp 39, test 85).
  void rr(uint8_t opc, unsigned rm, unsigned reg) {
    rex(false, reg, rm);
    b(opc);
    b(uint8_t(0xc0 | (reg & 7) << 3 | (rm & 7)));
  }
  // 81 /ext r/m32, imm32 (add 0, or 1, and 4, sub 5, xor 6, cmp 7).
  void ri(unsigned ext, unsigned rm, uint32_t imm) {
    rex(false, 0, rm);
    b(0x81);
    b(uint8_t(0xc0 | ext << 3 | (rm & 7)));
    d32(imm);
  }
  void mov_ri(unsigned r, uint32_t imm) {
    rex(false, 0, r);
    b(uint8_t(0xb8 | (r & 7)));
    d32(imm);
  }
  // C1 /ext r/m32, imm8 (shl 4, shr 5, sar 7).
  void shift(unsigned ext, unsigned r, unsigned n) {
    rex(false, 0, r);
    b(0xc1);
    b(uint8_t(0xc0 | ext << 3 | (r & 7)));
    b(uint8_t(n));
  }
  // mov r32, [rdi + 4g] and mov [rdi + 4g], r32.
  void load_reg(unsigned r, unsigned g) {
    rex(false, r, 7);
    b(0x8b);
    b(uint8_t(0x47 | (r & 7) << 3));
    b(uint8_t(4 * g));
  }
  void store_reg(unsigned g, unsigned r) {
    rex(false, r, 7);
    b(0x89);
    b(uint8_t(0x47 | (r & 7) << 3));
    b(uint8_t(4 * g));
  }
  void push(unsigned r) {
    if (r >= 8) b(0x41);
    b(uint8_t(0x50 | (r & 7)));
  }
  void pop(unsigned r) {
    if (r >= 8) b(0x41);
    b(uint8_t(0x58 | (r & 7)));
  }
  // jcc rel32 / jmp rel32 to be patched; returns where the offset goes.
  uint8_t *jmp() {
    b(0xe9);
    uint8_t *at = p;
    d32(0);
    return at;
  }
  uint8_t *jcc(unsigned cc) {
    bytes({0x0f, uint8_t(0x80 | cc)});
    uint8_t *at = p;
    d32(0);
    return at;
  }
  // On into the host code the entry at slot holds, when it holds some
  // (rcx is lost); on after this when it is null.
  void jump_through(const void *slot) {
    bytes({0x48, 0xb9});  // mov rcx, imm64
    const uint64_t a = reinterpret_cast<uintptr_t>(slot);
    std::memcpy(p, &a, 8);
    p += 8;
    bytes({0x48, 0x8b, 0x09, 0x48, 0x85, 0xc9, 0x74, 0x02, 0xff, 0xe1});  // mov rcx, [rcx]; test; jz +2; jmp rcx
  }
  static void patch(uint8_t *at, const uint8_t *to) {
    const int32_t rel = int32_t(to - (at + 4));
    std::memcpy(at, &rel, 4);
  }
};

using LinkSites = std::vector<std::pair<uint8_t *, unsigned>>;
// A jump to be made direct once its target has host code: for now on to
// the lookup right after it.
inline void link_site(Emitter &e, LinkSites &sites, unsigned to) {
  e.b(0xe9);  // jmp rel32
  sites.push_back({e.p, to});
  e.d32(0);
}

// Where an access looks for its page first: in the state, a tag (the
// page's virtual base) and the host base of that page. Every access shares
// the last data page of its kind, or a loop's access has one of its own
// (JitState::site), so that accesses to two pages in one round both hit.
struct DataSlot {
  int32_t tag, base;  // offsets in the state
};
inline DataSlot shared_slot(bool store) { return store ? DataSlot{12, 24} : DataSlot{8, 16}; }
inline DataSlot site_slot(unsigned i) {
  return {int32_t(offsetof(JitState, site) + i * sizeof(JitState::site[0])),
          int32_t(offsetof(JitState, site) + i * sizeof(JitState::site[0]) + 8)};
}
// op r32, [rsi + disp32] with ModRM mod 10, rm 110.
inline void rsi_disp(Emitter &e, uint8_t opc, unsigned reg, int32_t disp, bool wide) {
  e.rex(wide, reg, RSI_REG);
  e.b(opc);
  e.b(uint8_t(0x86 | (reg & 7) << 3));
  e.d32(uint32_t(disp));
}

inline void Emitter::cache_take(const DataSlot &d) {
  bytes({0x48, 0x8b, 0x52, 0x08});  // mov rdx, [rdx + 8]
  rsi_disp(*this, 0x89, RDX, d.base, true);  // mov [rsi + base], rdx
  rr(0x89, RCX, RAX);
  ri(4, RCX, ~0xfffu);
  rsi_disp(*this, 0x89, RCX, d.tag, false);  // mov [rsi + tag], ecx
}

}  // namespace emu::jit

#endif
