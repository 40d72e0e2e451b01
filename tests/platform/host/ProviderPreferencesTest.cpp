// Preferences file, its watcher, the provider supervisor and the host's
// command-line options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/host/ExtensionHost.h"
#include "platform/foundation/Log.h"
#include "platform/host/ProviderPreferencesWatcher.h"
#include "platform/host/ProviderSupervisor.h"
#include "support/DescriptorsUsedUp.h"
#include "support/ChildProcess.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Tests the DNS proxy preferences and what the host builds on them. ProviderPreferences parses,
// saves and loads the JSON file. ProviderPreferencesWatcher reports each version of the file it
// can use, or its absence, to a callback. ProviderSupervisor applies each reported version by
// starting, restarting or stopping a provider made by its factory, and forwards sleep and wake to
// it. ExtensionHostOptions parses the host's command line, and systemDnsFromResolvConf picks the
// upstream resolver from resolv.conf text. kEnabled names the bundle identifier that runsProvider
// accepts, and its configuration holds numbers, an object and an array.
const char* kEnabled = R"({"enabled": true, "localizedDescription": "Vardeno",
  "providerProtocol": {"providerBundleIdentifier": "com.vardeno.ruzadevirozo.proxyext", "serverAddress": "localhost",
  "providerConfiguration": {"--organizationId": "org1", "count": 3, "nested": {"a": [1, 2]}},
  "includeAllNetworks": false, "excludeLocalNetworks": true}})";

TEST(ProviderPreferences, ParsesTheAgentsFileKeepingNonTextValues) {
  auto p = ProviderPreferences::parse(kEnabled);
  // parse returns an optional; the default error argument is omitted here, so only success is
  // checked.
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->runsProvider());
  EXPECT_TRUE(p->excludeLocalNetworks);
  // startOptions wraps providerConfiguration under "VendorData" and keeps JSON types, so the
  // number stays 3 and the array stays an array rather than becoming text.
  auto options = p->startOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["VendorData"]["count"], 3);
  EXPECT_EQ((*options)["VendorData"]["nested"]["a"][1], 2);
  EXPECT_EQ((*options)["VendorData"]["--organizationId"], "org1");
}

