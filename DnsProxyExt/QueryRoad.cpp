// The query road of DnsProxyExt: new flow, read, resolver choice, answers back.
#include <algorithm>
#include <cerrno>
#include <iterator>

#include "DnsProxyExt/CapPortalHelper.h"
#include "DnsProxyExt/DnsProxyExt.h"
#include "DnsProxyExt/MDMConfigurationManager.h"
#include "dns/client/DNSSocketClient.h"
#include "dns/client/DnsServerSettings.h"
#include "dns/value/MessageConstants.h"
#include "dns/object/DNSParser.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {



namespace {

// A question domain containing this marker makes readDatagrams print the settings and the flow
// report; the prefix is then removed to leave the report parameters.
constexpr const char* kReportMarker = "vardeno_osx_filter";
constexpr const char* kReportPrefix = "vardeno_osx_filter_";
// Flows signed with this identifier only get an extra log line; they are otherwise handled like
// any other flow.
constexpr const char* kForceCloseApp = "com.vardeno.dirsync.dirsync-app.DNS-proxy";

std::string optionalError(const std::optional<platform::NEError>& error) {
  return error ? "Optional(" + error->description + ")" : "nil";
}

// Gives "nil" for no error; finishFlow passes this text to flowWasHandled.
std::string errorText(const std::optional<platform::NEError>& error) {
  return error ? error->description : "nil";
}

std::string optionalMessage(const std::optional<DnsToolsSocket::Message>& message) {
  return message ? "Optional(" + message->debugDescription() + ")" : "nil";
}

// Joins the descriptions with ", " inside brackets; an empty list gives "[]".
std::string endpointList(const std::vector<platform::NWHostEndpoint>& endpoints) {
  std::string out = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) out += (i ? ", " : "") + endpoints[i].description();
  return out + "]";
}

std::string recordList(const std::vector<DnsToolsSocket::ResourceRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + records[i].debugDescription();
  return out + "]";
}

// Erases every occurrence and resumes the search at the erase point, so adjacent copies are caught
// too. E.g. removeAll("ab_ab_x", "ab_") gives "x".
std::string removeAll(std::string text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// Keeps the network error's code and description and labels it with the NWErrorDomain domain name,
// so resolver errors can close flows.
platform::NEError generalError(const platform::NWError& error) {
  return platform::NEError{error.code, "NWErrorDomain", error.description};
}

}  // namespace

// ---- new flow ----

bool DnsProxyExt::handleNewUDPFlow(FlowPtr flow, platform::NWHostEndpoint initialRemoteEndpoint) {
  // Loaded once, so the log line and the decline below use the same value even if the flag changes
  // meanwhile. Policy fetching and the capture-portal check run before the bypass test, so they
  // also run for flows that are declined.
  const bool bypass = bypassAll_.load();
  VARDENO_LOG_LINE("[DnsProxyExt] handleNewUDPFlow, instance id - " + description());
  VARDENO_LOG_LINE(std::string("bypassAll = ") + platform::boolText(bypass));

  // One atomic check-and-set each, so that concurrent flows start one timer
  // and fetch once per gap.
  bool expected = false;
  // Only the first flow ever wins this exchange and starts the scheduled fetch; later flows take
  // the refetch branch.
  if (fetchingPolicyIsStarted_.compare_exchange_strong(expected, true)) {
    startFetchingPolicy();
  } else {
    const int64_t now = static_cast<int64_t>(clock_->wallSeconds());
    int64_t last = lastPolicyFetchTime_.load();
    // A later flow refetches once at least kPolicyRefetchGap seconds have passed since
    // lastPolicyFetchTime_. A failed exchange reloads last, so a racing thread sees the winner's
    // fresh stamp and leaves the loop. E.g. with a gap of 60, last 1000 and now 1065, the winner
    // stores 1065 and a racer then computes 0, which is below 60.
    while (now - last >= kPolicyRefetchGap) {
      if (lastPolicyFetchTime_.compare_exchange_weak(last, now)) {
        fetchPolicy();
        break;
      }
    }
  }

  // The atomic flag avoids taking mutex_ on every flow when there is no helper. The pointer is
  // copied under the lock and used outside it.
  if (hasCapPortalHelper_.load(std::memory_order_acquire)) {
    std::shared_ptr<CapPortalHelper> capPortalHelper;
    {
      std::lock_guard lock(mutex_);
      capPortalHelper = capPortalHelper_;
    }
    if (capPortalHelper) capPortalHelper->checkRegistration();
  }

  if (bypass) return false;

  const uint64_t hash = flow->hash();
  if (platform::logEnabled()) {
    auto local = flow->localEndpoint();
    VARDENO_LOG_LINE("handleNewUDPFlow, hash = " + std::to_string(hash) +
          ",  flow = " + platform::escapedText(flow->description()) +
          ", isBound: " + platform::boolText(flow->isBound()) +
          ", localEndpoint: " + (local ? "Optional(" + local->description() + ")" : std::string("nil")) +
          ",ledb: " + (local ? "Optional(\"" + local->description() + "\")" : std::string("nil")) +
          ", remote: " + initialRemoteEndpoint.description());
  }

  // A true result means the flow was already tracked, so it is read again without a second open.
  const bool known = flowManager_.addFlow(flow);
  // Built once, on first use, from the DNS server settings.
  static const platform::NWHostEndpoint localEndpoint{DnsToolsSocket::DnsServerSettings::hostUDP(),
                                                      std::to_string(DnsToolsSocket::DnsServerSettings::portUDP())};

  if (!known) {
    auto self = std::static_pointer_cast<DnsProxyExt>(shared_from_this());
    // The completion holds the provider and the flow strongly, so both outlive the open. If the
    // open fails, the error is recorded with code 3 and reading is still started.
    flow->openWithLocalEndpoint(localEndpoint, [self = std::move(self), flow](std::optional<platform::NEError> error) {
      VARDENO_LOG_LINE("handleNewUDPFlow, opened flow, hash = " + std::to_string(flow->hash()) + " ");
      if (error) {
        VARDENO_LOG_LINE("error = ---> " + error->description + ", flowIsBound: " + platform::boolText(flow->isBound()) +
              ", networkInterface: " + platform::optionalText(flow->networkInterface()) +
              ", appId: " + platform::escapedText(flow->metaData().sourceAppSigningIdentifier));
        self->flowManager_.addErrorToFlow(*flow, 3);
      }
      VARDENO_LOG_LINE("handleNewUDPFlow, start read datagrams from new flow ");
      self->readDatagrams(flow);
    });
  } else {
    VARDENO_LOG_LINE("handleNewUDPFlow - old flow, hash = " + std::to_string(hash));
    readDatagrams(flow);
  }
  return true;
}

