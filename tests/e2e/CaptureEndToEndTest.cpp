// The extension program's capture of UDP DNS, end to end: each test runs in
// a network namespace of its own (loopback up, TEST-NET addresses on `lo`
// where a fake "original" resolver answers) and captures the processes of a
// cgroup v2 directory of its own; real clients (dig, dnspython, glibc's
// getaddrinfo, Node) ask the original resolver and must accept what the
// proxy answers in its name.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/foundation/ProcessRunner.h"
#include "platform/networkextension/ProviderPreferences.h"
#include "support/ChildProcess.h"
#include "support/ListeningLine.h"
#include "support/LoopbackUdp.h"
#include "support/ProgramControl.h"
#include "tools/DnsQueryInspector.h"

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

using namespace platform;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOriginal = "198.51.100.53";
constexpr const char* kOriginal6 = "2001:db8::53";

// The answer of a fake resolver: an A record 192.0.2.<lastOctet>.
std::optional<Bytes> answerWith(const Bytes& query, uint8_t lastOctet) {
  auto q = vardenotools::inspect(query);
  if (!q || q->name.empty()) return std::nullopt;
  Bytes out(query.begin(), query.begin() + static_cast<long>(q->questionEnd));
  out[2] = 0x81;
  out[3] = 0x80;
  std::fill(out.begin() + 6, out.begin() + 12, 0);
  out[4] = 0, out[5] = 1, out[7] = 1;
  if (q->type == 1) {
    Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, lastOctet};
    out.insert(out.end(), record.begin(), record.end());
  } else {
    out[7] = 0;
  }
  return out;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The namespace and the cgroup of this test program, set up once before
// any test (and any thread).
struct Sandbox : ::testing::Environment {
  static inline std::string unavailable;  // why the tests cannot run
  static inline std::string cgroup;       // the program's own cgroup directory

  void SetUp() override {
    if (geteuid() != 0) {
      unavailable = "needs root (network namespace, cgroup v2, BPF)";
      return;
    }
    std::string root;
    for (const char* candidate : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      struct statfs fs{};
      if (statfs(candidate, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) {
        root = candidate;
        break;
      }
    }
    if (root.empty()) {
      unavailable = "no cgroup v2 mounted at /sys/fs/cgroup/unified or /sys/fs/cgroup";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      unavailable = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!run("ip link set lo up") || !run(std::string("ip addr add ") + kOriginal + "/32 dev lo") ||
        !run("ip addr add 198.51.100.54/32 dev lo") || !run("ip addr add 198.51.100.55/32 dev lo") ||
        !run(std::string("ip -6 addr add ") + kOriginal6 + "/128 dev lo nodad")) {
      unavailable = "cannot set up loopback in the test's namespace (ip)";
      return;
    }
    cgroup = root + "/vardeno-capture-test-" + std::to_string(getpid());
    if (mkdir(cgroup.c_str(), 0755) != 0 || mkdir((cgroup + "/clients").c_str(), 0755) != 0 ||
        mkdir((cgroup + "/all").c_str(), 0755) != 0) {
      unavailable = "cannot make a cgroup under " + root + ": " + std::strerror(errno);
      cgroup.clear();
    }
  }

  void TearDown() override {
    if (cgroup.empty()) return;
    // Its processes have ended; a cgroup whose last process is still
    // being released is busy for a moment. One still busy after that is
    // left (and said).
    for (const char* sub : {"/clients", "/all", ""}) {
      const std::string dir = cgroup + sub;
      int error = 0;
      waitUntil([&] {
        error = rmdir(dir.c_str()) == 0 || errno == ENOENT ? 0 : errno;
        return error != EBUSY;
      }, std::chrono::seconds(10));
      if (error != 0) std::cerr << "cannot remove " << dir << ": " << std::strerror(error) << "\n";
    }
  }
};

const auto* const sandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

struct Capture : ::testing::Test {
  TempDir root;
  UdpResponder filtering{[](const Bytes& q) { return answerWith(q, 1); }};
  UdpResponder second{[](const Bytes& q) { return answerWith(q, 2); }};
  UdpResponder mapped{[](const Bytes& q) { return answerWith(q, 3); }};
  UdpResponder systemDns{[](const Bytes& q) { return answerWith(q, 5); }};
  std::unique_ptr<UdpResponder> original, original6, otherPort;
  UdpSocket relay;
  std::unique_ptr<ChildProcess> program;
  SocketAddress listen;
  int starts = 0;

