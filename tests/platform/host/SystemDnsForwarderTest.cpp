// The system-DNS forwarder on loopback: what it sends, which answers it
// takes, and where they go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/host/SystemDnsForwarder.h"
#include "support/DescriptorsUsedUp.h"
#include "support/LoopbackUdp.h"

using namespace platform;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Reads the DNS ID from the first two header bytes, high byte first: bytes 0x12 and 0x34 give
// 0x1234. The message must hold at least two bytes.
uint16_t idOf(const Bytes& message) { return static_cast<uint16_t>(message[0] << 8 | message[1]); }

// Overwrites the ID on a copy. Putting back the client's ID lets a forwarded query, which leaves
// with a random ID, be compared byte for byte with the query the client sent.
Bytes withId(Bytes message, uint16_t id) {
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id);
  return message;
}

// An empty answer to `name` with the given ID, type, class and return code.
Bytes answer(uint16_t id, const std::string& name, uint16_t type = 1, uint16_t klass = 1, uint8_t rcode = 0) {
  // A reply with no records ends with its question, so the last two bytes are the question's
  // class. Overwriting them gives an answer whose class can differ from the query's.
  Bytes a = dnsReply(dnsQuery(id, name, type), rcode);
  a[a.size() - 2] = static_cast<uint8_t>(klass >> 8);
  a[a.size() - 1] = static_cast<uint8_t>(klass);
  return a;
}


// The query as the system DNS saw it, and the socket it came from.
struct Sent {
  Bytes query;
  SocketAddress from;
};

std::optional<Sent> receiveQuery(const UdpSocket& upstream) {
  Sent sent;
  auto query = upstream.receive(3000ms, &sent.from);
  if (!query) return std::nullopt;
  sent.query = std::move(*query);
  return sent;
}

TEST(SystemDnsForwarder, EachQueryLeavesFromARandomPortOfItsOwnWithARandomId) {
  UdpSocket upstream, listener, client;
  SystemDnsForwarder forwarder(upstream.local());
  ASSERT_TRUE(forwarder.ok());
  // No answers are sent back, so all 32 queries stay in flight together.
  constexpr size_t kQueries = 32;
  for (size_t i = 0; i < kQueries; ++i)
    forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(0x1234, "a.example")});
  std::set<uint16_t> ports, ids;
  for (size_t i = 0; i < kQueries; ++i) {
    auto sent = receiveQuery(upstream);
    ASSERT_TRUE(sent);
    ports.insert(sent->from.port());
    ids.insert(idOf(sent->query));
    // Putting back the client's 0x1234 must give the exact original query, so the ID is the only
    // field the forwarder changes.
    EXPECT_EQ(withId(sent->query, 0x1234), dnsQuery(0x1234, "a.example"));
  }
  EXPECT_EQ(ports.size(), kQueries);  // all in flight at once, each on its own socket
  EXPECT_GT(*ports.rbegin() - *ports.begin(), 1000);  // spread over the range, not handed out in turn
  EXPECT_GE(ids.size(), kQueries - 2);  // 32 draws of 16 bits repeat rarely
  EXPECT_EQ(forwarder.outstanding(), kQueries);
}

