// The relay service: two UDP listeners and the XPC mach service, then the
// main queue for ever.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/xpc/XpcListener.h"
#include "relay-service/RelayPorts.h"
#include "relay-service/ServiceDelegate.h"
#include "relay-service/UDPListener.h"

namespace {

constexpr const char* kProgram = "VardenoXPCservice";

// The relay alone also takes 0: the system picks the port, which is logged.
uint16_t portOrExit(const char* variable, uint16_t fallback) {
  const char* value = std::getenv(variable);
  auto port = relay::portSetting(value, fallback);
  if (!port)
    platform::refuseAtStart(kProgram, std::string(variable) + "=" + platform::escapedText(value) +
           ": not a port number; accepted: 0..65535 (0: a free port, logged)");
  return *port;
}

// SIGHUP, which daemons take as "read your configuration again": the relay
// has none to read, so it says so and goes on. Blocked before any thread
// starts, so that this thread alone takes it.
void takeHangups() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int number = 0;
      if (sigwait(&set, &number) == 0)
        platform::NSLog("SIGHUP: the relay service has no settings to read again; going on");
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    if (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
      std::printf("usage: %s (no arguments; the environment sets the ports, see the README)\n", kProgram);
      return 0;
    }
    platform::refuseAtStart(kProgram, std::string("takes no arguments; given: ") + platform::escapedText(argv[1]));
  }
  platform::checkSettingsOrExit(kProgram, {"VARDENO_LOG", "VARDENO_WORKERS"});
  const uint16_t extensionPort = portOrExit(relay::kExtensionPortVariable, relay::kExtensionPort);
  const uint16_t agentPort = portOrExit(relay::kAgentPortVariable, relay::kAgentPort);
  takeHangups();
  platform::logUnknownSettings("VardenoXPCservice:");

  // Kept for the life of the process.
  static auto flusher = std::make_shared<relay::CacheFlusher>(relay::UDPListener::systemCacheFlush());
  static auto extensionListener = std::make_shared<relay::UDPListener>(flusher);
  static auto agentListener = std::make_shared<relay::UDPListener>(flusher);
  agentListener->setExtUdpListener(extensionListener);
  extensionListener->start(extensionPort);
  agentListener->start(agentPort);
  // A port left to the system (setting 0) is told, so that peers can be pointed at it.
  if (extensionPort == 0 || agentPort == 0)
    platform::NSLog("listening on extension port " + std::to_string(extensionListener->port()) + ", agent port " +
                    std::to_string(agentListener->port()));
  platform::NSLog("*** XPC and UDP started_ ***");

  static auto xpcListener = platform::XpcListener::machService(relay::kMachServiceName);
  static auto delegate = std::make_shared<relay::ServiceDelegate>();
  xpcListener->setDelegate(delegate);
  xpcListener->resume();
  platform::NSLog("*** XPC listener resumed ***");

  platform::dispatchMain();
}
