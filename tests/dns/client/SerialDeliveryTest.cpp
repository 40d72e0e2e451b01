/*
 * Tests SerialDelivery, where enqueue adds items and drain runs a callback on queued items in
 * enqueue order. A drain called from inside the callback returns without running anything, and
 * items it would have run are left for the outer drain. An exception thrown by the callback does
 * not stop the items after it. Under four threads that each enqueue and drain, the callback never
 * runs on two threads at once and each thread's items keep their order.
 */
#include "dns/client/SerialDelivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using DnsToolsSocket::SerialDelivery;

TEST(SerialDelivery, RunsInEnqueueOrderAcrossNestedAndLaterEnqueues) {
  SerialDelivery<int> delivery;
  std::vector<int> order;
  // Items enqueued while one runs (the drain nested in it returns at once)
  // run after it, still in order, and a throwing item stops nothing.
  const auto run = [&](int item) {
    order.push_back(item);
    if (item == 1) {
      delivery.enqueue(3);
      delivery.enqueue(4);
      // Nested items would be recorded as negatives; the expected order has none, so this drain
      // ran nothing.
      delivery.drain([&](int nested) { order.push_back(-nested); });
    }
    // The exception from item 3 is absorbed by the drain: item 4 still runs, and the later drain
    // still runs 5.
    if (item == 3) throw std::runtime_error("owner");
  };
  delivery.enqueue(1);
  delivery.enqueue(2);
  delivery.drain(run);
  delivery.enqueue(5);
  delivery.drain(run);
  // 3 and 4 follow 2 because they were queued after 1 and 2, not run the moment they were
  // enqueued.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialDelivery, OneThreadAtATimeInOrderUnderConcurrency) {
  SerialDelivery<int> delivery;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kPerThread = 2000;
  const auto run = [&](int item) {
    // The counter shows overlap: if any other call is inside run, fetch_add returns nonzero. order
    // is a plain vector, so it stays consistent only if calls never overlap.
    if (running.fetch_add(1) != 0) overlapped = true;
    order.push_back(item);
    running.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t enqueues t × 2000 up to t × 2000 + 1999, so each item encodes its thread.
        delivery.enqueue(t * kPerThread + i);
        delivery.drain(run);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A last drain after all threads have joined runs anything still queued, so the size check below
  // counts every item.
  delivery.drain(run);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 4u * kPerThread);
  // Each thread's items keep their order.
  std::vector<int> last(4, -1);
  for (int item : order) {
    // Integer division recovers the thread index, e.g. item 4500 / 2000 = thread 2.
    const int t = item / kPerThread;
    EXPECT_GT(item, last[t]);
    last[t] = item;
  }
}
