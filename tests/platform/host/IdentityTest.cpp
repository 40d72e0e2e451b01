// Who sent a query, with two executables that differ only in their path:
// copies of one client program, one under "allowedapp", one under
// "otherapp". An identity is the sender's executable, or empty; never the
// other's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/host/ListenSocket.h"
#include "platform/host/SocketOwner.h"
#include "platform/host/UdpFlowHost.h"
#include "platform/host/bpf/UdpSenderRecord.h"
#include "support/LoopbackUdp.h"

using namespace platform;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The two copies, made once per test program.
struct Executables {
  std::filesystem::path dir, allowed, other;
  Executables() {
    char pattern[] = "/tmp/vardeno-identity-XXXXXX";
    dir = mkdtemp(pattern);
    const std::filesystem::path source = std::string(VARDENO_BINARY_DIR) + "/tests/identity_client";
    allowed = dir / "allowedapp" / "identity_client";
    other = dir / "otherapp" / "identity_client";
    for (const auto& path : {allowed, other}) {
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::copy_file(source, path);
    }
  }
  ~Executables() { std::filesystem::remove_all(dir); }
};

const Executables& executables() {
  static Executables copies;
  return copies;
}

// One client process, driven a command at a time (see IdentityClientMain).
class Client {
 public:
  // `unixFd`: becomes its descriptor 3, for give and take.
  explicit Client(const std::filesystem::path& path, int unixFd = -1) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (unixFd >= 0) dup2(unixFd, 3);
      execl(path.c_str(), path.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = in[1];
    replies_ = out[0];
    ready_ = line() == "ready";
  }
  ~Client() {
    if (commands_ < 0) return;
    close(commands_);  // a forked child ends at the end of its input
    close(replies_);
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // After "fork-exit": the first process has ended and is reaped.
  bool reaped() { return pid_ > 0 && waitpid(pid_, nullptr, 0) == pid_ && (pid_ = 0) == 0; }
  pid_t pid() const { return pid_; }

  // The reply to one command ("ok ...", "error ...", empty on time-out).
  std::string ask(const std::string& command) {
    const std::string text = command + "\n";
    if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return line();
  }
  // The port in an "ok PORT" reply; 0 otherwise.
  uint16_t askPort(const std::string& command) {
    const std::string reply = ask(command);
    return reply.starts_with("ok ") ? static_cast<uint16_t>(std::stoi(reply.substr(3))) : 0;
  }
  std::string line(std::chrono::milliseconds timeout = 5000ms) {
    std::string text;
    char c = 0;
    while (true) {
      pollfd p{replies_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || read(replies_, &c, 1) != 1) return {};
      if (c == '\n') return text;
      text += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1, replies_ = -1;
  bool ready_ = false;
};

std::string sourceName(const testing::TestParamInfo<SocketOwner::Source>& info) {
  return info.param == SocketOwner::Source::proc ? "proc" : "kernel";
}

// Both sources; the kernel's record where it loads, else a skip that says why.
class IdentitySources : public testing::TestWithParam<SocketOwner::Source> {
 protected:
  void SetUp() override {
    owner = std::make_unique<SocketOwner>(GetParam());
    if (GetParam() == SocketOwner::Source::automatic && !owner->usesKernelRecord())
      GTEST_SKIP() << "no kernel record of UDP senders: " << owner->kernelRecordUnavailable();
    ASSERT_TRUE(std::filesystem::exists(executables().allowed));
  }
  // The identity of the last datagram `server` received.
  std::string senderOfNext() {
    SocketAddress from;
    if (!server.receive(3000ms, &from)) return "(nothing received)";
    return owner->udpSocketOwner(from, server.local());
  }
  void drain() {
    while (server.receive(0ms)) {
    }
  }
  std::unique_ptr<SocketOwner> owner;
  UdpSocket server;
  const std::string allowed = executables().allowed.string();
  const std::string other = executables().other.string();
  std::string to() const { return "sendto " + server.local().description(); }
};

INSTANTIATE_TEST_SUITE_P(Sources, IdentitySources,
                         testing::Values(SocketOwner::Source::proc, SocketOwner::Source::automatic), sourceName);

}  // namespace

// A port changes hands without a bind: an autobind onto a port shared with
// SO_REUSEADDR, and an autobind onto the port a disconnect freed. The port
// was shared once before, so the record by port does not answer for it.
TEST_P(IdentitySources, AnAutoboundPortIsTheNewSocketsNotTheOldOnes) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "after a disconnect" : "shared with SO_REUSEADDR");
    drain();
    uint16_t port = 0;
    {
      UdpSocket first;
      port = first.local().port();
      int one = 1;
      int second = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setsockopt(first.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ASSERT_EQ(bind(second, first.local().sockaddrPtr(), first.local().length()), 0);
      first.sendTo(server.local(), {1});
      sendto(second, "q", 1, 0, server.local().sockaddrPtr(), server.local().length());
      close(second);
      drain();
    }
    Client allowedApp(executables().allowed), otherApp(executables().other);
    ASSERT_TRUE(allowedApp.ready() && otherApp.ready());
    const std::string options = " range=" + std::to_string(port) + (disconnect ? "" : " reuseaddr");
    ASSERT_TRUE(allowedApp.ask("socket" + options).starts_with("ok"));
    if (disconnect) {
      ASSERT_EQ(allowedApp.askPort("connect " + server.local().description()), port);
      ASSERT_TRUE(allowedApp.ask("send").starts_with("ok"));
    } else {
      ASSERT_EQ(allowedApp.askPort(to()), port);
    }
    EXPECT_EQ(senderOfNext(), allowed);
    if (disconnect) {
      ASSERT_EQ(allowedApp.askPort("disconnect"), 0) << "the port is free again";
    }
    ASSERT_TRUE(otherApp.ask("socket" + options).starts_with("ok"));
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(otherApp.askPort(to()), port) << "the autobind took the port";
      const std::string identity = senderOfNext();
      EXPECT_NE(identity, allowed) << i;
      EXPECT_TRUE(identity == other || identity.empty()) << identity;
    }
  }
}

