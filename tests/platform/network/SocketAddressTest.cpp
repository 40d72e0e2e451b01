/*
 * Checks that SocketAddress shows an IPv4 sockaddr as the dotted quad inet_ntop writes, with
 * description adding ":port", and that parse accepts a bracketed IPv6 host with a port.
 */
#include "platform/network/SocketAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The host text is what inet_ntop writes, every octet width included.
TEST(SocketAddress, HostTextOfAnIPv4AddressIsTheDottedQuad) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.0.100.9", "1.20.3.40", "192.168.10.99"}) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1);
    // Built from a raw sockaddr_in whose port 53 is in network order, so description must convert
    // it back to 53.
    const auto address = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    EXPECT_EQ(address.host(), text);
    EXPECT_EQ(address.description(), std::string(text) + ":53");
  }
  const auto v6 = platform::SocketAddress::parse("[::1]:53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
}

}  // namespace