  void SetUp() override {
    if (!Sandbox::unavailable.empty()) GTEST_SKIP() << Sandbox::unavailable;
    original = std::make_unique<UdpResponder>([](const Bytes& q) { return answerWith(q, 53); }, "198.51.100.53:53");
    original6 = std::make_unique<UdpResponder>([](const Bytes& q) { return answerWith(q, 56); }, "[2001:db8::53]:53");
    otherPort = std::make_unique<UdpResponder>([](const Bytes& q) { return answerWith(q, 77); }, "198.51.100.53:5353");
  }

  std::string clients() const { return Sandbox::cgroup + "/clients"; }

  nlohmann::json configuration() {
    return {{"--organizationId", "org1"},
            {"orgUnitId", "unit7"},
            {"userEmail", "ana@example.com"},
            {"--filteringDNS", filtering.address().description()},
            {"--secondDNS", second.address().description()},
            {"--mappedDomains", "[corp.example:" + mapped.address().host() + ":" +
                                    std::to_string(mapped.address().port()) + "]"}};
  }

  void savePreferences(const nlohmann::json& config, bool enabled = true) {
    ASSERT_TRUE(proxyPreferences(config, enabled).save(root.path() + "/networkextension/dnsproxy.json"));
  }

  // Starts the program with `capture` (its capture options); skips the test
  // when capture cannot be had. `launcher` runs before it.
  void start(std::vector<std::string> capture, std::optional<nlohmann::json> config = std::nullopt,
             bool enabled = true, std::vector<std::string> launcher = {}) {
    savePreferences(config ? *config : configuration(), enabled);
    std::vector<std::string> argv = std::move(launcher);
    for (std::string word : {std::string(VARDENO_BIN_DIR) + "/com.vardeno.ruzadevirozo.proxyext",
                             std::string("--listen"), std::string("127.0.0.1:0"), std::string("--system-dns"),
                             systemDns.address().description()})
      argv.push_back(word);
    argv.insert(argv.end(), capture.begin(), capture.end());
    program = std::make_unique<ChildProcess>(
        argv,
        std::vector<std::string>{"VARDENO_ROOT=" + root.path(), "VARDENO_LOG=stderr",
                                 "VARDENO_RELAY_EXT_PORT=" + std::to_string(relay.local().port())},
        root.path() + "/output" + std::to_string(++starts) + ".txt");  // a program's own file
    auto bound = boundAddresses(program->firstLine());
    ASSERT_EQ(bound.size(), 1u) << program->output();
    listen = bound[0];
    ASSERT_TRUE(waitUntil([&] {
      auto out = program->output();
      return out.find("capturing UDP DNS of") != std::string::npos ||
             out.find("cannot capture UDP DNS") != std::string::npos;
    }, 30s)) << program->output();
    auto out = program->output();
    if (auto at = out.find("cannot capture UDP DNS"); at != std::string::npos)
      GTEST_SKIP() << out.substr(at, out.find('\n', at) - at);
    if (enabled) {
      ASSERT_TRUE(program->waitForOutput("[NEHost] provider started", 30s)) << program->output();
    }
  }

