/*
 * Sends captive-portal registration queries: registrationQuery builds a one-question DNS query,
 * DNSParser flag injection rewrites it, and the result goes over UDP to each configured portal
 * address. Replies are logged and stamp the last registration time. CapPortalHelper is a thin
 * front over a shared State, so the path-monitor, timer and UDP callbacks hold only weak
 * references and do nothing once the State is gone. Sends are triggered by checkRegistration
 * (rate-limited by lastRegistrationTime), by every path update from the monitor, and by a timer
 * armed on each satisfied path. stop, also run by the destructor, cancels the monitor and timer,
 * and later path and timer callbacks then return early.
 */
#include "DnsProxyExt/CapPortalHelper.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "DefaultAddresses.h"
#include "DnsProxyExt/ProviderConfig.h"
#include "DnsProxyExt/Utils.h"
#include "dns/value/Message.h"
#include "dns/object/DNSParser.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {

namespace {

const std::string kTag = CapPortalHelper::kLogTag;

// Truncates the wall clock toward negative infinity, e.g. 1699.7 gives 1699, so the registration
// times compared below are whole seconds.
int64_t wholeSeconds(const platform::Clock& clock) {
  return static_cast<int64_t>(std::floor(clock.wallSeconds()));
}

// One random_device is shared by every State that has no injected generator, and the static mutex
// serializes calls from concurrent flows.
uint32_t systemRandom() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  return device();
}

}  // namespace

CapPortalHelper::UdpHandler::UdpHandler(std::vector<uint8_t> req, PolicyUDPClient::Environment environment)
    : PolicyUDPClient(std::move(req), std::move(environment), CapPortalHelper::kLogTag) {}

class CapPortalHelper::State : public std::enable_shared_from_this<State> {
 public:
  // Fills in a system clock, a new path monitor and the shared device generator for whatever the
  // environment leaves empty, so later code dereferences env.clock, env.monitor and env.random
  // without checks.
  State(std::vector<std::string> ips, Environment environment) : ips(std::move(ips)), env(std::move(environment)) {
    if (!env.clock) env.clock = platform::Clock::system();
    if (!env.monitor) env.monitor = platform::PathMonitor::create();
    if (!env.random) env.random = systemRandom;
  }

  // lastRegistrationTime starts at 0, so the first check after construction sends, as long as the
  // wall clock is past kMinSecondsBetweenChecks. Later checks send only when at least
  // kMinSecondsBetweenChecks whole seconds have passed since the last send or reply.
  void checkRegistration() {
    VARDENO_LOG_LINE(kTag, " - check Registration");  // on every new flow
    int64_t now = wholeSeconds(*env.clock);
    int64_t last = lastRegistrationTime.load();
    if (now - last < kMinSecondsBetweenChecks) return;
    // Of two flows passing the check together, only one registers.
    if (!lastRegistrationTime.compare_exchange_strong(last, wholeSeconds(*env.clock))) return;
    sendCapPortalRegRequest(ips);
  }

