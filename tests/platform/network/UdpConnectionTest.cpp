/*
 * Tests UdpConnection against real loopback sockets: an echo server thread, a port with nothing
 * bound, and a plain receiving socket. Recorder gathers state changes and send and receive
 * completions under a mutex. Callbacks arrive on dispatch-queue threads, so tests poll the
 * Recorder with waitUntil instead of reading it at once. The cases cover queuing before start,
 * receive order, size limits, refusal errors, cancel, host and port checks, IPv6, lifetime and
 * descriptor cleanup, concurrent senders, socket flags and name resolution through the shared
 * HostNameCache. Most tests end in cancelAndWait so that no callback reaches a destroyed Recorder.
 */
#include "platform/network/UdpConnection.h"

#include "platform/network/HostNameCache.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/DescriptorsUsedUp.h"

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::NWConnectionState;
using platform::NWEndpoint;
using platform::NWError;
using platform::UdpConnection;
using platform::waitUntil;
using testing_support::openDescriptors;

namespace {

using Bytes = std::vector<uint8_t>;
// Copies the characters as bytes, with no terminator.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Loopback UDP echo server on an ephemeral port; stops in its destructor.
class EchoServer {
 public:
  // IPv4 by default; the IPv6 loopback test passes AF_INET6.
  explicit EchoServer(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A 20 ms receive timeout makes recvfrom return regularly so run() sees stop_. Without it the
    // destructor's join could block for as long as no datagram arrives.
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    // Binding port 0 lets the kernel choose a port, and getsockname reads the chosen one back into
    // ss. If either call fails, ok_ stays false and no thread is started.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  // stop_ is seen by the thread within one receive timeout. The descriptor is closed only after
  // the join, so run() never uses a closed descriptor.
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  // Sends every datagram straight back to its sender and counts it.
  void run() {
    // 65536 bytes holds any UDP payload, so the full-size datagram test is not truncated here.
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      // A timeout or any other receive error just loops back to check stop_.
      if (n < 0) continue;
      // Counted before the reply, so received() reflects every datagram that reached the server.
      received_.fetch_add(1);
      ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A port on which nothing listens (bound, read, closed).
int closedPort() {
  // Binding port 0 yields an unused port. Closing it leaves a port number with no listener, so a
  // connected socket sending there later sees ECONNREFUSED, as ClosedPortIsAReceiveError expects.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}


// True only if an IPv6 datagram socket can be created and bound to ::1. The IPv6 test skips itself
// otherwise.
bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Records what a connection reports, in order.
struct Recorder {
  // One mutex guards both lists, because queue threads append while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<std::string> events;

  // Captures this, so the Recorder must outlive every callback the connection can still deliver.
  UdpConnection::StateHandler stateHandler() {
    return [this](NWConnectionState s) {
      std::lock_guard lock(mutex);
      states.push_back(s.description());
    };
  }
  // Each event reads "tag:data:complete" or "tag:data:incomplete", with ":error <code>" appended.
  // For example, "r1:one:complete", or "r::incomplete:error <code>" when no data came.
  UdpConnection::ReceiveCompletion receive(std::string tag) {
    return [this, tag](std::optional<Bytes> data, bool complete, std::optional<NWError> error) {
      std::lock_guard lock(mutex);
      std::string text = tag + ":";
      if (data) text += std::string(data->begin(), data->end());
      text += complete ? ":complete" : ":incomplete";
      if (error) text += ":error " + std::to_string(error->code);
      events.push_back(text);
    };
  }
  // Records "tag:sent", or "tag:send error <code>" when the send failed.
  UdpConnection::SendCompletion sent(std::string tag) {
    return [this, tag](std::optional<NWError> error) {
      std::lock_guard lock(mutex);
      events.push_back(tag + (error ? ":send error " + std::to_string(error->code) : ":sent"));
    };
  }
  // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
  std::vector<std::string> stateList() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::vector<std::string> eventList() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Matches a prefix because a failed state's text carries its error, e.g. "failed(...)".
  bool hasState(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (auto& s : states)
      if (s.starts_with(prefix)) return true;
    return false;
  }
};

// Cancels and waits until the queue has delivered `cancelled`, so that no
// callback outlives the test's recorder.
void cancelAndWait(const std::shared_ptr<UdpConnection>& connection, Recorder& rec) {
  connection->cancel();
  EXPECT_TRUE(waitUntil([&] { return rec.hasState("cancelled"); }));
}

}  // namespace

// Fixed texts: a failed state includes the POSIX error, an empty optional prints "nil", and an
// IPv6 endpoint is bracketed so the port's colon is unambiguous.
TEST(UdpConnection, StateAndErrorTexts) {
  EXPECT_EQ((NWConnectionState{NWConnectionState::ready, std::nullopt}).description(), "ready");
  EXPECT_EQ((NWConnectionState{NWConnectionState::cancelled, std::nullopt}).description(), "cancelled");
  NWConnectionState failed{NWConnectionState::failed, NWError::posix(ECONNREFUSED)};
  EXPECT_EQ(failed.description(), "failed(POSIXErrorCode(rawValue: 111): Connection refused)");
  EXPECT_EQ(platform::optionalDescription(std::optional<NWError>(NWError::posix(ECONNREFUSED))),
            "Optional(POSIXErrorCode(rawValue: 111): Connection refused)");
  EXPECT_EQ(platform::optionalDescription(std::optional<NWError>()), "nil");
  EXPECT_EQ((NWEndpoint{"::1", 53}).description(), "[::1]:53");
  EXPECT_EQ((NWEndpoint{"192.0.2.1", 81}).description(), "192.0.2.1:81");
}

TEST(UdpConnection, SendsQueuedBeforeReadyAndReceivesServedInOrder) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto queue = DispatchQueue::makeSerial("test.udp.fifo");
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
  connection->setStateUpdateHandler(rec.stateHandler());
  // Before start: these must wait for ready, then go out in order.
  connection->send(bytes("one"), rec.sent("s1"));
  // Both sends and all three receives are made before start; they must be held and served in order
  // once the connection is ready.
  connection->send(bytes("two"), rec.sent("s2"));
  connection->receiveMessage(rec.receive("r1"));
  connection->receiveMessage(rec.receive("r2"));
  connection->receiveMessage(rec.receive("r3"));
  connection->start(queue);
  // Made after start, possibly before ready is reached; either way its echo must answer the third
  // receive.
  connection->send(bytes("three"), rec.sent("s3"));
  // Six events are three sent completions and three receives. Sends and receives interleave
  // unpredictably, so only the receives are compared in order.
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 6; }));
  std::vector<std::string> receives;
  for (auto& e : rec.eventList())
    if (e[0] == 'r') receives.push_back(e);
  EXPECT_EQ(receives, (std::vector<std::string>{"r1:one:complete", "r2:two:complete", "r3:three:complete"}));
  EXPECT_EQ(rec.stateList(), (std::vector<std::string>{"preparing", "ready"}));
  EXPECT_EQ(connection->state().kind, NWConnectionState::ready);
  EXPECT_EQ(connection->currentPath(), "satisfied");
  cancelAndWait(connection, rec);
}