// ---- read ----

void DnsProxyExt::readDatagrams(const FlowPtr& flow) {
  // Issues one read on the flow. The completion records the batch in flowManager_ and hands its
  // datagrams and endpoints to connectToDNS, which leads to the answers being written back. A read
  // error records code 5 and finishes the flow; an empty batch, or one with no endpoint at all,
  // finishes it without an error.
  VARDENO_LOG_LINE("try readDatagrams, flowHash = " + std::to_string(flow->hash()));
  auto self = std::static_pointer_cast<DnsProxyExt>(shared_from_this());
  flow->readDatagrams([self = std::move(self), flow](std::optional<std::vector<Datagram>> datagrams,
                                                     std::optional<std::vector<platform::NWHostEndpoint>> endpoints,
                                                     std::optional<platform::NEError> error) {
    VARDENO_LOG_LINE("reading readDatagrams flowHash = " + std::to_string(flow->hash()));
    if (error) {
      VARDENO_LOG_LINE("read datagram, error = " + optionalError(error));
      self->flowManager_.addErrorToFlow(*flow, 5);
      // Nothing more comes from this flow; end it so its record is released.
      self->finishFlow(flow, error);
      return;
    }
    if (!datagrams) VARDENO_LOG_LINE("***data  is nil***");
    const std::string& appId = flow->metaData().sourceAppSigningIdentifier;
    if (appId == kForceCloseApp)
      VARDENO_LOG_LINE("force close the flow, error!!!, hash = " + std::to_string(flow->hash()));

    // A missing list of datagrams or endpoints is taken as empty.
    std::vector<Datagram> data = datagrams ? std::move(*datagrams) : std::vector<Datagram>{};
    std::vector<platform::NWHostEndpoint> eps =
        endpoints ? std::move(*endpoints) : std::vector<platform::NWHostEndpoint>{};
    if (data.size() >= 2) {
      VARDENO_LOG_LINE("readDatagrams ,data count = " + std::to_string(data.size()));
      VARDENO_LOG_LINE("readDatagrams ,data endpoints = " + std::to_string(eps.size()));
      VARDENO_LOG_LINE("readDatagrams ,data endpoints = " + endpointList(eps));
    }

    std::vector<std::optional<DnsToolsSocket::Message>> messages;
    messages.reserve(data.size());
    // One entry per datagram: the full decode when logging is on, otherwise ManagedFlow's summary.
    // recordRead keeps them with the read and returns the first question domain, if there is one.
    for (const auto& datagram : data)
      messages.push_back(platform::logEnabled() ? self->decodeDNSRequest(datagram, flow->hash())
                                                : ManagedFlow::summaryOf(datagram));
    if (auto first = self->flowManager_.recordRead(*flow, data, std::move(messages))) {
      const std::string& domain = *first;
      VARDENO_LOG_LINE("question domain is: " + platform::optionalText(domain));
      // A marked domain prints the extension settings and the flow report, but the query itself
      // still goes on to a resolver.
      if (domain.find(kReportMarker) != std::string::npos) {
        std::string params = removeAll(domain, kReportPrefix);
        // "..._tf_300_d." would otherwise end in the token "d.".
        if (!params.empty() && params.back() == '.') params.pop_back();
        ReportSettings settings = parseReportSettings(params);
        self->printExtensionSettings();
        self->flowManager_.printReport(settings);
      }
    }

    if (platform::logEnabled())
      self->logAndRelay("readDatagrams hash = " + std::to_string(flow->hash()) +
                        " ,app id = " + platform::escapedText(appId));

    if (eps.size() < data.size()) {
      // An answer can only go back toward the endpoint of its own query.
      VARDENO_LOG_LINE("readDatagrams, no endpoint for " + std::to_string(data.size() - eps.size()) +
            " datagrams, hash = " + std::to_string(flow->hash()));
      // E.g. three datagrams with two endpoints: the third datagram is dropped.
      data.resize(eps.size());
    }
    // After the trim, the endpoint list is cut to the datagram count, so the two lists pair up by
    // index and any extra endpoints are discarded.
    eps.resize(data.size());
    if (data.empty()) {
      VARDENO_LOG_LINE("close read, flowHash = " + std::to_string(flow->hash()));
      self->finishFlow(flow, std::nullopt);
      return;
    }
    self->connectToDNS(flow, std::move(data), std::move(eps), std::nullopt);
  });
}