// Each case pairs a text with whether it parses and whether a parsed result runs a provider. Only
// "enabled": true together with the matching bundle identifier runs one. Wrong JSON types, a
// non-object top level, truncated text and empty text all fail to parse.
TEST(ProviderPreferences, WhenNoProviderRuns) {
  struct Case {
    const char* text;
    bool parses;
    bool runs;
  } cases[] = {
      {R"({"enabled": false, "providerProtocol": {"providerBundleIdentifier": "com.vardeno.ruzadevirozo.proxyext"}})", true, false},
      {R"({"enabled": true, "providerProtocol": {"providerBundleIdentifier": "com.other.proxy"}})", true, false},
      {R"({"enabled": true})", true, false},
      {R"({"enabled": true, "providerProtocol": {"providerBundleIdentifier": "com.vardeno.ruzadevirozo.proxyext"}})", true, true},
      {R"({"enabled": "yes"})", false, false},
      {R"({"enabled": true, "providerProtocol": []})", false, false},
      {R"({"enabled": true, "providerProtocol": {"providerConfiguration": "x"}})", false, false},
      {"[1, 2]", false, false},
      {"{\"enabled\": tr", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = ProviderPreferences::parse(c.text, &error);
    EXPECT_EQ(p.has_value(), c.parses) << c.text;
    if (!p) {
      // Every failure must fill in the error text, so a caller can log why the file was refused.
      EXPECT_FALSE(error.empty());
    }
    if (p) {
      EXPECT_EQ(p->runsProvider(), c.runs) << c.text;
    }
  }
  // cases[3] runs a provider but has no providerConfiguration, so startOptions is empty and the
  // provider is started with no options.
  auto noConfiguration = ProviderPreferences::parse(cases[3].text);
  EXPECT_FALSE(noConfiguration->startOptions());
}

TEST(ProviderPreferences, SaveIsPrivateAndRoundTrips) {
  testing_support::TempDir dir;
  auto path = dir.path() + "/networkextension/dnsproxy.json";
  auto p = *ProviderPreferences::parse(kEnabled);
  ASSERT_TRUE(p.save(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A loaded file compares equal to the value that was saved. A missing file loads as empty rather
  // than as defaults.
  EXPECT_EQ(ProviderPreferences::load(path), p);
  EXPECT_FALSE(ProviderPreferences::load(dir.path() + "/missing.json"));
}

// Test provider that appends one line per call to a shared vector, so the tests can check the
// exact order in which the supervisor calls it.
class RecordingProvider : public NEDNSProxyProvider {
 public:
  explicit RecordingProvider(std::vector<std::string>* events) : events_(events) {}
  void startProxy(std::optional<nlohmann::json> options, std::function<void(std::optional<NEError>)> done) override {
    // A start with no options is recorded as "none"; otherwise the options are recorded as compact
    // JSON.
    events_->push_back("start " + (options ? options->dump() : std::string("none")));
    done(std::nullopt);
  }
  void stopProxy(NEProviderStopReason reason, std::function<void()> done) override {
    // Each stop reason prints with its raw value, so the expected list below tells apart the
    // reasons used for a restart, a disable and a removal.
    events_->push_back("stop " + description(reason));
    // Completes later, from another thread, as a real provider may.
    std::thread([done] { done(); }).detach();
  }
  void sleep(std::function<void()> done) override {
    events_->push_back("sleep");
    done();
  }
  void wake() override { events_->push_back("wake"); }
  bool handleNewUDPFlow(std::shared_ptr<NEAppProxyUDPFlow>, NWHostEndpoint) override { return false; }

 private:
  std::vector<std::string>* events_;
};

TEST(ProviderSupervisor, StartsRestartsAndStopsWithThePreferences) {
  std::vector<std::string> events;
  // The factory is called for each start, so every restart hands out a new provider object and
  // current() changes.
  ProviderSupervisor supervisor([&] { return std::make_shared<RecordingProvider>(&events); }, std::nullopt);
  auto enabled = *ProviderPreferences::parse(kEnabled);
  auto changed = enabled;
  changed.providerConfiguration = nlohmann::json{{"--organizationId", "org2"}};
  auto disabled = enabled;
  disabled.enabled = false;
  auto bare = enabled;
  bare.providerConfiguration.reset();

  // Applying "no file" while nothing runs records no event.
  supervisor.apply(std::nullopt);
  EXPECT_FALSE(supervisor.current());
  supervisor.apply(enabled);
  auto first = supervisor.current();
  EXPECT_TRUE(first);
  // Preferences equal to the running ones cause no stop and no start.
  supervisor.apply(enabled);  // unchanged: keeps running
  EXPECT_EQ(supervisor.current(), first);
  // A changed configuration stops the old provider, then starts a new one with the new options.
  supervisor.apply(changed);
  EXPECT_NE(supervisor.current(), first);
  supervisor.sleep();
  supervisor.wake();
  supervisor.apply(disabled);
  EXPECT_FALSE(supervisor.current());
  // With providerConfiguration reset, the new provider is started with no options, recorded as
  // "start none".
  supervisor.apply(bare);
  supervisor.apply(std::nullopt);
  // After apply(std::nullopt) has stopped the provider, an explicit stop finds nothing to stop and
  // records nothing.
  supervisor.stop(NEProviderStopReason::userInitiated);  // nothing running: no-op

  std::vector<std::string> expected = {
      "start {\"VendorData\":" + enabled.providerConfiguration->dump() + "}",
      "stop NEProviderStopReason(rawValue: 11)",
      "start {\"VendorData\":{\"--organizationId\":\"org2\"}}",
      "sleep",
      "wake",
      "stop NEProviderStopReason(rawValue: 9)",
      "start none",
      "stop NEProviderStopReason(rawValue: 10)",
  };
  EXPECT_EQ(events, expected);
}

TEST(ProviderSupervisor, AProviderThatFailsToStartIsNotUsed) {
  struct Failing : RecordingProvider {
    using RecordingProvider::RecordingProvider;
    void startProxy(std::optional<nlohmann::json>, std::function<void(std::optional<NEError>)> done) override {
      // The start completes with an error instead of success.
      done(NEError{1, "test", "no"});
    }
  };
  std::vector<std::string> events;
  ProviderSupervisor supervisor([&] { return std::make_shared<Failing>(&events); }, std::nullopt);
  supervisor.apply(*ProviderPreferences::parse(kEnabled));
  // After a failed start, current() stays empty, so sleep, wake and stop are not sent to a
  // provider that never started.
  EXPECT_FALSE(supervisor.current());
}

TEST(ProviderSupervisor, SleepAndWakeDuringAStartReachTheNewProvider) {
  // Its start completes only when the test lets it.
  struct SlowStart : RecordingProvider {
    SlowStart(std::vector<std::string>* events, std::promise<void>* entered, std::shared_future<void> release)
        : RecordingProvider(events), entered_(entered), release_(std::move(release)) {}
    void startProxy(std::optional<nlohmann::json> options, std::function<void(std::optional<NEError>)> done) override {
      // The base call only records the start line, so it gets a completion that does nothing. The
      // real completion is called later, from the detached thread.
      RecordingProvider::startProxy(std::move(options), [](std::optional<NEError>) {});
      // Tells the test that the start has begun, so sleep and wake below are issued only after it.
      entered_->set_value();
      std::thread([done, release = release_] {
        release.wait();
        done(std::nullopt);
      }).detach();
    }
    std::promise<void>* entered_;
    std::shared_future<void> release_;
  };
  std::vector<std::string> events;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ProviderSupervisor supervisor([&] { return std::make_shared<SlowStart>(&events, &entered, released); }, std::nullopt);
  // apply runs on its own thread so the test can act while the provider's start is still pending.
  std::thread starter([&] { supervisor.apply(*ProviderPreferences::parse(kEnabled)); });
  entered.get_future().wait();
  std::thread signals([&] {
    supervisor.sleep();
    supervisor.wake();
  });
  // The release may come before or after the signals thread calls in. Either way, the events must
  // be start, sleep, wake, all seen by the provider whose start was pending.
  release.set_value();
  starter.join();
  signals.join();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "sleep");
  EXPECT_EQ(events[2], "wake");
}

TEST(ProviderPreferencesWatcher, ReportsCreationChangeAndRemoval) {
  testing_support::TempDir dir;
  auto path = dir.path() + "/networkextension/dnsproxy.json";
  std::mutex mutex;
  std::vector<std::optional<ProviderPreferences>> seen;
  ProviderPreferencesWatcher watcher(path, [&](std::optional<ProviderPreferences> p) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(p));
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  // The file does not exist yet, so the first report, which starting triggers, is an empty one.
  watcher.start();
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }, 5s));
  auto p = *ProviderPreferences::parse(kEnabled);
  // Creating the file, changing it and removing it below must each give exactly one more report,
  // in that order.
  ASSERT_TRUE(p.save(path));
  ASSERT_TRUE(waitUntil([&] { return count() == 2; }, 5s));
  p.enabled = false;
  ASSERT_TRUE(p.save(path));
  ASSERT_TRUE(waitUntil([&] { return count() == 3; }, 5s));
  std::remove(path.c_str());
  ASSERT_TRUE(waitUntil([&] { return count() == 4; }, 5s));
  watcher.stop();
  std::lock_guard lock(mutex);
  EXPECT_FALSE(seen[0]);
  ASSERT_TRUE(seen[1]);
  EXPECT_TRUE(seen[1]->enabled);
  ASSERT_TRUE(seen[2]);
  EXPECT_FALSE(seen[2]->enabled);
  EXPECT_FALSE(seen[3]);
}

