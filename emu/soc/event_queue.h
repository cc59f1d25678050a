// Device events ordered by emulated time (executed instructions). Events due
// at the same time run in the order they were added.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace emu {

class EventQueue {
 public:
  using Id = uint64_t;
  static constexpr uint64_t kNever = UINT64_MAX;

  Id add(uint64_t at, std::function<void()> fn);
  // No effect on an event that has already run or been cancelled, or on 0.
  void cancel(Id id);
  // Time of the earliest pending event, kNever when there is none.
  uint64_t next() const { return q_.empty() ? kNever : q_.begin()->first.first; }
  bool empty() const { return q_.empty(); }
  // Runs every event due at or before `now`; an event may add or cancel
  // others, and one it adds for a time already reached runs in this call.
  void run_due(uint64_t now);
  void clear();

 private:
  std::map<std::pair<uint64_t, Id>, std::function<void()>> q_;
  std::unordered_map<Id, uint64_t> when_;
  Id next_id_ = 1;
};

}  // namespace emu
