/*
 * Holds subscriptions in one list under a mutex. listen appends and hands out a rising id,
 * unlisten and drop_sink erase, and emit copies the matching entries and delivers them in the
 * order they were subscribed.
 */
#include "shell/events.h"

#include <algorithm>

namespace vm::desktop {

std::uint64_t EventHub::listen(std::string event, std::uint64_t handler, std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  subscriptions_.push_back({std::move(event), id, handler, std::move(sink)});
  return id;
}

bool EventHub::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // The id alone is unique; the event must match too, so an id sent with another event's name
  // removes nothing.
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [&](const Subscription& s) { return s.id == id && s.event == event; });
  if (it == subscriptions_.end()) return false;
  subscriptions_.erase(it);
  return true;
}

void EventHub::drop_sink(const EventSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [&](const Subscription& s) { return s.sink.get() == sink; });
}

std::size_t EventHub::subscriptions(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                                [&](const Subscription& s) { return s.event == event; }));
}

std::expected<void, std::string> EventHub::emit(std::string_view event, std::string_view payload_json) {
  // Delivered outside the lock: a sink may take its time, and a handler may subscribe.
  std::vector<std::pair<EventDelivery, std::shared_ptr<EventSink>>> targets;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared_ptr keeps a sink alive through its delivery. A subscription dropped after
    // this point still gets the event.
    for (const auto& s : subscriptions_)
      if (s.event == event) targets.push_back({{s.event, s.id, s.handler, std::string(payload_json)}, s.sink});
  }
  for (auto& [delivery, sink] : targets) sink->deliver(delivery);
  return {};
}

}  // namespace vm::desktop
