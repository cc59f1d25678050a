// Bottom halves: softirqs (and the tasklets and timers they run) are held off
// while the count's bottom-half part is non-zero. Disabling nests; enabling
// the last level from process context runs what became pending meanwhile.
#pragma once
#include <veska/preempt.h>

static inline void local_bh_disable() {
  preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  barrier();
}

// Drops `cnt` from the count and runs pending softirqs when that leaves
// interrupt context. `ip` may name the caller; no report reads it, so the
// guards pass none (the caller's return address would otherwise be kept
// across every section).
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
// Drops one disable level without running anything (for callers that run
// pending softirqs themselves, or must not).
void _local_bh_enable();
// Drops `cnt`, expecting interrupts to be off.
void bh_enable_count(unsigned int cnt);

static inline void local_bh_enable() {
  barrier();
  __local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
}

// Bottom halves off for a scope: `{ bh_guard g; ... }`.
struct [[nodiscard]] bh_guard {
  bh_guard() { local_bh_disable(); }
  ~bh_guard() { local_bh_enable(); }
  bh_guard(const bh_guard &) = delete;
  bh_guard &operator=(const bh_guard &) = delete;
};
