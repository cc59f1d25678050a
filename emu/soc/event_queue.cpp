/*
 * Keeps events in a map sorted by time and id, with a second map from id to time so cancel() can
 * build the key.
 */
#include "soc/event_queue.h"

namespace emu {

EventQueue::Id EventQueue::add(uint64_t at, std::function<void()> fn) {
  Id id = next_id_++;
  q_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  return id;
}

void EventQueue::cancel(Id id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  q_.erase({it->second, id});
  when_.erase(it);
}

void EventQueue::run_due(uint64_t now) {
  while (!q_.empty() && q_.begin()->first.first <= now) {
    auto it = q_.begin();
    // Removed before it runs, so the callback may change the queue.
    std::function<void()> fn = std::move(it->second);
    when_.erase(it->first.second);
    q_.erase(it);
    fn();
  }
}

void EventQueue::clear() {
  q_.clear();
  when_.clear();
}

}  // namespace emu
