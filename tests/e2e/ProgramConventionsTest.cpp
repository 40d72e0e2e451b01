// What each of the three programs does with a bad setting (refused with
// one line naming it, status 2) and with SIGHUP (logged, the program goes
// on), run as the real programs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "support/ChildProcess.h"
#include "support/ListeningLine.h"
#include "support/LoopbackUdp.h"
#include "support/ProgramControl.h"

using namespace platform;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Each program path is built from VARDENO_BIN_DIR, which the build must define, and every test
// below runs these files as real child processes.
const std::string kExtension = std::string(VARDENO_BIN_DIR) + "/com.vardeno.ruzadevirozo.proxyext";
const std::string kRelay = std::string(VARDENO_BIN_DIR) + "/VardenoXPCservice";
const std::string kAgent = std::string(VARDENO_BIN_DIR) + "/Vardeno_for_OSX";

// For every case, the test runs one program with one bad setting or argument. It expects exit
// status 2 and the exact refusal line in the captured output.
TEST(ProgramSettings, EachBadValueIsRefusedWithItsLineAndStatus2) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string setting;  // NAME=value, or none for a bad argument
    std::string line;
  };
  // These extension arguments are valid by themselves, so in the environment cases only the added
  // setting can cause the refusal. Cases that list their own arguments replace these entirely.
  const std::vector<std::string> extensionArgs = {"--listen", "127.0.0.1:0", "--system-dns", "127.0.0.1:53"};
  // Refusals of settings start with the program's name and a colon. The extension's argument
  // refusals have no such prefix, but the relay's "takes no arguments" line does.
  const std::string ext = "com.vardeno.ruzadevirozo.proxyext: ";
  const std::string agent = "Vardeno_for_OSX: ";
  const std::string relay = "VardenoXPCservice: ";
  const std::vector<Case> cases = {
      {kExtension, extensionArgs, "VARDENO_WORKERS=0", ext + "VARDENO_WORKERS=0: out of range; accepted: 1..256"},
      {kExtension, extensionArgs, "VARDENO_WORKERS=abc", ext + "VARDENO_WORKERS=abc: not a number; accepted: 1..256"},
      {kExtension, extensionArgs, "VARDENO_WORKERS=100000",
       ext + "VARDENO_WORKERS=100000: out of range; accepted: 1..256"},
      {kExtension, extensionArgs, "VARDENO_SOCKET_OWNER=bogus",
       ext + "VARDENO_SOCKET_OWNER=bogus: not a known value; accepted: proc"},
      {kExtension, extensionArgs, "VARDENO_LOG=bogus",
       ext + "VARDENO_LOG=bogus: not a known value; accepted: stderr, syslog or off"},
      {kExtension, extensionArgs, "VARDENO_FLOW_BUDGET_BYTES=12",
       ext + "VARDENO_FLOW_BUDGET_BYTES=12: out of range; accepted: 65536..9223372036854775807 (bytes)"},
      {kExtension, extensionArgs, "VARDENO_GROUP=no-such-group-here",
       ext + "VARDENO_GROUP=no-such-group-here: no such group; accepted: the name of an existing group"},
      {kExtension, extensionArgs, "VARDENO_ROOT=relative/root",
       ext + "VARDENO_ROOT=relative/root: not an absolute path; accepted: an absolute path"},
      {kExtension, extensionArgs, "VARDENO_RELAY_EXT_PORT=70000",
       ext + "VARDENO_RELAY_EXT_PORT=70000: out of range; accepted: 1..65535"},
      {kExtension, {"--listen", "nowhere"}, "", "--listen: not an ADDR:PORT or [IPv6]:PORT: nowhere"},
      {kExtension, {"--system-dns", "127.0.0.1:0"}, "", "--system-dns: port 0 cannot be a resolver's: 127.0.0.1:0"},
      {kExtension, {"--bogus"}, "", "unknown option: --bogus"},
      {kRelay,
       {},
       "VARDENO_RELAY_AGENT_PORT=-1",
       relay + "VARDENO_RELAY_AGENT_PORT=-1: not a port number; accepted: 0..65535 (0: a free port, logged)"},
      {kRelay, {}, "VARDENO_WORKERS=abc", relay + "VARDENO_WORKERS=abc: not a number; accepted: 1..256"},
      {kRelay, {"9898"}, "", relay + "takes no arguments; given: 9898"},
      {kAgent,
       {},
       "VARDENO_API_HOST=api.example",
       agent + "VARDENO_API_HOST=api.example: not an http:// or https:// URL; accepted: an http:// or https:// URL"},
      {kAgent,
       {},
       "VARDENO_OS_VERSION=fourteen",
       agent + "VARDENO_OS_VERSION=fourteen: not a version number; accepted: MAJOR[.MINOR[.PATCH]] (for example 14.0)"},
      {kAgent,
       {},
       "VARDENO_SYSEXT_APPROVAL=yes",
       agent + "VARDENO_SYSEXT_APPROVAL=yes: not a known value; accepted: 0 or 1"},
      {kAgent,
       {},
       "VARDENO_RELAY_AGENT_PORT=0",
       agent + "VARDENO_RELAY_AGENT_PORT=0: out of range; accepted: 1..65535"},
      {kAgent,
       {},
       "VARDENO_STATE=state",
       agent + "VARDENO_STATE=state: not an absolute path; accepted: an absolute path"},
  };
  // Each case gets a fresh TempDir, so no output file or state carries over from the case before.
  for (const auto& c : cases) {
    TempDir root;
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Root and state point at the temporary directory, and logs go to stderr, which lands in the
    // captured file. For the VARDENO_ROOT and VARDENO_STATE cases, the name then appears twice,
    // and those cases pass only if the program acts on the later, bad value.
    std::vector<std::string> env = {"VARDENO_ROOT=" + root.path(), "VARDENO_STATE=" + root.path(),
                                    "VARDENO_LOG=stderr"};
    // An empty setting marks an argument case, so nothing extra goes into the environment.
    if (!c.setting.empty()) env.push_back(c.setting);
    ChildProcess program(argv, env, root.path() + "/output.txt");
    // The 20 s limit catches a program that wrongly accepts the value and keeps running. On
    // failure, the setting and the output are printed.
    ASSERT_TRUE(program.waitExit(20s)) << c.setting << "\n" << program.output();
    EXPECT_EQ(program.exitStatus(), 2) << c.setting << "\n" << program.output();
    // Searching for the line plus a line feed requires the expected text to end a line, not merely
    // appear inside a longer one.
    EXPECT_NE(program.output().find(c.line + "\n"), std::string::npos) << c.setting << "\n" << program.output();
  }
}

