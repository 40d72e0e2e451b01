/*
 * Checks the validator of the program's environment variables: settingError turns one name and
 * value into either no line, meaning accepted, or a single line naming the variable, the value as
 * given, the reason and what is accepted. badSetting applies the same checks to the current values
 * of the listed variables in the process environment and returns a line when one of them is
 * refused. findSetting looks up a variable by its exact name.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Settings.h"

using namespace platform;

namespace {

// Leading signs, spaces and letters are all reported as not a number, while a well-formed number
// beyond the accepted bounds, even one too large for any integer type, is reported as out of
// range; an empty value is accepted as the default.
TEST(Settings, EachBadValueIsRefusedWithTheNameTheValueAndWhatIsAccepted) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // nullptr: accepted
  };
  const Case cases[] = {
      {"VARDENO_WORKERS", "abc", "VARDENO_WORKERS=abc: not a number; accepted: 1..256"},
      {"VARDENO_WORKERS", "0", "VARDENO_WORKERS=0: out of range; accepted: 1..256"},
      {"VARDENO_WORKERS", "100000", "VARDENO_WORKERS=100000: out of range; accepted: 1..256"},
      {"VARDENO_WORKERS", "-3", "VARDENO_WORKERS=-3: not a number; accepted: 1..256"},
      {"VARDENO_WORKERS", " 4", "VARDENO_WORKERS= 4: not a number; accepted: 1..256"},
      {"VARDENO_WORKERS", "99999999999999999999",
       "VARDENO_WORKERS=99999999999999999999: out of range; accepted: 1..256"},
      {"VARDENO_WORKERS", "4", nullptr},
      {"VARDENO_WORKERS", "256", nullptr},
      {"VARDENO_LOG", "bogus", "VARDENO_LOG=bogus: not a known value; accepted: stderr, syslog or off"},
      {"VARDENO_LOG", "Off", "VARDENO_LOG=Off: not a known value; accepted: stderr, syslog or off"},
      {"VARDENO_LOG", "syslog", nullptr},
      {"VARDENO_SOCKET_OWNER", "bogus", "VARDENO_SOCKET_OWNER=bogus: not a known value; accepted: proc"},
      {"VARDENO_SOCKET_OWNER", "proc", nullptr},
      {"VARDENO_FLOW_BUDGET_BYTES", "1000",
       "VARDENO_FLOW_BUDGET_BYTES=1000: out of range; accepted: 65536..9223372036854775807 (bytes)"},
      {"VARDENO_FLOW_BUDGET_BYTES", "-1",
       "VARDENO_FLOW_BUDGET_BYTES=-1: not a number; accepted: 65536..9223372036854775807 (bytes)"},
      {"VARDENO_FLOW_BUDGET_BYTES", "1048576", nullptr},
      {"VARDENO_RELAY_EXT_PORT", "98x", "VARDENO_RELAY_EXT_PORT=98x: not a number; accepted: 1..65535"},
      {"VARDENO_RELAY_AGENT_PORT", "0", "VARDENO_RELAY_AGENT_PORT=0: out of range; accepted: 1..65535"},
      {"VARDENO_RELAY_AGENT_PORT", "65535", nullptr},
      {"VARDENO_ROOT", "var/lib", "VARDENO_ROOT=var/lib: not an absolute path; accepted: an absolute path"},
      {"VARDENO_STATE", "/tmp/x", nullptr},
      {"VARDENO_GROUP", "no-such-group-here",
       "VARDENO_GROUP=no-such-group-here: no such group; accepted: the name of an existing group"},
      {"VARDENO_GROUP", "root", nullptr},
      {"VARDENO_API_HOST", "example.com",
       "VARDENO_API_HOST=example.com: not an http:// or https:// URL; accepted: an http:// or https:// URL"},
      {"VARDENO_API_HOST", "http://",
       "VARDENO_API_HOST=http://: no host after the scheme; accepted: an http:// or https:// URL"},
      {"VARDENO_API_HOST", "https://api.example:8443", nullptr},
      {"VARDENO_OS_VERSION", "14.x",
       "VARDENO_OS_VERSION=14.x: not a version number; accepted: MAJOR[.MINOR[.PATCH]] (for example 14.0)"},
      {"VARDENO_OS_VERSION", "1.2.3.4",
       "VARDENO_OS_VERSION=1.2.3.4: more than three parts; accepted: MAJOR[.MINOR[.PATCH]] (for example 14.0)"},
      {"VARDENO_OS_VERSION", "12", nullptr},
      {"VARDENO_OS_VERSION", "13.6.1", nullptr},
      {"VARDENO_SYSEXT_APPROVAL", "yes", "VARDENO_SYSEXT_APPROVAL=yes: not a known value; accepted: 0 or 1"},
      {"VARDENO_TSAN", "2", "VARDENO_TSAN=2: not a known value; accepted: 0 or 1"},
      {"VARDENO_FUZZ_SECONDS", "ten", "VARDENO_FUZZ_SECONDS=ten: not a number; accepted: 0..86400"},
      // A control character cannot start a line of its own.
      {"VARDENO_LOG", "a\nb", "VARDENO_LOG=a\\nb: not a known value; accepted: stderr, syslog or off"},
      // Empty means the default.
      {"VARDENO_WORKERS", "", nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh result, so a failing case names its own variable and value in the
    // message.
    auto line = settingError(c.name, c.value);
    if (c.line) {
      ASSERT_TRUE(line) << c.name << "=" << c.value;
      EXPECT_EQ(*line, c.line);
    } else {
      // The streamed text is built only when the expectation fails, that is when a line came back,
      // so the dereference never touches an empty result.
      EXPECT_FALSE(line) << *line;
    }
  }
}

// The test changes the real process environment, so it removes what it set before any assertion
// can end it early and leave a bad value for later tests.
TEST(Settings, OnlyTheNamedVariablesOfTheEnvironmentAreChecked) {
  ::setenv("VARDENO_WORKERS", "abc", 1);
  ::unsetenv("VARDENO_LOG");
  // An unset variable is never refused, since absence means the default.
  EXPECT_FALSE(badSetting({"VARDENO_LOG"}));
  auto line = badSetting({"VARDENO_LOG", "VARDENO_WORKERS"});
  ::unsetenv("VARDENO_WORKERS");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "VARDENO_WORKERS=abc: not a number; accepted: 1..256");
  // Lookup is by the whole name: a name that is only a prefix of a known one gives nothing.
  EXPECT_FALSE(findSetting("VARDENO_WORKER"));
}

}  // namespace