TEST(UdpConnection, AnswersAlreadyQueuedAndAnswersStillToComeAreAllReceivedInOrder) {
  // After a first answer, later ones are read at once when they are there,
  // and waited for when they are not.
  EchoServer server;
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto queue = DispatchQueue::makeSerial("test.udp.queued");
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
  connection->setStateUpdateHandler(rec.stateHandler());
  connection->start(queue);
  // Four datagrams are sent before any receive, so their echoes pile up in the socket buffer. An
  // empty completion is allowed.
  for (const char* word : {"one", "two", "three", "four"}) connection->send(bytes(word), {});
  connection->receiveMessage(rec.receive("r1"));
  // Once r1 is answered, the echoes for r2 to r4 are already buffered and are read at once. r5
  // must wait until "five" is sent.
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 1; }));
  for (const char* name : {"r2", "r3", "r4", "r5"}) connection->receiveMessage(rec.receive(name));
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 4; }));
  connection->send(bytes("five"), {});
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 5; }));
  EXPECT_EQ(rec.eventList(), (std::vector<std::string>{"r1:one:complete", "r2:two:complete", "r3:three:complete",
                                                       "r4:four:complete", "r5:five:complete"}));
  cancelAndWait(connection, rec);
}

TEST(UdpConnection, FullSizeDatagramAndEmptyDatagram) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto queue = DispatchQueue::makeSerial("test.udp.big");
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
  connection->start(queue);
  // 65507 is 65535 minus the 8-byte UDP header and the 20-byte IPv4 header, the largest IPv4 UDP
  // payload.
  Bytes big(65507);
  // i * 7 truncated to a byte makes a repeating pattern, so truncation or reordering changes the
  // bytes compared.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::mutex mutex;
  std::vector<Bytes> got;
  for (const Bytes& d : {big, Bytes{}}) {
    connection->send(d, [](std::optional<NWError>) {});
    connection->receiveMessage([&](std::optional<Bytes> data, bool complete, std::optional<NWError> error) {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(complete);
      EXPECT_FALSE(error);
      // 0xEE marks a missing payload, so the test can tell nullopt apart from a genuinely empty
      // datagram, which must arrive as empty bytes.
      got.push_back(data.value_or(Bytes{0xEE}));
    });
  }
  ASSERT_TRUE(waitUntil([&] { std::lock_guard l(mutex); return got.size() == 2; }));
  EXPECT_EQ(got[0], big);
  EXPECT_EQ(got[1], Bytes{});
  // Both receive completions have already run by now, so a plain cancel leaves no callback
  // pointing at mutex or got.
  connection->cancel();
}

