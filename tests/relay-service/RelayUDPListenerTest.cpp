/*
 * Tests the relay's UDP listener in-process, on a loopback port. The fixture captures the log,
 * starts a listener on port 0 with a counting flush, waits for isReady and reads back the bound
 * port. Each test sends datagrams from LoopbackClient peers and waits for the log line each
 * message produces before it checks replies, the stored user, the proxy status or the flush count.
 * Messages are either prefixed text (update user, request user, agent log) or JSON with cmdType
 * and payload. Later tests cover hostile input, peers that close, a port clash, the connection cap
 * and a flush that hangs until GatedFlush releases it.
 */
#include "relay-service/UDPListener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "platform/foundation/Log.h"
#include "tests/relay-service/LoopbackClient.h"

using platform::waitUntil;
using relay::UDPListener;
using testsupport::LoopbackClient;

namespace {

class RelayListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flush may run on the relay's thread after the test: it holds its counter.
    relay_ = std::make_shared<UDPListener>([flushes = flushes_] {
      ++*flushes;
      return std::string("flushed");
    });
    // Port 0 lets the system choose a port; port() is read only after isReady reports true.
    relay_->start(0);
    ASSERT_TRUE(waitUntil([&] { return relay_->isReady(); }));
    port_ = relay_->port();
  }

  // Sends and waits until the relay has logged `expected`.
  void sendAndWait(LoopbackClient& client, std::string_view datagram, std::string_view expected) {
    ASSERT_TRUE(client.sendTo(port_, datagram));
    ASSERT_TRUE(log_.waitFor(expected)) << expected;
  }

  // Declared before relay_, so the log is captured for the listener's whole life and still exists
  // when relay_ is destroyed first at teardown.
  platform::LogCapture log_;
  std::shared_ptr<std::atomic<int>> flushes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<UDPListener> relay_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(RelayListener, UpdateThenRequestRepliesTheBareName) {
  LoopbackClient agent;
  sendAndWait(agent, "&*updateCUjdoe", " CU updated: jdoe");
  // The raw datagram, prefix included, is logged before the user is updated.
  EXPECT_TRUE(log_.contains("update CU received, message: &*updateCUjdoe"));
  ASSERT_TRUE(agent.sendTo(port_, "&*requestCU"));
  // The reply is the bare stored name, without any prefix.
  EXPECT_EQ(agent.receive(), "jdoe");
  EXPECT_TRUE(log_.waitFor("request CU received, cu: jdoe"));
  EXPECT_TRUE(log_.waitFor("Data was sent to UDP"));
  EXPECT_EQ(relay_->xpcUser(), "jdoe");
}

TEST_F(RelayListener, RequestBeforeAnyUpdateGetsAnEmptyDatagram) {
  LoopbackClient agent;
  ASSERT_TRUE(agent.sendTo(port_, "&*requestCU"));
  EXPECT_EQ(agent.receive(), "");
}

// The agent-log prefix is tried first, so "&*AL&*requestCU" is logged and not answered. Only the
// prefix that matched is removed: "&*updateCU&*requestCU" stores "&*requestCU" as the user.
TEST_F(RelayListener, PrefixesAreTriedInOrderAndRemovedEverywhere) {
  struct Case {
    std::string datagram;
    std::string logLine;
  };
  LoopbackClient agent;
  for (const Case& c : std::vector<Case>{
           {"&*ALhello &*ALworld", "Agent log: hello world"},
           {"&*AL&*requestCU", "Agent log: &*requestCU"},
           {"&*AL&*updateCUmallory", "Agent log: &*updateCUmallory"},
           {"&*updateCUj&*updateCUdoe&*updateCU", " CU updated: jdoe"},
           {"&*updateCU", " CU updated: "},
           {"&*updateCU&*requestCU", " CU updated: &*requestCU"},
       }) {
    sendAndWait(agent, c.datagram, c.logLine);
  }
  // Lower case is not a prefix; nothing above sent a reply.
  sendAndWait(agent, "&*al not a prefix", "Listener ignored a datagram that is no relay message, bytes: 17");
  // A zero timeout with no datagram waiting shows that none of the cases above sent a reply.
  EXPECT_EQ(agent.receive(std::chrono::milliseconds(0)), std::nullopt);
  // The last case left the user as "&*requestCU", and a request with trailing text is still a
  // request, so that stored user is the reply.
  ASSERT_TRUE(agent.sendTo(port_, "&*requestCU trailing"));
  EXPECT_EQ(agent.receive(), "&*requestCU");
}

