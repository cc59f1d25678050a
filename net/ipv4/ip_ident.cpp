// IPv4 identification counters.
#include <veska/ip_ident.h>
#include <veska/jiffies.h>
#include <veska/panic.h>
#include <veska/prandom.h>
#include <veska/random.h>
#include <veska/rhashtable.h>
#include <veska/slab.h>
#include <veska/ip.h>

u32 *ip_idents;
u32 *ip_tstamps;

namespace {
// Drawn on first use (the random pool may not be seeded before); never 0
// once drawn, so 0 means not yet.
u32 ip_idents_hashrnd;

u32 ident_secret() {
  u32 s = __atomic_load_n(&ip_idents_hashrnd, __ATOMIC_ACQUIRE);
  if (likely(s)) return s;
  u32 r;
  do r = get_random_int();
  while (!r);
  u32 expected = 0;
  // The first caller to publish wins; its value stays for the system's life.
  if (__atomic_compare_exchange_n(&ip_idents_hashrnd, &expected, r, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return r;
  return expected;
}
}  // namespace

u32 ip_idents_reserve(u32 hash, int segs) {
  u32 i = hash & (IP_IDENTS_SZ - 1);
  u32 *p_tstamp = &ip_tstamps[i];
  u32 old = __atomic_load_n(p_tstamp, __ATOMIC_RELAXED);
  u32 now = (u32)jiffies;
  u32 delta = 0;
  // Only the reservation that moves the stamp adds the idle jump, so
  // callers in the same tick get consecutive blocks.
  if (old != now && __atomic_compare_exchange_n(p_tstamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    delta = (u32)(((u64)prandom_u32() * (u64)(now - old)) >> 32);
  return __atomic_add_fetch(&ip_idents[i], (u32)segs + delta, __ATOMIC_RELAXED) - (u32)segs;
}

void __ip_select_ident(net_namespace *, iphdr *iph, int segs) {
  u32 words[3] = {iph->daddr.raw, iph->saddr.raw, (u32)iph->protocol};
  u32 hash = rhashtable_hash_words(words, 3, ident_secret());
  u32 id = ip_idents_reserve(hash, segs);
  iph->id = cpu_to_be16((u16)id);
}

void ip_idents_init() {
  ip_idents = (u32 *)kmalloc(IP_IDENTS_SZ * sizeof(u32), GFP_KERNEL);
  if (!ip_idents) panic("IP: failed to allocate ip_idents\n");
  prandom_bytes(ip_idents, IP_IDENTS_SZ * sizeof(u32));
  ip_tstamps = (u32 *)kzalloc(IP_IDENTS_SZ * sizeof(u32), GFP_KERNEL);
  if (!ip_tstamps) panic("IP: failed to allocate ip_tstamps\n");
}
