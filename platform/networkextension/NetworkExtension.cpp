/*
 * Builds flow hashes for NEAppProxyUDPFlow, text descriptions of a stop reason and of DNS
 * settings, and guards the provider's system DNS settings with one mutex that both the getter and
 * the setter take.
 */
#include <atomic>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/networkextension/NetworkExtension.h"

namespace platform {

uint64_t NEAppProxyUDPFlow::nextFlowHash() {
  constexpr uint64_t kLanes = uint64_t{1} << kLaneBits;
  // With nine lane bits there are 512 lanes, so a worker with index 511 or more falls through to
  // the shared lane-0 counter.
  if (const auto worker = currentWorker(); worker && *worker + 1 < kLanes) {
    thread_local uint64_t count = 0;  // a worker is one thread
    return (++count << kLaneBits) | (*worker + 1);
  }
  static std::atomic<uint64_t> counter{0};
  // The first lane-0 hash is (0 + 1) << 9 = 512, so it never collides with a worker's lanes 1 and
  // up.
  return (counter.fetch_add(1, std::memory_order_relaxed) + 1) << kLaneBits;
}

std::string description(NEProviderStopReason reason) {
  return "NEProviderStopReason(rawValue: " + std::to_string(static_cast<int>(reason)) + ")";
}

std::string NEDNSSettings::description() const {
  std::string text = "NEDNSSettings(servers: [";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + servers[i] + "\"";
  }
  return text + "])";
}

namespace {
std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::vector<NEDNSSettings>> NEDNSProxyProvider::systemDNSSettings() const {
  std::lock_guard lock(settingsMutex());
  return systemDNSSettings_;
}

void NEDNSProxyProvider::setSystemDNSSettings(std::optional<std::vector<NEDNSSettings>> settings) {
  std::lock_guard lock(settingsMutex());
  systemDNSSettings_ = std::move(settings);
}

}  // namespace platform
