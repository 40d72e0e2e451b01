/*
 * Runs the DNS proxy provider's lifecycle: it builds the starting resolver configuration, applies
 * vendor options on startProxy, tears down the relay and captive-portal helper on stopProxy, and
 * reports settings. Configuration a query reads lives in roadConfig_, a config and whitelist pair
 * replaced whole under mutex_ and read without it. Other mutable settings sit under mutex_ and are
 * copied out before logging or relay calls. The relay helper carries log lines and proxy state to
 * the app, and app commands come back through receivedCommandFromApp.
 */
#include "DnsProxyExt/DnsProxyExt.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "DefaultAddresses.h"
#include "DnsProxyExt/CapPortalHelper.h"
#include "DnsProxyExt/MDMConfigurationManager.h"
#include "DnsProxyExt/WhitelistedDomains.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {

using platform::NSLog;

// relay and mdm are left empty here; the constructor substitutes a new relay and the shared
// manager.
DnsProxyExt::Environment DnsProxyExt::Environment::system() {
  Environment environment;
  environment.clock = platform::Clock::system();
  environment.globalQueue = platform::DispatchQueue::global(platform::QoS::defaultQoS);
  environment.defaults = platform::UserDefaults::suite(kGroupId);
  return environment;
}

std::shared_ptr<platform::UserDefaults> DnsProxyExt::groupDefaults() {
  // A function-local static: opened once on first call, with thread-safe initialization, then the
  // same suite is returned to every caller.
  static const std::shared_ptr<platform::UserDefaults> suite = platform::UserDefaults::suite(kGroupId);
  return suite;
}

DnsProxyExt::DnsProxyExt() : DnsProxyExt(Environment::system()) {}

// Each missing dependency falls back to a system one except defaults, which may stay null; the
// later uses check defaults_ before touching it. flowManager_ gets the resolved clock_ because
// clock_ is declared, and so initialized, before it.
DnsProxyExt::DnsProxyExt(Environment environment)
    : clock_(environment.clock ? environment.clock : platform::Clock::system()),
      globalQueue_(environment.globalQueue ? environment.globalQueue : platform::DispatchQueue::global()),
      xpcUdpHelper_(environment.relay ? environment.relay : std::make_shared<XpcUdpHelper>()),
      flowManager_(clock_),
      defaults_(environment.defaults),
      mdm_(environment.mdm ? environment.mdm : &MDMConfigurationManager::shared()),
      resolverClientEnvironment_(environment.resolverClient) {
  auto config = std::make_shared<ResolverConfig>();
  // The filtering resolver listens on port 81, the second and local-network resolvers on 53. The
  // whitelist starts as an empty map, so the first reads never see a null map.
  config->filteringDNS = std::make_shared<Utils::DNSHost>(std::string(vardeno::defaults::kFilteringDNS) + ":81");
  config->secondDNS = std::make_shared<Utils::DNSHost>(std::string(vardeno::defaults::kSecondDNS) + ":53");
  config->localNetworkDNS = std::make_shared<Utils::DNSHost>(std::string(vardeno::defaults::kLocalNetworkDNS) + ":53");
  roadConfig_.store(
      std::make_shared<const RoadConfig>(RoadConfig{std::move(config), std::make_shared<const DomainMap>()}));
  NSLog("DNSProxyProvider1, init");
  xpcCommandListener = [](const std::string& text) { NSLog("DNSProxy got the command: " + platform::escapedText(text)); };
}

DnsProxyExt::~DnsProxyExt() {
  std::lock_guard lock(mutex_);
  // Cancelled under the mutex so that it cannot race a stopProxy resetting the same item.
  if (delayedPolicyFetch_) delayedPolicyFetch_->cancel();
}

std::string DnsProxyExt::description() const {
  char address[32];
  // "%p" of the object address fits easily in 32 bytes; the result looks like "<DnsProxyExt:
  // 0x...>", with className supplying the subclass name.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<") + className() + ": " + address + ">";
}

// Logged and sent to the relay while logging is on: with VARDENO_LOG=off
// the road sends no line to the relay either.
void DnsProxyExt::logAndRelay(const std::string& line) {
  if (!platform::logEnabled()) return;
  NSLog(line);
  xpcUdpHelper_->printLogToFile(line);
}

// ---- start, stop, sleep, wake ----