// VARDENO_WORKER is one letter short of VARDENO_WORKERS, so it is not a known name. The extension
// must still start and bind, and log that it ignores the variable.
TEST(ProgramSettings, AnUnknownVardenoVariableIsNamedAndIgnored) {
  TempDir root;
  // The fake system resolver answers each query through dnsReply with 3; it only gives the
  // extension a resolver to point at.
  UdpResponder systemDns{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q, 3)); }};
  ChildProcess program({kExtension, "--listen", "127.0.0.1:0", "--system-dns", systemDns.address().description()},
                       {"VARDENO_ROOT=" + root.path(), "VARDENO_LOG=stderr", "VARDENO_WORKER=2"},
                       root.path() + "/output.txt");
  // The first output line is the listening line, and a non-empty address list shows startup went
  // through.
  EXPECT_FALSE(boundAddresses(program.firstLine()).empty()) << program.output();
  EXPECT_TRUE(program.waitForOutput("[NEHost] VARDENO_WORKER is not a setting of ours; ignored")) << program.output();
}

// One TempDir serves all three programs. Each is started, sent SIGHUP, and then checked for still
// doing its work.
TEST(ProgramSignals, SighupIsLoggedAndEachProgramGoesOn) {
  TempDir root;
  // The extension: reads its preferences again and still answers.
  UdpResponder systemDns{[](const Bytes& q) { return std::optional<Bytes>(dnsReply(q, 3)); }};
  ChildProcess extension({kExtension, "--listen", "127.0.0.1:0", "--system-dns", systemDns.address().description()},
                         {"VARDENO_ROOT=" + root.path(), "VARDENO_LOG=stderr"}, root.path() + "/extension.txt");
  auto bound = boundAddresses(extension.firstLine());
  ASSERT_FALSE(bound.empty()) << extension.output();
  // Waiting for this line before the signal makes sure the first preference read is over, so the
  // re-read logged next comes from SIGHUP.
  ASSERT_TRUE(extension.waitForOutput(" yet: the system resolver answers")) << extension.output();
  // terminate is used here only to deliver SIGHUP; the checks that follow expect the program to
  // keep running.
  extension.terminate(SIGHUP);
  EXPECT_TRUE(extension.waitForOutput("[NEHost] SIGHUP: reading the DNS proxy preferences again"));
  // No preferences file was ever written under root, so the re-read still finds none.
  EXPECT_TRUE(extension.waitForOutput("read again: still missing")) << extension.output();
  UdpSocket client;
  client.sendTo(bound[0], dnsQuery(7, "after.hup.example"));
  auto answer = client.receive(5s);
  ASSERT_TRUE(answer && answer->size() >= 4) << extension.output();
  // The low four bits of header byte 3 are the DNS response code. The test expects the 3 that was
  // handed to dnsReply, which shows the answer came through the extension after the signal.
  EXPECT_EQ((*answer)[3] & 0x0F, 3);

  // The relay: logs it and still logs what the agent sends.
  ChildProcess relay({kRelay}, {"VARDENO_LOG=stderr", "VARDENO_RELAY_EXT_PORT=0", "VARDENO_RELAY_AGENT_PORT=0"},
                     root.path() + "/relay.txt");
  // With both relay ports set to 0, the relay picks free ones; the test reads them back from its
  // log once this line appears.
  ASSERT_TRUE(relay.waitForOutput("*** XPC listener resumed ***")) << relay.output();
  int extPort = 0, agentPort = 0;
  const std::string output = relay.output();
  const auto told = output.find("listening on extension port ");
  ASSERT_NE(told, std::string::npos) << output;
  // sscanf must fill both fields. Only agentPort is used later, to reach the relay from the agent
  // side and to start the agent.
  ASSERT_EQ(std::sscanf(output.c_str() + told, "listening on extension port %d, agent port %d", &extPort, &agentPort),
            2);
  relay.terminate(SIGHUP);
  EXPECT_TRUE(relay.waitForOutput("SIGHUP: the relay service has no settings to read again; going on"))
      << relay.output();
  UdpSocket agentSide;
  // The relay should log the tail "hup-ok" of this datagram, which shows it still handles agent
  // traffic after SIGHUP.
  agentSide.sendTo(*SocketAddress::parse("127.0.0.1:" + std::to_string(agentPort)),
                   Bytes{'&', '*', 'A', 'L', 'h', 'u', 'p', '-', 'o', 'k'});
  EXPECT_TRUE(relay.waitForOutput("hup-ok")) << relay.output();

  // The agent (a user start: no preferences): logs it, the control socket still answers.
  ChildProcess agent(
      {kAgent, "--showDropDownMenu", "true"},
      {"VARDENO_ROOT=" + root.path(), "VARDENO_STATE=" + root.path(), "VARDENO_LOG=stderr", "HOME=" + root.path(),
       "XDG_CONFIG_HOME=" + root.path() + "/config", "VARDENO_RELAY_AGENT_PORT=" + std::to_string(agentPort)},
      root.path() + "/agent.txt");
  const std::string socket = root.path() + "/agent/control.sock";
  // Polling until "menu" returns a reply starting with "ok" also serves as the wait for the agent
  // to be ready, for up to 20 s.
  ASSERT_TRUE(waitUntil([&] { return control(socket, "menu").rfind("ok", 0) == 0; }, 20s)) << agent.output();
  agent.terminate(SIGHUP);
  EXPECT_TRUE(agent.waitForOutput("SIGHUP: nothing to read again (the settings are the launch arguments); going on"))
      << agent.output();
  // rfind("ok", 0) returns 0 only when the reply begins with "ok", so the control socket still
  // answers after the signal.
  EXPECT_EQ(control(socket, "menu").rfind("ok", 0), 0u) << agent.output();
}

}  // namespace