TEST(UdpConnection, ClosedPortIsAReceiveError) {
  Recorder rec;
  auto queue = DispatchQueue::makeSerial("test.udp.refused");
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", closedPort()});
  connection->setStateUpdateHandler(rec.stateHandler());
  connection->start(queue);
  // The receive is posted first so it is pending when the refusal arrives. It must end with no
  // data, incomplete and ECONNREFUSED, while the send itself succeeds.
  connection->receiveMessage(rec.receive("r"));
  connection->send(bytes("query"), rec.sent("s"));
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 2; }));
  // A send made on this thread once the connection is ready completes after
  // the kernel has already set the refusal, so the two may come either way.
  auto events = rec.eventList();
  // Sorting makes the order fixed: "r..." sorts before "s...".
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"r::incomplete:error " + std::to_string(ECONNREFUSED), "s:sent"}));
  cancelAndWait(connection, rec);
}

TEST(UdpConnection, CancelReportsOnceAndDropsPendingWork) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto queue = DispatchQueue::makeSerial("test.udp.cancel");
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
  connection->setStateUpdateHandler(rec.stateHandler());
  connection->start(queue);
  ASSERT_TRUE(waitUntil([&] { return rec.hasState("ready"); }));
  connection->receiveMessage(rec.receive("pending"));
  // A second cancel must not report cancelled again; the state list checked later holds it once.
  connection->cancel();
  connection->cancel();
  // Calls made after cancel are dropped: neither completion may ever be called.
  connection->send(bytes("late"), rec.sent("late"));
  connection->receiveMessage(rec.receive("late"));
  ASSERT_TRUE(waitUntil([&] { return rec.hasState("cancelled"); }));
  // Anything still in flight has landed once a later block on the queue runs.
  std::atomic<bool> fence{false};
  queue->asyncAfter(20ms, [&] { fence = true; });
  ASSERT_TRUE(waitUntil([&] { return fence.load(); }));
  EXPECT_EQ(rec.stateList(), (std::vector<std::string>{"preparing", "ready", "cancelled"}));
  EXPECT_TRUE(rec.eventList().empty());
  // Nothing reached the server: no send was made before cancel, and the late send never went out.
  EXPECT_EQ(server.received(), 0);
  EXPECT_EQ(connection->state().kind, NWConnectionState::cancelled);
}

