/*
 * Builds and caches the EDNS option map for outgoing queries by merging the provider configuration
 * with the application-group switches and the current time zone. initValues replaces the stored
 * configuration and rebuilds the map from it. sharedValuesForInject and storedValuesForInject then
 * adjust that map on each read for the sender, the address and the time zone. The configuration
 * and the map are immutable snapshots in ReadMostly holders: readers load them without a lock,
 * while writers build a new copy and store it under mutex_. The switches are parsed once per suite
 * version and reused until the suite's contents change.
 */
#include "DnsProxyExt/MDMConfigurationManager.h"

#include <time.h>

#include <cctype>
#include <cstdint>

#include "DnsProxyExt/XpcUdpHelper.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/TimeZone.h"

namespace dnsproxyext {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kHardcodedOrganization = "vardeno-hardcoded-org";

// A length mismatch returns false at once; otherwise bytes are compared after lowering ASCII case,
// so "False" equals "false" but "false " does not.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, which it does not accept.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns a pointer into the map that is valid only while that map lives; null when the key is
// absent.
const std::string* find(const ConfDictionary& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string describeOptional(const ConfDictionary* conf) {
  return conf ? "Optional(" + describe(*conf) + ")" : "nil";
}

}  // namespace

MDMConfigurationManager::Environment MDMConfigurationManager::Environment::system() {
  Environment env;
  // One instance each, so their parsed contents are kept between reads.
  env.groupDefaults = [] {
    // A function-local static, so the suite is opened on the first call, once even when threads
    // race, and the same instance is returned afterwards.
    static const auto suite = platform::UserDefaults::suite(kGroupId);
    return suite;
  };
  env.standardDefaults = [] {
    static const auto suite = platform::UserDefaults::standard(kBundleId);
    return suite;
  };
  // Looked up at most once a second on each thread, not on every read.
  env.timeZone = [] {
    // A per-thread cache; checkedAt starts at INT64_MIN so the first call on each thread always
    // looks the zone up.
    thread_local std::string zone;
    thread_local int64_t checkedAt = INT64_MIN;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Refreshes only when the coarse monotonic second differs from the last check: calls at 100.2
    // s and 100.9 s share one lookup, while a call at 101.0 s makes a new one.
    if (now.tv_sec != checkedAt) {
      zone = platform::currentTimeZoneIdentifier();
      checkedAt = now.tv_sec;
    }
    return zone;
  };
  return env;
}

MDMConfigurationManager& MDMConfigurationManager::shared() {
  static MDMConfigurationManager instance;
  return instance;
}

MDMConfigurationManager::MDMConfigurationManager(Environment environment)
    : environment_(std::move(environment)), xpcUdpHelper_(std::make_unique<XpcUdpHelper>()) {
  platform::NSLog("init MDMConfigurationManager");
}

MDMConfigurationManager::~MDMConfigurationManager() = default;

MDMConfigurationManager::OptionValues MDMConfigurationManager::valuesForInject() const {
  return *valuesForInject_.load();
}

std::optional<ConfDictionary> MDMConfigurationManager::configuration() const {
  auto conf = configurationSnapshot();
  if (!conf) return std::nullopt;
  return *conf;
}

std::shared_ptr<const ConfDictionary> MDMConfigurationManager::configurationSnapshot() const {
  return configuration_.load();
}

void MDMConfigurationManager::initConfigurationForMacOs(const ConfDictionary& confData) {
  platform::NSLog("initConfigurationForMacOs, confData = " + describe(confData));
  initValues(confData);
}

// The fallback map, used when no configuration exists; each call builds it anew.
MDMConfigurationManager::OptionValues MDMConfigurationManager::getHardcodedMDMConf() const {
  platform::NSLog("getHardcodedMDMConf");
  return {{"65005", "com.hardcoded.app"},
          {"65001", kHardcodedOrganization},
          {"65004", kLoopback},
          {"65006", "Europe/Ljubljana"},
          {"65003", kLoopback}};
}

void MDMConfigurationManager::initValues(const std::optional<ConfDictionary>& confData) {
  platform::NSLog("init edns values confData = " + describeOptional(confData ? &*confData : nullptr));
  // Without a configuration the stored map is replaced wholesale by the fallback, and
  // configuration_ keeps whatever it held before.
  if (!confData) {
    OptionValues fallback = getHardcodedMDMConf();
    {
      auto values = std::make_shared<const OptionValues>(std::move(fallback));
      std::lock_guard lock(mutex_);
      valuesForInject_.store(std::move(values));
    }
    platform::NSLog("**Can not read MDM configuration. Will use hardcoded values**");
    return;
  }
  auto conf = std::make_shared<const ConfDictionary>(*confData);
  const std::string* userAuth = find(*conf, "userAuthEnabled");
  // The short form applies only when userAuthEnabled is present and equals "false" in any case; a
  // missing key or any other text takes the long form.
  bool shortForm = userAuth && equalsIgnoringCase(*userAuth, "false");
  platform::NSLog(shortForm ? "userAuthEnabled = false" : "userAuthEnabled = true");

  // Unknown keys are collected under the lock and logged after it is released.
  std::vector<std::string> unknownKeys;
  {
    std::lock_guard lock(mutex_);
    configuration_.store(conf);
    // Copy-on-write: the new map starts from the current one, so keys this configuration does not
    // touch keep their earlier values, including those written by per-read adjustments.
    auto updated = std::make_shared<OptionValues>(*valuesForInject_.load());
    auto& values = *updated;
    if (shortForm) {
      if (const auto* org = find(*conf, "organizationId")) {
        values["65001"] = *org;
      } else {
        values.erase("65001");
      }
      const auto* ttl = find(*conf, "ttl");
      // ttl defaults to "60" only in the short form; an absent serialNumber leaves any earlier
      // value in place.
      values["65010"] = ttl ? *ttl : "60";
      if (const auto* serial = find(*conf, "serialNumber")) values["65011"] = *serial;
    } else {
      // std::map visits "userEmail" before "userId", so "userId" wins.
      for (const auto& [key, value] : *conf) {
        if (key == "orgUnitId") {
          // An empty orgUnitId, userId or userEmail removes its option rather than storing an
          // empty value.
          if (value.empty()) values.erase("65002"); else values["65002"] = value;
        } else if (key == "organizationId") {
          values["65001"] = value;
        } else if (key == "userId" || key == "userEmail") {
          if (value.empty()) values.erase("65003"); else values["65003"] = value;
        } else if (key == "ttl") {
          values["65010"] = value;
        } else if (key == "serialNumber") {
          values["65011"] = value;
        } else {
          // Every key not handled above, including userAuthEnabled and adminPassword, is logged as
          // not found.
          unknownKeys.push_back(key);
        }
      }
    }
    // Stored inside the lock, so a concurrent sharedValuesForInject sees the pointer change and
    // reapplies its inputs onto this map.
    valuesForInject_.store(std::move(updated));
  }
  for (const auto& key : unknownKeys) platform::NSLog("conf key = " + key + " is not found");
}

std::optional<MDMConfigurationManager::OptionValues> MDMConfigurationManager::getValuesForInject(
    const std::string& appSenderId) {
  // Every path of sharedValuesForInject returns a non-null pointer, so a copy is always present.
  return *sharedValuesForInject(appSenderId);
}

MDMConfigurationManager::Inputs MDMConfigurationManager::inputsFor(const ConfDictionary& conf,
                                                                   const std::string& appSenderId) const {
  Inputs inputs;
  const std::string* addSender = find(conf, "addAppSenderId");
  // Only the address of the caller's string is kept, so the Inputs must not outlive appSenderId.
  if (addSender && equalsIgnoringCase(*addSender, "yes")) inputs.appSenderId = &appSenderId;
  // Defaults and the time zone are read before any lock is taken.
  inputs.switches = currentSwitches();
  VARDENO_LOG_LINE("sendIp = ", platform::optionalDescription(inputs.switches->sendIp));
  VARDENO_LOG_LINE("sendTimezone = ", inputs.switches->sendTimezone);
  const int64_t sendTimezone = inputs.switches->sendTimezone;
  // The zone is dropped when send_timezone is 1 or negative and kept otherwise: 0 or 2 keep it,
  // while 1 or -1 drop it.
  inputs.keepTimezone = !(sendTimezone == 1 || sendTimezone < 0);
  if (inputs.keepTimezone && environment_.timeZone) inputs.timeZone = environment_.timeZone();
  return inputs;
}

// heldBy must test exactly these writes; if the two drift apart, sharedValuesForInject either
// copies on every read or returns a map missing them.
void MDMConfigurationManager::Inputs::applyTo(OptionValues& values) const {
  if (appSenderId) values["65005"] = *appSenderId;
  values["65007"] = "1";
  // Only an explicit false removes the address; true or an unset switch stores the "ip" text, or
  // the loopback address when that text is absent.
  if (switches->sendIp == false) {
    values.erase("65004");
  } else {
    values["65004"] = switches->ipText ? *switches->ipText : kLoopback;
  }
  if (keepTimezone) {
    values["65006"] = timeZone;
  } else {
    values.erase("65006");
  }
}

// Mirrors applyTo without writing: true only when applying these inputs would leave the map
// unchanged.
bool MDMConfigurationManager::Inputs::heldBy(const OptionValues& values) const {
  // Made once: a look-up per read builds no key.
  static const std::string kSender = "65005", kTagged = "65007", kAddress = "65004", kZone = "65006";
  auto holds = [&](const std::string& key, std::string_view value) {
    auto it = values.find(key);
    return it != values.end() && it->second == value;
  };
  if (appSenderId && !holds(kSender, *appSenderId)) return false;
  if (!holds(kTagged, "1")) return false;
  const std::string_view address = switches->ipText ? std::string_view(*switches->ipText) : kLoopback;
  // With sendIp false the address key must be absent; otherwise it must equal the ip text or the
  // loopback fallback.
  if (switches->sendIp == false ? values.count(kAddress) != 0 : !holds(kAddress, address)) return false;
  return keepTimezone ? holds(kZone, timeZone) : values.count(kZone) == 0;
}

std::shared_ptr<const MDMConfigurationManager::OptionValues> MDMConfigurationManager::sharedValuesForInject(
    const std::string& appSenderId) {
  auto conf = configurationSnapshot();
  VARDENO_LOG_LINE("getValuesForInject, configuration = ", describeOptional(conf.get()));
  // Without a configuration the fallback is built afresh and returned without being stored.
  if (!conf) return std::make_shared<const OptionValues>(getHardcodedMDMConf());
  const Inputs inputs = inputsFor(*conf, appSenderId);
  // The stored values change only when this read changes them; a changed
  // copy is made outside the lock.
  std::shared_ptr<const OptionValues> current = valuesForInject_.load();
  if (inputs.heldBy(*current)) return current;
  auto updated = std::make_shared<OptionValues>(*current);
  inputs.applyTo(*updated);
  // The adjusted copy is built before locking so the locked section stays short; the pointer check
  // below catches any writer that ran in between.
  std::lock_guard lock(mutex_);
  // When another writer stored a newer map, the copy is rebuilt from it so that writer's values
  // are not overwritten by older ones.
  if (auto latest = valuesForInject_.load(); latest != current) {
    // Changed meanwhile: this read's values go onto the newer ones.
    *updated = *latest;
    inputs.applyTo(*updated);
  }
  valuesForInject_.store(updated);
  return updated;
}

// The same test as the fast path of sharedValuesForInject, done through raw pointers from read()
// and without a log line; it never writes.
const MDMConfigurationManager::OptionValues* MDMConfigurationManager::storedValuesForInject(
    const std::string& appSenderId) {
  const ConfDictionary* conf = configuration_.read();
  if (!conf) return nullptr;
  const Inputs inputs = inputsFor(*conf, appSenderId);
  const OptionValues* current = valuesForInject_.read();
  // Null when the map still needs adjusting; sharedValuesForInject is the one that stores that
  // change.
  return inputs.heldBy(*current) ? current : nullptr;
}

const MDMConfigurationManager::Switches* MDMConfigurationManager::currentSwitches() const {
  // The group suite is resolved once per instance; a missing factory or a null result leaves
  // groupSuite_ null for good, and the switches then keep their defaults.
  std::call_once(groupSuiteOnce_, [this] {
    groupSuite_ = environment_.groupDefaults ? environment_.groupDefaults() : nullptr;
  });
  const platform::UserDefaults* suite = groupSuite_.get();
  const ParsedSwitches* parsed = switches_.read();
  // Most reads: the suite is watched and unchanged, told without a lock.
  if (parsed && (suite ? suite->unchangedSince(parsed->source.get()) : !parsed->source))
    return parsed->switches.get();
  // The slower check compares the suite's current contents by pointer, so an unchanged snapshot
  // reuses the parsed switches.
  auto contents = suite ? suite->snapshot() : nullptr;
  if (parsed && parsed->source == contents) return parsed->switches.get();
  auto switches = std::make_shared<Switches>();
  if (suite) {
    // send_ip is taken only when it is a JSON boolean; any other type leaves sendIp unset, which
    // applyTo treats like true.
    if (auto object = suite->object("send_ip"); object && object->is_boolean()) switches->sendIp = object->get<bool>();
    switches->sendTimezone = suite->integer("send_timezone");
    switches->ipText = suite->string("ip");
  }
  // The contents are stored together with their switches so that later calls compare against this
  // source; the returned pointer is read back from the holder.
  switches_.store(std::make_shared<const ParsedSwitches>(ParsedSwitches{std::move(contents), std::move(switches)}));
  return switches_.read()->switches.get();
}

// The checks run in order: a non-empty configuration, a non-empty organizationId, then, unless
// userAuthEnabled is "false", a present and non-empty userId; the first failure's message is
// returned.
std::optional<std::string> MDMConfigurationManager::checkMDMValues() const {
  auto conf = configurationSnapshot();
  if (!conf || conf->empty()) return "The app has not received values from MDM";
  const auto* org = find(*conf, "organizationId");
  if (!org || org->empty()) return "OrganizationId value is not found.";
  const auto* userAuth = find(*conf, "userAuthEnabled");
  if (userAuth && equalsIgnoringCase(*userAuth, "false")) return std::nullopt;
  const auto* userId = find(*conf, "userId");
  if (!userId) return "UserId is not found.";
  if (userId->empty()) return "UserId is empty";
  return std::nullopt;
}

// A present but empty adminPassword comes back as an empty string, not as nothing.
std::optional<std::string> MDMConfigurationManager::getAdminPassword() const {
  auto conf = configurationSnapshot();
  if (!conf) return std::nullopt;
  const auto* password = find(*conf, "adminPassword");
  if (!password) return std::nullopt;
  return *password;
}

bool MDMConfigurationManager::isTestMode() const {
  auto conf = configurationSnapshot();
  if (!conf) return false;
  const auto* testMode = find(*conf, "testModeEnabled");
  return testMode && equalsIgnoringCase(*testMode, "yes");
}

// Only logs the managed configuration and feedback dictionaries of the extension's own suite; no
// stored state changes.
void MDMConfigurationManager::didChange() const {
  auto suite = environment_.standardDefaults ? environment_.standardDefaults() : nullptr;
  if (!suite) return;
  if (auto config = suite->dictionary(kConfigurationKey)) platform::NSLog("ex config dic " + describe(*config));
  if (auto feedback = suite->dictionary(kFeedbackKey)) platform::NSLog("ex feedbackDict  " + describe(*feedback));
}

}  // namespace dnsproxyext
