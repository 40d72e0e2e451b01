// Policy fetch of DnsProxyExt: the per-domain resolver assignments.
#include <chrono>

#include "DnsProxyExt/DnsProxyExt.h"
#include "DnsProxyExt/PolicyUDPClient.h"
#include "DnsProxyExt/WhitelistedDomains.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {

using platform::NSLog;

namespace {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8Text(std::span<const uint8_t> bytes) {
  // Walks the bytes one sequence at a time: a valid sequence is copied whole, while a rejected
  // lead byte emits the replacement bytes and advances by one byte only, so the byte after it is
  // retried as a new lead.
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    // The sequence length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives
    // 2, 1110xxxx gives 3 and 11110xxx gives 4; any other byte, such as a stray continuation byte
    // or 0xF8 and above, gives 0 and is rejected. E.g. 0xC3 >> 5 is 0x6, so 0xC3 starts a two-byte
    // sequence.
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the buffer is rejected here, so the continuation reads
    // below never go past the end.
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // The lead keeps its low 7 - length bits: for a two-byte lead, 0xFF >> 3 is 0x1F.
      uint32_t cp = b & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      // Rejects overlong forms by the smallest code point each length may carry, and also values
      // above U+10FFFF and surrogates. E.g. C0 80 decodes to 0, which is below 0x80, so C0 becomes
      // U+FFFD; the lone 0x80 then has length 0 and gives a second U+FFFD.
      const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= minimum[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void policyFetched(bool success) {
  NSLog(std::string("Policy is fetched, success - ") + platform::boolText(success));
}

}  // namespace

// Queues one delayed fetchPolicy on the global queue after fetchPolicyEach seconds, then fetches
// at once. At most one delayed item is kept: any earlier pending one is cancelled under mutex_
// before the new one replaces it. The closure holds only a weak pointer, so the provider is not
// kept alive by the queue, and the delayed fetch is skipped if the provider is gone.
void DnsProxyExt::startFetchingPolicy() {
  NSLog("startFetchingPolicy");
  std::weak_ptr<platform::NEDNSProxyProvider> weak = weak_from_this();
  auto item = globalQueue_->asyncAfter(std::chrono::seconds(static_cast<int64_t>(fetchPolicyEach)), [weak] {
    if (auto self = std::static_pointer_cast<DnsProxyExt>(weak.lock())) self->fetchPolicy();
  });
  {
    std::lock_guard lock(mutex_);
    if (delayedPolicyFetch_) delayedPolicyFetch_->cancel();
    delayedPolicyFetch_ = std::move(item);
  }
  fetchPolicy();
}

// Copies the organization id and the policy server under mutex_ and checks them outside the lock.
// A missing id, a missing server or a port outside 0..65535 logs a failed fetch and sends nothing.
// Otherwise the request text goes out over UDP, and the reply arrives in handlePolicyData through
// a weak pointer to the provider.
void DnsProxyExt::fetchPolicy() {
  NSLog("fetchPolicy");
  std::string organizationId;
  std::shared_ptr<Utils::DNSHost> server;
  {
    std::lock_guard lock(mutex_);
    auto it = macOSconfig_.find("organizationId");
    if (it != macOSconfig_.end()) organizationId = it->second;
    server = policyUDPServer_;
  }
  if (organizationId.empty()) {
    NSLog("fetchPolicy: policyUDPServer - orgId = nil");
    policyFetched(false);
    return;
  }
  if (!server) {
    NSLog("fetchPolicy: policyUDPServer - nil");
    policyFetched(false);
    return;
  }
  if (server->port < 0 || server->port > 65535) {
    NSLog("fetchPolicy: policyUDPServer - port out of range: " + server->debugDescription());
    policyFetched(false);
    return;
  }
  const std::string request = policyRequestText(organizationId);
  auto client = std::make_shared<PolicyUDPClient>(std::vector<uint8_t>(request.begin(), request.end()));
  std::weak_ptr<platform::NEDNSProxyProvider> weak = weak_from_this();
  client->setOnPolicyDataReceived([weak, request](std::optional<std::vector<uint8_t>> data,
                                                 std::optional<bool> isComplete,
                                                 std::optional<platform::NWError> error) {
    if (auto self = std::static_pointer_cast<DnsProxyExt>(weak.lock()))
      self->handlePolicyData(std::move(data), isComplete, std::move(error));
  });
  client->connectWithUDP(server->address, server->port);
}

// A missing payload or any error counts as a failed fetch. The completion flag is ignored, so each
// payload that arrives is applied on its own.
void DnsProxyExt::handlePolicyData(std::optional<std::vector<uint8_t>> data, std::optional<bool>,
                                   std::optional<platform::NWError> error) {
  NSLog("onPolicyDataReceived");
  if (!data || error) {
    NSLog("onPolicyDataReceived, error");
    policyFetched(false);
    return;
  }
  // utf8Text turns arbitrary reply bytes into valid UTF-8 before they are escaped for the log.
  NSLog("onPolicyDataReceived, resp: " + platform::escapedText(utf8Text(*data)));
  updateWhitelistedDomains(*data);
  policyFetched(true);
}

// A decode failure leaves the current mapping as it was. A true status builds a fresh map from
// domain to resolver and publishes it; a false status keeps the existing map and only logs it.
void DnsProxyExt::updateWhitelistedDomains(std::span<const uint8_t> policyResp) {
  NSLog("updateWhitelistedDomains");
  auto decoded = decodeWhitelistedDomains(policyResp);
  if (auto* failure = std::get_if<std::string>(&decoded)) {
    NSLog("JSON decoder, error: " + platform::escapedText(*failure) + ", ");
    return;
  }
  const auto& reply = std::get<WhitelistedDomains>(decoded);
  NSLog("updating WhitelistedDomains...");
  std::shared_ptr<const DomainMap> current;
  if (reply.status) {
    auto map = std::make_shared<DomainMap>();
    for (const auto& entry : reply.dnsServerSettings) {
      // All domains of one entry share one DNSHost object.
      auto host = std::make_shared<Utils::DNSHost>(entry.dnsServerIP);
      // A domain listed under several entries ends up with the host of the last entry.
      for (const auto& domain : entry.assignedDomains) (*map)[domain] = host;
    }
    // Holding mutex_ across the load and the store keeps two updates that take the lock from
    // interleaving and losing one map.
    std::lock_guard lock(mutex_);
    // The whole RoadConfig is replaced rather than edited, so a reader keeps the consistent pair
    // it loaded; config is carried over unchanged.
    roadConfig_.store(std::make_shared<const RoadConfig>(RoadConfig{roadConfig_.load()->config, map}));
    current = map;
  } else {
    current = roadConfig_.load()->whitelisted;
  }
  NSLog(" WhitelistedDomains updated: " + describe(*current));
}

}  // namespace dnsproxyext