// The name a process gives itself is never its identity, nor is it needed
// when the thread-group leader has exited.
TEST_P(IdentitySources, ALeaderThatExitedAndRenamedItselfIsItsExecutableOrNothing) {
  Client otherApp(executables().other);
  ASSERT_TRUE(otherApp.ready());
  ASSERT_TRUE(otherApp.ask("socket").starts_with("ok"));
  ASSERT_EQ(otherApp.ask("leader-exit"), "ok");
  ASSERT_EQ(otherApp.ask("rename allowedapp"), "ok");
  ASSERT_TRUE(otherApp.ask(to()).starts_with("ok"));
  const std::string identity = senderOfNext();
  EXPECT_EQ(identity.find("allowedapp"), std::string::npos) << identity;
  if (owner->usesKernelRecord()) {
    EXPECT_EQ(identity, other) << "read through the sending thread";
  }
}

// A sender that named itself and ended at once, leaving the socket to a
// child: the child's executable, or nothing; never the name.
TEST_P(IdentitySources, ASenderThatEndedIsNotItsNameButTheProcessHoldingItsSocket) {
  Client otherApp(executables().other);
  ASSERT_TRUE(otherApp.ready());
  ASSERT_TRUE(otherApp.ask("socket").starts_with("ok"));
  ASSERT_EQ(otherApp.ask("rename allowedapp"), "ok");
  ASSERT_TRUE(otherApp.ask(to()).starts_with("ok"));
  ASSERT_EQ(otherApp.ask("fork-exit"), "ok");
  ASSERT_TRUE(otherApp.reaped());
  const std::string identity = senderOfNext();
  EXPECT_EQ(identity.find("allowedapp"), std::string::npos) << identity;
  EXPECT_TRUE(identity == other || identity.empty()) << identity;
}

