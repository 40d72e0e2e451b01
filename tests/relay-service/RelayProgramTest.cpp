// The relay program end to end: started as a child on free loopback ports,
// with a temporary root and fake resolvectl and dig first on PATH.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "DefaultAddresses.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/XpcClient.h"
#include "tests/relay-service/LoopbackClient.h"
#include "tests/relay-service/RelayProcess.h"
#include "tests/relay-service/TempRoot.h"

using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::LoopbackClient;

namespace {

// The XPC service name the client connects to; the relay's socket for it appears under the root's
// xpc directory.
const char* kService = "group.com.vardeno.ruzadevirozo";

// The stream is a temporary, so the script is flushed and closed at the end of this statement,
// before chmod makes it executable.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Reads the whole file; a file that was never written reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RelayProgram : public ::testing::Test {
 protected:
  // Builds the fake tools in the root's bin directory, then starts the relay with no extra
  // settings.
  void SetUp() override {
    dir_ = root_.path();
    std::filesystem::create_directories(dir_ + "/bin");
    // Appends its arguments to the flushes file and prints "flushed", which the relay logs as the
    // flush result.
    writeScript(dir_ + "/bin/resolvectl", "echo \"$@\" >> \"$RELAY_TEST_DIR/flushes\"\necho flushed\n");
    // Records its arguments, then answers according to the dig-mode file: nothing for "empty", an
    // error and exit status 9 for "fail", raw bytes for "binary", and an address line otherwise.
    writeScript(dir_ + "/bin/dig",
                "echo \"$@\" > \"$RELAY_TEST_DIR/dig-args\"\n"
                "case \"$(cat \"$RELAY_TEST_DIR/dig-mode\" 2>/dev/null)\" in\n"
                "  empty) ;;\n"
                "  fail) echo ';; connection timed out'; exit 9 ;;\n"
                "  binary) printf '\\377\\376\\n' ;;\n"
                "  *) printf ' 203.0.113.7\\n\\n' ;;\n"
                "esac\n");
    startRelay({});
  }

  // Entries in `extra` override the default environment, for example PATH in the test without dig.
  void startRelay(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env{
        {"VARDENO_ROOT", dir_},
        // The relay takes free ports itself and tells which.
        {"VARDENO_RELAY_EXT_PORT", "0"},
        {"VARDENO_RELAY_AGENT_PORT", "0"},
        {"VARDENO_LOG", "stderr"},
        {"RELAY_TEST_DIR", dir_},
        {"PATH", dir_ + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    for (auto& [k, v] : extra) env[k] = v;
    relay_ = std::make_unique<testsupport::RelayProcess>(VARDENO_BIN_DIR "/VardenoXPCservice", env);
    ASSERT_TRUE(relay_->started());
    const std::string told = "listening on extension port ";
    // waitFor returns the index of the matching log line, which is used to fetch the full line.
    auto at = relay_->waitFor(told);
    ASSERT_TRUE(at);
    const std::string line = relay_->lines().at(*at);
    unsigned ext = 0, agent = 0;
    // Parsing starts at the phrase, so any log prefix before it is skipped; both numbers must be
    // read.
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(told), "listening on extension port %u, agent port %u", &ext, &agent),
              2)
        << line;
    extPort_ = static_cast<uint16_t>(ext);
    agentPort_ = static_cast<uint16_t>(agent);
    // A port of 0 here means the relay never reported a bound port.
    ASSERT_NE(extPort_, 0);
    ASSERT_NE(agentPort_, 0);
  }

  // The relay is ready once both listeners have logged their ports and the XPC listener has
  // resumed; tests send nothing before this.
  void waitReady() {
    ASSERT_TRUE(relay_->waitFor("Listener connected to port " + std::to_string(extPort_)));
    ASSERT_TRUE(relay_->waitFor("Listener connected to port " + std::to_string(agentPort_)));
    ASSERT_TRUE(relay_->waitFor("*** XPC listener resumed ***"));
  }

  void sendAndWait(LoopbackClient& client, uint16_t port, const std::string& datagram, const std::string& logged) {
    ASSERT_TRUE(client.sendTo(port, datagram));
    ASSERT_TRUE(relay_->waitFor(logged)) << logged;
  }