// ---- resolver choice ----

namespace {

// The datagrams of a read that made one choice, with their endpoints.
struct ResolverGroup {
  ResolverChoice choice;
  std::optional<std::string> domain;  // of the group's first datagram as decoded, for the log
  // datagrams and endpoints stay paired by index, as built by connectToDNS.
  std::vector<platform::Datagram> datagrams;
  std::vector<platform::NWHostEndpoint> endpoints;
};

// Two choices share a group when their rules match and their hosts have the same address and port.
// Two null hosts match each other; a null and a non-null host do not.
bool sameResolver(const ResolverChoice& a, const ResolverChoice& b) {
  if (a.rule != b.rule) return false;
  if (!a.host || !b.host) return a.host == b.host;
  return a.host->address == b.host->address && a.host->port == b.host->port;
}

// A null host or a port outside 0..65535 cannot be used.
bool usableResolver(const std::shared_ptr<Utils::DNSHost>& host) {
  return host && host->port >= 0 && host->port <= 65535;
}

// The query domain of a datagram that decodes, as the log lines print it.
std::optional<std::string> decodedQueryDomain(std::span<const uint8_t> datagram) {
  // Any std::exception from the decode, or a message without questions, gives no domain instead of
  // propagating.
  try {
    auto message = DnsToolsSocket::Message::deserialize(datagram);
    if (!message.questions.empty()) return queryDomainFromName(message.questions.front().name);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The option bytes of this read's values with "65015" set to `millis`, as
// the option dictionary would give them, without copying the values: per
// thread, the bytes before and after 65015's place are kept for the values
// last seen, and while those stay stored nothing is locked or copied. None
// when a value is too long for an option (the dictionary's way logs it).
std::optional<std::vector<uint8_t>> optionsWithTime(MDMConfigurationManager& mdm, const std::string& appId,
                                                    const std::string& millis) {
  static constexpr std::string_view kTimeKey = "65015";
  thread_local struct {
    // Held, so that no other values take their address while they are kept.
    std::shared_ptr<const MDMConfigurationManager::OptionValues> values;
    std::vector<uint8_t> before, after;
    bool fits = false;
  } kept;
  // storedValuesForInject returns a pointer to the values now stored without sharing them. When it
  // equals the kept pointer, the cache is current and no shared copy is fetched. A null pointer
  // forces the shared fetch.
  const MDMConfigurationManager::OptionValues* stored = mdm.storedValuesForInject(appId);
  if (!stored || stored != kept.values.get()) {
    auto values = mdm.sharedValuesForInject(appId);
    // A shared pointer equal to the kept one also leaves the cached bytes as they are.
    if (values != kept.values) {
      kept.values = std::move(values);
      kept.before.clear();
      kept.after.clear();
      kept.fits = true;
      // Each option is appended to the side given by comparing its key with "65015" as strings.
      // E.g. "650" goes before the time option, and "7" goes after it.
      for (const auto& [key, value] : *kept.values) {
        if (key == kTimeKey) continue;  // replaced by this read's time
        // One overlong value marks the whole set as not fitting, and the caller falls back to the
        // dictionary path.
        if (value.size() > DnsObjects::DNSParser::kMaxOptionValueLength) {
          kept.fits = false;
          break;
        }
        const auto option =
            DnsObjects::DNSParser::buildEdnsDataWithCode(DnsObjects::DNSParser::optionCode(key), value);
        auto& side = key < kTimeKey ? kept.before : kept.after;
        side.insert(side.end(), option.begin(), option.end());
      }
    }
  }
  // The time option is rebuilt on every call because millis changes. The 4 extra bytes reserved
  // match an EDNS option's code and length fields.
  if (!kept.fits) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(kept.before.size() + 4 + millis.size() + kept.after.size());
  out.insert(out.end(), kept.before.begin(), kept.before.end());
  const auto time = DnsObjects::DNSParser::buildEdnsDataWithCode(DnsObjects::DNSParser::optionCode(kTimeKey), millis);
  out.insert(out.end(), time.begin(), time.end());
  out.insert(out.end(), kept.after.begin(), kept.after.end());
  return out;
}

std::string hostPortText(const std::shared_ptr<Utils::DNSHost>& host) {
  return host ? host->address + ":" + std::to_string(host->port) : std::string("nil");
}

}  // namespace

// A read split over several resolvers: it ends with the last answer of its
// last group, closing with the first error any group ended with.
struct DnsProxyExt::ReadGroups {
  std::mutex mutex;
  // Guarded by mutex. open counts the groups still waiting for their final callback, and error
  // holds the first error any group reported.
  size_t open = 0;
  std::optional<platform::NWError> error;
};

void DnsProxyExt::connectToDNS(const FlowPtr& flow, std::optional<std::vector<Datagram>> data,
                               std::optional<std::vector<platform::NWHostEndpoint>> endpoints,
                               std::optional<platform::NEError>) {
  // Chooses a resolver for the read, splits the datagrams into groups by choice, rewrites each
  // group as its rule requires, then sends them. A single group goes to sendToResolver; with
  // several groups, each usable one starts a client that shares one ReadGroups, so the flow ends
  // only once. The config and the whitelist come from one RoadConfig, so a policy update cannot
  // mix two versions within a read.
  const RoadConfig& road = *roadConfig_.read();
  const auto& config = road.config;
  const auto& whitelisted = road.whitelisted;
  const std::string& appId = flow->metaData().sourceAppSigningIdentifier;
  std::vector<Datagram> datagrams = data ? std::move(*data) : std::vector<Datagram>{};
  std::vector<platform::NWHostEndpoint> eps =
      endpoints ? std::move(*endpoints) : std::vector<platform::NWHostEndpoint>{};

  // `domain` as the log lines print it, decoded only for them; the choice
  // also finds the domain of a query the value codec refuses.
  std::optional<std::string> domain;
  std::optional<std::string> lookupDomain;
  const bool logging = platform::logEnabled();
  if (!datagrams.empty()) {
    if (logging) {
      auto msg = decodeDNSRequest(datagrams.front(), flow->hash());
      VARDENO_LOG_LINE("datagram count = " + std::to_string(datagrams.size()));
      VARDENO_LOG_LINE("msg: " + optionalMessage(msg));
      if (msg && !msg->questions.empty()) domain = queryDomainFromName(msg->questions.front().name);
    }
    // The lookup domain is found even when logging is off; a first datagram with no domain is
    // looked up with the empty string.
    lookupDomain = queryDomainOfDatagram(datagrams.front());
  }
  ResolverChoice first = chooseResolver(*config, *whitelisted, appId, lookupDomain.value_or(""));
  VARDENO_LOG_LINE(std::string("shouldAllowAll = ") + platform::boolText(config->shouldAllowAll) +
        ", useSecondDNS = " + platform::boolText(first.useSecondDNS) + ", app = " + platform::escapedText(appId) +
        ", allowedApps = " + describe(config->allowedApps));

  if (eps.size() < datagrams.size()) {
    // An answer can only go back toward the endpoint of its own query.
    VARDENO_LOG_LINE("connectToDNS, no endpoint for " + std::to_string(datagrams.size() - eps.size()) +
          " datagrams, hash = " + std::to_string(flow->hash()));
    // E.g. four datagrams with three endpoints: only the first three go on.
    datagrams.resize(eps.size());
  }
  eps.resize(datagrams.size());
  if (datagrams.empty()) {
    finishFlow(flow, std::nullopt);
    return;
  }

  // Each datagram is sent where its own first question leads; the
  // application rules hold for the whole read.
  std::vector<ResolverGroup> groups;
  groups.push_back(ResolverGroup{first, domain, {}, {}});
  groups.front().datagrams.reserve(datagrams.size());
  groups.front().endpoints.reserve(datagrams.size());
  // When the first choice came from an application rule (local network or second DNS), the whole
  // read follows it and later domains are not looked at.
  const bool byApplication = first.rule == ResolverRule::localNetwork || first.rule == ResolverRule::secondDNS;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    ResolverGroup* group = &groups.front();
    // Each other datagram gets its own choice and joins the first group with the same resolver, or
    // opens a new group. E.g. queries for a, b, a, where only b maps to a whitelisted server, give
    // the groups [a, a] and [b].
    if (i > 0 && !byApplication) {
      ResolverChoice choice =
          chooseResolver(*config, *whitelisted, appId, queryDomainOfDatagram(datagrams[i]).value_or(""));
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const ResolverGroup& g) { return sameResolver(g.choice, choice); });
      if (it == groups.end()) {
        groups.push_back(ResolverGroup{std::move(choice),
                                       logging ? decodedQueryDomain(datagrams[i]) : std::nullopt, {}, {}});
        it = std::prev(groups.end());
      }
      // The pointer is taken after any push_back, so a reallocation of groups cannot leave it
      // dangling.
      group = &*it;
    }
    group->datagrams.push_back(std::move(datagrams[i]));
    group->endpoints.push_back(std::move(eps[i]));
  }

  // Only the filtering rule rewrites a group's datagrams; the other rules just log.
  for (auto& group : groups) prepareGroup(flow, appId, group.choice, group.domain, group.datagrams);

  const int64_t now = clock_->monotonicNanos();
  const auto& firstHost = groups.front().choice.host;
  // With one group there is no shared counter: the client's own final callback ends the flow, and
  // sendToResolver ends it at once for an unusable host.
  if (groups.size() == 1) {
    DNSFlowReport report{now, now, now, std::nullopt,
                         firstHost ? std::optional<std::string>(firstHost->address) : std::nullopt};
    VARDENO_LOG_LINE("dnshost address = " + platform::optionalText(report.dnsServer));
    storeFlowReport(*flow, report);
    sendToResolver(flow, firstHost, std::move(groups.front().datagrams), std::move(groups.front().endpoints));
    return;
  }

  // A group whose resolver cannot be used ends at once, with its error.
  auto read = std::make_shared<ReadGroups>();
  // Counts the usable groups. Only the first unusable resolver sets the read's error; later ones
  // are only logged.
  for (const auto& group : groups) {
    if (usableResolver(group.choice.host)) {
      ++read->open;
    } else {
      const std::string text = group.choice.host ? group.choice.host->debugDescription() : std::string("nil");
      VARDENO_LOG_LINE("connectToDNS, unusable resolver " + text + ", hash = " + std::to_string(flow->hash()));
      if (!read->error) {
        read->error = platform::NWError::posix(EINVAL);
        read->error->description = "unusable resolver " + text;
      }
    }
  }
  // When no group is usable, the flow ends with that first error, converted to a provider error.
  if (read->open == 0) {
    finishFlow(flow, generalError(*read->error));
    return;
  }
  bool stored = false;
  for (auto& group : groups) {
    const auto& host = group.choice.host;
    if (!usableResolver(host)) continue;
    VARDENO_LOG_LINE("dnshost address = " + platform::optionalText(host->address));
    if (!stored) {
      // One timing record for the read; its first answer prints and removes it.
      storeFlowReport(*flow, DNSFlowReport{now, now, now, std::nullopt, host->address});
      stored = true;
    }
    // All the clients share read, so the last one to finish carries the flow's end.
    startResolverClient(flow, host, std::move(group.datagrams), std::move(group.endpoints), read);
  }
}

