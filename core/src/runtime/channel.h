#pragma once
// A bounded, closeable queue between threads: any number of copyable sending ends and one
// receiving end. It carries chunks from a file's reader to its task and progress records
// from a job to its forwarder, and it is the back-pressure between them: a sender waits
// while the queue is full.
//
//   auto [tx, rx] = Channel<Chunk>(16);
//
// Every wait takes a stop token and ends at once when a stop is requested.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vm {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable_any not_full;
  std::condition_variable_any not_empty;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    not_full.notify_all();
    not_empty.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  ~Sender() { release(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Queues `value`, waiting while the queue is full. False (and the value is dropped) when
  // the receiving end is gone, the channel is closed, or `stop` is requested while waiting.
  bool send(T value, std::stop_token stop = {}) {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    bool room =
        s.not_full.wait(lock, stop, [&] { return !s.receiver_alive || s.closed || s.queue.size() < s.capacity; });
    if (!room || !s.receiver_alive || s.closed) return false;
    s.queue.push_back(std::move(value));
    lock.unlock();
    s.not_empty.notify_one();
    return true;
  }

  // Closes the channel for every end: later sends fail, the receiver still gets what is
  // queued.
  void close() {
    if (state_) state_->close();
  }

  // True once nothing sent can reach a receiver any more.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  // Dropping the receiving end wakes blocked senders (their sends fail) and frees what is
  // still queued.
  ~Receiver() { release(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // The next value, waiting while the queue is empty. Nothing once the queue is empty and
  // the channel is closed or every sender is gone, or when `stop` is requested while waiting.
  std::optional<T> receive(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    bool ready = s.not_empty.wait(lock, stop, [&] { return !s.queue.empty() || s.closed || s.senders == 0; });
    if (!ready || s.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    lock.unlock();
    s.not_full.notify_one();
    return value;
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    lock.unlock();
    s.not_full.notify_one();
    return value;
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (state_) state_->close();
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The two ends of a new channel holding at most `capacity` values (at least one).
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) : Channel(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state) : sender(state), receiver(state) {}
};

}  // namespace vm
