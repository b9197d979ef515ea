#pragma once

// The TaskEvent queue: unbounded, first in first out, many senders, one receiver that only
// ever polls. A mutex and a deque; nothing more is needed at a handful of reports a second.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace skyloom {

template <class Event>
class EventQueue {
  public:
    void push(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::deque<Event> drain() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::deque<Event> events_;
};

// A sending end; copies share the queue. Sending never blocks and never fails.
template <class Event>
class EventSender {
  public:
    explicit EventSender(std::shared_ptr<EventQueue<Event>> queue) : queue_(std::move(queue)) {}
    void send(Event event) const { queue_->push(std::move(event)); }

  private:
    std::shared_ptr<EventQueue<Event>> queue_;
};

template <class Event>
class EventReceiver {
  public:
    explicit EventReceiver(std::shared_ptr<EventQueue<Event>> queue) : queue_(std::move(queue)) {}
    // Everything waiting now, oldest first; never waits.
    std::deque<Event> drain() { return queue_->drain(); }

  private:
    std::shared_ptr<EventQueue<Event>> queue_;
};

template <class Event>
std::pair<EventSender<Event>, EventReceiver<Event>> make_event_queue() {
    auto queue = std::make_shared<EventQueue<Event>>();
    return {EventSender<Event>(queue), EventReceiver<Event>(queue)};
}

}  // namespace skyloom