  // EXPECT is used because ASSERT only works in functions that return void; a failed connect
  // returns null, and each caller asserts on that.
  std::unique_ptr<platform::XpcClient> connectXpc() {
    std::string error;
    auto client = platform::XpcClient::connect(kService, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  testsupport::TempRoot root_;
  std::string dir_;
  uint16_t extPort_ = 0, agentPort_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
};

}  // namespace

TEST_F(RelayProgram, StartsListenersThenTheXpcService) {
  waitReady();
  auto started = relay_->waitFor("*** XPC and UDP started_ ***");
  auto resumed = relay_->waitFor("*** XPC listener resumed ***");
  ASSERT_TRUE(started && resumed);
  // The UDP start line must come before the XPC resume line.
  EXPECT_LT(*started, *resumed);
  EXPECT_TRUE(std::filesystem::is_socket(dir_ + "/xpc/group.com.vardeno.ruzadevirozo.sock"));
}

TEST_F(RelayProgram, AgentSetsAndAsksTheCurrentUser) {
  waitReady();
  LoopbackClient fresh;
  // A fresh client that asks before any update gets an empty datagram back.
  ASSERT_TRUE(fresh.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(fresh.receive(), "");

  LoopbackClient agent;
  sendAndWait(agent, agentPort_, "&*updateCUjdoe", " CU updated: jdoe");
  ASSERT_TRUE(agent.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(agent.receive(), "jdoe");
  EXPECT_TRUE(relay_->waitFor("request CU received, cu: jdoe"));

  // Every update prefix is removed wherever it appears, so "j" and "ane" join into "jane"; the two
  // agent-log pieces join into "onetwo" in the same way.
  sendAndWait(agent, agentPort_, "&*updateCUj&*updateCUane&*updateCU", " CU updated: jane");
  sendAndWait(agent, agentPort_, "&*ALone&*ALtwo", "Agent log: onetwo");
  ASSERT_TRUE(agent.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(agent.receive(), "jane");
}

TEST_F(RelayProgram, EachPortKeepsItsOwnUser) {
  waitReady();
  LoopbackClient agent;
  sendAndWait(agent, agentPort_, "&*updateCUjdoe", " CU updated: jdoe");
  // The user set on the agent port is not visible on the extension port.
  ASSERT_TRUE(agent.sendTo(extPort_, "&*requestCU"));
  EXPECT_EQ(agent.receive(), "");
  ASSERT_TRUE(agent.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(agent.receive(), "jdoe");
}

TEST_F(RelayProgram, LogsTheExtensionsCommands) {
  waitReady();
  LoopbackClient ext;
  sendAndWait(ext, extPort_, R"({"cmdType":"notification","payload":"started"})", "got notification from Ext: started");
  sendAndWait(ext, extPort_, R"({"cmdType":"printToLog","payload":"[DnsProxyExt] \"quoted\" \\ line"})",
              R"(got printToLog from Ext: [DnsProxyExt] "quoted" \ line)");
  sendAndWait(ext, extPort_, R"({"cmdType":"command","payload":"bypassAllOn"})", "got command from Ext: bypassAllOn");
}

// The first datagram from a new peer triggers one flush through the fake resolvectl, and a repeat
// from the same peer does not; peer b on the other port is new, so it makes the second flush.
TEST_F(RelayProgram, FlushesOncePerNewPeer) {
  waitReady();
  LoopbackClient a, b;
  sendAndWait(a, agentPort_, "&*ALfirst", "Agent log: first");
  sendAndWait(a, agentPort_, "&*ALagain", "Agent log: again");
  ASSERT_TRUE(relay_->waitFor("clearDNSCacheCmd result - flushed"));
  sendAndWait(b, extPort_, "&*ALsecond", "Agent log: second");
  ASSERT_TRUE(platform::waitUntil([&] { return relay_->count("clearDNSCacheCmd result - flushed") == 2; },
                                  std::chrono::seconds(10)));
  // Each flush calls resolvectl with the argument flush-caches, and the script logs one line per
  // call.
  EXPECT_EQ(readFile(dir_ + "/flushes"), "flush-caches\nflush-caches\n");
}

TEST_F(RelayProgram, HostileDatagramsThenAWorkingRequest) {
  waitReady();
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(99);
  std::string noise(1400, '\0');
  for (auto& ch : noise) ch = static_cast<char>(random());
  LoopbackClient peer;
  // Random bytes, malformed UTF-8, two 65507-byte datagrams (the largest UDP payload over IPv4)
  // and truncated JSON; the request that follows shows the agent port survived all of them.
  for (const std::string& d : {noise, std::string("\xC3\x28\xFF"), std::string(65507, 'z'),
                               std::string(65507, '{'), std::string("{\"cmdType\":\"printToLog\"")})
    ASSERT_TRUE(peer.sendTo(agentPort_, d));
  sendAndWait(peer, agentPort_, "&*updateCUjdoe", " CU updated: jdoe");
  ASSERT_TRUE(peer.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(peer.receive(), "jdoe");
}

TEST_F(RelayProgram, PeerClosingBeforeItsReplyLeavesThePortWorking) {
  waitReady();
  {
    LoopbackClient gone;
    // The client goes out of scope before reading its reply, so the reply has no one to receive
    // it.
    ASSERT_TRUE(gone.sendTo(agentPort_, "&*requestCU"));
  }
  // The user part is empty because no update was sent yet.
  ASSERT_TRUE(relay_->waitFor("request CU received, cu: "));
  LoopbackClient next;
  sendAndWait(next, agentPort_, "&*updateCUjdoe", " CU updated: jdoe");
  ASSERT_TRUE(next.sendTo(agentPort_, "&*requestCU"));
  EXPECT_EQ(next.receive(), "jdoe");
}

TEST_F(RelayProgram, PublicIpComesFromDig) {
  waitReady();
  auto client = connectXpc();
  ASSERT_TRUE(client);
  auto answer = client->call("getPublicIpWithReply:", json::array());
  ASSERT_TRUE(answer.reply) << answer.error.value_or("no answer");
  EXPECT_EQ(*answer.reply, json::array({"203.0.113.7"}));
  // dig is called with +shor, the default name, and @ plus the default resolver.
  EXPECT_EQ(readFile(dir_ + "/dig-args"), std::string("+shor ") + vardeno::defaults::kPublicIpName + " @" +
                                              vardeno::defaults::kPublicIpResolver + "\n");
  EXPECT_TRUE(relay_->waitFor("attempt to do new connection"));

  // Each failure mode (no output, an error with a nonzero exit, raw bytes) gives a reply of one
  // empty string.
  for (const std::string mode : {"empty", "fail", "binary"}) {
    std::ofstream(dir_ + "/dig-mode") << mode;
    auto other = client->call("getPublicIpWithReply:", json::array());
    ASSERT_TRUE(other.reply) << mode;
    EXPECT_EQ(*other.reply, json::array({""})) << mode;
  }
}

TEST_F(RelayProgram, PublicIpWithoutDigRepliesEmpty) {
  // A PATH without dig; env itself stays reachable by its absolute path.
  relay_.reset();
  // A PATH that holds no dig; the relay is started again on the same root.
  startRelay({{"PATH", dir_ + "/nothing-here"}});
  waitReady();
  auto client = connectXpc();
  ASSERT_TRUE(client);
  auto answer = client->call("getPublicIpWithReply:", json::array());
  ASSERT_TRUE(answer.reply);
  // A missing dig gives the same empty reply as a failing one.
  EXPECT_EQ(*answer.reply, json::array({""}));
}

TEST_F(RelayProgram, LoggingSelectorsAndRefusedOnes) {
  waitReady();
  auto client = connectXpc();
  ASSERT_TRUE(client);
  // post sends without waiting for a reply; the log lines below confirm that both selectors ran.
  ASSERT_TRUE(client->post("sendDNSProxyCommandWithCommand:", json::array({"bypassAllOn"})));
  ASSERT_TRUE(client->post("printAppLogToFileWithLog:", json::array({"hello from app"})));
  EXPECT_TRUE(relay_->waitFor("sendDNSProxyCommand called: bypassAllOn"));
  EXPECT_TRUE(relay_->waitFor("print app log to file called: hello from app"));

  for (const std::string selector : {"printLogToFileWithLog:", "proxyStateWasUpdatedWithState:",
                                     "setAgentCommandListenerWithListener:", "fooWithBar:"}) {
    // Each of these selectors comes back with an error, and none of them logs its argument.
    auto answer = client->call(selector, json::array({"x"}));
    EXPECT_TRUE(answer.error) << selector;
  }
  // A count of one shows that each posted selector ran exactly once.
  EXPECT_EQ(relay_->count("sendDNSProxyCommand called: "), 1u);
  EXPECT_EQ(relay_->count("print app log to file called: "), 1u);
  EXPECT_EQ(relay_->count("log: x"), 0u);
}

TEST(RelayProgramSettings, BadPortSettingIsRefused) {
  testsupport::TempRoot root;
  // "98x" is not a number, so the relay has to reject the setting at startup.
  testsupport::RelayProcess relay(VARDENO_BIN_DIR "/VardenoXPCservice",
                                  {{"VARDENO_ROOT", root.path()}, {"VARDENO_RELAY_EXT_PORT", "98x"}});
  ASSERT_TRUE(relay.started());
  // The status is present only if the child exited within 10 s.
  auto status = relay.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  // An invalid port setting exits with status 2 and a message naming the accepted range.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(relay.waitFor("VardenoXPCservice: VARDENO_RELAY_EXT_PORT=98x: not a port number; accepted: 0..65535"));
}