TEST(SystemDnsForwarder, TakesOnlyTheAnswerFromTheSystemDnsToItsQuery) {
  UdpSocket upstream, listener, client;
  SystemDnsForwarder forwarder(upstream.local());
  ASSERT_TRUE(forwarder.ok());
  UdpSocket otherPort("127.0.0.1:0");
  UdpSocket otherAddress(("127.0.0.2:" + std::to_string(upstream.local().port())).c_str());
  ASSERT_EQ(otherAddress.local().port(), upstream.local().port());

  // Each case sends a spoofed answer first and the genuine answer second. Spoofs carry return code
  // 5 and the genuine answer carries 0, so the bytes the client gets show which one was forwarded.
  // `taken` says which should win.
  struct Case {
    const char* name;
    const UdpSocket* from;
    // The answer sent before the system DNS's own, from the query it saw.
    std::function<Bytes(const Bytes& query)> spoof;
    bool taken;
  } cases[] = {
      {"another port", &otherPort, [](const Bytes& q) { return answer(idOf(q), "www.example", 1, 1, 5); }, false},
      {"another address, the same port", &otherAddress,
       [](const Bytes& q) { return answer(idOf(q), "www.example", 1, 1, 5); }, false},
      {"another ID", &upstream,
       [](const Bytes& q) { return answer(static_cast<uint16_t>(idOf(q) ^ 1), "www.example", 1, 1, 5); }, false},
      {"another name", &upstream, [](const Bytes& q) { return answer(idOf(q), "www.example.net", 1, 1, 5); }, false},
      {"another type", &upstream, [](const Bytes& q) { return answer(idOf(q), "www.example", 28, 1, 5); }, false},
      {"another class", &upstream, [](const Bytes& q) { return answer(idOf(q), "www.example", 1, 3, 5); }, false},
      {"no question", &upstream,
       [](const Bytes& q) {
         // Keeps only the 12-byte header and zeroes the low byte of the question count, leaving an
         // answer with no question to match against.
         Bytes a = answer(idOf(q), "www.example", 1, 1, 5);
         a.resize(12);
         a[5] = 0;
         return a;
       },
       false},
      {"a query, not an answer", &upstream, [](const Bytes& q) { return withId(q, idOf(q)); }, false},
      {"the name in other letter case", &upstream,
       [](const Bytes& q) { return answer(idOf(q), "wWw.EXAMPLE", 1, 1, 5); }, true},
  };
  for (const auto& c : cases) {
    // The name is sent in mixed case, so the last case shows that names are matched without regard
    // to letter case.
    forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(0x4242, "WWW.example")});
    auto sent = receiveQuery(upstream);
    ASSERT_TRUE(sent) << c.name;
    const Bytes spoof = c.spoof(sent->query);
    c.from->sendTo(sent->from, spoof);
    // The genuine answer always follows the spoof, so a rejected spoof still lets the query end
    // with the real answer.
    upstream.sendTo(sent->from, answer(idOf(sent->query), "WWW.example"));
    auto got = client.receive();
    ASSERT_TRUE(got) << c.name;
    // The first answer the client gets is the one taken; only one is.
    EXPECT_EQ(*got, withId(c.taken ? spoof : answer(0, "WWW.example"), 0x4242)) << c.name;
    // If both the spoof and the genuine answer had been forwarded, the second would arrive within
    // this window.
    EXPECT_FALSE(client.receive(50ms)) << c.name;
    // Each case must end before the next starts, so the answered count grows by exactly one per
    // case.
    EXPECT_TRUE(waitUntil([&] { return forwarder.outstanding() == 0; }, 5s)) << c.name;
  }
  const auto counts = forwarder.counts();
  EXPECT_EQ(counts.answered, std::size(cases));
  // Every case ends with exactly one answer, so answered equals the number of cases.
  EXPECT_GE(counts.mismatched, 6u);  // those that reached the socket: the kernel drops the others
}

// A captured query goes to the resolver its program asked, and only that
// resolver's answer is taken; the system DNS may even be unreachable.
TEST(SystemDnsForwarder, ForwardToSendsToTheResolverAskedAndTakesOnlyItsAnswer) {
  UdpSocket upstream, asked, listener, client;
  // The first pass points the system DNS at the loopback upstream. The second points it at an
  // address with no route, where ok() is false but forwardTo must still work.
  for (bool systemReachable : {true, false}) {
    SCOPED_TRACE(systemReachable ? "system DNS reachable" : "system DNS unreachable");
    // Held in an optional so each pass builds a fresh forwarder in place, which is destroyed at
    // the end of the loop body.
    std::optional<SystemDnsForwarder> holder;
    if (systemReachable) holder.emplace(upstream.local());
    else holder.emplace(*SocketAddress::parse("[fe80::1]:53"));  // link-local without a scope: no route
    SystemDnsForwarder& forwarder = *holder;
    EXPECT_EQ(forwarder.ok(), systemReachable);
    forwarder.forwardTo(asked.local(), listener.fd(), client.local(), std::nullopt, {dnsQuery(0x5151, "asked.example")});
    auto sent = receiveQuery(asked);
    ASSERT_TRUE(sent);
    // forwardTo sends only to the resolver asked, never to the system DNS.
    EXPECT_FALSE(upstream.receive(50ms));
    // The system DNS's answer on the same socket is not taken.
    upstream.sendTo(sent->from, answer(idOf(sent->query), "asked.example", 1, 1, 5));
    asked.sendTo(sent->from, answer(idOf(sent->query), "asked.example"));
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, withId(answer(0, "asked.example"), 0x5151));
    EXPECT_TRUE(waitUntil([&] { return forwarder.outstanding() == 0; }, 5s));
  }
}

