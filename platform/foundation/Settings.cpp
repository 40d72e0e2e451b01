/*
 * Checks VARDENO_ environment variables against a fixed table in which each name has a text of
 * what it accepts and a function that returns why a value is refused, or an empty string when it
 * is accepted. `findSetting` looks a name up in that table, and `settingError` turns a refusal
 * into one line that `badSetting` and `checkSettingsOrExit` report for the names a program reads.
 * `refuseAtStart` prints that line and exits with status 2. `logUnknownSettings` scans the whole
 * environment for VARDENO_ names that are missing from the table.
 */
#include "platform/foundation/Settings.h"

#include <grp.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/foundation/Log.h"

// The process environment, walked directly by `logUnknownSettings` to find every VARDENO_ entry.
extern char** environ;

namespace platform {

namespace {

// Tells a value with any non-digit (such as "-5" or "12k") apart from a number that is only out of
// range, so each gets its own reason. A value of "300" for the 1..256 range gives "out of range".
std::string wholeNumber(std::string_view value, long long min, long long max) {
  if (value.find_first_not_of("0123456789") != std::string_view::npos) return "not a number";
  return integerSetting(value, min, max) ? "" : "out of range";
}

// `front()` needs a non-empty value; `settingError` never calls a checker with an empty one.
std::string absolutePath(std::string_view value) { return value.front() == '/' ? "" : "not an absolute path"; }

std::string oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (value == word) return "";
  return "not a known value";
}

// A non-zero return, which includes a name buffer too small for the entry, and a successful
// look-up with no entry both give "no such group".
std::string existingGroup(std::string_view value) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const std::string name(value);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "no such group";
  return "";
}

std::string httpUrl(std::string_view value) {
  for (std::string_view scheme : {"http://", "https://"})
    if (value.substr(0, scheme.size()) == scheme)
      return value.size() > scheme.size() && value[scheme.size()] != '/' ? "" : "no host after the scheme";
  return "not an http:// or https:// URL";
}

std::string version(std::string_view value) {
  std::size_t parts = 0;
  for (std::size_t at = 0;; ++parts) {
    const std::size_t dot = value.find('.', at);
    const auto piece = value.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (piece.empty() || !integerSetting(piece, 0, INT_MAX)) return "not a version number";
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts < 3 ? "" : "more than three parts";
}

constexpr std::string_view kAbsolutePath = "an absolute path";

// Names are searched linearly in this order; a name missing from this table is never checked and
// is logged by `logUnknownSettings` as unknown.
const SettingSpec kSettings[] = {
    {"VARDENO_ROOT", kAbsolutePath, absolutePath},
    {"VARDENO_STATE", kAbsolutePath, absolutePath},
    {"VARDENO_GROUP", "the name of an existing group", existingGroup},
    {"VARDENO_LOG", "stderr, syslog or off", [](std::string_view v) { return oneOf(v, {"stderr", "syslog", "off"}); }},
    {"VARDENO_FLOW_BUDGET_BYTES", "65536..9223372036854775807 (bytes)",
     [](std::string_view v) { return wholeNumber(v, 65536, LLONG_MAX); }},
    {"VARDENO_SOCKET_OWNER", "proc", [](std::string_view v) { return oneOf(v, {"proc"}); }},
    {"VARDENO_WORKERS", "1..256", [](std::string_view v) { return wholeNumber(v, 1, 256); }},
    {"VARDENO_RELAY_EXT_PORT", "1..65535", [](std::string_view v) { return wholeNumber(v, 1, 65535); }},
    {"VARDENO_RELAY_AGENT_PORT", "1..65535", [](std::string_view v) { return wholeNumber(v, 1, 65535); }},
    {"VARDENO_API_HOST", "an http:// or https:// URL", httpUrl},
    {"VARDENO_OS_VERSION", "MAJOR[.MINOR[.PATCH]] (for example 14.0)", version},
    {"VARDENO_SYSEXT_APPROVAL", "0 or 1", [](std::string_view v) { return oneOf(v, {"0", "1"}); }},
    // Read by scripts/test, not by the programs.
    {"VARDENO_FUZZ_SECONDS", "0..86400", [](std::string_view v) { return wholeNumber(v, 0, 86400); }},
    {"VARDENO_TSAN", "0 or 1", [](std::string_view v) { return oneOf(v, {"0", "1"}); }},
};

}  // namespace

const SettingSpec* findSetting(std::string_view name) {
  for (const auto& setting : kSettings)
    if (setting.name == name) return &setting;
  return nullptr;
}

// Only plain digits pass, so signs and spaces are refused before `from_chars`. A value such as
// "99999999999999999999" fails there with an out-of-range error rather than wrapping.
std::optional<long long> integerSetting(std::string_view text, long long min, long long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::string> settingError(std::string_view name, std::string_view value) {
  const SettingSpec* setting = findSetting(name);
  // An unknown name or an empty value is never an error: empty means the default.
  if (!setting || value.empty()) return std::nullopt;
  std::string why = setting->problem(value);
  if (why.empty()) return std::nullopt;
  return std::string(name) + "=" + escapedText(value) + ": " + why + "; accepted: " + std::string(setting->accepted);
}

// Names are tried in the order given, and only the first refusal is returned; unset variables are
// skipped.
std::optional<std::string> badSetting(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) continue;
    if (auto error = settingError(name, value)) return error;
  }
  return std::nullopt;
}

void checkSettingsOrExit(std::string_view program, std::initializer_list<std::string_view> names) {
  if (auto error = badSetting(names)) refuseAtStart(program, *error);
}

void refuseAtStart(std::string_view program, const std::string& line) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), line.c_str());
  std::fflush(stderr);
  // `exit` rather than `_Exit`, so exit handlers run and stdio streams are flushed.
  std::exit(2);
}

void logUnknownSettings(std::string_view prefix) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Entries shorter than eight characters give a shorter substring and are skipped too.
    if (text.substr(0, 8) != "VARDENO_") continue;
    // An entry without '=' gives `npos`, so the whole entry is taken as the name.
    const auto name = text.substr(0, text.find('='));
    if (!findSetting(name)) NSLog(std::string(prefix) + " " + escapedText(name) + " is not a setting of ours; ignored");
  }
}

}  // namespace platform
