#pragma once
// Talking to the real programs in end-to-end tests: a line to the agent's
// control socket, a relay command to the extension, and the extension's
// preferences as the agent saves them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/networkextension/ProviderPreferences.h"
#include "support/LoopbackUdpServer.h"

namespace testing_support {

// One line to a control socket and its one-line reply ("" when none within 10 s).
inline std::string control(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    std::string text = line + "\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  }
  ::close(fd);
  return reply;
}

// Waits (10 s at most) for the extension's "started" notification on the
// fake relay and answers it with the command `payload`; false when none came.
inline bool sendRelayCommandOnceStarted(UdpSocket& relay, const std::string& payload) {
  using namespace std::chrono_literals;
  platform::SocketAddress extension;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto datagram = relay.receive(1000ms, &extension);
    if (!datagram || std::string(datagram->begin(), datagram->end()).find("started") == std::string::npos) continue;
    std::string command = R"({"cmdType":"command","payload":")" + payload + "\"}";
    relay.sendTo(extension, Bytes(command.begin(), command.end()));
    return true;
  }
  return false;
}

// The extension's preferences with `config` as its configuration, as the
// agent saves them.
inline platform::ProviderPreferences proxyPreferences(const nlohmann::json& config, bool enabled = true) {
  platform::ProviderPreferences p;
  p.enabled = enabled;
  p.localizedDescription = "Vardeno";
  p.providerBundleIdentifier = platform::kProxyExtBundleIdentifier;
  p.serverAddress = "localhost";
  p.providerConfiguration = config;
  return p;
}

}  // namespace testing_support
