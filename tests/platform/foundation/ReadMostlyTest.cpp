#include "platform/foundation/ReadMostly.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using platform::ReadMostly;

namespace {

std::shared_ptr<const std::string> text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

}  // namespace

TEST(ReadMostly, ReadsSeeEachStoreAndNothingBeforeTheFirst) {
  ReadMostly<std::string> value;
  EXPECT_EQ(value.read(), nullptr);
  EXPECT_EQ(value.load(), nullptr);
  value.store(text("one"));
  ASSERT_NE(value.read(), nullptr);
  EXPECT_EQ(*value.read(), "one");
  value.store(text("two"));
  EXPECT_EQ(*value.read(), "two");
  EXPECT_EQ(*value.load(), "two");
}

TEST(ReadMostly, AValueReadStaysAliveAcrossANestedReadAfterAStore) {
  ReadMostly<std::string> value(text("first"));
  std::weak_ptr<const std::string> first = value.load();
  const std::string* held = value.read();
  value.store(text("second"));
  // Neither the owner nor the caller holds "first" any more: this thread's
  // copy does, and a nested read replaces that copy.
  EXPECT_EQ(*value.read(), "second");
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(*held, "first");
  value.store(text("third"));
  EXPECT_EQ(*value.read(), "third");
  EXPECT_TRUE(first.expired());
}

TEST(ReadMostly, ManyValuesOnOneThreadKeepTheirOwn) {
  // More values than a thread keeps copies of: each read is still its own.
  std::vector<std::unique_ptr<ReadMostly<std::string>>> values;
  for (int i = 0; i < 40; ++i) values.push_back(std::make_unique<ReadMostly<std::string>>(text(std::to_string(i))));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      if (round == 1 && i % 3 == 0) values[i]->store(text("changed " + std::to_string(i)));
      const std::string expected = (round >= 1 && i % 3 == 0) ? "changed " + std::to_string(i) : std::to_string(i);
      EXPECT_EQ(*values[i]->read(), expected);
    }
  }
  // A value made where a destroyed one was never sees the old one's copy.
  values.clear();
  ReadMostly<std::string> fresh(text("fresh"));
  EXPECT_EQ(*fresh.read(), "fresh");
}

TEST(ReadMostly, ReadersOnOtherThreadsSeeTheLatestStore) {
  ReadMostly<std::string> value(text("0"));
  std::atomic<int> stored{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> wentBack{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        const int floor = stored.load();
        const int seen = std::stoi(*value.read());
        // Never older than a store finished before the read began.
        if (seen < floor || seen < last) wentBack = true;
        last = seen;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    value.store(text(std::to_string(i)));
    stored = i;
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(wentBack.load());
  EXPECT_EQ(*value.read(), "2000");
}