void DnsProxyExt::startProxy(std::optional<nlohmann::json> options,
                             std::function<void(std::optional<platform::NEError>)> completionHandler) {
  NSLog("DNS Proxy Provider, startProxy, instance id: " + description());
  NSLog("startProxy,options:" + describeOptional(options));
  logAndRelay("startProxy,options - ttt:" + describeOptional(options));

  std::optional<nlohmann::json> vendorData;
  ConfDictionary macOSconfig;
  // Vendor data is used only when options is an object whose "VendorData" is also an object. It is
  // saved as "mdmConf" for a later start without options.
  if (options && options->is_object() && options->contains("VendorData") && (*options)["VendorData"].is_object()) {
    vendorData = (*options)["VendorData"];
    NSLog("----vendor data----");
    macOSconfig = buildConfDictionary(*vendorData);
    if (defaults_) defaults_->set("mdmConf", *vendorData);
    NSLog("opts: " + describe(*vendorData));
    xpcUdpHelper_->printLogToFile("opts:" + describe(*vendorData));
  } else {
    // In this branch vendorData stays empty and macOSconfig stays an empty dictionary for the rest
    // of startProxy.
    NSLog("options(vendor data) are nil --> retrieving previous params from local storage");
    std::optional<nlohmann::json> stored;
    if (defaults_) stored = defaults_->dictionary("mdmConf");
    NSLog("retrieved options: " + describeOptional(stored));
  }

  DomainMap localDomainsMap = initLocalDomainsMap(macOSconfig);

  // The stored e-mail only drives the log lines below.
  std::string userEmail = defaults_ ? defaults_->string("userEmail").value_or("") : "";
  NSLog("users email from Content Filter:  " + userEmail);
  if (!userEmail.empty()) {
    NSLog(macOSconfig.count("userEmail") ? "userEmail is not nil -> using userEmail from vendor"
                                         : "userEmail is nil -> using userEmail from local store");
  }

  mdm_->initConfigurationForMacOs(macOSconfig);

  // Formats as "nil" or "Optional([a, b])" from each setting's description.
  std::string systemDns = "nil";
  if (auto settings = systemDNSSettings()) {
    systemDns = "Optional([";
    for (size_t i = 0; i < settings->size(); ++i) systemDns += (i ? ", " : "") + (*settings)[i].description();
    systemDns += "])";
  }
  NSLog("systemDNSSettings: " + systemDns);
  xpcUdpHelper_->printLogToFile("starting proxy - macos config:" + describe(macOSconfig));

  // Settings start from the current resolver values and the stored policy server, so anything
  // initVendorSettings leaves alone keeps its earlier value.
  ResolverConfig current = resolverConfig();
  VendorSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings.policyUDPServer = policyUDPServer_;
  }
  settings.shouldAllowAll = current.shouldAllowAll;
  settings.filteringDNS = current.filteringDNS;
  settings.secondDNS = current.secondDNS;
  settings.localNetworkDNS = current.localNetworkDNS;
  settings.allowedApps = current.allowedApps;
  initVendorSettings(settings, vendorData, macOSconfig);
  NSLog("initVendorSettings  - done");

  auto config = std::make_shared<ResolverConfig>(current);
  config->shouldAllowAll = settings.shouldAllowAll;
  config->filteringDNS = settings.filteringDNS;
  config->secondDNS = settings.secondDNS;
  config->localNetworkDNS = settings.localNetworkDNS;
  config->allowedApps = settings.allowedApps;
  config->localDomainsMap = std::move(localDomainsMap);

  std::shared_ptr<CapPortalHelper> capPortalHelper;
  // Created outside the lock because its constructor logs; with no portal IPs, no helper is built.
  if (!settings.captivePortalIps.empty()) {
    NSLog("Creating CapPortalHelper instance...");
    capPortalHelper = std::make_shared<CapPortalHelper>(settings.captivePortalIps);
  } else {
    NSLog("capportal ips is empty");
  }

  {
    std::lock_guard lock(mutex_);
    options_ = options;
    vendorData_ = vendorData;
    macOSconfig_ = macOSconfig;
    // The current whitelist is read and the new pair stored in one mutex_ hold, so the pair
    // carries the map that was current at store time.
    auto whitelisted = roadConfig_.load()->whitelisted;
    roadConfig_.store(std::make_shared<const RoadConfig>(RoadConfig{std::move(config), std::move(whitelisted)}));
    policyUDPServer_ = settings.policyUDPServer;
    // An empty IP list on a restart keeps any earlier helper. The flag is set with release
    // ordering after the pointer is assigned.
    if (capPortalHelper) {
      capPortalHelper_ = capPortalHelper;
      hasCapPortalHelper_.store(true, std::memory_order_release);
    }
  }

  NSLog("initLocalUdp");
  NSLog("initLocalUdp - macos");
  // The relay receives a shared pointer to this provider, cast down from the base's
  // shared_from_this.
  xpcUdpHelper_->connectToUDP(std::static_pointer_cast<DnsProxyExt>(shared_from_this()), std::nullopt,
                              std::nullopt, nullptr);
  xpcUdpHelper_->proxyStateWasUpdated("started");
  // Always reports success; no path through startProxy passes an error.
  if (completionHandler) completionHandler(std::nullopt);
}