TEST(UdpConnection, HostsAndPorts) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string host;
    int port;
    bool ready;
  };
  // Only the canonical dotted quad and localhost are expected to connect. The short form, a bare
  // number, the hex form, a leading zero, the empty host and ports outside 0 to 65535 must all
  // fail.
  std::vector<Case> cases = {
      {"127.0.0.1", server.port(), true},
      {"localhost", server.port(), true},  // IPv4 first: the v4 echo answers
      {"127.1", server.port(), false},
      {"2001", server.port(), false},
      {"0x7f.0.0.1", server.port(), false},
      {"127.0.0.01", server.port(), false},
      {"", server.port(), false},
      {"127.0.0.1", 70000, false},
      {"127.0.0.1", -1, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto queue = DispatchQueue::makeSerial("test.udp.hosts");
    auto connection = UdpConnection::create(NWEndpoint{c.host, c.port});
    connection->setStateUpdateHandler(rec.stateHandler());
    connection->start(queue);
    // Waits for either outcome; a case that stays preparing fails this assertion.
    ASSERT_TRUE(waitUntil([&] { return rec.hasState("ready") || rec.hasState("failed"); })) << c.host;
    EXPECT_EQ(rec.hasState("ready"), c.ready) << c.host << ":" << c.port;
    if (c.ready) {
      connection->send(bytes("ping"), rec.sent("s"));
      connection->receiveMessage(rec.receive("r"));
      ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 2; })) << c.host;
      // Index 1, because the send completion is expected before the echo arrives.
      EXPECT_EQ(rec.eventList()[1], "r:ping:complete") << c.host;
      cancelAndWait(connection, rec);
    } else {
      // A failed connection answers later calls with its error.
      connection->receiveMessage(rec.receive("r"));
      ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 1; })) << c.host;
      EXPECT_TRUE(rec.eventList()[0].starts_with("r::incomplete:error ")) << rec.eventList()[0];
    }
  }
}

TEST(UdpConnection, Ipv6Loopback) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  EchoServer server(AF_INET6);
  ASSERT_TRUE(server.ok());
  // Both the bare and the bracketed IPv6 literal must reach the server.
  for (const char* host : {"::1", "[::1]"}) {
    Recorder rec;
    auto queue = DispatchQueue::makeSerial("test.udp.v6");
    auto connection = UdpConnection::create(NWEndpoint{host, server.port()});
    connection->setStateUpdateHandler(rec.stateHandler());
    connection->start(queue);
    connection->send(bytes("six"), rec.sent("s"));
    connection->receiveMessage(rec.receive("r"));
    ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 2; })) << host;
    EXPECT_EQ(rec.eventList()[1], "r:six:complete");
    cancelAndWait(connection, rec);
  }
}

TEST(UdpConnection, KeepsItselfAliveUntilCancelledThenCloses) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto queue = DispatchQueue::makeSerial("test.udp.life");
  {
    // The I/O pool opens its own descriptors on first use: warm it up.
    Recorder warm;
    auto first = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
    first->setStateUpdateHandler(warm.stateHandler());
    first->start(queue);
    ASSERT_TRUE(waitUntil([&] { return warm.hasState("ready"); }));
    cancelAndWait(first, warm);
  }
  // Taken after the warm-up, so the only descriptor the test expects to add is the new
  // connection's socket.
  const std::size_t baseline = openDescriptors();
  Recorder rec;
  std::weak_ptr<UdpConnection> weak;
  {
    auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
    weak = connection;
    // The handler holds the connection: the cycle must end at cancel.
    connection->setStateUpdateHandler([&rec, connection](NWConnectionState s) { rec.stateHandler()(s); });
    connection->start(queue);
    connection->send(bytes("alive"), rec.sent("s"));
    connection->receiveMessage(rec.receive("r"));
  }
  ASSERT_TRUE(waitUntil([&] { return rec.eventList().size() == 2; }));
  EXPECT_EQ(rec.eventList()[1], "r:alive:complete");
  ASSERT_FALSE(weak.expired());
  // Exactly one extra descriptor, the connection's socket, stays open while it is alive.
  EXPECT_EQ(openDescriptors(), baseline + 1);
  // Cancel must break the cycle, freeing the object and closing its socket.
  weak.lock()->cancel();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() == baseline; }));

  // A failed connection closes too.
  auto failing = UdpConnection::create(NWEndpoint{"127.0.0.1", 70000});
  failing->start(queue);
  EXPECT_TRUE(waitUntil([&] { return failing->state().kind == NWConnectionState::failed; }));
  EXPECT_EQ(openDescriptors(), baseline);
}