void DnsProxyExt::prepareGroup(const FlowPtr& flow, const std::string& appId, const ResolverChoice& choice,
                               const std::optional<std::string>& domain, std::vector<Datagram>& datagrams) {
  // For the filtering rule, the wall time in milliseconds goes in as option 65015 next to the
  // app's configured values. E.g. a wallSeconds of 12.3456 gives millis "12345".
  const auto& host = choice.host;
  const std::string hostText = hostPortText(host);
  switch (choice.rule) {
    case ResolverRule::localNetwork:
      if (platform::logEnabled()) logAndRelay("connect to local network  DNS using " + host->address);
      break;
    case ResolverRule::secondDNS:
      if (platform::logEnabled()) logAndRelay("connect to 3th part DNS using " + (host ? host->address : std::string("nil")));
      break;
    case ResolverRule::localDomain:
      VARDENO_LOG_LINE("Mapped to use local DNS server - > connect to local  " + hostText + ", q: " +
            platform::optionalText(domain));
      break;
    case ResolverRule::whitelistedDomain:
      VARDENO_LOG_LINE("Mapped to use whitelisted DNS server - > connect to DNS  " + hostText + ", q: " +
            platform::optionalText(domain));
      break;
    case ResolverRule::filtering: {
      const std::string millis = std::to_string(static_cast<int64_t>(clock_->wallSeconds() * 1000.0));
      // Without a log, the cached option block from optionsWithTime is injected into each
      // datagram, and a datagram for which injectFlagsTo gives nothing is kept as it was. A value
      // too long for the cache, or an exception, falls through to the dictionary path.
      if (!platform::logEnabled()) {
        // Without a log, the options come from the shared values and each
        // query is rewritten as the dictionary's way would rewrite it.
        if (auto options = optionsWithTime(*mdm_, appId, millis)) {
          try {
            std::vector<Datagram> injected;
            injected.reserve(datagrams.size());
            for (const auto& datagram : datagrams)
              injected.push_back(DnsObjects::DNSParser::injectFlagsTo(datagram, *options).value_or(datagram));
            datagrams = std::move(injected);
            // This break leaves the switch, skipping the dictionary path below.
            break;
          } catch (const std::exception&) {
            // The dictionary's way below meets it again and logs it.
          }
        }
      }
      // Missing values give an empty set, so only the time option is injected.
      auto values = mdm_->getValuesForInject(appId).value_or(MDMConfigurationManager::OptionValues{});
      values["65015"] = millis;
      if (platform::logEnabled()) logAndRelay("values for inject = " + describe(values));
      std::vector<Datagram> injected;
      try {
        injected = DnsObjects::DNSParser::injectFlagsToDatagrams(datagrams, values);
      } catch (const std::exception& e) {
        VARDENO_LOG_LINE(std::string("injectFlagsToDatagrams failed: ") + e.what());
      }
      // A datagram the injection could not rewrite goes on as read.
      if (injected.size() == datagrams.size()) {
        datagrams = std::move(injected);
      } else {
        VARDENO_LOG_LINE("injection returned " + std::to_string(injected.size()) + " datagrams for " +
              std::to_string(datagrams.size()) + ", forwarding them as read");
      }
      // When logging, the first rewritten datagram is decoded only for its log lines.
      if (!datagrams.empty() && platform::logEnabled()) decodeDNSRequest(datagrams.front(), flow->hash());
      if (platform::logEnabled()) logAndRelay("connect to DNS using Vardeno DNS (" + hostText + ", q: " + platform::optionalText(domain));
      break;
    }
  }
}