void DnsProxyExt::stopProxy(platform::NEProviderStopReason reason, std::function<void()> completionHandler) {
  NSLog("stopProxy, reason: " + platform::description(reason) + ", instance id - " + description());
  xpcUdpHelper_->printLogToFile("stopProxy, reason: " + platform::description(reason));
  std::shared_ptr<CapPortalHelper> capPortalHelper;
  {
    std::lock_guard lock(mutex_);
    // A stopped provider must not fetch 600 s later.
    if (delayedPolicyFetch_) delayedPolicyFetch_->cancel();
    delayedPolicyFetch_.reset();
    capPortalHelper = capPortalHelper_;
    if (printReportTimer_) printReportTimer_->cancel();
  }
  // The connection is captured before closeConnection so that its state can still be polled
  // afterwards.
  auto relayConnection = xpcUdpHelper_->connection();
  xpcUdpHelper_->proxyStateWasUpdated("stopped");
  xpcUdpHelper_->closeConnection();
  if (capPortalHelper) capPortalHelper->stopConnectivityListener();
  // The channel sends and closes on its own queue: wait (bounded) until it
  // has, so that a process exiting right after stop still sends "stopped".
  if (relayConnection) {
    // Polls every millisecond for at most one second, roughly 1000 checks, and stops early once
    // the relay connection is cancelled or failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto kind = relayConnection->state().kind;
      if (kind == platform::NWConnectionState::cancelled || kind == platform::NWConnectionState::failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (completionHandler) completionHandler();
}

void DnsProxyExt::sleep(std::function<void()> completionHandler) {
  logAndRelay("sleep proxy");
  if (completionHandler) completionHandler();
}

void DnsProxyExt::wake() { logAndRelay("wake proxy"); }

void DnsProxyExt::cfReceivedNewMessage(const std::string&) {}

void DnsProxyExt::receivedCommandFromApp(const XpcUdpCommand& msg) {
  // Payloads are matched exactly; anything else, including different case, is only logged.
  if (msg.payload == "bypassAllOn") {
    bypassAll_.store(true);
    NSLog("Received command: bypassAllOn");
  } else if (msg.payload == "bypassAllOff") {
    bypassAll_.store(false);
    NSLog("Received command: bypassAllOff");
  } else {
    NSLog("unknown XpcUdp command");
  }
}

// ---- state views ----

std::map<std::string, DNSFlowReport> DnsProxyExt::dnsFlowsReports() const {
  return dnsFlowsReports_.snapshot();
}

// Reads the current snapshot without a lock and returns a copy of its map.
DomainMap DnsProxyExt::whitelistedDomainsMap() const { return *roadConfig_.load()->whitelisted; }

ResolverConfig DnsProxyExt::resolverConfig() const { return *roadConfig_.load()->config; }

ConfDictionary DnsProxyExt::macOSconfig() const {
  std::lock_guard lock(mutex_);
  return macOSconfig_;
}

std::shared_ptr<Utils::DNSHost> DnsProxyExt::policyUDPServer() const {
  std::lock_guard lock(mutex_);
  return policyUDPServer_;
}

// ---- settings report ----

void DnsProxyExt::printExtensionSettings() {
  std::optional<nlohmann::json> vendorData, options;
  ConfDictionary macOSconfig;
  {
    std::lock_guard lock(mutex_);
    vendorData = vendorData_;
    options = options_;
    macOSconfig = macOSconfig_;
  }
  const std::shared_ptr<const ResolverConfig> config = roadConfig_.load()->config;
  std::string systemDns = "nil";
  if (auto settings = systemDNSSettings()) {
    systemDns = "Optional([";
    for (size_t i = 0; i < settings->size(); ++i) systemDns += (i ? ", " : "") + (*settings)[i].description();
    systemDns += "])";
  }
  // The five report lines are logged in order. The relay receives the system DNS line first, then
  // the other four, then one line of resolver hosts.
  const std::string lines[] = {
      "vendorData: " + describeOptional(vendorData),
      "options: " + describeOptional(options),
      "macosConfig options: " + describe(macOSconfig),
      "whitelistedApps: " + describe(config->allowedApps),
      "systemDnsSettings: " + systemDns,
  };
  for (const auto& line : lines) NSLog(line);
  xpcUdpHelper_->printLogToFile(lines[4]);
  for (int i = 0; i < 4; ++i) xpcUdpHelper_->printLogToFile(lines[i]);
  auto hostText = [](const std::shared_ptr<Utils::DNSHost>& host) {
    return host ? host->debugDescription() : std::string("nil");
  };
  xpcUdpHelper_->printLogToFile(
      "localNetworkDNS: " + (config->localNetworkDNS ? "Optional(" + config->localNetworkDNS->debugDescription() + ")"
                                                     : std::string("nil")) +
      ", filteringDNS: " + hostText(config->filteringDNS) + ", secondDNS:" + hostText(config->secondDNS));
}

}  // namespace dnsproxyext
