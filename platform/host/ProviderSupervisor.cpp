/*
 * Keeps at most one provider in step with the preferences. apply() stops the running provider when
 * the preferences vanish, are disabled or differ, then builds a new one through the factory and
 * waits up to completionWait_ for its completion callback. operationMutex_ lets only one start,
 * stop, sleep or wake run at a time, while currentMutex_ guards only what readers see, so
 * current() and state() never wait on a slow start. The change handler runs after each apply or
 * stop, with no lock held.
 */
#include "platform/host/ProviderSupervisor.h"

#include "platform/foundation/Log.h"

namespace platform {
namespace {

// Waits for a completion that may come inline or from any thread.
class Completion {
 public:
  void signal() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate also catches a signal that came before the wait began, such as a provider
    // completing inline; false means the limit passed.
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

ProviderSupervisor::ProviderSupervisor(Factory factory, std::optional<std::vector<NEDNSSettings>> systemDNSSettings,
                                       std::chrono::milliseconds completionWait)
    : factory_(std::move(factory)), systemDNSSettings_(std::move(systemDNSSettings)), completionWait_(completionWait) {}

std::shared_ptr<NEDNSProxyProvider> ProviderSupervisor::current() const {
  std::lock_guard lock(currentMutex_);
  return current_;
}

ProviderSupervisor::State ProviderSupervisor::state() const {
  std::lock_guard lock(currentMutex_);
  return State{current_, holding_};
}

void ProviderSupervisor::setHolding(bool holding) {
  std::lock_guard lock(currentMutex_);
  holding_ = holding;
}

int ProviderSupervisor::startCount() const {
  std::lock_guard lock(currentMutex_);
  return startCount_;
}

void ProviderSupervisor::setChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(currentMutex_);
  changeHandler_ = std::move(handler);
}

void ProviderSupervisor::changed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(currentMutex_);
    handler = changeHandler_;
  }
  if (handler) handler();
}

void ProviderSupervisor::apply(const std::optional<ProviderPreferences>& preferences) {
  {
    std::lock_guard operation(operationMutex_);
    const bool wanted = preferences && preferences->runsProvider();
    // A restart of enabled preferences holds new flows for the new provider.
    setHolding(wanted && startedOnce_);
    // When preferences are missing, wanted is false, so *preferences is never read.
    if (running_ && (!wanted || *preferences != *runningPreferences_)) {
      NEProviderStopReason reason = !preferences                   ? NEProviderStopReason::configurationRemoved
                                    : !preferences->runsProvider() ? NEProviderStopReason::configurationDisabled
                                                                   : NEProviderStopReason::superceded;
      stopLocked(reason);
    }
    if (wanted && !running_) startLocked(*preferences);
    // Cleared whatever the start did, so after a failed start new flows go to the system.
    setHolding(false);
  }
  changed();
}

void ProviderSupervisor::stop(NEProviderStopReason reason) {
  {
    std::lock_guard operation(operationMutex_);
    setHolding(false);
    stopLocked(reason);
  }
  changed();
}

void ProviderSupervisor::stopLocked(NEProviderStopReason reason) {
  if (!running_) return;
  // current_ is cleared before stopProxy, so no new flow reaches a provider that is stopping.
  auto provider = std::move(running_);
  running_.reset();
  runningPreferences_.reset();
  {
    // New flows go to the system from here on.
    std::lock_guard lock(currentMutex_);
    current_.reset();
  }
  // Shared with the callback, so a completion that comes after the wait timed out still finds a
  // live object.
  auto done = std::make_shared<Completion>();
  provider->stopProxy(reason, [done] { done->signal(); });
  if (!done->wait(completionWait_)) NSLog("[NEHost] provider did not complete stopProxy in time");
}

void ProviderSupervisor::startLocked(const ProviderPreferences& preferences) {
  auto provider = factory_ ? factory_() : nullptr;
  if (!provider) {
    NSLog("[NEHost] no provider class to start");
    return;
  }
  provider->setSystemDNSSettings(systemDNSSettings_);
  auto done = std::make_shared<Completion>();
  auto result = std::make_shared<std::optional<NEError>>();
  provider->startProxy(preferences.startOptions(), [done, result](std::optional<NEError> error) {
    *result = std::move(error);
    done->signal();
  });
  // On a timeout or an error the provider is dropped: running_, current_ and startedOnce_ stay as
  // they were.
  if (!done->wait(completionWait_)) {
    NSLog("[NEHost] provider did not complete startProxy in time");
    return;
  }
  if (*result) {
    NSLog("[NEHost] provider failed to start: " + (*result)->description);
    return;
  }
  running_ = provider;
  runningPreferences_ = preferences;
  startedOnce_ = true;
  {
    std::lock_guard lock(currentMutex_);
    current_ = provider;
    ++startCount_;
  }
  // New flows reach the provider from here on.
  NSLog("[NEHost] provider started");
}

// Sleep and wake wait for a start or stop in progress, so that a signal
// that arrives during a restart reaches the new provider.
void ProviderSupervisor::sleep() {
  std::lock_guard operation(operationMutex_);
  auto provider = running_;
  if (!provider) return;
  auto done = std::make_shared<Completion>();
  provider->sleep([done] { done->signal(); });
  // A late completion only signals the shared Completion; sleep returns either way.
  done->wait(completionWait_);
}

void ProviderSupervisor::wake() {
  std::lock_guard operation(operationMutex_);
  if (running_) running_->wake();
}

}  // namespace platform