void DnsProxyExt::storeFlowReport(const platform::NEAppProxyUDPFlow& flow, DNSFlowReport report) {
  // Keyed by the flow's hash; answerBack takes the record by the same hash.
  dnsFlowsReports_.store(flow.hash(), std::move(report));
}

void DnsProxyExt::onResolverAnswer(const FlowPtr& flow, std::optional<Datagram> datagram,
                                   std::optional<platform::NWHostEndpoint> endpoint, bool isFinished,
                                   std::optional<platform::NWError> error) {
  // Answers from a single-group read arrive here and are passed on with no resolver name.
  std::optional<platform::NEError> general;
  if (error) general = generalError(*error);
  handleInBoundDatagram(flow, std::move(datagram), isFinished, std::move(endpoint), std::move(general));
}

void DnsProxyExt::sendToResolver(const FlowPtr& flow, const std::shared_ptr<Utils::DNSHost>& host,
                                 std::vector<Datagram> datagrams, std::vector<platform::NWHostEndpoint> endpoints) {
  // An unusable host ends the flow at once with an invalid-argument error, and no client is
  // started.
  if (!usableResolver(host)) {
    const std::string text = host ? host->debugDescription() : std::string("nil");
    VARDENO_LOG_LINE("connectToDNS, unusable resolver " + text + ", hash = " + std::to_string(flow->hash()));
    finishFlow(flow, platform::NEError{platform::NEAppProxyFlowErrorInvalidArgument, platform::kNEAppProxyErrorDomain,
                                       "unusable resolver " + text});
    return;
  }
  startResolverClient(flow, host, std::move(datagrams), std::move(endpoints), nullptr);
}