  void sendCapPortalRegRequest(const std::vector<std::string>& addresses) {
    platform::NSLog(kTag + " sendCapPortalRegRequest");
    // The DNS id is the low 16 bits of the generator's output.
    uint16_t id = static_cast<uint16_t>(env.random() & 0xFFFF);
    // A single option, key "65007" with value "1", is handed to the flag injection as given.
    const std::map<std::string, std::string> options{{"65007", "1"}};
    platform::NSLog(kTag + ", sendCapPortalRegRequest, serializing query");
    std::vector<uint8_t> encoded;
    try {
      // Serialization can throw; on failure nothing is sent to any address.
      encoded = registrationQuery(id);
    } catch (const std::exception& error) {
      platform::NSLog(kTag + " error of serialization, " + error.what());
      return;
    }
    platform::NSLog(kTag + ", sendCapPortalRegRequest, serialized data - " + std::to_string(encoded.size()));
    // The injected datagrams are parsed into objects and serialized again before use; only the
    // first resulting datagram is sent.
    auto injected = objectsToDatagrams(datagramsToObjects(
        DnsObjects::DNSParser::injectFlagsToDatagrams(std::vector<std::vector<uint8_t>>{encoded}, options)));
    platform::NSLog(kTag + ", sendCapPortalRegRequest, injected data - " + std::to_string(injected.size()));
    // The injection hands back a datagram it could not rewrite unchanged.
    if (injected.empty() || injected.front() == encoded) {
      platform::NSLog(kTag + ", sendCapPortalRegRequest, injection failed, nothing sent");
      return;
    }
    const std::vector<uint8_t>& datagram = injected.front();
    // Each address gets its own handler and the same datagram, so one registration round sends one
    // query per portal IP.
    for (const auto& address : addresses) {
      platform::NSLog(kTag + ", sendCapPortalRegRequest, connecting to " + address);
      auto handler = std::make_shared<UdpHandler>(datagram, env.udp);
      // The callback holds a weak State and its own copy of the clock pointer, so a reply arriving
      // after the State is destroyed can still log but stamps nothing.
      std::weak_ptr<State> weak = weak_from_this();
      auto clock = env.clock;
      handler->setOnPolicyDataReceived(
          [weak, clock, address](std::optional<std::vector<uint8_t>> data, std::optional<bool>,
                                 std::optional<platform::NWError> error) {
            onReply(weak, *clock, address, data, error);
          });
      handler->connectWithUDP(address, env.portalPort);
    }
  }

  // A UDP error or a missing payload returns before the stamp, so only a delivered reply moves
  // lastRegistrationTime forward.
  static void onReply(const std::weak_ptr<State>& weak, const platform::Clock& clock, const std::string& address,
                      const std::optional<std::vector<uint8_t>>& data, const std::optional<platform::NWError>& error) {
    if (error) {
      platform::NSLog(kTag + ", udp error - " + platform::optionalDescription(error) + ", ip - " + address);
      return;
    }
    if (!data) {
      platform::NSLog(kTag + ", udp received  - data is nil");
      return;
    }
    std::string text = decodeUtf8Lossy(*data);
    // When lossy decoding changed any byte (non-UTF-8 payload), the text is cleared, so the log
    // shows an empty string instead of replacement characters.
    if (text.size() != data->size() || !std::equal(text.begin(), text.end(), data->begin())) text.clear();
    platform::NSLog(kTag + ", udp received - " + platform::escapedText(text));
    // Any reply, even one that fails to parse below, pushes back the next checkRegistration
    // window.
    if (auto self = weak.lock()) self->lastRegistrationTime.store(wholeSeconds(clock));
    try {
      // Parsing serves only the debug log; a failure is logged and otherwise ignored.
      auto message = DnsToolsSocket::Message::deserialize(*data);
      platform::NSLog(kTag + ", udp received, udp - " + message.debugDescription());
    } catch (const std::exception&) {
      platform::NSLog("error of deserialization");
    }
  }

  // The update handler is installed before start so that the first path reported on the queue
  // reaches onPath.
  void startConnectivityListener(std::function<void(const platform::NWPath&)> callback) {
    platform::NSLog(kTag + ": current path: " + env.monitor->currentPath().description());
    std::weak_ptr<State> weak = weak_from_this();
    env.monitor->setPathUpdateHandler([weak, callback](const platform::NWPath& path) {
      if (auto self = weak.lock()) self->onPath(path, callback);
    });
    std::shared_ptr<platform::DispatchQueue> queue;
    {
      std::lock_guard lock(mutex);
      // The monitor queue is created once under the mutex, and the timer in onPath later runs on
      // this same queue.
      if (!env.monitorQueue) env.monitorQueue = platform::DispatchQueue::makeSerial("VardenoMonitor - network status");
      queue = env.monitorQueue;
    }
    env.monitor->start(queue);
  }