// Written whole, as the writers do.
void writeWhole(const std::string& path, const std::string& text) {
  { std::ofstream(path + ".tmp") << text; }
  // The rename swaps in the complete text in one step, so the watcher never reads a half-written
  // file.
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

using testing_support::DescriptorsUsedUp;

// A running provider must survive files it cannot use: invalid JSON, a read that fails with
// descriptors used up, and a directory at the path. Each failure is logged once, however often it
// is re-read, and restoring the same text causes no restart.
TEST(ProviderPreferencesWatcher, AFileThatCannotBeUsedKeepsTheRunningProvider) {
  testing_support::TempDir dir;
  auto path = dir.path() + "/networkextension/dnsproxy.json";
  auto enabled = *ProviderPreferences::parse(kEnabled);
  ASSERT_TRUE(enabled.save(path));
  std::string original;
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    original = text.str();
  }
  auto events = std::make_shared<std::vector<std::string>>();
  ProviderSupervisor supervisor([events] { return std::make_shared<RecordingProvider>(events.get()); }, std::nullopt);
  LogCapture capture;
  ProviderPreferencesWatcher watcher(
      path, [&](std::optional<ProviderPreferences> p) { supervisor.apply(p); }, 20ms);
  watcher.start();
  // The provider is started from the file saved above, before any of it is spoiled.
  ASSERT_TRUE(waitUntil([&] { return supervisor.current() != nullptr; }, 5s));
  auto running = supervisor.current();
  // The log's writer thread has run before descriptors are used up: UBSan's
  // check of a starting thread needs one. Written, the line shows it ran.
  ASSERT_TRUE(capture.waitFor("[NEHost] provider started", 5s));
  flushLog();

  struct Case {
    const char* name;
    std::function<std::function<void()>()> spoil;  // returns the undo
    const char* logged;
  } cases[] = {
      {"not valid preferences",
       [&]() -> std::function<void()> {
         // First: the watcher's path for a file it cannot use runs once
         // with descriptors to spare, for the sanitizers' first checks.
         writeWhole(path, "{broken");
         // The undo puts back the saved text. Equal preferences must then leave the running
         // provider alone.
         return [&] { writeWhole(path, original); };
       },
       "not valid preferences"},
      {"descriptors used up",
       [&]() -> std::function<void()> {
         // The same text moved into place: the rename needs no descriptor,
         // reading the file does. The limit is the lowest free descriptor:
         // one that another thread held for a moment (a sanitizer's probe)
         // frees a slot below it once closed, and the read succeeds,
         // unchanged; then again.
         DescriptorsUsedUp* limit = nullptr;
         // Retries for up to ten seconds until the log shows the failed read. Each pass first
         // frees the previous pass's held descriptors; deleting nullptr on the first pass does
         // nothing.
         for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
           delete limit;
           auto copy = path + ".copy";
           { std::ofstream(copy) << original; }
           // No shared_ptr copy while descriptors are used up: UBSan's type
           // check needs a descriptor and reports a false error without one.
           limit = new DescriptorsUsedUp();
           EXPECT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
           // On success the loop stops with the descriptors still held. The undo frees them, as it
           // also does for the last pass if the deadline runs out.
           if (capture.waitFor("Too many open files", 1s)) break;
         }
         // The undo captures the pointer by value, because the local goes away when spoil returns.
         return [limit] { delete limit; };
       },
       "Too many open files"},
      {"a folder in its place",
       [&]() -> std::function<void()> {
         // Swapped in one step: the path is never missing.
         auto aside = path + ".folder";
         mkdir(aside.c_str(), 0700);
         // RENAME_EXCHANGE swaps the file and the empty directory atomically. Reading the path
         // then fails with EISDIR, which is logged as "Is a directory".
         EXPECT_EQ(renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
         // aside is captured by value because it is local to spoil. Swapping back puts the
         // directory at aside again, where rmdir removes it.
         return [&, aside] {
           EXPECT_EQ(renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
           rmdir(aside.c_str());
         };
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    // Clearing the log gives each case its own count of the "cannot use" line.
    capture.clear();
    auto undo = c.spoil();
    bool logged = capture.waitFor(c.logged, 5s);
    // Several more re-reads, each failing the same way.
    bool changed = waitUntil([&] { return supervisor.current() != running; }, 200ms);
    // Restores the file before the checks, so the next case starts from the original text.
    undo();
    EXPECT_TRUE(logged) << c.name;
    EXPECT_FALSE(changed) << c.name;
    // Exactly one "cannot use" line per case, even though the bad file is read again several times
    // in the wait above.
    EXPECT_EQ(capture.count("cannot use DNS proxy preferences"), 1u) << c.name;
  }
  // The same text again changes nothing; a new one is read and applied.
  EXPECT_FALSE(waitUntil([&] { return supervisor.current() != running; }, 100ms));
  auto changed = enabled;
  changed.providerConfiguration = nlohmann::json{{"--organizationId", "org2"}};
  ASSERT_TRUE(changed.save(path));
  // A real change is still picked up after all three failures, so the watcher keeps working.
  EXPECT_TRUE(waitUntil([&] { return supervisor.current() && supervisor.current() != running; }, 5s));
  watcher.stop();
  ASSERT_GE(events->size(), 3u);
  EXPECT_EQ(events->at(1), "stop NEProviderStopReason(rawValue: 11)");
  // Exactly three events means start, stop for the change, and the new start. No spoiled case
  // stopped or restarted the provider.
  EXPECT_EQ(events->size(), 3u);
}

TEST(ExtensionHostOptions, ParsesListenAndSystemDns) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> listen;
    std::string systemDns;
  } cases[] = {
      {{}, true, {"127.0.0.1:53"}, ""},
      {{"--listen", "127.0.0.1:0", "--listen", "[::1]:5353"}, true, {"127.0.0.1:0", "[::1]:5353"}, ""},
      {{"--system-dns", "192.0.2.53:53"}, true, {"127.0.0.1:53"}, "192.0.2.53:53"},
      {{"--listen"}, false, {}, ""},
      {{"--listen", "127.0.0.1"}, false, {}, ""},
      {{"--listen", "localhost:53"}, false, {}, ""},
      {{"--system-dns", "127.0.0.1:0"}, false, {}, ""},
      {{"--port", "53"}, false, {}, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto options = ExtensionHostOptions::parse(c.args, error);
    // The failure message names the first argument of the case.
    ASSERT_EQ(options.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!options) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    std::vector<std::string> listen;
    for (auto& a : options->listen) listen.push_back(a.description());
    EXPECT_EQ(listen, c.listen);
    EXPECT_EQ(options->systemDns ? options->systemDns->description() : "", c.systemDns);
  }
}

// --capture-cgroup turns capture on by itself and needs a non-empty value. --capture mixes with
// other options in any position.
TEST(ExtensionHostOptions, ParsesCaptureOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool capture;
    std::string cgroup;
  } cases[] = {
      {{}, true, false, ""},
      {{"--capture"}, true, true, ""},
      {{"--capture-cgroup", "/sys/fs/cgroup/app"}, true, true, "/sys/fs/cgroup/app"},
      {{"--listen", "127.0.0.1:0", "--capture"}, true, true, ""},
      {{"--capture-cgroup"}, false, false, ""},
      {{"--capture-cgroup", ""}, false, false, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto options = ExtensionHostOptions::parse(c.args, error);
    ASSERT_EQ(options.has_value(), c.ok) << (c.args.empty() ? "" : c.args.back());
    if (!options) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->capture, c.capture);
    EXPECT_EQ(options->captureCgroup, c.cgroup);
  }
}

TEST(ExtensionHostOptions, SystemDnsIsTheFirstNameserverThatIsNotOurs) {
  auto ours = std::vector<SocketAddress>{*SocketAddress::parse("127.0.0.1:53")};
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"nameserver 127.0.0.1\nnameserver 192.0.2.53\n", "192.0.2.53:53"},
      {"# comment\nsearch example\nnameserver 127.0.0.53\n", "127.0.0.53:53"},
      {"nameserver fe80::1%eth0\nnameserver ::1\n", "[::1]:53"},
      {"nameserver not-an-address\n", ""},
      {"nameserver 127.0.0.1\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto found = systemDnsFromResolvConf(c.text, ours);
    EXPECT_EQ(found ? found->description() : "", c.expected) << c.text;
  }
}

}  // namespace