void DnsProxyExt::startResolverClient(const FlowPtr& flow, const std::shared_ptr<Utils::DNSHost>& host,
                                      std::vector<Datagram> datagrams, std::vector<platform::NWHostEndpoint> endpoints,
                                      std::shared_ptr<ReadGroups> read) {
  auto client = std::make_shared<DnsToolsSocket::DNSSocketClient>(flow, std::move(datagrams), std::move(endpoints),
                                                                  resolverClientEnvironment_);
  // The client holds the provider until the read ends (an answer or the
  // client's deadline), so a provider stopped meanwhile still writes the
  // answers of the flows it has read.
  auto self = std::static_pointer_cast<DnsProxyExt>(shared_from_this());
  if (!read) {
    client->onDataReceived = [self = std::move(self)](
                                 FlowPtr answered, std::optional<Datagram> datagram,
                                 std::optional<platform::NWHostEndpoint> endpoint, std::optional<bool> isFinished,
                                 std::optional<platform::NWError> error) {
      self->onResolverAnswer(answered, std::move(datagram), std::move(endpoint), isFinished.value_or(false),
                             std::move(error));
    };
  } else {
    // With a shared read, each final callback decrements open under the lock. Only the callback
    // that brings it to zero passes on a finished answer, carrying its own error or else the first
    // error stored by another group. E.g. with two groups, if the first ends with an error and no
    // data and the second ends cleanly, the first returns without writing and the second finishes
    // the flow with the first group's error.
    client->onDataReceived = [self = std::move(self), read, server = host->address](
                                 FlowPtr answered, std::optional<Datagram> datagram,
                                 std::optional<platform::NWHostEndpoint> endpoint, std::optional<bool> isFinished,
                                 std::optional<platform::NWError> error) {
      bool last = false;
      if (isFinished.value_or(false)) {
        std::lock_guard lock(read->mutex);
        if (error && !read->error) read->error = error;
        last = --read->open == 0;
        if (last && !error) error = read->error;
      }
      // A group that ends before the others only hands on its answer; its
      // error waits for the read's end.
      if (isFinished.value_or(false) && !last) {
        if (!datagram) return;
        // The error of a group that ends early is already stored in read, so it is cleared here
        // and the answer is written without it.
        error.reset();
      }
      std::optional<platform::NEError> general;
      if (error) general = generalError(*error);
      // The group's resolver address goes on as answeredBy, so the timing line names the server
      // that actually answered.
      self->answerBack(answered, std::move(datagram), last, std::move(endpoint), std::move(general), server);
    };
  }
  // The cast is in range because usableResolver checked the port.
  client->connectWithDNS(host->address, static_cast<int>(host->port));
}

// ---- answers back ----

void DnsProxyExt::handleInBoundDatagram(const FlowPtr& flow, std::optional<Datagram> datagram, bool isFinished,
                                        std::optional<platform::NWHostEndpoint> endpoint,
                                        std::optional<platform::NEError> error) {
  answerBack(flow, std::move(datagram), isFinished, std::move(endpoint), std::move(error), std::nullopt);
}