TEST(SystemDnsForwarder, ALateAnswerFindsNoOne) {
  UdpSocket upstream, listener, first, second;
  // A 500 ms answer wait lets the first query expire quickly.
  SystemDnsForwarder forwarder(upstream.local(), {.answerWait = 500ms});
  ASSERT_TRUE(forwarder.ok());
  forwarder.forward(listener.fd(), first.local(), std::nullopt, {dnsQuery(7, "late.example")});
  auto sent = receiveQuery(upstream);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(waitUntil([&] { return forwarder.counts().expired == 1; }, 5s));
  EXPECT_EQ(forwarder.outstanding(), 0u);
  // Another client's query is in flight when the late answer comes.
  forwarder.forward(listener.fd(), second.local(), std::nullopt, {dnsQuery(7, "late.example")});
  auto next = receiveQuery(upstream);
  ASSERT_TRUE(next);
  // Sent to the expired query's socket, and sent before the genuine answer.
  upstream.sendTo(sent->from, answer(idOf(sent->query), "late.example", 1, 1, 5));
  upstream.sendTo(next->from, answer(idOf(next->query), "late.example"));
  auto got = second.receive();
  ASSERT_TRUE(got);
  // The client's ID 7 is put back, so the answer matches the query byte for byte.
  EXPECT_EQ(*got, answer(7, "late.example"));  // not the late one, sent first
  // The expired query's client gets nothing.
  EXPECT_FALSE(first.receive(100ms));
}

TEST(SystemDnsForwarder, QueriesInFlightAreBoundedAndTheirSocketsClosed) {
  UdpSocket upstream, listener, client;
  const size_t baseline = openDescriptors();
  {
    // With at most 8 in flight and 12 queries sent, the first 8 each open one socket and the last
    // 4 are dropped without one. That gives 8 outstanding, 4 dropped and idle + 8 descriptors.
    SystemDnsForwarder forwarder(upstream.local(), {.answerWait = 300ms, .maxInFlight = 8});
    ASSERT_TRUE(forwarder.ok());
    // Descriptors open while the forwarder is idle, so each query's socket can be counted on top
    // of this.
    const size_t idle = openDescriptors();
    for (int i = 0; i < 12; ++i)
      forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(static_cast<uint16_t>(i), "x.example")});
    EXPECT_EQ(forwarder.outstanding(), 8u);
    EXPECT_EQ(forwarder.counts().dropped, 4u);
    EXPECT_EQ(openDescriptors(), idle + 8);
    ASSERT_TRUE(waitUntil([&] { return forwarder.outstanding() == 0; }, 5s));
    EXPECT_EQ(forwarder.counts().expired, 8u);
    // The receive thread closes an expired query's socket just after it stops counting it.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == idle; }, 5s)) << openDescriptors() << " open, " << idle;
    // Room again once they expired.
    forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(1, "x.example")});
    EXPECT_EQ(forwarder.outstanding(), 1u);
  }
  // Destroying the forwarder closes every descriptor it opened, back to the count before it was
  // built.
  EXPECT_EQ(openDescriptors(), baseline);
}

TEST(SystemDnsForwarder, ARefusedQueryEndsAtOnce) {
  // The address of a socket that was just closed, so nothing listens there.
  SocketAddress closed;
  {
    UdpSocket gone;
    closed = gone.local();
  }
  UdpSocket listener, client;
  // The answer wait is 60 s, so ending within 5 s shows the query ended because the port was
  // closed, not because it timed out. It is still counted as expired.
  SystemDnsForwarder forwarder(closed, {.answerWait = 60s});
  ASSERT_TRUE(forwarder.ok());
  forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(1, "refused.example")});
  EXPECT_TRUE(waitUntil([&] { return forwarder.outstanding() == 0; }, 5s));
  EXPECT_EQ(forwarder.counts().expired, 1u);
}