TEST(UdpConnection, SendsFromSeveralThreadsAllGoOutInEachThreadsOrder) {
  // A ready connection sends on the calling thread; several threads at once
  // must neither lose nor reorder their own datagrams.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A 4 MiB receive buffer keeps the 800 small datagrams sent before reading from being dropped;
  // the kernel may grant less.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  Recorder rec;
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", ntohs(sin.sin_port)});
  connection->setStateUpdateHandler(rec.stateHandler());
  // The global queue is used instead of a serial one, so completions may run on several threads.
  connection->start(DispatchQueue::global());
  ASSERT_TRUE(waitUntil([&] { return rec.hasState("ready"); }));
  // Four threads times 200 sends gives 800 datagrams.
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> completions{0}, failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The payload is "thread:index", e.g. "2:17", which the reader parses back to check order.
        connection->send(bytes(std::to_string(t) + ":" + std::to_string(i)), [&](std::optional<NWError> error) {
          if (error) failures.fetch_add(1);
          completions.fetch_add(1);
        });
      }
    });
  }
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  int received = 0;
  char buffer[64];
  // A 2 s timeout turns a lost datagram into a failed assertion instead of a hang.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (received < kThreads * kEach) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "after " << received << " datagrams";
    const std::string text(buffer, static_cast<size_t>(n));
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    // Each thread's indexes must arrive consecutively; how different threads interleave is free.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++received;
  }
  EXPECT_TRUE(waitUntil([&] { return completions.load() == kThreads * kEach; }));
  EXPECT_EQ(failures.load(), 0);
  cancelAndWait(connection, rec);
  ::close(fd);
}

TEST(UdpConnection, SocketIsNonBlockingAndClosedOnExec) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto connection = UdpConnection::create(NWEndpoint{"127.0.0.1", server.port()});
  connection->setStateUpdateHandler(rec.stateHandler());
  connection->start(DispatchQueue::makeSerial("test.udp.flags"));
  ASSERT_TRUE(waitUntil([&] { return rec.hasState("ready"); }));
  // The connection's socket: the descriptor whose peer is the server.
  int found = 0;
  // Scans the process's own descriptors to find the connection's socket without access to it.
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Skips "." and "..". getpeername fails for files and unconnected sockets, so the echo
    // server's bound but unconnected socket is passed over.
    if (entry->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  ::closedir(dir);
  EXPECT_EQ(found, 1);
  cancelAndWait(connection, rec);
}

TEST(UdpConnection, AResolverGivenByNameIsLookedUpOnceForManyConnections) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The shared cache gets a counting resolver and a fake clock. Restore puts back defaults on
  // every exit, including a failed ASSERT.
  auto& cache = platform::HostNameCache::shared();
  auto clock = std::make_shared<platform::FakeClock>();
  std::atomic<int> lookups{0};
  cache.reset(
      [&lookups](const std::string& host) {
        lookups.fetch_add(1);
        // Other names go to the system look-up but are still counted.
        if (host != "filter.example") return platform::HostNameCache::systemLookup(host);
        return platform::HostNameCache::Resolution{platform::SocketAddress::fromHostPort("127.0.0.1", 0),
                                                   std::nullopt};
      },
      clock);
  struct Restore {
    ~Restore() { platform::HostNameCache::shared().reset({}, {}); }
  } restore;

  // Connections started at once, from several threads, then one at a time.
  auto connectAll = [&](int threads, int each) {
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<UdpConnection>> connections;
    std::mutex mutex;
    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t) {
      // Each starter thread makes `each` connections, so the first call starts 32 connections
      // racing for the same name.
      starters.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto rec = std::make_unique<Recorder>();
          auto connection = UdpConnection::create(NWEndpoint{"filter.example", server.port()});
          connection->setStateUpdateHandler(rec->stateHandler());
          connection->start(DispatchQueue::makeSerial("test.udp.named"));
          connection->send(bytes("ping"), rec->sent("s"));
          connection->receiveMessage(rec->receive("r"));
          std::lock_guard lock(mutex);
          recorders.push_back(std::move(rec));
          connections.push_back(std::move(connection));
        }
      });
    }
    for (auto& s : starters) s.join();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // An ASSERT failure here returns only from the lambda, leaving the remaining connections
      // uncancelled.
      ASSERT_TRUE(waitUntil([&] { return recorders[i]->eventList().size() == 2; }));
      EXPECT_EQ(recorders[i]->eventList()[1], "r:ping:complete");
      cancelAndWait(connections[i], *recorders[i]);
    }
  };
  connectAll(4, 8);
  connectAll(1, 8);
  // Forty connections across both batches must share a single look-up.
  EXPECT_EQ(lookups.load(), 1);

  // Kept for a short time only.
  clock->advance(31s);
  connectAll(1, 4);
  EXPECT_EQ(lookups.load(), 2);
}
