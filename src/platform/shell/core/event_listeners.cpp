/*
 * Keeps listeners per event name under one mutex; Listen takes ids from a counter that Clear never
 * resets, and ListenersOf returns a copy, so callers can send without holding the lock.
 */
#include "platform/shell/core/event_listeners.h"

#include <algorithm>

namespace kvu::shell {

std::uint64_t EventListeners::Listen(const std::string& event, std::uint64_t page) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_[event].push_back({id, page});
  return id;
}

void EventListeners::Unlisten(std::string_view event, std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end() || id < 0) return;
  std::erase_if(it->second, [id](const Listener& listener) {
    return listener.id == static_cast<std::uint64_t>(id);
  });
  // Emptied events are dropped, so the map holds only events that still have listeners.
  if (it->second.empty()) listeners_.erase(it);
}

std::vector<EventListeners::Listener> EventListeners::ListenersOf(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  return it == listeners_.end() ? std::vector<Listener>{} : it->second;
}

void EventListeners::Clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

}  // namespace kvu::shell