TEST(SystemDnsForwarder, SendsOnlyQueriesWithOneQuestion) {
  // Echoes each query back as its reply. receivedCount shows how many queries reached it.
  UdpResponder upstream{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q)); }};
  UdpSocket listener, client;
  SystemDnsForwarder forwarder(upstream.address());
  ASSERT_TRUE(forwarder.ok());
  Bytes twoQuestions = dnsQuery(1, "a.example");
  twoQuestions[5] = 2;
  Bytes truncatedName = dnsQuery(1, "a.example");
  truncatedName.resize(16);
  Bytes compressed = dnsQuery(1, "a.example");
  // Replaces the first byte of the name with a compression pointer, 0xC0 then 12, that points back
  // to offset 12, the pointer's own position.
  compressed[12] = 0xC0;
  compressed[13] = 12;
  // A single byte, a zeroed header, an answer instead of a query, two questions, a cut-off name
  // and a compressed name. Each must count as malformed, and none may be sent.
  const std::vector<Bytes> junk = {Bytes{0x01}, Bytes(11, 0), dnsReply(dnsQuery(1, "a.example")), twoQuestions,
                                   truncatedName, compressed};
  forwarder.forward(listener.fd(), client.local(), std::nullopt, junk);
  EXPECT_EQ(forwarder.counts().malformed, junk.size());
  EXPECT_EQ(forwarder.outstanding(), 0u);
  forwarder.forward(listener.fd(), client.local(), std::nullopt, {dnsQuery(9, "a.example")});
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dnsReply(dnsQuery(9, "a.example")));
  // Only the one well-formed query reached the upstream.
  EXPECT_EQ(upstream.receivedCount(), 1u);
}

TEST(SystemDnsForwarder, TheAnswerLeavesFromTheAddressTheClientAsked) {
  UdpResponder upstream{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q)); }};
  // Bound to the wildcard, so clients can address any loopback address and the forwarder must
  // choose the answer's source itself.
  UdpSocket listener("0.0.0.0:0");  // outlives the forwarder, which answers through it
  SystemDnsForwarder forwarder(upstream.address());
  ASSERT_TRUE(forwarder.ok());
  for (const char* asked : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    // A connected client takes answers from the address it connected to only.
    UdpSocket client;
    auto to = *SocketAddress::fromHostPort(asked, listener.local().port());
    ASSERT_EQ(connect(client.fd(), to.sockaddrPtr(), to.length()), 0);
    // The address the client asked, with port 0, is passed as the address the answer should leave
    // from.
    auto local = to;
    local.setPort(0);
    forwarder.forward(listener.fd(), client.local(), local, {dnsQuery(0x0a0b, "asked.example")});
    SocketAddress from;
    auto got = client.receive(3000ms, &from);
    ASSERT_TRUE(got) << asked;
    EXPECT_EQ(*got, dnsReply(dnsQuery(0x0a0b, "asked.example"))) << asked;
    // Receiving the answer at all shows the connected client accepted it. Matching `to` shows its
    // source address was set.
    EXPECT_EQ(from, to) << asked;
  }
}

TEST(SystemDnsForwarder, ClientsOnSeveralThreadsEachGetTheirAnswers) {
  UdpResponder upstream{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q)); }};
  UdpSocket listener;
  SystemDnsForwarder forwarder(upstream.address());
  ASSERT_TRUE(forwarder.ok());
  // 800 queries in all. Each thread waits for an answer before its next query, so at most 8 are in
  // flight at once.
  constexpr int kThreads = 8, kQueries = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      UdpSocket client;
      for (int i = 0; i < kQueries; ++i) {
        // IDs t*1000+i never repeat across threads; the largest, thread 7 query 99, is 7099.
        const auto query = dnsQuery(static_cast<uint16_t>(t * 1000 + i), "t" + std::to_string(t) + ".example");
        forwarder.forward(listener.fd(), client.local(), std::nullopt, {query});
        auto got = client.receive();
        if (got && *got == dnsReply(query)) ++answered;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kQueries);
  EXPECT_TRUE(waitUntil([&] { return forwarder.outstanding() == 0; }, 5s));
  // The answered count is exact, so every answer reached the thread whose query it was.
  EXPECT_EQ(forwarder.counts().answered, static_cast<uint64_t>(kThreads * kQueries));
}

}  // namespace
