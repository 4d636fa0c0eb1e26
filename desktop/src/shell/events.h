#pragma once
// Events to the window: a name and one JSON value as payload. The window subscribes through
// "plugin:event|listen" (a handler number of its own) and receives {event, id, payload};
// the hub fans every emit out to the subscriptions of that name, in emit order.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/json/json.h"

namespace vm::desktop {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is one JSON value. The error text when the event cannot be sent.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
};

template <json::Encodable T>
std::expected<void, std::string> emit_event(EventEmitter& events, std::string_view event, const T& payload) {
  return events.emit(event, json::to_json(payload));
}

struct EventDelivery {
  std::string event;
  std::uint64_t id = 0;       // the subscription
  std::uint64_t handler = 0;  // the page's own number for its handler
  std::string payload_json;
};

// Where a page's subscriptions are delivered (its web view, or a test's recorder). Called on
// the emitting thread; deliveries of one emitter must reach the page in the order given.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const EventDelivery& delivery) = 0;
};

class EventHub final : public EventEmitter {
 public:
  // The subscription's id (from 1).
  std::uint64_t listen(std::string event, std::uint64_t handler, std::shared_ptr<EventSink> sink);
  // False when there was no such subscription of that event.
  bool unlisten(std::string_view event, std::uint64_t id);
  // Every subscription of a page that is gone (reloaded or navigated).
  void drop_sink(const EventSink* sink);
  std::size_t subscriptions(std::string_view event) const;

  // Never fails: a page that is gone just misses the event.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;

 private:
  struct Subscription {
    std::string event;
    std::uint64_t id;
    std::uint64_t handler;
    std::shared_ptr<EventSink> sink;
  };
  mutable std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vm::desktop