  // argv run in cgroup `dir` (default: the captured one).
  ProcessResult runIn(std::vector<std::string> argv, std::string dir = "") {
    if (dir.empty()) dir = clients();
    std::vector<std::string> wrapped = {"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    ProcessOptions options;
    options.timeLimit = 60s;
    options.mergeStderr = true;
    return runProcess(wrapped, options);
  }
  // The program's own process tree, outside the captured cgroup.
  ProcessResult runOutside(std::vector<std::string> argv) {
    ProcessOptions options;
    options.timeLimit = 30s;
    options.mergeStderr = true;
    return runProcess(argv, options);
  }

  std::string dig(const std::string& server, const std::string& name, std::vector<std::string> extra = {},
                  std::string dir = "") {
    std::vector<std::string> argv = {"dig", "@" + server, name, "+short", "+tries=1", "+time=5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = runIn(argv, dir);
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // The filtering resolver's last query carries the organisation's options.
  void expectFilteredWithOptions(const std::string& name) {
    auto seen = filtering.received();
    ASSERT_FALSE(seen.empty());
    bool found = false;
    for (const auto& query : seen) {
      auto q = vardenotools::inspect(query);
      if (!q || q->name != name) continue;
      found = true;
      EXPECT_EQ(q->option(65001), "org1") << name;
      EXPECT_EQ(q->option(65002), "unit7") << name;
      EXPECT_EQ(q->option(65003), "ana@example.com") << name;
    }
    EXPECT_TRUE(found) << name << " never reached the filtering resolver";
  }

  // Sends "bypassAllOn" through the relay once the extension announces itself.
  void bypassAll() {
    ASSERT_TRUE(sendRelayCommandOnceStarted(relay, "bypassAllOn")) << "no \"started\" notification on the relay";
    ASSERT_TRUE(program->waitForOutput("Received command: bypassAllOn"));
  }

  void TearDown() override {
    if (HasFailure() && program) {
      auto out = program->output();
      std::cerr << "--- program output ---\n" << out.substr(out.size() > 30000 ? out.size() - 30000 : 0) << "\n";
    }
  }
};

TEST_F(Capture, DigDnspythonGetaddrinfoAndNodeAreAnsweredThroughTheFilterInTheNameOfTheResolverTheyAsked) {
  start({"--capture-cgroup", clients()});
  if (IsSkipped()) return;

  EXPECT_EQ(dig(kOriginal, "dig.example"), "192.0.2.1");
  EXPECT_EQ(dig(kOriginal, "www.intranet.corp.example"), "192.0.2.3");
  expectFilteredWithOptions("dig.example.");

  // dnspython: an unconnected socket that takes only an answer from the
  // address it asked (UnexpectedSource otherwise).
  auto python = runIn({"/usr/bin/python3", "-c",
                       "import dns.message, dns.query\n"
                       "q = dns.message.make_query('py.example', 'A')\n"
                       "r = dns.query.udp(q, '198.51.100.53', timeout=5, ignore_unexpected=False)\n"
                       "print(r.answer[0][0].address)\n"});
  if (python.output.find("No module named") != std::string::npos) {
    ADD_FAILURE() << "dnspython is missing (python3-dnspython): " << python.output;
  } else {
    EXPECT_EQ(python.output, "192.0.2.1\n");
  }
  expectFilteredWithOptions("py.example.");

  // glibc's stub (a connected socket that checks the answer's source),
  // with a resolv.conf of its own in a private mount namespace.
  const std::string resolvConf = root.path() + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver " << kOriginal << "\noptions attempts:1 timeout:5\n";
  auto glibc = runIn({"unshare", "-m", "--propagation", "private", "sh", "-c",
                      "mount --bind \"$0\" /etc/resolv.conf && exec getent ahostsv4 gai.example", resolvConf});
  EXPECT_EQ(glibc.output.substr(0, glibc.output.find(' ')), "192.0.2.1") << glibc.output;
  expectFilteredWithOptions("gai.example.");

  // Node's resolver (c-ares): 40 names from one socket, mapped and public.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("n" + std::to_string(i) + ".intranet.corp.example");
    names.push_back("pub" + std::to_string(i) + ".example");
  }
  std::string script =
      "const {Resolver} = require('dns').promises;"
      "const r = new Resolver({timeout: 4000, tries: 2});"
      "r.setServers(['198.51.100.53']);"
      "const names = process.argv.slice(1);"
      "Promise.all(names.map(n => r.resolve4(n).then(a => n + ' ' + a[0], e => n + ' ' + e.code)))"
      ".then(lines => console.log(lines.join('\\n')));";
  std::vector<std::string> argv = {"node", "-e", script};
  argv.insert(argv.end(), names.begin(), names.end());
  auto node = runIn(argv);
  if (!node.launched || node.output.find("not found") != std::string::npos) {
    ADD_FAILURE() << "node is missing: " << node.output;
  } else {
    std::map<std::string, std::string> answers;
    std::istringstream lines(node.output);
    for (std::string name, address; lines >> name >> address;) answers[name] = address;
    for (const auto& name : names)
      EXPECT_EQ(answers[name], name.find("corp.example") != std::string::npos ? "192.0.2.3" : "192.0.2.1") << name;
  }
  for (const auto& query : mapped.received()) EXPECT_FALSE(vardenotools::inspect(query)->option(65001));

  // None reached the original resolver; the flows named it as their endpoint.
  EXPECT_EQ(original->receivedCount(), 0u);
  EXPECT_EQ(systemDns.receivedCount(), 0u);
  EXPECT_NE(program->output().find("remote: 198.51.100.53:53"), std::string::npos);
}

// A captured flow's identity is its program's, from the kernel's record of
// senders: dig, an allowed application, goes to the second resolver; Python
// does not.
TEST_F(Capture, ACapturedQueryCarriesTheIdentityOfItsProgram) {
  auto config = configuration();
  config["--allowPackages"] = "dig";
  start({"--capture-cgroup", clients()}, config);
  if (IsSkipped()) return;
  EXPECT_EQ(dig(kOriginal, "allowed.example"), "192.0.2.2");
  auto python = runIn({"/usr/bin/python3", "-c",
                       "import dns.message, dns.query\n"
                       "q = dns.message.make_query('other.example', 'A')\n"
                       "print(dns.query.udp(q, '198.51.100.53', timeout=5).answer[0][0].address)\n"});
  EXPECT_EQ(python.output, "192.0.2.1\n");
  EXPECT_EQ(original->receivedCount(), 0u);
}

// Declined flows go on to the resolver the program asked; a query sent to
// the listen address itself to --system-dns.
TEST_F(Capture, DeclinedFlowsGoToTheResolverTheProgramAsked) {
  struct Case {
    const char* what;
    bool enabled;
    bool bypass;
    bool allowAll;
    const char* answer;
  };
  for (const Case& c : {Case{"bypassAllOn", true, true, false, "192.0.2.53"},
                        Case{"preferences disabled", false, false, false, "192.0.2.53"},
                        Case{"allowAll", true, false, true, "192.0.2.2"}}) {
    SCOPED_TRACE(c.what);
    auto config = configuration();
    if (c.allowAll) config["--allowAll"] = "true";
    start({"--capture-cgroup", clients()}, config, c.enabled);
    if (IsSkipped()) return;
    if (c.bypass) bypassAll();
    const size_t before = original->receivedCount();
    const size_t systemBefore = systemDns.receivedCount();
    EXPECT_EQ(dig(kOriginal, "declined.example"), c.answer);
    if (std::string(c.answer) == "192.0.2.53") {
      EXPECT_EQ(original->receivedCount(), before + 1);
    }
    EXPECT_EQ(systemDns.receivedCount(), systemBefore);
    if (!c.allowAll) {
      // Sent to the listen address: the system DNS, as before.
      EXPECT_EQ(dig(listen.host(), "listen.example", {"-p", std::to_string(listen.port())}), "192.0.2.5");
      EXPECT_EQ(systemDns.receivedCount(), systemBefore + 1);
    }
    program.reset();
  }
}

TEST_F(Capture, OtherCgroupsOtherNamespacesTcpAndOtherPortsAreNotCaptured) {
  start({"--capture-cgroup", clients()});
  if (IsSkipped()) return;
  // A process outside the cgroup reaches the original resolver.
  auto outside = runOutside({"dig", std::string("@") + kOriginal, "outside.example", "+short", "+tries=1", "+time=5"});
  EXPECT_EQ(outside.output, "192.0.2.53\n");
  // UDP to another port, from inside.
  EXPECT_EQ(dig(kOriginal, "port.example", {"-p", "5353"}), "192.0.2.77");
  // TCP to port 53 from inside reaches the address it was sent to.
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, kOriginal, &at.sin_addr);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(tcp, 4), 0);
  auto python = runIn({"/usr/bin/python3", "-c",
                       "import socket\n"
                       "s = socket.create_connection(('198.51.100.53', 53), timeout=5)\n"
                       "print(s.getpeername()[0], s.getpeername()[1])\n"});
  EXPECT_EQ(python.output, "198.51.100.53 53\n");
  pollfd ready{tcp, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 5000), 1);  // the connection came to this listener
  close(tcp);
  // A process of the cgroup in another network namespace asks a resolver
  // of its own there (bound before dig starts).
  const std::string responder = root.path() + "/responder.py";
  std::ofstream(responder) << "import socket, subprocess, sys\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind(('198.51.100.53', 53))\n"
                              "s.settimeout(10)\n"
                              "dig = subprocess.Popen(['dig', '@198.51.100.53', 'elsewhere.example', '+short',\n"
                              "                        '+tries=1', '+time=5'], stdout=subprocess.PIPE, text=True)\n"
                              "q, peer = s.recvfrom(512)\n"
                              "end = q.index(b'\\0', 12) + 5\n"
                              "s.sendto(q[:2] + b'\\x81\\x80\\0\\1\\0\\1\\0\\0\\0\\0' + q[12:end] +\n"
                              "         b'\\xc0\\x0c\\0\\1\\0\\1\\0\\0\\0\\x3c\\0\\4\\xc0\\0\\2\\x63', peer)\n"
                              "sys.stdout.write(dig.communicate()[0])\n";
  auto elsewhere = runIn({"unshare", "-n", "sh", "-c",
                          "ip link set lo up && ip addr add 198.51.100.53/32 dev lo && exec /usr/bin/python3 \"$0\"",
                          responder});
  EXPECT_EQ(elsewhere.output, "192.0.2.99\n");
  EXPECT_EQ(filtering.receivedCount(), 0u);
  EXPECT_EQ(original->receivedCount(), 1u);
}

