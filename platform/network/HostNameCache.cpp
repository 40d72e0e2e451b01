/*
 * Caches host-name look-ups under one mutex. A fresh entry is answered at once; while a look-up is
 * running, callers join its waiters; otherwise a new look-up is started through the runner with a
 * copy of the look-up function. The look-up runs with no lock held and hands its result to finish.
 * finish stores the result only if the entry still holds the same Pending, then calls every waiter
 * outside the lock. makeRoom keeps the map within capacity, and reset drops every entry, so
 * look-ups still running report only to their own callers.
 */
#include "platform/network/HostNameCache.h"

#include <netdb.h>

#include <cerrno>
#include <utility>

#include "platform/dispatch/Dispatch.h"

namespace platform {

namespace {

// True for legacy numeric forms ("127.1", "2001", "0x7f.1") that the
// resolver would take as addresses although inet_pton does not.
bool legacyNumericForm(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (result) ::freeaddrinfo(result);
  return rc == 0;
}

}  // namespace

// A null clock falls back to the system clock, as reset does.
HostNameCache::HostNameCache(Lookup lookup, std::shared_ptr<Clock> clock, Runner runner, Settings settings)
    : runner_(std::move(runner)),
      settings_(settings),
      lookup_(std::move(lookup)),
      clock_(clock ? std::move(clock) : Clock::system()) {
  // By default each look-up is posted to the global userInitiated queue.
  if (!runner_) {
    runner_ = [](std::function<void()> work) { DispatchQueue::global(QoS::userInitiated)->async(std::move(work)); };
  }
}

std::optional<HostNameCache::Resolution> HostNameCache::resolve(const std::string& host, Completion done) {
  std::shared_ptr<Pending> pending;
  Lookup lookup;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_->monotonicNanos();
    auto it = entries_.find(host);
    if (it != entries_.end()) {
      Entry& entry = it->second;
      // A non-null pending means a look-up is running: this caller is answered by finish along
      // with the others.
      if (entry.pending) {
        entry.pending->waiters.push_back(std::move(done));
        return std::nullopt;
      }
      // The fresh result is returned and `done` is dropped uncalled.
      if (now < entry.expires) return entry.result;
      // An expired entry keeps its old result while it is looked up again, but cached() answers
      // none until finish stores the new one.
      pending = std::make_shared<Pending>();
      entry.pending = pending;
    } else {
      pending = std::make_shared<Pending>();
      // Without room, looked up for this caller alone and not kept.
      if (makeRoom(now)) entries_.emplace(host, Entry{{}, 0, pending});
    }
    pending->waiters.push_back(std::move(done));
    // Copied under the lock so that a concurrent reset() cannot change lookup_ while it is read.
    lookup = lookup_;
  }
  // The lambda holds `pending` itself, so its waiters are still called after reset() or an
  // eviction drops the entry.
  runner_([this, host, pending, lookup = std::move(lookup)] { finish(host, pending, lookup(host)); });
  return std::nullopt;
}

std::optional<HostNameCache::Resolution> HostNameCache::cached(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(host);
  // A pending entry counts as absent even when it still holds an older result.
  if (it == entries_.end() || it->second.pending || clock_->monotonicNanos() >= it->second.expires) return std::nullopt;
  return it->second.result;
}

void HostNameCache::finish(const std::string& host, const std::shared_ptr<Pending>& pending, const Resolution& result) {
  std::vector<Completion> waiters;
  {
    std::lock_guard lock(mutex_);
    // Taking the waiters and clearing entry.pending under the same lock means no caller can join
    // after the list is taken.
    waiters.swap(pending->waiters);
    auto it = entries_.find(host);
    // An entry recreated by reset() or after an eviction holds another Pending and is left alone.
    if (it != entries_.end() && it->second.pending == pending) {
      Entry& entry = it->second;
      entry.result = result;
      // The result's address, not its error, picks the lifetime. With the defaults and now at 100
      // s, an address expires at 130 s and a failure at 105 s.
      entry.expires = clock_->monotonicNanos() +
                      (result.address ? settings_.keepAddress : settings_.keepFailure).count();
      entry.pending.reset();
    }
  }
  for (auto& done : waiters) {
    if (done) done(result);
  }
}

// The map is swept only when full. Expired entries that are not pending are erased, and the live
// one that expires soonest is remembered. For example, with 64 entries of which 3 have expired, 61
// remain and there is room; if none have expired, the soonest-expiring entry is evicted.
bool HostNameCache::makeRoom(int64_t now) {
  if (entries_.size() < settings_.capacity) return true;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Entries with a look-up in flight are never erased, so finish can still find them.
    if (it->second.pending) {
      ++it;
    } else if (it->second.expires <= now) {
      it = entries_.erase(it);
    } else {
      if (oldest == entries_.end() || it->second.expires < oldest->second.expires) oldest = it;
      ++it;
    }
  }
  if (entries_.size() < settings_.capacity) return true;
  if (oldest == entries_.end()) return false;  // every entry waits on a look-up
  entries_.erase(oldest);
  return true;
}

std::size_t HostNameCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HostNameCache::reset(Lookup lookup, std::shared_ptr<Clock> clock) {
  std::unordered_map<std::string, Entry> old;  // released after the lock
  std::lock_guard lock(mutex_);
  // A null look-up reverts to systemLookup.
  lookup_ = lookup ? std::move(lookup) : Lookup(systemLookup);
  clock_ = clock ? std::move(clock) : Clock::system();
  old.swap(entries_);
}

HostNameCache& HostNameCache::shared() {
  static HostNameCache* const cache = new HostNameCache();  // lives past exit: look-ups may still run
  return *cache;
}

HostNameCache::Resolution HostNameCache::systemLookup(const std::string& host) {
  // An embedded NUL would cut the name short at c_str(), so "a\0b" would be looked up as "a".
  if (host.empty() || host.find('\0') != std::string::npos || legacyNumericForm(host)) {
    return Resolution{std::nullopt, NWError::dns(EAI_NONAME)};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  // EAI_SYSTEM carries its cause in errno.
  if (rc != 0) return Resolution{std::nullopt, rc == EAI_SYSTEM ? NWError::posix(errno) : NWError::dns(rc)};
  std::optional<SocketAddress> v4, v6;
  // Only the first address of each family, in the order getaddrinfo lists them, is kept.
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) v4 = SocketAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
    else if (ai->ai_family == AF_INET6 && !v6) v6 = SocketAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
  }
  ::freeaddrinfo(result);
  if (v4) return Resolution{v4, std::nullopt};
  if (v6) return Resolution{v6, std::nullopt};
  // Reached when the list holds no IPv4 or IPv6 entry.
  return Resolution{std::nullopt, NWError::dns(EAI_NONAME)};
}

}  // namespace platform