// The status starts as "stopped" and changes only on a notification; key order does not matter,
// and cmdType is case-sensitive, so "Notification" is ignored.
TEST_F(RelayListener, CommandsAreLoggedAndNotificationSetsTheStatus) {
  LoopbackClient ext;
  EXPECT_EQ(relay_->proxyStatus(), "stopped");
  sendAndWait(ext, R"({"cmdType":"printToLog","payload":"say \"hi\" \\ there"})",
              R"(got printToLog from Ext: say "hi" \ there)");
  sendAndWait(ext, R"({"cmdType":"command","payload":"bypassAllOn"})", "got command from Ext: bypassAllOn");
  EXPECT_EQ(relay_->proxyStatus(), "stopped");
  sendAndWait(ext, R"({"payload":"started","cmdType":"notification"})", "got notification from Ext: started");
  EXPECT_EQ(relay_->proxyStatus(), "started");
  sendAndWait(ext, R"({"cmdType":"Notification","payload":"stopped"})", "Listener ignored a datagram");
  EXPECT_EQ(relay_->proxyStatus(), "started");
}

TEST_F(RelayListener, FlushesOncePerNewPeer) {
  LoopbackClient a, b;
  sendAndWait(a, "&*ALa1", "Agent log: a1");
  sendAndWait(a, "&*ALa2", "Agent log: a2");
  ASSERT_TRUE(waitUntil([&] { return log_.count("clearDNSCacheCmd result - flushed") == 1; }));
  EXPECT_EQ(flushes_->load(), 1);
  sendAndWait(b, "&*ALb1", "Agent log: b1");
  ASSERT_TRUE(waitUntil([&] { return log_.count("clearDNSCacheCmd result - flushed") == 2; }));
  EXPECT_EQ(flushes_->load(), 2);
  // The "new message" line is logged once per new peer: two peers give two lines, no matter how
  // many datagrams they send.
  EXPECT_EQ(log_.count("Listener receiving new message"), 2u);
}