void DnsProxyExt::answerBack(const FlowPtr& flow, std::optional<Datagram> datagram, bool isFinished,
                             std::optional<platform::NWHostEndpoint> endpoint, std::optional<platform::NEError> error,
                             std::optional<std::string> answeredBy) {
  // Writes one resolver answer back to the flow. When the read is finished, the flow ends after
  // every write in flight has completed: the per-hash WriteTracker counts pending writes, and
  // writeDone and requestFinish consult it so that finishFlow runs after the last write
  // completion.
  const uint64_t hash = flow->hash();
  VARDENO_LOG_LINE("handleInBoundDatagram,hash = " + std::to_string(hash) +
        ", isFinish = " + platform::boolText(isFinished) +
        ", error = " + optionalError(error));

  // The keys are listed before the first answer takes the flow's timing
  // record, so only that answer prints the line.
  if (platform::logEnabled()) VARDENO_LOG_LINE("flow reports: " + dnsFlowsReports_.keysText());
  std::optional<DNSFlowReport> report;
  // Only an answer with data takes the timing record, so later answers of the same flow find none
  // and print no timing line.
  if (datagram) report = dnsFlowsReports_.take(hash);
  if (report) {
    report->endTimestamp = clock_->monotonicNanos();
    if (answeredBy) report->dnsServer = std::move(answeredBy);
  }

  // Every error passed in is recorded with code 1, even when the answer itself is still written.
  if (error) flowManager_.addErrorToFlow(*flow, 1);

  if (!datagram) {
    VARDENO_LOG_LINE("handleInBoundDatagram, data == nil,hash = " + std::to_string(hash));
    if (isFinished) {
      VARDENO_LOG_LINE("handleInBoundDatagram, closing read/write,hash = " + std::to_string(hash));
      // The read ended without this answer: nothing is written, the flow ends.
      requestFinish(flow, error);
    }
    return;
  }

  // The decode feeds log lines alone: without a log there is nothing to decode for.
  auto message = platform::logEnabled() ? decodeDNSResponse(*datagram, hash) : std::nullopt;
  std::optional<std::string> url;
  if (message && !message->answers.empty()) {
    if (!message->questions.empty() && message->questions.front().type == DnsToolsSocket::ResourceRecordType::HTTPSSVC)
      VARDENO_LOG_LINE("=== ignore HTTPSSVC ===");
    url = message->answers.front().name();
    if (report) report->url = url;
    if (auto* host = message->answers.front().as<DnsToolsSocket::HostRecord<DnsToolsSocket::IPv4>>())
      VARDENO_LOG_LINE("ip.presentationString - " + host->ip.presentation());
    VARDENO_LOG_LINE("handleInBoundDatagram,hash = " + std::to_string(hash) + ", url = " + platform::optionalText(url));
  } else if (message) {
    VARDENO_LOG_LINE("handleInBoundDatagram,hash = " + std::to_string(hash) + ", url = <answers arr is empty>");
  } else {
    VARDENO_LOG_LINE("handleInBoundDatagram,hash = " + std::to_string(hash) + ", decode response returned nil");
  }
  VARDENO_LOG_LINE("handleInBoundDatagram -> starting write datagrams,hash = " + std::to_string(hash));
  // The resolver's bytes go back unchanged; the decode is only for the log.
  if (message) VARDENO_LOG_LINE("modified msg = " + message->debugDescription());

  if (report) {
    // A missing timestamp counts as 0. E.g. a start of 1,000,000 ns and an end of 3,500,000 ns
    // give 2.5 msec.
    const double ms = static_cast<double>(report->endTimestamp.value_or(0) - report->startTimestamp.value_or(0)) /
                      1'000'000.0;
    VARDENO_LOG_LINE("[DNS REQ FLOW] - took: " + platform::valueDescription(ms) + "msec, domain:" +
          platform::optionalText(report->url) + ", dnsServer:" + platform::optionalText(report->dnsServer) +
          ", hash - " + std::to_string(hash) +
          ", additional: " + (message ? recordList(message->answers) : std::string("[]")));
  }

  // An answer with no endpoint cannot be written and is dropped; a finished read still ends the
  // flow.
  if (!endpoint) {
    VARDENO_LOG_LINE("handleInBoundDatagram, no endpoint for the answer, hash = " + std::to_string(hash));
    if (isFinished) requestFinish(flow, error);
    return;
  }

  {
    // The pending count is raised before the write is issued, so a completion that runs at once
    // cannot see zero and end the flow early. A finished read also stores its finish request and
    // error here for writeDone.
    auto& trackers = writeTrackersOf(hash);
    std::lock_guard lock(trackers.mutex);
    WriteTracker& tracker = trackers.byHash[hash];
    ++tracker.pendingWrites;
    if (isFinished) {
      tracker.finishRequested = true;
      tracker.error = error;
    }
  }
  auto self = std::static_pointer_cast<DnsProxyExt>(shared_from_this());
  // Moved in, not listed: an initializer list would copy the answer.
  std::vector<Datagram> answers;
  answers.push_back(std::move(*datagram));
  std::vector<platform::NWHostEndpoint> to;
  to.push_back(std::move(*endpoint));
  flow->writeDatagrams(std::move(answers), std::move(to),
                       [self = std::move(self), flow](std::optional<platform::NEError> writeError) {
                         VARDENO_LOG_LINE("handleInBoundDatagram -> write datagrams, hash  = " +
                               std::to_string(flow->hash()) +
                               ", hasError = " + platform::boolText(writeError.has_value()));
                         // A failed write records code 0 but still counts as done, so the flow can
                         // still finish.
                         if (writeError) self->flowManager_.addErrorToFlow(*flow, 0);
                         self->writeDone(flow);
                       });
  if (isFinished) VARDENO_LOG_LINE("handleInBoundDatagram, closing read/write,hash = " + std::to_string(hash));
}