  // Each path update sends a registration, whether or not the path is satisfied. A satisfied path
  // also replaces any earlier timer, so only one timer is live at a time.
  void onPath(const platform::NWPath& path, const std::function<void(const platform::NWPath&)>& callback) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
    }
    platform::NSLog(kTag + " path: " + path.description());
    if (path.status == platform::NWPath::Status::satisfied) {
      platform::NSLog(kTag + "  connected!");
      sendCapPortalRegRequest(ips);
      std::weak_ptr<State> weak = weak_from_this();
      // The mutex is taken after the send, so the send never runs while it is held.
      std::lock_guard lock(mutex);
      // A stop that ran meanwhile wins: no timer after it.
      if (!stopped) {
        if (timer) timer->cancel();
        timer = platform::DispatchTimer::make(env.monitorQueue, kDoRegistrationEach, [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            // Stop may run between the timer firing and this point; the flag is checked again
            // under the lock.
            std::lock_guard timerLock(self->mutex);
            if (self->stopped) return;
          }
          self->sendCapPortalRegRequest(self->ips);
        });
      }
    } else {
      platform::NSLog(kTag + " " + path.statusText() + ": No connection.");
      sendCapPortalRegRequest(ips);
    }
    if (callback) callback(path);
    // Writes the path's expense flag to standard output as "true" or "false", flushed at once.
    std::fputs(path.isExpensive ? "true\n" : "false\n", stdout);
    std::fflush(stdout);
  }

  // The timer is copied under the lock but cancelled after it, together with the monitor, so no
  // cancel call runs while the mutex is held.
  void stop() {
    std::shared_ptr<platform::DispatchTimer> current;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      current = timer;
    }
    env.monitor->cancel();
    if (current) current->cancel();
  }

  // Null until the first satisfied path arms a timer.
  std::shared_ptr<platform::DispatchTimer> currentTimer() const {
    std::lock_guard lock(mutex);
    return timer;
  }

  const std::vector<std::string> ips;
  Environment env;
  // Whole wall-clock seconds of the last claimed send or received reply; 0 before any.
  std::atomic<int64_t> lastRegistrationTime{0};
  // Guards timer, stopped and the lazy creation of env.monitorQueue.
  mutable std::mutex mutex;
  std::shared_ptr<platform::DispatchTimer> timer;
  bool stopped = false;
};

// State is held by a shared_ptr because its callbacks take weak_from_this, which yields an empty
// pointer for an object not owned by one.
CapPortalHelper::CapPortalHelper(std::vector<std::string> ips, Environment environment)
    : state_(std::make_shared<State>(std::move(ips), std::move(environment))) {
  platform::NSLog(kTag + ": init,  ips - " + describe(state_->ips));
}

CapPortalHelper::~CapPortalHelper() { state_->stop(); }

// An A-type (1), IN-class (1) query for kCaptivePortalHost, with recursion not desired. Serialize
// may throw, and sendCapPortalRegRequest catches it.
std::vector<uint8_t> CapPortalHelper::registrationQuery(uint16_t id) {
  DnsToolsSocket::Message message;
  message.id = id;
  message.type = DnsToolsSocket::MessageType::query;
  message.operationCode = 0;
  message.authoritativeAnswer = true;
  message.truncation = false;
  message.recursionDesired = false;
  message.recursionAvailable = false;
  message.returnCode = 0;
  DnsToolsSocket::Question question;
  question.name = vardeno::defaults::kCaptivePortalHost;
  question.type = 1;
  question.internetClass = 1;
  question.unique = false;
  message.questions.push_back(question);
  return message.serialize();
}

void CapPortalHelper::checkRegistration() { state_->checkRegistration(); }

void CapPortalHelper::startConnectivityListener() { state_->startConnectivityListener(nullptr); }

void CapPortalHelper::startConnectivityListener(std::function<void(const platform::NWPath&)> connectivityDidChanged) {
  state_->startConnectivityListener(std::move(connectivityDidChanged));
}

void CapPortalHelper::stopConnectivityListener() { state_->stop(); }

std::shared_ptr<platform::DispatchTimer> CapPortalHelper::doRegistrationTimer() const { return state_->currentTimer(); }

int64_t CapPortalHelper::lastRegistrationTime() const { return state_->lastRegistrationTime.load(); }

const std::vector<std::string>& CapPortalHelper::ips() const { return state_->ips; }

}  // namespace dnsproxyext
