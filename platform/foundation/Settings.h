#pragma once
// The VARDENO_ environment settings, checked once when a program starts:
// a bad value is refused with one line that names the variable, the value
// and what is accepted ("VARDENO_WORKERS=abc: not a number; accepted:
// 1..256"). An unset or empty variable means the default.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SettingSpec {
  std::string_view name;
  std::string_view accepted;  // what the error line and the README say
  // Empty when `value` (non-empty) is accepted, else why it is not.
  std::string (*problem)(std::string_view value);
};

// The setting called `name`, none for a name that is not one of ours.
const SettingSpec* findSetting(std::string_view name);

// A decimal whole number of digits alone within [min, max]; none otherwise.
std::optional<long long> integerSetting(std::string_view text, long long min, long long max);

// Why `value` is refused as the setting `name` ("not a number", ...), as the
// whole error line; none when it is accepted.
std::optional<std::string> settingError(std::string_view name, std::string_view value);

// The error line for the first of `names` whose value in the environment is
// refused; none when all are accepted or unset.
std::optional<std::string> badSetting(std::initializer_list<std::string_view> names);

// For a program's main, before any thread starts: refuses a bad one of the
// settings it reads ("<program>: <line>" on stderr, exit status 2).
void checkSettingsOrExit(std::string_view program, std::initializer_list<std::string_view> names);
// The same refusal for a value a program checks itself (a setting, an argument).
[[noreturn]] void refuseAtStart(std::string_view program, const std::string& line);

// Logs each VARDENO_ variable of the environment that is none of ours: a
// misspelt name would otherwise pass in silence.
void logUnknownSettings(std::string_view prefix);

}  // namespace platform