// IPv6 destinations, and IPv4-mapped ones on dual-stack sockets, connected
// or not: the answer comes in the name of the address the socket asked.
TEST_F(Capture, IPv6AndMappedDestinationsOnDualStackSockets) {
  start({"--capture-cgroup", clients()});
  if (IsSkipped()) return;
  EXPECT_EQ(dig(kOriginal6, "six.example", {"-6"}), "192.0.2.1");
  std::string script = R"(
import socket, struct, sys
def query(ident, name):
    q = struct.pack('>HHHHHH', ident, 0x0100, 1, 0, 0, 0)
    for label in name.split('.'):
        q += bytes([len(label)]) + label.encode()
    return q + b'\0\0\1\0\1'
def check(kind, s, ident, target, connected):
    s.settimeout(5)
    if connected:
        s.connect(target)
        s.send(query(ident, kind + '.example'))
        data = s.recv(512)
        peer = s.getpeername()
    else:
        s.sendto(query(ident, kind + '.example'), target)
        data, peer = s.recvfrom(512)
    print(kind, peer[0], peer[1], '.'.join(str(b) for b in data[-4:]), struct.unpack('>H', data[:2])[0] == ident)
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
check('v4-connected', v4, 1, ('198.51.100.53', 53), True)
for connected in (False, True):
    d = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    d.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    check('mapped-' + ('connected' if connected else 'unconnected'), d, 2, ('::ffff:198.51.100.53', 53), connected)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    check('v6-' + ('connected' if connected else 'unconnected'), s, 3, ('2001:db8::53', 53), connected)
)";
  auto python = runIn({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(python.output,
            "v4-connected 198.51.100.53 53 192.0.2.1 True\n"
            "mapped-unconnected ::ffff:198.51.100.53 53 192.0.2.1 True\n"
            "v6-unconnected 2001:db8::53 53 192.0.2.1 True\n"
            "mapped-connected ::ffff:198.51.100.53 53 192.0.2.1 True\n"
            "v6-connected 2001:db8::53 53 192.0.2.1 True\n");
  for (const char* kind : {"v4-connected", "mapped-unconnected", "v6-unconnected", "mapped-connected", "v6-connected"})
    expectFilteredWithOptions(std::string(kind) + ".example.");
  EXPECT_EQ(original->receivedCount() + original6->receivedCount(), 0u);
}

// --capture takes the whole namespace as the program sees it (here the
// root of a cgroup namespace of its own): its own queries to resolvers on
// port 53 are left alone, also when it runs in a PID namespace of its own.
TEST_F(Capture, WholeNamespaceCaptureLeavesTheProxysOwnQueriesAlone) {
  UdpResponder filtering53{[](const Bytes& q) { return answerWith(q, 1); }, "198.51.100.55:53"};
  auto config = configuration();
  config["--filteringDNS"] = "198.51.100.55";
  const std::string all = Sandbox::cgroup + "/all";
  const std::string enter = "echo $$ > \"$0/cgroup.procs\" && exec unshare -C -m --propagation private \"$@\"";
  const std::string enterWithPids =
      "echo $$ > \"$0/cgroup.procs\" && exec unshare -C -p -f --kill-child --mount-proc \"$@\"";
  for (const auto& [what, launcher] : {std::pair{"its cgroup namespace", enter},
                                       std::pair{"and a PID namespace of its own", enterWithPids}}) {
    SCOPED_TRACE(what);
    const size_t seen = filtering53.receivedCount();
    start({"--capture"}, config, true, {"/bin/sh", "-c", launcher, all});
    if (IsSkipped()) return;
    EXPECT_TRUE(program->waitForOutput("[NEHost] capturing UDP DNS of every process of this network namespace"));
    EXPECT_EQ(dig(kOriginal, "whole.example", {}, all), "192.0.2.1");
    ASSERT_GT(filtering53.receivedCount(), seen);
    auto q = vardenotools::inspect(filtering53.received().back());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "whole.example.");
    EXPECT_EQ(q->option(65001), "org1");
    EXPECT_EQ(original->receivedCount(), 0u);
    // A process outside its cgroup namespace's tree is not captured.
    EXPECT_EQ(dig(kOriginal, "beside.example"), "192.0.2.53");
    EXPECT_EQ(original->receivedCount(), 1u);
    // Under unshare --fork the program is unshare's child, which the
    // signal goes to; unshare then exits with it.
    std::ifstream children("/proc/" + std::to_string(program->pid()) + "/task/" + std::to_string(program->pid()) +
                           "/children");
    for (pid_t child = 0; children >> child;) kill(child, SIGTERM);
    program.reset();
    // The program under unshare --fork ends after it: its cgroup empties.
    EXPECT_TRUE(waitUntil([&] {
      std::ifstream procs(all + "/cgroup.procs");
      return procs.peek() == std::ifstream::traits_type::eof();
    }, 10s));
    original.reset();  // its port is free before the next one binds it
    original = std::make_unique<UdpResponder>([](const Bytes& q) { return answerWith(q, 53); }, "198.51.100.53:53");
  }
}

