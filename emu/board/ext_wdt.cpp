/*
 * Queues one delayed check per change of the watched line and lets just the newest of them reset
 * the board.
 */
#include "board/ext_wdt.h"

#include <cinttypes>
#include <cstdio>

namespace emu {

void ExtWatchdog::levels_changed(uint32_t old_levels, uint32_t now_levels) {
  if (!(((old_levels ^ now_levels) >> line_) & 1)) return;
  armed_ = true;
  // Older waits stay queued; after two changes the first check carries 1, finds 2 here and
  // returns.
  uint64_t g = ++generation_;
  link_.after_ns(timeout_ms_ * 1000000u, [this, g] { expire(g); });
}

void ExtWatchdog::expire(uint64_t generation) {
  if (!armed_ || generation != generation_) return;
  // Disarmed before the reset, so another one needs a fresh change of the line.
  armed_ = false;
  fprintf(stderr, "veska-emu: ext-wdt: GPIO %u unchanged for %" PRIu64 " ms: board reset\n", line_,
          timeout_ms_);
  if (link_.reset_board) link_.reset_board();
}

}  // namespace emu
