/*
 * Picks the upstream resolver for one DNS query from the asking application's identifier and the
 * queried domain, and pulls that domain out of a raw query datagram. Application lists and domain
 * maps both match by case-insensitive substring, and a domain map lookup prefers the longest
 * matching key. chooseResolver tries its rules in a fixed order: local-network apps, then allowed
 * apps or allow-all, then local domains, then whitelisted domains, and otherwise filtering.
 * queryDomainOfDatagram reads the first question name with the strict name decoder and falls back
 * to a lenient label decoder when that throws.
 */
#include "DnsProxyExt/ResolverChoice.h"

#include <algorithm>

#include "dns/object/DNSLabelDecoder.h"
#include "dns/value/NameCodec.h"
#include "dns/value/WireReader.h"

namespace dnsproxyext {

namespace {

// Only ASCII A–Z is lowered; every other byte, including non-ASCII, compares as it is.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  // An empty needle makes std::search return begin, which counts as a match, so callers drop empty
  // entries and keys before calling this.
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  return it != haystack.end();
}

// An empty entry (from "a,b,") would match every application.
bool appMatches(const std::string& entry, std::string_view appId) {
  return !entry.empty() && containsIgnoringCase(appId, entry);
}

bool anyAppMatches(const std::vector<std::string>& list, std::string_view appId) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return appMatches(entry, appId); });
}

}  // namespace

// Keeps list order and duplicates; the entry "mail" matches the identifier "a.mailer" because
// matching is by substring.
std::vector<std::string> matchingApps(const std::vector<std::string>& list, std::string_view appId) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    if (appMatches(entry, appId)) out.push_back(entry);
  }
  return out;
}

HostPtr lookupDomainMap(const DomainMap& map, std::string_view domain) {
  const HostPtr* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [key, host] : map) {
    // Skipping keys no longer than the best match so far makes the longest key win, and a tie
    // keeps the first key in map order. For the domain "api.corp.local" with keys "local" (5) and
    // "corp.local" (10), the result is the host under "corp.local".
    if (key.empty() || key.size() <= bestLength) continue;
    if (containsIgnoringCase(domain, key)) {
      best = &host;
      bestLength = key.size();
    }
  }
  return best ? *best : nullptr;
}

std::string queryDomainFromName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t from = 0;
  for (size_t at; (at = name.find("www.", from)) != std::string_view::npos; from = at + 4)
    out.append(name.substr(from, at - from));
  out.append(name.substr(from));
  // Only one trailing dot is removed.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<std::string> queryDomainOfDatagram(std::span<const uint8_t> datagram) {
  constexpr size_t kHeaderSize = 12;
  const dnswire::WireReader reader(datagram);
  auto questionCount = reader.u16At(4);
  // No domain is returned when the question count is unreadable or zero, or when nothing follows
  // the 12-byte header.
  if (!questionCount || *questionCount == 0 || datagram.size() <= kHeaderSize) return std::nullopt;
  try {
    dnswire::WireReader at(datagram, kHeaderSize);
    // Only the first question's name is read.
    return queryDomainFromName(DnsToolsSocket::deserializeName(at));
  } catch (const std::exception&) {
  }
  DnsObjects::DNSLabelDecoder lenient;
  uint32_t offset = kHeaderSize;
  // The buffer length is clamped to fit the decoder's 32-bit bound; the lenient decoder starts at
  // the same offset after the header.
  lenient.decodeLabelInBuffer(datagram.data(), offset, static_cast<uint32_t>(std::min<size_t>(datagram.size(), UINT32_MAX)));
  if (!lenient.name) return std::nullopt;
  return queryDomainFromName(*lenient.name);
}

ResolverChoice chooseResolver(const ResolverConfig& config, const DomainMap& whitelistedDomainsMap,
                              std::string_view appId, std::string_view domain) {
  ResolverChoice choice;
  // Both app lists are checked up front, so useSecondDNS reports allowed-app membership even when
  // another rule wins.
  bool localNetworkMatch = anyAppMatches(config.localNetworkApps, appId);
  choice.useSecondDNS = anyAppMatches(config.allowedApps, appId);
  // A local-network app falls through to the later rules when no local-network resolver is
  // configured.
  if (localNetworkMatch && config.localNetworkDNS) {
    choice.rule = ResolverRule::localNetwork;
    choice.host = config.localNetworkDNS;
  } else if (choice.useSecondDNS || config.shouldAllowAll) {
    choice.rule = ResolverRule::secondDNS;
    choice.host = config.secondDNS;
  } else if (auto local = lookupDomainMap(config.localDomainsMap, domain)) {
    choice.rule = ResolverRule::localDomain;
    choice.host = local;
  } else if (auto listed = lookupDomainMap(whitelistedDomainsMap, domain)) {
    choice.rule = ResolverRule::whitelistedDomain;
    choice.host = listed;
  } else {
    choice.rule = ResolverRule::filtering;
    choice.host = config.filteringDNS;
  }
  return choice;
}

}  // namespace dnsproxyext
