#pragma once
// Records of the accepted UDP flows, keyed by flow hash. Thread-safe and
// split in shards by hash, so that reads of different flows rarely meet on
// a lock; log lines are written, and evicted records destroyed, after the
// locks are released.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DnsProxyExt/ManagedFlow.h"
#include "platform/foundation/Clock.h"

namespace dnsproxyext {

class FlowManager {
 public:
  // Handled records kept; the oldest handled ones go first, each shard
  // keeping its equal part. Unfinished records stay until their flow is
  // handled.
  static constexpr size_t kMaxHandledRecords = 10'000;
  // And at most this many bytes of handled records, roughly counted.
  static constexpr size_t kMaxHandledBytes = 16u << 20;

  explicit FlowManager(std::shared_ptr<platform::Clock> clock = platform::Clock::system());

  // True when a record already existed; else makes one.
  bool addFlow(const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow);
  void flowWasHandled(const platform::NEAppProxyUDPFlow& flow, std::string_view text);
  // Records the error code; logs the critical line when there is no record.
  void addErrorToFlow(const platform::NEAppProxyUDPFlow& flow, int code);
  // Stores a read (raw data replaced, messages appended) and returns the
  // name of the first question of the first request the flow ever carried
  // (none: not decoded, no question or no record).
  std::optional<std::string> recordRead(const platform::NEAppProxyUDPFlow& flow,
                                                    const std::vector<platform::Datagram>& datagrams,
                                                    std::vector<std::optional<DnsToolsSocket::Message>> messages);
  void printReport(const ReportSettings& settings) const;

  size_t count() const;
  // Bytes of the handled records, as the bound counts them.
  size_t handledBytes() const;
  // A copy of one record, for tests and reports.
  std::optional<ManagedFlow> record(uint64_t hash) const;

 private:
  // A shard's handled records, oldest first.
  using HandledList = std::list<uint64_t>;

  struct Entry {
    std::shared_ptr<ManagedFlow> flow;
    std::optional<HandledList::iterator> handledPosition;
    size_t bytes = 0;  // counted in its shard's handledBytes while handled
  };

  // The counters are written under the lock, on the lock's own cache line,
  // and read without it.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::atomic<size_t> count{0};
    std::atomic<size_t> handledBytes{0};
    std::unordered_map<uint64_t, Entry> flows;
    HandledList handled;
  };

  // Many more shards than workers, so that the workers rarely wait on one.
  static constexpr size_t kShards = 80;
  static_assert(kMaxHandledRecords % kShards == 0);
  static constexpr size_t kShardHandledRecords = kMaxHandledRecords / kShards;
  static constexpr size_t kShardHandledBytes = kMaxHandledBytes / kShards;

  // By the count part of the hash: consecutive flows of a lane take the
  // shards in turn, so each keeps an equal part of the bound and evicting a
  // shard's oldest evicts nearly the oldest of all, without a look at the
  // other shards.
  Shard& shardOf(uint64_t hash);
  const Shard& shardOf(uint64_t hash) const;
  // Moves the shard's oldest handled records to `evicted` while it is over
  // its part of the bound; they are destroyed by the caller, after the lock.
  void evictLocked(Shard& shard, std::vector<std::shared_ptr<ManagedFlow>>& evicted);

  std::shared_ptr<platform::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dnsproxyext
