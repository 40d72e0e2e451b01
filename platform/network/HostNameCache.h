#pragma once
// Addresses of host names, kept for a short time as the system's resolver
// cache would: connections to a resolver given by name look the name up
// once, not once per connection. A failure is kept too, for less time.
//
// A fresh entry is answered at once; otherwise one look-up runs off the
// caller's thread (on the global queue) for every caller waiting on that
// name, and no lock is held across it. At most `capacity` names are kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/network/SocketAddress.h"
#include "platform/network/UdpConnection.h"

namespace platform {

struct HostNameCacheSettings {
  std::chrono::nanoseconds keepAddress = std::chrono::seconds(30);
  std::chrono::nanoseconds keepFailure = std::chrono::seconds(5);
  std::size_t capacity = 64;
};

class HostNameCache {
 public:
  // An address (port 0) or the error of the look-up.
  struct Resolution {
    std::optional<SocketAddress> address;
    std::optional<NWError> error;
  };
  // Blocking; may be called on several threads at once.
  using Lookup = std::function<Resolution(const std::string& host)>;
  using Completion = std::function<void(const Resolution&)>;
  // Runs a look-up off the caller's thread.
  using Runner = std::function<void(std::function<void()>)>;

  using Settings = HostNameCacheSettings;

  explicit HostNameCache(Lookup lookup = systemLookup, std::shared_ptr<Clock> clock = Clock::system(),
                         Runner runner = {}, Settings settings = {});

  // The fresh entry of `host`, if any (then `done` is not called); else
  // none, and `done` is called with the look-up's result on the thread
  // that made it.
  std::optional<Resolution> resolve(const std::string& host, Completion done);
  // The fresh entry of `host`, if any; no look-up (and no completion to make).
  std::optional<Resolution> cached(const std::string& host) const;

  std::size_t size() const;

  // getaddrinfo, the first IPv4 address if there is one, else the first
  // IPv6 one. Legacy numeric forms ("127.1") are refused as no name.
  static Resolution systemLookup(const std::string& host);

  // The process's cache, used by UdpConnection.
  static HostNameCache& shared();
  // Tests: forget every entry and look names up with `lookup` and `clock`
  // (the system's when null). Look-ups still running report to their own
  // callers but leave no entry.
  void reset(Lookup lookup, std::shared_ptr<Clock> clock);

 private:
  // The callers waiting on one look-up; the look-up holds it, so that a
  // reset() leaves none of them waiting for ever.
  struct Pending {
    std::vector<Completion> waiters;
  };
  struct Entry {
    Resolution result;
    int64_t expires = 0;  // monotonic nanoseconds; meaningless while pending
    std::shared_ptr<Pending> pending;
  };

  void finish(const std::string& host, const std::shared_ptr<Pending>& pending, const Resolution& result);
  // Under mutex_: room for one more entry, if any can be made.
  bool makeRoom(int64_t now);

  Runner runner_;
  const Settings settings_;
  mutable std::mutex mutex_;
  Lookup lookup_;
  std::shared_ptr<Clock> clock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform
