#pragma once
// A value that many threads read and few write. Each thread keeps its own
// reference to the value it saw last and takes a new one only after a store:
// a read touches no lock and no reference count shared with other threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class ReadMostly {
 public:
  explicit ReadMostly(std::shared_ptr<const T> value = nullptr) : value_(std::move(value)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;  // released after the lock
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(value));
    version_.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value (null when none). The object stays alive while this thread
  // reads it: this thread's copy is replaced only by a later read after a
  // store, and the copy before it is kept one replacement longer, so a
  // reference from one read outlives a nested read of the same value. For
  // short uses; keep load() for anything held longer.
  const T* read() const {
    Slot& slot = slots()[id_ % kSlots];
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (slot.owner != id_ || slot.version != version) {
      slot.previous = std::move(slot.current);
      slot.current = load();
      slot.owner = id_;
      slot.version = version;
    }
    return slot.current.get();
  }

 private:
  struct Slot {
    uint64_t owner = 0;
    uint64_t version = 0;
    std::shared_ptr<const T> current;
    std::shared_ptr<const T> previous;
  };
  // Per thread and type; values whose ids meet on a slot take turns in it.
  static constexpr size_t kSlots = 8;
  static std::array<Slot, kSlots>& slots() {
    thread_local std::array<Slot, kSlots> slots;
    return slots;
  }
  static uint64_t nextId() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  const uint64_t id_ = nextId();  // never reused, unlike an address
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> version_{1};
};

}  // namespace platform