// Replies go to the peer that asked, not to the one heard from most recently.
TEST_F(RelayListener, ReplyGoesToThePeerThatAsked) {
  LoopbackClient first, second;
  sendAndWait(first, "&*updateCUjdoe", " CU updated: jdoe");
  sendAndWait(second, "&*ALhere", "Agent log: here");  // now the most recent peer
  ASSERT_TRUE(first.sendTo(port_, "&*requestCU"));
  EXPECT_EQ(first.receive(), "jdoe");
  // The first peer keeps its own receive loop.
  ASSERT_TRUE(first.sendTo(port_, "&*requestCU"));
  EXPECT_EQ(first.receive(), "jdoe");
  ASSERT_TRUE(second.sendTo(port_, "&*requestCU"));
  EXPECT_EQ(second.receive(), "jdoe");
  // The second peer got exactly one reply.
  EXPECT_EQ(second.receive(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(RelayListener, EachListenerKeepsItsOwnUser) {
  // A second listener with a flush that does nothing; it keeps its own user, which stays empty.
  auto other = std::make_shared<UDPListener>([] { return std::string(); });
  other->start(0);
  ASSERT_TRUE(waitUntil([&] { return other->isReady(); }));
  LoopbackClient agent;
  sendAndWait(agent, "&*updateCUjdoe", " CU updated: jdoe");
  ASSERT_TRUE(agent.sendTo(other->port(), "&*requestCU"));
  EXPECT_EQ(agent.receive(), "");
  EXPECT_EQ(other->xpcUser(), "");
}

TEST_F(RelayListener, HostileDatagramsAreLoggedAndTheLoopGoesOn) {
  std::mt19937 random(7);
  std::string noise(512, '\0');
  for (auto& ch : noise) ch = static_cast<char>(random());
  std::vector<std::string> hostile{
      noise,
      "\xFF\xFE\xC0\xAF",
      std::string(65507, 'A'),
      std::string(65507, '['),
      std::string(30000, '[') + std::string(30000, ']'),
      R"({"cmdType":"printToLog","payload":{"nested":[1,2,3]}})",
      R"({"cmdType":"printToLog"})",
      "{\"cmdType\":\"printToLog\",\"payload\":\"\xFF\"}",
      "null",
      "",
  };
  LoopbackClient peer;
  // Everything is sent before any reply is read; the listener must log and skip each datagram and
  // still answer the request that follows.
  for (const auto& datagram : hostile) ASSERT_TRUE(peer.sendTo(port_, datagram));
  ASSERT_TRUE(peer.sendTo(port_, "&*updateCU\xFFjdoe"));
  ASSERT_TRUE(peer.sendTo(port_, "&*requestCU"));
  // The invalid byte comes back replaced by the three bytes shown, with the rest of the name
  // intact.
  EXPECT_EQ(peer.receive(), "\xEF\xBF\xBDjdoe");
  EXPECT_TRUE(relay_->isReady());
}

TEST_F(RelayListener, PeerThatClosesBeforeItsReplyLeavesThePortWorking) {
  {
    LoopbackClient gone;
    ASSERT_TRUE(gone.sendTo(port_, "&*requestCU"));
    // The socket is closed before the reply arrives, so the send to it has no receiver.
    gone.close();
    EXPECT_TRUE(log_.waitFor("request CU received, cu: "));
  }
  LoopbackClient next;
  sendAndWait(next, "&*updateCUjdoe", " CU updated: jdoe");
  ASSERT_TRUE(next.sendTo(port_, "&*requestCU"));
  EXPECT_EQ(next.receive(), "jdoe");
  // The listener is still listening after that undeliverable reply.
  EXPECT_TRUE(relay_->listening());
}

TEST_F(RelayListener, PortInUseIsLoggedAsDisconnected) {
  auto clash = std::make_shared<UDPListener>([] { return std::string(); });
  // A second listener on a port already in use fails to bind, logs a disconnect and never becomes
  // ready.
  clash->start(port_);
  EXPECT_TRUE(log_.waitFor("Listener disconnected from port " + std::to_string(port_)));
  EXPECT_FALSE(clash->isReady());
  EXPECT_FALSE(clash->listening());
  EXPECT_TRUE(relay_->isReady());
}

TEST_F(RelayListener, CancelledPeerEndsOnlyItsOwnConnection) {
  // The listener cancels the quietest peer once too many are open.
  const std::size_t peers = platform::UdpListenerParameters{}.maxConnections + 1;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (std::size_t i = 0; i < peers; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(clients.back()->sendTo(port_, "&*ALpeer" + std::to_string(i)));
    // Each peer waits for its log line, so the peers arrive in a fixed order and the first one has
    // been quiet the longest.
    ASSERT_TRUE(log_.waitFor("Agent log: peer" + std::to_string(i)));
  }
  // The cancelled connection shows up as a receive failure on that connection alone.
  EXPECT_TRUE(log_.waitFor("Listener failed to receive message - "));
  EXPECT_TRUE(relay_->listening());
  EXPECT_TRUE(relay_->isReady());
  // The cancelled peer comes back as a new one; the others keep their loops.
  ASSERT_TRUE(clients.front()->sendTo(port_, "&*requestCU"));
  // The empty reply comes from no user having been set; both the returning first peer and the last
  // peer are served.
  EXPECT_EQ(clients.front()->receive(), "");
  ASSERT_TRUE(clients.back()->sendTo(port_, "&*requestCU"));
  EXPECT_EQ(clients.back()->receive(), "");
  // Flushes for peers that came while one ran were coalesced.
  EXPECT_GE(flushes_->load(), 1);
  // At least one flush, and at most one per peer plus one that serves requests coalesced while
  // another ran.
  EXPECT_LE(flushes_->load(), static_cast<int>(peers) + 1);
}

namespace {

// A flush that hangs until released, counting its runs.
struct GatedFlush {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  int running = 0;
  int mostAtOnce = 0;

  // Counts the start, records the highest number running at once, wakes waiters such as
  // startedCount polls, then blocks until release opens the gate.
  std::string run() {
    std::unique_lock lock(mutex);
    ++started;
    mostAtOnce = std::max(mostAtOnce, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    return std::string("released");
  }
  // The gate stays open, so any later run returns at once.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Read under the lock because the flush runs on the listener's thread.
  int startedCount() {
    std::lock_guard lock(mutex);
    return started;
  }
};

}  // namespace

// While the first flush hangs, 40 peers must all still be served; once it is released, exactly one
// more flush runs for all the requests made meanwhile.
TEST(RelayListenerFlush, HangingFlushStallsNoPeerAndRequestsCoalesce) {
  platform::LogCapture log;
  auto gate = std::make_shared<GatedFlush>();
  {
    // The gate is captured as a shared_ptr, so it outlives any flush the listener still runs.
    auto relay = std::make_shared<UDPListener>([gate] { return gate->run(); });
    // A failed assertion leaves no flush hanging for the listener's end to wait on.
    struct ReleaseAtEnd {
      GatedFlush& gate;
      ~ReleaseAtEnd() { gate.release(); }
    } releaseAtEnd{*gate};
    relay->start(0);
    ASSERT_TRUE(waitUntil([&] { return relay->isReady(); }));
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < 40; ++i) {
      peers.push_back(std::make_unique<LoopbackClient>());
      // "peer2." is no part of "peer20.": each wait below is for its own peer.
      ASSERT_TRUE(peers.back()->sendTo(relay->port(), "&*ALpeer" + std::to_string(i) + "."));
      // The others come once the first flush hangs: requests made before it
      // started are served by it, and would make no second one.
      if (i == 0) {
        // Waits until the first flush has started, so every later peer arrives while it hangs.
        ASSERT_TRUE(waitUntil([&] { return gate->startedCount() == 1; }));
      }
    }
    // Every peer is served while the first flush hangs.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(log.waitFor("Agent log: peer" + std::to_string(i) + ".")) << i;
    // A user update is still handled while the flush hangs.
    ASSERT_TRUE(peers.front()->sendTo(relay->port(), "&*updateCUjdoe"));
    ASSERT_TRUE(log.waitFor(" CU updated: jdoe"));
    EXPECT_EQ(gate->startedCount(), 1);
    gate->release();
    // The requests made while it hung make one more flush, no more.
    ASSERT_TRUE(waitUntil([&] { return log.count("clearDNSCacheCmd result - released") == 2; }));
    EXPECT_EQ(gate->startedCount(), 2);
    // No two flushes ever ran at the same time.
    EXPECT_EQ(gate->mostAtOnce, 1);
  }
}
