/*
 * Tests HostNameCache against a scripted look-up, a fake clock and a runner that only queues work,
 * so each test decides when a look-up runs and how much time passes. The Fixture's make wires
 * these three into a cache. Its resolve reports whether an answer came from the cache at once or
 * was deferred, and runWork drains the queued look-ups so that deferred callbacks fire. The tests
 * cover one look-up shared by many waiting callers, and addresses and failures expiring after
 * different times. They also cover the capacity bound with oldest-first eviction, a reset while a
 * look-up is pending, and the system look-up rejecting non-canonical names.
 */
#include "platform/network/HostNameCache.h"

#include <netdb.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::FakeClock;
using platform::HostNameCache;
using platform::NWError;
using platform::SocketAddress;

namespace {

// Look-ups counted per name; names starting with "bad" fail. Look-ups wait
// in `work` until the test runs them.
struct Fixture {
  // Shared with the cache; tests advance it by hand to make entries expire exactly at their keep
  // times.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mutex;
  std::vector<std::string> lookedUp;
  // Blocks handed to the runner wait here until runWork, so a look-up stays pending across as many
  // resolve calls as a test makes.
  std::deque<std::function<void()>> work;
  // Each answer a callback delivered, rendered by text, in delivery order.
  std::vector<std::string> results;

  HostNameCache make(HostNameCache::Settings settings = {}) {
    // Locked because lookups() reads the same list, so the count is read consistently.
    auto lookup = [this](const std::string& host) {
      std::lock_guard lock(mutex);
      lookedUp.push_back(host);
      // Names with the "bad" prefix fail with EAI_NONAME, which gives the tests a failure path to
      // cache.
      if (host.starts_with("bad")) return HostNameCache::Resolution{std::nullopt, NWError::dns(EAI_NONAME)};
      return HostNameCache::Resolution{SocketAddress::fromHostPort("192.0.2.1", 0), std::nullopt};
    };
    // Defers instead of running, so the cache's look-up only happens when the test calls runWork.
    auto runner = [this](std::function<void()> block) { work.push_back(std::move(block)); };
    return HostNameCache(lookup, clock, runner, settings);
  }
  static std::string text(const HostNameCache::Resolution& r) {
    // Gives the address's host text, or "error <code>", with code 0 when the resolution carries
    // neither an address nor an error.
    return r.address ? r.address->host() : "error " + std::to_string(r.error ? r.error->code : 0);
  }
  // "now:<result>" when answered from the cache, "later" when a look-up is due.
  std::string resolve(HostNameCache& cache, const std::string& host) {
    auto now = cache.resolve(host, [this](const HostNameCache::Resolution& r) { results.push_back(text(r)); });
    return now ? "now:" + text(*now) : "later";
  }
  void runWork() {
    // Re-checks the deque on every pass, so a block queued by a running block also runs before
    // this returns.
    while (!work.empty()) {
      // Moved out and popped before it runs, so the block never runs from inside the deque while
      // it may push more work.
      auto block = std::move(work.front());
      work.pop_front();
      block();
    }
  }
  std::size_t lookups() {
    std::lock_guard lock(mutex);
    return lookedUp.size();
  }
};

}  // namespace