// Runs after each write completion. It finishes the flow only when no writes remain and a finish
// was requested. A missing tracker means finishFlow has already erased it, so nothing more is
// done.
void DnsProxyExt::writeDone(const FlowPtr& flow) {
  std::optional<platform::NEError> error;
  {
    auto& trackers = writeTrackersOf(flow->hash());
    std::lock_guard lock(trackers.mutex);
    auto it = trackers.byHash.find(flow->hash());
    if (it == trackers.byHash.end()) return;
    if (--it->second.pendingWrites > 0 || !it->second.finishRequested) return;
    error = it->second.error;
  }
  finishFlow(flow, error);
}

// With writes in flight, only marks the finish and its error for writeDone; otherwise finishes
// now. A second request overwrites the stored error.
void DnsProxyExt::requestFinish(const FlowPtr& flow, const std::optional<platform::NEError>& error) {
  {
    auto& trackers = writeTrackersOf(flow->hash());
    std::lock_guard lock(trackers.mutex);
    auto it = trackers.byHash.find(flow->hash());
    if (it != trackers.byHash.end() && it->second.pendingWrites > 0) {
      // Closed when the last write in flight completes.
      it->second.finishRequested = true;
      it->second.error = error;
      return;
    }
  }
  finishFlow(flow, error);
}

// Erases the write tracker and the timing record first, so late write completions and late answers
// find nothing. Then it reports the flow as handled, with "nil" when there is no error, and closes
// both directions.
void DnsProxyExt::finishFlow(const FlowPtr& flow, const std::optional<platform::NEError>& error) {
  {
    auto& trackers = writeTrackersOf(flow->hash());
    std::lock_guard lock(trackers.mutex);
    trackers.byHash.erase(flow->hash());
  }
  dnsFlowsReports_.erase(flow->hash());
  flowManager_.flowWasHandled(*flow, errorText(error));
  flow->closeReadWithError(error);
  flow->closeWriteWithError(error);
}

// ---- decoding for the log ----

namespace {

// Logs the decoded message and, when it has answers, the first answer and the questions. Any
// std::exception from deserialize is logged and gives no message.
std::optional<DnsToolsSocket::Message> decodeForLog(std::span<const uint8_t> data, const char* word) {
  try {
    DnsToolsSocket::Message message = DnsToolsSocket::Message::deserialize(data);
    VARDENO_LOG_LINE(std::string("decode ") + word + ":" + message.debugDescription());
    if (!message.answers.empty()) {
      const auto& answer = message.answers.front();
      VARDENO_LOG_LINE("DNS response,  answers count: " + std::to_string(message.answers.size()) +
            ", ttl = " + std::to_string(answer.ttl()) + ", name = " + platform::escapedText(answer.name()));
      // A response with answers but no question has no type to print.
      if (!message.questions.empty()) {
        const uint16_t type = message.questions.front().type;
        VARDENO_LOG_LINE("Response: rawType = " + std::to_string(type) + ", debugDesc = " +
              std::string(DnsToolsSocket::debugDescription(type)));
      }
      for (const auto& question : message.questions) {
        VARDENO_LOG_LINE("Question: rawType = " + std::to_string(question.type) + ", debugDesc = " +
              platform::escapedText(question.name) + ",");
      }
    }
    return message;
  } catch (const std::exception&) {
    VARDENO_LOG_LINE("decodeDNSResponse error");
    return std::nullopt;
  }
}

}  // namespace

// Used both for log lines and, when logging is on, for the messages recorded by readDatagrams.
std::optional<DnsToolsSocket::Message> DnsProxyExt::decodeDNSRequest(std::span<const uint8_t> data,
                                                                     uint64_t flowHash) {
  VARDENO_LOG_LINE("---decodeDNSRequest---,data size = " + std::to_string(data.size()) + ", hashFlow:" +
        std::to_string(flowHash));
  return decodeForLog(data, "request");
}

// Called only when logging is on; its result feeds only the log lines of answerBack.
std::optional<DnsToolsSocket::Message> DnsProxyExt::decodeDNSResponse(std::span<const uint8_t> data,
                                                                      uint64_t flowHash) {
  VARDENO_LOG_LINE("***decodeDNSResponse***,data size = " + std::to_string(data.size()) + ", flowHash:" +
        std::to_string(flowHash));
  return decodeForLog(data, "response");
}

}  // namespace dnsproxyext
