/*
 * Builds, reads and compares socket addresses kept in a sockaddr_storage, choosing the IPv4 or
 * IPv6 layout by the stored family and treating any other family as having port 0 and length 0.
 * Text comes in through parse or fromEndpoint, which both check the port and hand the host to
 * fromHostPort. Raw sockaddrs come in through fromSockaddr, which unmapped also uses to turn a
 * v4-mapped IPv6 address into IPv4. operator== and hashValue read the same address and port
 * fields, so equal addresses hash alike as keys of hashed maps.
 */
#include "platform/network/SocketAddress.h"

#include <arpa/inet.h>

#include <charconv>

namespace platform {

std::optional<SocketAddress> SocketAddress::fromHostPort(std::string_view host, uint16_t port) {
  std::string text(host);
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  // IPv4 is tried first; "::1" fails here and falls to IPv6.
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return a;
  }
  // The IPv6 fields, flow info and scope id included, start from zero whatever the IPv4 attempt
  // left in the storage.
  std::memset(&a.storage_, 0, sizeof a.storage_);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return a;
  }
  // Names are not resolved: "localhost" gives none.
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  // A bracketed host allows colons inside it: "[::1]:53" gives host "::1" and port "53".
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // "[::1]" without a port or "[::1]x53" is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return fromHostPort(host, static_cast<uint16_t>(value));
}

// The endpoint's port must pass the same check as parse's, and its hostname must be a literal
// address.
std::optional<SocketAddress> SocketAddress::fromEndpoint(const NWHostEndpoint& endpoint) {
  unsigned value = 0;
  const auto& p = endpoint.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::nullopt;
  return fromHostPort(endpoint.hostname, static_cast<uint16_t>(value));
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress a;
  // A null pointer, a zero length or a length larger than the storage leaves the default address.
  if (address && length > 0 && length <= static_cast<socklen_t>(sizeof a.storage_))
    std::memcpy(&a.storage_, address, length);
  return a;
}

uint16_t SocketAddress::port() const {
  // Ports are stored in network order and returned in host order.
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

// An address of any other family is left as it is.
void SocketAddress::setPort(uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::string SocketAddress::host() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    // Dotted quad written here: inet_ntop goes through a printf for it, on every new flow.
    const auto* octets = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
    // Each octet is written without leading zeros. 7 gives "7", 10 gives "10", 105 gives "1", "0",
    // "5", and 205 gives "205"; at most 15 characters, well within the buffer.
    char* at = buffer;
    for (int i = 0; i < 4; ++i) {
      if (i) *at++ = '.';
      const unsigned octet = octets[i];
      if (octet >= 100) *at++ = static_cast<char>('0' + octet / 100);
      if (octet >= 10) *at++ = static_cast<char>('0' + octet / 10 % 10);
      *at++ = static_cast<char>('0' + octet % 10);
    }
    return std::string(buffer, at);
  }
  // Any other family gives an empty string, because the buffer starts zeroed.
  if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::description() const {
  // The brackets keep the port's colon apart from the IPv6 host, in the form parse accepts.
  if (family() == AF_INET6) return "[" + host() + "]:" + std::to_string(port());
  return host() + ":" + std::to_string(port());
}

bool SocketAddress::isUnspecified() const {
  if (family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr == INADDR_ANY;
  if (family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
  // An address of any other family counts as unspecified.
  return true;
}

SocketAddress SocketAddress::unmapped() const {
  if (family() != AF_INET6) return *this;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return *this;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6->sin6_port;
  std::memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
  return fromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

socklen_t SocketAddress::length() const {
  // Any other family has length 0.
  if (family() == AF_INET) return sizeof(sockaddr_in);
  if (family() == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
    // Flow info is ignored; for IPv6 the scope id must match as well.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  // Any two addresses of the same other family compare equal.
  return true;
}

size_t SocketAddress::hashValue() const {
  // 64-bit FNV-1a over the address bytes, then the port bytes. The scope id is left out, which
  // still gives equal addresses equal hashes.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  if (family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&storage_);
    mix(&x->sin_addr, 4);
    mix(&x->sin_port, 2);
  } else if (family() == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&storage_);
    mix(&x->sin6_addr, 16);
    mix(&x->sin6_port, 2);
  }
  return static_cast<size_t>(h);
}

}  // namespace platform
