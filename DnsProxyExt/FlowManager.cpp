/*
 * Keeps a record of every DNS flow, keyed by flow hash, in shards chosen from the hash's sequence,
 * each with its own mutex, counters and a queue of handled flows. A flow is added on arrival,
 * receives read summaries and errors while active, and is queued as handled when finished. The
 * oldest handled records are evicted once a shard exceeds its record or byte limit; active flows
 * are never evicted. Totals and reports read the shards one by one, so they are not a single
 * consistent moment across shards.
 */
#include "DnsProxyExt/FlowManager.h"

#include <map>

#include "DnsProxyExt/ReportSettings.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {

namespace {

// Only ASCII letters are folded; other bytes pass unchanged.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A shard's counter, written under the shard's lock alone: a plain store is
// enough, and no other core's cache line is touched.
void change(std::atomic<size_t>& counter, size_t add, size_t remove) {
  // Readers in count() and handledBytes() load without the lock, so they may see a shard
  // mid-update, but never a torn value.
  counter.store(counter.load(std::memory_order_relaxed) + add - remove, std::memory_order_relaxed);
}

}  // namespace

FlowManager::FlowManager(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

FlowManager::Shard& FlowManager::shardOf(uint64_t hash) {
  return shards_[platform::NEAppProxyUDPFlow::sequenceOf(hash) % kShards];
}

const FlowManager::Shard& FlowManager::shardOf(uint64_t hash) const {
  return shards_[platform::NEAppProxyUDPFlow::sequenceOf(hash) % kShards];
}

// Returns true when the hash was already recorded, in which case the existing record is kept and
// the new one is dropped.
bool FlowManager::addFlow(const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow) {
  const uint64_t hash = flow->hash();
  // Made before the lock; unused (and destroyed after it) when the flow is known.
  auto record = std::make_shared<ManagedFlow>(flow, clock_->wallSeconds());
  Shard& shard = shardOf(hash);
  bool known;
  {
    std::lock_guard lock(shard.mutex);
    auto [it, added] = shard.flows.try_emplace(hash);
    known = !added;
    if (added) {
      it->second.flow = std::move(record);
      change(shard.count, 1, 0);
    }
  }
  // The count before this flow's record.
  VARDENO_LOG_LINE("flows count = ", known ? count() : count() - 1);
  return known;
}

// Evicts from the front of the handled queue, oldest first. The byte rule stops at one handled
// record, so a single oversized record is kept. Every hash in the queue must be present in flows,
// since the lookup result is used unchecked.
void FlowManager::evictLocked(Shard& shard, std::vector<std::shared_ptr<ManagedFlow>>& evicted) {
  auto over = [&] {
    const size_t handled = shard.handled.size();
    return handled > kShardHandledRecords ||
           (shard.handledBytes.load(std::memory_order_relaxed) > kShardHandledBytes && handled > 1);
  };
  while (over()) {
    auto it = shard.flows.find(shard.handled.front());
    change(shard.handledBytes, 0, it->second.bytes);
    change(shard.count, 0, 1);
    evicted.push_back(std::move(it->second.flow));
    shard.flows.erase(it);
    shard.handled.pop_front();
  }
}

// Finishing a flow a second time moves it to the back of the handled queue and replaces its byte
// count. For example, with 300 bytes counted and a new size of 420, the shard total rises by 120.
void FlowManager::flowWasHandled(const platform::NEAppProxyUDPFlow& flow, std::string_view text) {
  bool found = false;
  std::vector<std::shared_ptr<ManagedFlow>> evicted;  // destroyed after the lock
  const double now = clock_->wallSeconds();
  Shard& shard = shardOf(flow.hash());
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.flows.find(flow.hash());
    if (it != shard.flows.end()) {
      found = true;
      Entry& entry = it->second;
      ManagedFlow& record = *entry.flow;
      record.addError(std::string(text));
      record.endTimestamp = now;
      record.isFinished = true;
      if (entry.handledPosition) {
        shard.handled.erase(*entry.handledPosition);
        change(shard.handledBytes, 0, entry.bytes);
      }
      entry.handledPosition = shard.handled.insert(shard.handled.end(), it->first);
      entry.bytes = record.approximateBytes();
      change(shard.handledBytes, entry.bytes, 0);
      // Evicted records are moved into `evicted` and destroyed after the lock is released, when
      // the vector goes out of scope.
      evictLocked(shard, evicted);
    }
  }
  if (!found) platform::NSLog("***Critical: FlowManager -> flowWasHandled is nil");
}