TEST_F(Capture, AfterSigtermQueriesGoStraightToTheResolverAgain) {
  start({"--capture-cgroup", clients()});
  if (IsSkipped()) return;
  EXPECT_EQ(dig(kOriginal, "before.example"), "192.0.2.1");
  program->terminate(SIGTERM);
  ASSERT_TRUE(program->waitExit(10s));
  EXPECT_EQ(original->receivedCount(), 0u);
  EXPECT_EQ(dig(kOriginal, "after.example"), "192.0.2.53");
  EXPECT_EQ(original->receivedCount(), 1u);
}

TEST_F(Capture, WithoutCaptureTheProgramSaysWhyAndServesItsListenAddresses) {
  savePreferences(configuration());
  program = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(VARDENO_BIN_DIR) + "/com.vardeno.ruzadevirozo.proxyext", "--listen",
                               "127.0.0.1:0", "--system-dns", systemDns.address().description(), "--capture-cgroup",
                               root.path() + "/no-such-cgroup"},
      std::vector<std::string>{"VARDENO_ROOT=" + root.path(), "VARDENO_LOG=stderr"}, root.path() + "/output.txt");
  auto bound = boundAddresses(program->firstLine());
  ASSERT_EQ(bound.size(), 1u) << program->output();
  ASSERT_TRUE(program->waitForOutput("[NEHost] cannot capture UDP DNS (", 20s)) << program->output();
  EXPECT_TRUE(program->waitForOutput("only queries sent to the listen addresses are filtered"));
  ASSERT_TRUE(program->waitForOutput("[NEHost] provider started", 30s)) << program->output();
  EXPECT_EQ(dig(bound[0].host(), "listen.example", {"-p", std::to_string(bound[0].port())}), "192.0.2.1");
  EXPECT_EQ(dig(kOriginal, "around.example"), "192.0.2.53");
}

}  // namespace
