#pragma once
// Turns the log off (VARDENO_LOG=off) for a scope, and back on after it.
#include <cstdlib>

#include "platform/foundation/Log.h"

namespace testing_support {

struct LogOff {
  LogOff() {
    ::setenv("VARDENO_LOG", "off", 1);
    platform::setLogFdForTesting(-1);  // re-reads the environment
  }
  ~LogOff() {
    ::unsetenv("VARDENO_LOG");
    platform::setLogFdForTesting(-1);
  }
  LogOff(const LogOff&) = delete;
  LogOff& operator=(const LogOff&) = delete;
};

}  // namespace testing_support