void FlowManager::addErrorToFlow(const platform::NEAppProxyUDPFlow& flow, int code) {
  bool found = false;
  // The time is read before the lock so that the clock call stays outside it.
  const double now = clock_->wallSeconds();
  Shard& shard = shardOf(flow.hash());
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.flows.find(flow.hash());
    if (it != shard.flows.end()) {
      found = true;
      it->second.flow->addErrorToFlow(code, now);
    }
  }
  if (!found) platform::NSLog("***Critical: FlowManager -> addErrorToFlow is nil");
}

std::optional<std::string> FlowManager::recordRead(
    const platform::NEAppProxyUDPFlow& flow, const std::vector<platform::Datagram>& datagrams,
    std::vector<std::optional<DnsToolsSocket::Message>> messages) {
  // Reduced before the lock; only moves happen under it.
  ManagedFlow::summarize(messages);
  std::vector<size_t> sizes = ManagedFlow::sizesOf(datagrams);
  Shard& shard = shardOf(flow.hash());
  std::lock_guard lock(shard.mutex);
  auto it = shard.flows.find(flow.hash());
  // An unknown flow gets nothing recorded and no name back.
  if (it == shard.flows.end()) return std::nullopt;
  ManagedFlow& record = *it->second.flow;
  record.setRawReqSizes(std::move(sizes));
  record.appendSummaries(std::move(messages));
  // The name comes from the first stored request message's first question; it is empty when that
  // message failed to parse or has no question.
  if (record.reqMessages.empty() || !record.reqMessages.front() || record.reqMessages.front()->questions.empty())
    return std::nullopt;
  return record.reqMessages.front()->questions.front().name;
}

void FlowManager::printReport(const ReportSettings& settings) const {
  // Records are copied shard by shard, each under its own lock, then logged in hash order with no
  // lock held.
  std::map<uint64_t, ManagedFlow> snapshot;  // by hash, as the report lists them
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [hash, entry] : shard.flows) snapshot.emplace(hash, *entry.flow);
  }
  platform::NSLog("----> start of flow manager report <----");
  platform::NSLog("Report settings - package: " + platform::optionalText(settings.package) +
                  ", tf: " + platform::optionalDescription(settings.forLastSecs) +
                  ", detailed:  " + platform::boolText(settings.detailed));
  const double now = clock_->wallSeconds();
  std::optional<std::string> package;
  if (settings.package) package = lowered(*settings.package);
  for (const auto& [hash, record] : snapshot) {
    // Filters by age from the flow's start: with forLastSecs 60, a flow that started 100 s ago is
    // skipped. The package filter is a case-insensitive substring match on the signing identifier.
    if (settings.forLastSecs && now - record.startTimestamp > static_cast<double>(*settings.forLastSecs)) continue;
    if (package && lowered(record.flow->metaData().sourceAppSigningIdentifier).find(*package) == std::string::npos)
      continue;
    platform::NSLog("flow hash is " + std::to_string(record.flow->hash()));
    for (const auto& line : record.reportLines(settings, now)) platform::NSLog(line);
  }
  platform::NSLog("----< end of flow manager report >----");
}

size_t FlowManager::handledBytes() const {
  size_t total = 0;
  for (const Shard& shard : shards_) total += shard.handledBytes.load(std::memory_order_relaxed);
  return total;
}

size_t FlowManager::count() const {
  size_t total = 0;
  for (const Shard& shard : shards_) total += shard.count.load(std::memory_order_relaxed);
  return total;
}

// Returns a copy, so the caller can read it after the shard lock is released.
std::optional<ManagedFlow> FlowManager::record(uint64_t hash) const {
  const Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  auto it = shard.flows.find(hash);
  if (it == shard.flows.end()) return std::nullopt;
  return *it->second.flow;
}

}  // namespace dnsproxyext
