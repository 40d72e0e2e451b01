#pragma once
// Runs deliveries one at a time, in the order they were enqueued, on the
// thread that drains; no lock is held while one runs. Lets a client decide
// under its own lock (enqueue) and call its owner after unlocking (drain),
// so that "last answer" is never delivered before an earlier one.
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/Fifo.h"

namespace DnsToolsSocket {

template <class Item>
class SerialDelivery {
 public:
  void enqueue(Item&& item) {
    std::lock_guard lock(mutex_);
    // One delivery at a time is the usual case: it waits in place, and only
    // what comes behind it goes to the queue (so the order holds).
    if (!next_ && later_.empty()) next_.emplace(std::move(item));
    else later_.push_back(std::move(item));
  }

  // Runs `run(item)` for everything pending unless another thread is already draining.
  template <class Run>
  void drain(Run&& run) {
    std::unique_lock lock(mutex_);
    if (draining_) return;
    draining_ = true;
    for (;;) {
      std::optional<Item> item;
      if (next_) {
        item.swap(next_);
      } else if (!later_.empty()) {
        item.emplace(std::move(later_.front()));
        later_.pop_front();
      } else {
        break;
      }
      lock.unlock();
      try {
        run(*item);
      } catch (...) {
        // An owner's callback that throws must not stop later deliveries.
      }
      item.reset();
      lock.lock();
    }
    draining_ = false;
  }

 private:
  std::mutex mutex_;
  std::optional<Item> next_;  // the oldest pending item
  platform::Fifo<Item> later_;
  bool draining_ = false;
};

}  // namespace DnsToolsSocket
