/*
 * Checks how the MDM configuration manager turns configuration dictionaries and switches stored in
 * a defaults suite into the option map it injects. Each test gets a manager whose environment
 * returns a per-test JSON suite (or null), no standard defaults and a fixed time zone. The test
 * feeds that manager dictionaries through initConfigurationForMacOs and reads results through
 * getValuesForInject, valuesForInject, sharedValuesForInject and storedValuesForInject.
 * Configuration calls on one manager build on each other. The suite switches are read again on
 * every inject call, so tests may change them between reads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "DnsProxyExt/MDMConfigurationManager.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/Log.h"

using namespace dnsproxyext;
using Values = MDMConfigurationManager::OptionValues;

namespace {

// Each test gets its own folder under the temp directory, named from the process id and the test
// name, so runs and tests never share a suite file.
class MDMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("extsupport-mdm-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    suite_ = std::make_shared<platform::UserDefaults>(MDMConfigurationManager::kGroupId, (dir_ / "group.json").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The group getter returns the fixture's suite, or null when suiteOpens is false. Standard
  // defaults are always null and the zone is fixed, so every expected 65006 equals that zone.
  std::unique_ptr<MDMConfigurationManager> make(bool suiteOpens = true) {
    MDMConfigurationManager::Environment env;
    auto suite = suite_;
    env.groupDefaults = [suite, suiteOpens]() { return suiteOpens ? suite : nullptr; };
    env.standardDefaults = [] { return nullptr; };
    env.timeZone = [] { return std::string("Europe/Ljubljana"); };
    return std::make_unique<MDMConfigurationManager>(env);
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::UserDefaults> suite_;
};

// Drops the three keys that depend on the suite switches, so the table rows compare only what the
// dictionary itself produces.
Values withoutSwitchValues(Values v) {
  for (const char* key : {"65004", "65006", "65007"}) v.erase(key);
  return v;
}

}  // namespace

// A userAuthEnabled of false in any letter case picks the short form, which reads only
// organizationId, ttl (60 when missing) and serialNumber; that is why the first row loses
// orgUnitId and userId. Other rows, including "no" and no flag, take the long form: orgUnitId goes
// to 65002, userId (else userEmail) to 65003, and ttl gets no default. Empty orgUnitId or userId
// adds nothing, while an empty organizationId is kept.
TEST_F(MDMTest, ShortAndLongFormsTable) {
  struct Case {
    ConfDictionary conf;
    Values expected;  // without 65004/65006/65007
  } cases[] = {
      {{{"userAuthEnabled", "FALSE"}, {"organizationId", "org"}, {"orgUnitId", "u"}, {"userId", "x"}},
       {{"65001", "org"}, {"65010", "60"}}},
      {{{"userAuthEnabled", "false"}, {"ttl", "30"}, {"serialNumber", "S1"}}, {{"65010", "30"}, {"65011", "S1"}}},
      {{{"userAuthEnabled", "false"}, {"organizationId", ""}}, {{"65001", ""}, {"65010", "60"}}},
      {{{"userAuthEnabled", "no"}, {"organizationId", "org"}, {"orgUnitId", "u"}, {"userEmail", "a@b.c"}},
       {{"65001", "org"}, {"65002", "u"}, {"65003", "a@b.c"}}},
      {{{"organizationId", "org"}, {"ttl", "5"}, {"serialNumber", "S"}}, {{"65001", "org"}, {"65010", "5"}, {"65011", "S"}}},
      {{{"organizationId", ""}, {"orgUnitId", ""}, {"userId", ""}}, {{"65001", ""}}},
      {{{"userId", "id-1"}, {"userEmail", "mail"}}, {{"65003", "id-1"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // A fresh manager for each row, since configuration calls on one manager build on each other.
    auto m = make();
    m->initConfigurationForMacOs(c.conf);
    auto values = m->getValuesForInject("com.app");
    ASSERT_TRUE(values);
    EXPECT_EQ(withoutSwitchValues(*values), c.expected) << describe(c.conf);
  }
}

// Empty long-form values delete keys set earlier, while organizationId, absent from the second
// call, keeps its first value.
TEST_F(MDMTest, LongFormEmptyValuesRemoveEarlierOptions) {
  auto m = make();
  m->initConfigurationForMacOs({{"orgUnitId", "u"}, {"userId", "x"}, {"organizationId", "o"}});
  m->initConfigurationForMacOs({{"orgUnitId", ""}, {"userId", ""}});
  EXPECT_EQ(m->valuesForInject(), (Values{{"65001", "o"}}));
  // The short form leaves 65002/65003 of an earlier start in place.
  m->initConfigurationForMacOs({{"orgUnitId", "u2"}, {"userId", "y"}});
  // This short-form call lacks organizationId, so 65001 disappears and the 60 default is added,
  // yet 65002 and 65003 from the long-form call before it stay.
  m->initConfigurationForMacOs({{"userAuthEnabled", "false"}});
  EXPECT_EQ(m->valuesForInject(), (Values{{"65002", "u2"}, {"65003", "y"}, {"65010", "60"}}));
}

// In the long form, userAuthEnabled is logged with its value and then reported as unknown, like
// any unrecognised key; a mapped key is never reported.
TEST_F(MDMTest, LogsUnknownKeysInLongForm) {
  platform::LogCapture capture;
  auto m = make();
  m->initConfigurationForMacOs({{"userAuthEnabled", "true"}, {"foo", "bar"}, {"organizationId", "o"}});
  EXPECT_TRUE(capture.contains("userAuthEnabled = true"));
  EXPECT_TRUE(capture.contains("conf key = foo is not found"));
  EXPECT_TRUE(capture.contains("conf key = userAuthEnabled is not found"));
  EXPECT_FALSE(capture.contains("conf key = organizationId is not found"));
}

// Traced by rows: send_ip as the boolean false removes 65004, but the string "false" or 0 keeps
// it. A string ip replaces the loopback default, while a numeric ip is ignored. send_timezone at
// 0, 2, 5 or absent keeps 65006; 1, -1, -3 or the string "1" drops it.
TEST_F(MDMTest, SwitchesTable) {
  using nlohmann::json;
  struct Case {
    json sendIp;  // null: absent
    json sendTimezone;
    json ip;
    std::optional<std::string> v65004, v65006;
  } cases[] = {
      {nullptr, nullptr, nullptr, "127.0.0.1", "Europe/Ljubljana"},
      {true, 0, nullptr, "127.0.0.1", "Europe/Ljubljana"},
      {false, 1, nullptr, std::nullopt, std::nullopt},
      {"false", -3, nullptr, "127.0.0.1", std::nullopt},
      {0, 5, nullptr, "127.0.0.1", "Europe/Ljubljana"},
      {nullptr, 2, "198.51.100.7", "198.51.100.7", "Europe/Ljubljana"},
      {false, "1", "198.51.100.7", std::nullopt, std::nullopt},
      {true, -1, 5, "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows share one suite, so the previous row's keys are removed first; a null json field
    // leaves its key absent.
    suite_->remove("send_ip");
    suite_->remove("send_timezone");
    suite_->remove("ip");
    if (!c.sendIp.is_null()) suite_->set("send_ip", c.sendIp);
    if (!c.sendTimezone.is_null()) suite_->set("send_timezone", c.sendTimezone);
    if (!c.ip.is_null()) suite_->set("ip", c.ip);
    auto m = make();
    m->initConfigurationForMacOs({{"organizationId", "o"}});
    auto values = *m->getValuesForInject("com.app");
    std::string label = c.sendIp.dump() + " " + c.sendTimezone.dump() + " " + c.ip.dump();
    EXPECT_EQ(values.count("65004") ? std::optional(values["65004"]) : std::nullopt, c.v65004) << label;
    EXPECT_EQ(values.count("65006") ? std::optional(values["65006"]) : std::nullopt, c.v65006) << label;
    // Once a configuration exists, 65007 is "1" whatever the switches hold.
    EXPECT_EQ(values["65007"], "1");
  }
}

// When the suite cannot be opened, both switches behave as absent: the address and zone are still
// sent, and the log shows the zone switch taken as 2.
TEST_F(MDMTest, UnopenableSuiteKeepsAddressAndTimeZone) {
  platform::LogCapture capture;
  auto m = make(false);
  m->initConfigurationForMacOs({{"organizationId", "o"}});
  auto values = *m->getValuesForInject("com.app");
  EXPECT_EQ(values["65004"], "127.0.0.1");
  EXPECT_EQ(values["65006"], "Europe/Ljubljana");
  EXPECT_TRUE(capture.contains("sendIp = nil"));
  EXPECT_TRUE(capture.contains("sendTimezone = 2"));
}

// Only yes, in any letter case, turns 65005 on, and "true" does not. After that, a "no" leaves
// 65005 in place, still holding the earlier read's sender rather than the caller's.
TEST_F(MDMTest, AppSenderIdOnlyForYesAndItStays) {
  auto m = make();
  m->initConfigurationForMacOs({{"addAppSenderId", "true"}});
  EXPECT_EQ(m->getValuesForInject("com.a")->count("65005"), 0u);
  m->initConfigurationForMacOs({{"addAppSenderId", "YES"}});
  EXPECT_EQ(m->getValuesForInject("com.a")->at("65005"), "com.a");
  m->initConfigurationForMacOs({{"addAppSenderId", "no"}});
  EXPECT_EQ(m->getValuesForInject("com.b")->at("65005"), "com.a");
}

// With no configuration call, a read returns five fallback values that name a fixed app instead of
// the caller and lack 65007. Nothing is kept, so valuesForInject stays empty.
TEST_F(MDMTest, WithoutConfigurationTheFallbackIsReturnedNotStored) {
  platform::LogCapture capture;
  auto m = make();
  auto values = m->getValuesForInject("com.a");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 5u);
  EXPECT_EQ(values->count("65007"), 0u);
  EXPECT_EQ(values->at("65005"), "com.hardcoded.app");
  EXPECT_EQ(values->at("65006"), "Europe/Ljubljana");
  EXPECT_TRUE(m->valuesForInject().empty());
  EXPECT_TRUE(capture.contains("getValuesForInject, configuration = nil"));
  EXPECT_TRUE(capture.contains("getHardcodedMDMConf"));
}

// Four threads read 200 times each with their own app id. Any read whose 65005 is not the caller's
// id counts as a mismatch, so values built for one thread must never reach another.
TEST_F(MDMTest, EachConcurrentCallGetsItsOwnSender) {
  auto m = make();
  m->initConfigurationForMacOs({{"addAppSenderId", "yes"}, {"organizationId", "o"}});
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string app = "com.app" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto values = m->getValuesForInject(app);
        if (!values || values->at("65005") != app) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Checks run in this order: a missing or empty configuration; a missing or empty organizationId;
// then, unless userAuthEnabled is false, a missing userId (userEmail does not count) and an empty
// userId. nullopt means the values pass.
TEST_F(MDMTest, CheckMDMValuesTable) {
  struct Case {
    std::optional<ConfDictionary> conf;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, "The app has not received values from MDM"},
      {ConfDictionary{}, "The app has not received values from MDM"},
      {ConfDictionary{{"organizationId", ""}}, "OrganizationId value is not found."},
      {ConfDictionary{{"userId", "u"}}, "OrganizationId value is not found."},
      {ConfDictionary{{"organizationId", "o"}, {"userAuthEnabled", "False"}}, std::nullopt},
      {ConfDictionary{{"organizationId", "o"}, {"userEmail", "a@b"}}, "UserId is not found."},
      {ConfDictionary{{"organizationId", "o"}, {"userId", ""}}, "UserId is empty"},
      {ConfDictionary{{"organizationId", "o"}, {"userId", "u"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = make();
    if (c.conf) m->initConfigurationForMacOs(*c.conf);
    EXPECT_EQ(m->checkMDMValues(), c.error);
  }
}

// testModeEnabled is true only for yes in any letter case, and a later "true" turns it off. Before
// any configuration, the password is nullopt.
TEST_F(MDMTest, AccessorsOfTheConfiguration) {
  auto m = make();
  EXPECT_FALSE(m->isTestMode());
  EXPECT_EQ(m->getAdminPassword(), std::nullopt);
  m->initConfigurationForMacOs({{"testModeEnabled", "YeS"}, {"adminPassword", "pw"}});
  EXPECT_TRUE(m->isTestMode());
  EXPECT_EQ(m->getAdminPassword(), "pw");
  m->initConfigurationForMacOs({{"testModeEnabled", "true"}});
  EXPECT_FALSE(m->isTestMode());
}

// The managed dictionary in the standard defaults is logged in the quoted key-value form; with no
// feedback dictionary stored, no feedback line appears.
TEST_F(MDMTest, DidChangeLogsTheManagedDictionaries) {
  platform::LogCapture capture;
  auto standard = std::make_shared<platform::UserDefaults>(MDMConfigurationManager::kBundleId, (dir_ / "std.json").string());
  standard->set("com.apple.configuration.managed", {{"organizationId", "o"}});
  MDMConfigurationManager::Environment env;
  env.standardDefaults = [standard] { return standard; };
  MDMConfigurationManager m(env);
  m.didChange();
  EXPECT_TRUE(capture.contains("ex config dic [\"organizationId\": \"o\"]"));
  EXPECT_FALSE(capture.contains("ex feedbackDict"));
}

// One manager re-reads the suite on each call: every new ip appears at once and survives a repeat
// read, and switching send_ip or send_timezone off removes its key on the very next read.
TEST_F(MDMTest, OneManagerFollowsEachChangeOfTheSwitches) {
  auto m = make();
  m->initConfigurationForMacOs({{"organizationId", "o"}});
  EXPECT_EQ(m->getValuesForInject("com.app")->at("65004"), "127.0.0.1");
  for (int i = 0; i < 5; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(suite_->set("ip", ip));
    EXPECT_EQ(m->getValuesForInject("com.app")->at("65004"), ip);
    EXPECT_EQ(m->getValuesForInject("com.app")->at("65004"), ip);
  }
  ASSERT_TRUE(suite_->set("send_ip", false));
  EXPECT_EQ(m->getValuesForInject("com.app")->count("65004"), 0u);
  ASSERT_TRUE(suite_->set("send_timezone", 1));
  EXPECT_EQ(m->getValuesForInject("com.app")->count("65006"), 0u);
}

// A stored pointer comes back only when values were kept for this sender under the current
// switches and configuration; otherwise it is null.
TEST_F(MDMTest, StoredValuesAreThoseOfTheReadOrNone) {
  auto m = make();
  EXPECT_EQ(m->storedValuesForInject("com.a"), nullptr);  // no configuration: the fallback is not stored
  m->initConfigurationForMacOs({{"organizationId", "o"}, {"addAppSenderId", "yes"}});
  // The configuration's values lack this read's switches until a shared read stores them.
  EXPECT_EQ(m->storedValuesForInject("com.a"), nullptr);
  // The shared read builds the values with the current switches and keeps them, so the stored
  // lookup that follows returns that same object.
  auto shared = m->sharedValuesForInject("com.a");
  const Values* stored = m->storedValuesForInject("com.a");
  ASSERT_EQ(stored, shared.get());
  EXPECT_EQ(stored->at("65005"), "com.a");
  // Another sender, a switch, the configuration: each makes the stored values stale.
  EXPECT_EQ(m->storedValuesForInject("com.b"), nullptr);
  ASSERT_TRUE(suite_->set("ip", "198.51.100.7"));
  EXPECT_EQ(m->storedValuesForInject("com.a"), nullptr);
  EXPECT_EQ(m->sharedValuesForInject("com.a")->at("65004"), "198.51.100.7");
  ASSERT_NE(m->storedValuesForInject("com.a"), nullptr);
  EXPECT_EQ(m->storedValuesForInject("com.a")->at("65004"), "198.51.100.7");
  m->initConfigurationForMacOs({{"organizationId", "p"}});
  const Values* changed = m->storedValuesForInject("com.a");
  ASSERT_NE(changed, nullptr);  // the stored values were already rewritten with this read's switches
  EXPECT_EQ(changed->at("65001"), "p");
  // Seen from another thread, the same.
  const Values* elsewhere = nullptr;
  // The stored values are not tied to the thread that made them.
  std::thread([&] { elsewhere = m->storedValuesForInject("com.a"); }).join();
  EXPECT_EQ(elsewhere, changed);
}