// A process that queries, then runs another executable, is that one at the
// next look-up: both ways, on the socket it kept, connected or not.
TEST_P(IdentitySources, AnExecShowsAtTheNextLookUp) {
  for (const bool connected : {false, true}) {
    for (const bool fromAllowed : {true, false}) {
      SCOPED_TRACE(std::string(fromAllowed ? "allowedapp runs otherapp" : "otherapp runs allowedapp") +
                   (connected ? ", connected" : ""));
      const auto& [first, second] = fromAllowed ? std::pair(executables().allowed, executables().other)
                                                : std::pair(executables().other, executables().allowed);
      Client client(first);
      ASSERT_TRUE(client.ready());
      ASSERT_TRUE(client.ask("socket").starts_with("ok"));
      if (connected) {
        ASSERT_TRUE(client.ask("connect " + server.local().description()).starts_with("ok"));
      }
      const std::string send = connected ? "send" : to();
      ASSERT_TRUE(client.ask(send).starts_with("ok"));
      EXPECT_EQ(senderOfNext(), first.string());
      ASSERT_EQ(client.ask("exec " + second.string()), "ready");
      ASSERT_TRUE(client.ask(send).starts_with("ok"));
      EXPECT_EQ(senderOfNext(), second.string());
    }
  }
}

// A socket handed to another process over a unix socket is the holder's,
// once it sends, connected or not.
TEST_P(IdentitySources, ASocketHandedOnIsTheProcessThatHoldsItNow) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "sendto");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Client allowedApp(executables().allowed, pair[0]), otherApp(executables().other, pair[1]);
    close(pair[0]);
    close(pair[1]);
    ASSERT_TRUE(allowedApp.ready() && otherApp.ready());
    ASSERT_TRUE(allowedApp.ask("socket").starts_with("ok"));
    if (connected) {
      ASSERT_TRUE(allowedApp.ask("connect " + server.local().description()).starts_with("ok"));
    }
    const std::string send = connected ? "send" : to();
    const uint16_t port = allowedApp.askPort(send);
    EXPECT_EQ(senderOfNext(), allowed);
    ASSERT_EQ(allowedApp.ask("give"), "ok");
    ASSERT_EQ(otherApp.askPort("take"), port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(otherApp.ask(send).starts_with("ok"));
      EXPECT_EQ(senderOfNext(), other) << i;
    }
  }
}

// A socket handed to the process that leaves itself out of the record (the
// proxy, over its manager socket) and released there: its port names it no
// more, and the next socket on the port is known by its port again.
TEST(IdentityKernelRecord, ASocketReleasedInTheLeftOutProcessLeavesItsPort) {
  std::string why;
  auto record = UdpSenderRecord::load(why, static_cast<uint32_t>(getpid()));
  if (!record) GTEST_SKIP() << "no kernel record of UDP senders: " << why;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UdpSocket server;
  const std::string to = "sendto " + server.local().description();
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  Client allowedApp(executables().allowed, pair[1]);
  close(pair[1]);
  ASSERT_TRUE(allowedApp.ready());
  ASSERT_TRUE(allowedApp.ask("socket").starts_with("ok"));
  const uint16_t port = allowedApp.askPort(to);
  ASSERT_NE(port, 0);
  auto sender = record->portSender(false, port, &loopback);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->tgid, static_cast<uint32_t>(allowedApp.pid()));
  ASSERT_EQ(allowedApp.ask("give"), "ok");
  char byte = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(pair[0], &message, 0), 1);
  int handed = -1;
  std::memcpy(&handed, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof handed);
  close(handed);  // released here, in the left-out process
  close(pair[0]);
  EXPECT_FALSE(record->portSender(false, port, &loopback)) << "the released socket is not its port's";

  Client otherApp(executables().other);
  ASSERT_TRUE(otherApp.ready());
  ASSERT_TRUE(otherApp.ask("socket range=" + std::to_string(port)).starts_with("ok"));
  ASSERT_EQ(otherApp.askPort(to), port);
  sender = record->portSender(false, port, &loopback);
  ASSERT_TRUE(sender) << "the port is the new socket's alone";
  EXPECT_EQ(sender->tgid, static_cast<uint32_t>(otherApp.pid()));
}

