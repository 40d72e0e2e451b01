/*
 * Exercises the in-memory UDP flow and the lane-and-sequence layout of flow hashes. The first test
 * drives one flow through a ManualQueue, so callbacks run only when runPending is called. A read
 * stays queued until a script entry is added, and writes are recorded unless an injected failure
 * covers them. The close calls and their errors are kept for inspection afterwards. The second
 * test takes hashes from up to four worker queues and from the test thread, then splits each with
 * laneOf and sequenceOf to check lanes, consecutive sequences and uniqueness.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/networkextension/MemoryUdpFlow.h"

#include <set>

using namespace platform;

TEST(MemoryUdpFlow, ScriptedReadsRecordedWritesAndInjectedFailures) {
  auto queue = std::make_shared<ManualQueue>();
  auto flow = std::make_shared<MemoryUdpFlow>("com.example.app", queue);
  NWHostEndpoint a{"127.0.0.1", "5000"}, b{"127.0.0.1", "5001"};
  flow->failOpenWith(NEError{3, "test", "open failed"});
  // Failures start at index 1, so the first write succeeds and only the second one fails.
  flow->failWritesFrom(1, NEError{0, "test", "write failed"});

  std::optional<NEError> openError;
  flow->openWithLocalEndpoint(NWHostEndpoint{"192.0.2.4", "81"}, [&](auto e) { openError = e; });
  std::optional<std::vector<Datagram>> read;
  flow->readDatagrams([&](auto d, auto, auto) { read = d; });
  // The one task that ran is the open callback carrying its injected error.
  EXPECT_EQ(queue->runPending(), 1u);  // the read waits for a script entry
  EXPECT_TRUE(openError);
  EXPECT_FALSE(read);
  // One endpoint per datagram; the pending read completes on the next runPending with both
  // datagrams.
  flow->addRead({{1}, {2}}, {a, b});
  queue->runPending();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);

  std::vector<std::optional<NEError>> results;
  flow->writeDatagrams({{9}}, {a}, [&](auto e) { results.push_back(e); });
  flow->writeDatagrams({{8}}, {b}, [&](auto e) { results.push_back(e); });
  queue->runPending();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(results[1]);
  // Only the successful write is recorded; the failed datagram {8} is not.
  EXPECT_EQ(flow->writtenDatagrams(), std::vector<Datagram>{{9}});

  flow->closeReadWithError(std::nullopt);
  flow->closeWriteWithError(NEError{1, "test", "done"});
  EXPECT_TRUE(flow->readClosed() && flow->writeClosed());
  EXPECT_EQ(flow->closeWriteError()->description, "done");
  EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, "com.example.app");
  // A default-constructed flow still takes a fresh hash, so no two flows share one.
  EXPECT_NE(flow->hash(), MemoryUdpFlow().hash());
}

TEST(FlowHash, EachWorkerCountsInItsOwnLaneAndOtherThreadsShareLaneZero) {
  // Capped at four; with a pool of two workers, only lanes 1 and 2 are checked.
  const size_t workers = std::min<size_t>(workerCount(), 4);
  std::vector<std::vector<uint64_t>> made(workers);
  for (size_t w = 0; w < workers; ++w)
    workerQueue(w)->sync([&, w] {
      for (int i = 0; i < 3; ++i) made[w].push_back(NEAppProxyUDPFlow::nextFlowHash());
    });
  std::vector<uint64_t> elsewhere;
  // The test thread is outside the worker pool, so these hashes come from lane 0.
  for (int i = 0; i < 3; ++i) elsewhere.push_back(NEAppProxyUDPFlow::nextFlowHash());

  std::set<uint64_t> all(elsewhere.begin(), elsewhere.end());
  for (size_t w = 0; w < workers; ++w) {
    for (size_t i = 0; i < made[w].size(); ++i) {
      // Worker w counts in lane w + 1, for example worker 0 in lane 1, which keeps lane 0 free for
      // other threads.
      EXPECT_EQ(NEAppProxyUDPFlow::laneOf(made[w][i]), w + 1);
      // A lane's flows count up one by one: they take sharded tables in turn.
      if (i > 0) {
        EXPECT_EQ(NEAppProxyUDPFlow::sequenceOf(made[w][i]), NEAppProxyUDPFlow::sequenceOf(made[w][i - 1]) + 1);
      }
      EXPECT_GT(NEAppProxyUDPFlow::sequenceOf(made[w][i]), 0u);
    }
    all.insert(made[w].begin(), made[w].end());
  }
  for (size_t i = 0; i < elsewhere.size(); ++i) {
    EXPECT_EQ(NEAppProxyUDPFlow::laneOf(elsewhere[i]), 0u);
    if (i > 0) {
      EXPECT_EQ(NEAppProxyUDPFlow::sequenceOf(elsewhere[i]), NEAppProxyUDPFlow::sequenceOf(elsewhere[i - 1]) + 1);
    }
  }
  // With four workers this is 4 * 3 + 3 = 15 distinct values in the set.
  EXPECT_EQ(all.size(), workers * 3 + 3);  // never the same hash twice
}