TEST(HostNameCache, ManyCallersShareOneLookupUntilTheEntryExpires) {
  Fixture f;
  auto cache = f.make({.keepAddress = 30s, .keepFailure = 5s, .capacity = 8});
  // All ten callers arrive before any look-up has run, so each one is deferred and they share the
  // single queued block.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.resolve(cache, "filter.example"), "later");
  EXPECT_EQ(f.work.size(), 1u);
  EXPECT_FALSE(cache.cached("filter.example"));  // still being looked up
  f.runWork();
  EXPECT_EQ(f.results, std::vector<std::string>(10, "192.0.2.1"));
  ASSERT_TRUE(cache.cached("filter.example"));
  EXPECT_EQ(Fixture::text(*cache.cached("filter.example")), "192.0.2.1");
  EXPECT_EQ(f.lookups(), 1u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(f.resolve(cache, "filter.example"), "now:192.0.2.1");
  EXPECT_EQ(f.lookups(), 1u);

  // At 29 s the address is still served from the cache; one more second reaches keepAddress (30
  // s), and the entry is then treated as expired.
  f.clock->advance(29s);
  EXPECT_EQ(f.resolve(cache, "filter.example"), "now:192.0.2.1");
  f.clock->advance(1s);
  EXPECT_FALSE(cache.cached("filter.example"));
  EXPECT_EQ(f.resolve(cache, "filter.example"), "later");
  f.runWork();
  EXPECT_EQ(f.lookups(), 2u);
  EXPECT_EQ(f.resolve(cache, "filter.example"), "now:192.0.2.1");
}

TEST(HostNameCache, AFailureIsKeptForAShorterTime) {
  Fixture f;
  auto cache = f.make({.keepAddress = 30s, .keepFailure = 5s, .capacity = 8});
  const std::string failed = "now:error " + std::to_string(EAI_NONAME);
  EXPECT_EQ(f.resolve(cache, "bad.example"), "later");
  f.runWork();
  EXPECT_EQ(f.results, std::vector<std::string>{"error " + std::to_string(EAI_NONAME)});
  EXPECT_EQ(f.resolve(cache, "bad.example"), failed);
  // At 4 s the failure is still inside keepFailure (5 s); at exactly 5 s it is gone and a second
  // look-up is queued.
  f.clock->advance(4s);
  EXPECT_EQ(f.resolve(cache, "bad.example"), failed);
  EXPECT_EQ(f.lookups(), 1u);
  f.clock->advance(1s);
  EXPECT_EQ(f.resolve(cache, "bad.example"), "later");
  f.runWork();
  EXPECT_EQ(f.lookups(), 2u);
}

TEST(HostNameCache, KeepsAtMostItsCapacity) {
  Fixture f;
  auto cache = f.make({.keepAddress = 30s, .keepFailure = 5s, .capacity = 4});
  // Each name is resolved one second after the previous one, so entry ages differ. With capacity 4
  // and ten names, host6 to host9 should remain.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f.resolve(cache, "host" + std::to_string(i)), "later");
    f.runWork();
    f.clock->advance(1s);
    EXPECT_LE(cache.size(), 4u);
  }
  EXPECT_EQ(f.lookups(), 10u);
  // The names looked up last are kept, the oldest went first.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(f.resolve(cache, "host" + std::to_string(i)), "now:192.0.2.1") << i;
  // host0 was evicted first, so it needs a fresh look-up.
  EXPECT_EQ(f.resolve(cache, "host0"), "later");
  f.runWork();

  // With every entry waiting on a look-up, a further name is looked up for
  // its caller alone.
  f.clock->advance(60s);
  // After 60 s every earlier entry has expired. new0 to new3 then take the four slots as pending
  // look-ups, and new4 finds no free slot.
  f.results.clear();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.resolve(cache, "new" + std::to_string(i)), "later");
  EXPECT_EQ(cache.size(), 4u);
  f.runWork();
  EXPECT_EQ(f.results.size(), 5u);
  // new3 got a slot and is cached. new4 was answered but not stored, so it is deferred again.
  EXPECT_EQ(f.resolve(cache, "new3"), "now:192.0.2.1");
  EXPECT_EQ(f.resolve(cache, "new4"), "later");
  f.runWork();
}

TEST(HostNameCache, ResetLeavesNoCallerWaiting) {
  Fixture f;
  auto cache = f.make();
  EXPECT_EQ(f.resolve(cache, "filter.example"), "later");
  // Swaps in a resolver that returns an empty Resolution. The look-up queued before the reset must
  // still answer its caller, but without adding an entry.
  cache.reset([](const std::string&) { return HostNameCache::Resolution{}; }, f.clock);
  EXPECT_EQ(cache.size(), 0u);
  f.runWork();
  EXPECT_EQ(f.results, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(cache.size(), 0u);  // the older look-up leaves no entry
}

TEST(HostNameCache, SystemLookup) {
  struct Case {
    std::string host;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"localhost", "127.0.0.1"},  // IPv4 first
      {"127.1", "error " + std::to_string(EAI_NONAME)},
      {"0x7f.0.0.1", "error " + std::to_string(EAI_NONAME)},
      {"", "error " + std::to_string(EAI_NONAME)},
      {std::string("local\0host", 10), "error " + std::to_string(EAI_NONAME)},
  };
  // Calls systemLookup directly. The short form, the hex form, the empty name and a name with an
  // embedded NUL are all expected to fail with EAI_NONAME.
  for (const auto& c : cases) EXPECT_EQ(Fixture::text(HostNameCache::systemLookup(c.host)), c.result) << c.host;
}