namespace {

// Declines every flow, keeping the identity each came with.
struct IdentityProvider : NEDNSProxyProvider {
  std::mutex mutex;
  std::vector<std::string> identities;
  void startProxy(std::optional<nlohmann::json>, std::function<void(std::optional<NEError>)> done) override {
    done(std::nullopt);
  }
  void stopProxy(NEProviderStopReason, std::function<void()> done) override { done(); }
  bool handleNewUDPFlow(std::shared_ptr<NEAppProxyUDPFlow> flow, NWHostEndpoint) override {
    std::lock_guard lock(mutex);
    identities.push_back(flow->metaData().sourceAppSigningIdentifier);
    return false;
  }
  std::optional<std::string> next(size_t index) {
    std::optional<std::string> identity;
    waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          if (identities.size() > index) identity = identities[index];
          return identity.has_value();
        },
        5s);
    return identity;
  }
};

}  // namespace

// On a wildcard listener the look-up asks about the address the client
// sent to: a client connected to 127.0.0.2 or 127.0.0.53 is found, alone
// or beside another program's socket on its port.
TEST_P(IdentitySources, OnAWildcardListenerAConnectedClientOfAnyLocalAddressIsFound) {
  std::string error;
  auto sockets = bindListenSockets({*SocketAddress::parse("0.0.0.0:0")}, error);
  ASSERT_EQ(sockets.size(), 1u) << error;
  UdpResponder systemDns{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q, 3)); }};
  auto provider = std::make_shared<IdentityProvider>();
  UdpFlowHost::Settings settings;
  settings.listeners.push_back({sockets[0].udpFd, sockets[0].bound});
  settings.systemDns = systemDns.address();
  settings.owner = std::shared_ptr<SocketOwner>(std::move(owner));
  auto host = UdpFlowHost::create(settings, [provider]() -> std::shared_ptr<NEDNSProxyProvider> { return provider; });
  host->start();
  const std::string listenPort = std::to_string(sockets[0].bound.port());
  struct Case {
    const char* asked;
    const char* sharing;  // allowedapp's socket on the same port: none, reuseaddr, reuseport
  } cases[] = {{"127.0.0.2", ""}, {"127.0.0.53", ""}, {"127.0.0.2", "reuseaddr"},
               {"127.0.0.53", "reuseaddr"}, {"127.0.0.2", "reuseport"}, {"127.0.0.53", "reuseport"}};
  size_t flows = 0;
  for (const Case& c : cases) {
    const bool shared = *c.sharing;
    SCOPED_TRACE(std::string(c.asked) + " " + c.sharing);
    Client allowedApp(executables().allowed), otherApp(executables().other);
    ASSERT_TRUE(allowedApp.ready() && otherApp.ready());
    Client& asking = shared ? otherApp : allowedApp;
    std::string options = shared ? std::string(c.sharing) + " bind=127.0.0.1:" : "";
    uint16_t port = 0;
    if (shared) {
      // allowedapp holds the port and has sent from it; otherapp asks from it too.
      port = allowedApp.askPort("socket " + options + "0");
      ASSERT_NE(port, 0);
      ASSERT_TRUE(allowedApp.ask("sendto 127.0.0.1:9").starts_with("ok"));
      ASSERT_EQ(otherApp.askPort("socket " + options + std::to_string(port)), port);
    } else {
      ASSERT_TRUE(asking.ask("socket").starts_with("ok"));
    }
    ASSERT_TRUE(asking.ask("connect " + std::string(c.asked) + ":" + listenPort).starts_with("ok"));
    ASSERT_TRUE(asking.ask("send").starts_with("ok"));
    auto identity = provider->next(flows++);
    ASSERT_TRUE(identity) << "no flow";
    EXPECT_EQ(*identity, shared ? other : allowed);
  }
  host->stop();
  closeListenSockets(sockets);
}
