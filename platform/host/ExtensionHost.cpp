/*
 * Runs the Linux host of the DNS proxy provider. It parses command-line options, binds the listen
 * sockets, and takes the system resolver from the options or from resolv.conf. It then wires a
 * provider supervisor to a UDP flow host and a TCP passthrough, optionally with BPF capture, and
 * starts a preferences watcher that starts and stops the provider. All of this lives in one
 * process-wide `HostState` that is never destroyed. The handled signals are blocked before any
 * thread starts, so that only the detached signal thread, started last, receives them through
 * `sigwait` and drives sleep, wake, reread and an ordered shutdown.
 */
#include "platform/host/ExtensionHost.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/foundation/Defaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/host/ListenSocket.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/networkextension/NEDNSProxyProvider.h"
#include "platform/host/PreferencesService.h"
#include "platform/host/ProviderPreferencesWatcher.h"
#include "platform/host/ProviderSupervisor.h"
#include "platform/host/SocketOwner.h"
#include "platform/host/bpf/DnsCapture.h"
#include "platform/host/bpf/UdpSenderRecord.h"
#include "platform/host/TcpPassthrough.h"
#include "platform/host/UdpFlowHost.h"

namespace platform {

const char* ExtensionHostOptions::usage() {
  return "usage: com.vardeno.ruzadevirozo.proxyext [--listen ADDR:PORT]... [--system-dns ADDR:PORT]\n"
         "           [--capture | --capture-cgroup PATH]\n"
         "  --listen ADDR:PORT      UDP and TCP address to serve (repeatable; IPv6 as [ADDR]:PORT;\n"
         "                          default 127.0.0.1:53; port 0 picks a free port)\n"
         "  --system-dns ADDR:PORT  resolver for declined flows and TCP (default: first\n"
         "                          nameserver of /etc/resolv.conf that is not a listen address)\n"
         "  --capture               take every UDP DNS query of this network namespace, whatever\n"
         "                          resolver it was sent to (BPF at the cgroup v2 root)\n"
         "  --capture-cgroup PATH   the same for the processes of one cgroup v2 subtree\n";
}

// Options are read left to right. `--listen` accumulates, while a later `--system-dns` replaces an
// earlier one. `--help` only sets a flag, so a bad option after it still fails the parse.
std::optional<ExtensionHostOptions> ExtensionHostOptions::parse(const std::vector<std::string>& args,
                                                                std::string& error) {
  ExtensionHostOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--capture") {
      options.capture = true;
      continue;
    }
    if (arg == "--capture-cgroup") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "--capture-cgroup needs PATH";
        return std::nullopt;
      }
      options.capture = true;
      // `--capture-cgroup` also turns `capture` on, so it needs no separate `--capture`.
      options.captureCgroup = args[++i];
      continue;
    }
    if (arg != "--listen" && arg != "--system-dns") {
      error = "unknown option: " + arg;
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error = arg + " needs ADDR:PORT";
      return std::nullopt;
    }
    auto address = SocketAddress::parse(args[++i]);
    if (!address) {
      error = arg + ": not an ADDR:PORT or [IPv6]:PORT: " + args[i];
      return std::nullopt;
    }
    if (arg == "--listen") {
      options.listen.push_back(*address);
    } else {
      // Port 0 is accepted for listen addresses, where it asks for a free port, but never for the
      // resolver.
      if (address->port() == 0) {
        error = "--system-dns: port 0 cannot be a resolver's: " + args[i];
        return std::nullopt;
      }
      options.systemDns = *address;
    }
  }
  if (options.listen.empty()) options.listen.push_back(*SocketAddress::parse("127.0.0.1:53"));
  return options;
}

std::optional<SocketAddress> systemDnsFromResolvConf(std::string_view text, const std::vector<SocketAddress>& listen) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, host;
    if (!(words >> keyword >> host) || keyword != "nameserver") continue;
    auto address = SocketAddress::fromHostPort(host, 53);
    if (!address) continue;
    bool ours = false;
    for (const auto& l : listen) ours = ours || l == *address;
    if (!ours) return address;
  }
  return std::nullopt;
}

namespace {

struct HostState {
  ExtensionHostOptions options;
  bool configured = false;
  NEProvider::ProviderFactory factory;
  std::vector<ListenSocket> sockets;
  std::shared_ptr<ProviderSupervisor> supervisor;
  std::shared_ptr<UdpFlowHost> udp;
  std::shared_ptr<DnsCapture> capture;
  DnsCapture::Sockets captureSockets;
  std::unique_ptr<TcpPassthrough> tcp;
  std::unique_ptr<ProviderPreferencesWatcher> watcher;
  std::unique_ptr<PreferencesService> preferencesService;
  std::thread signalThread;
};

HostState& state() {
  // Because it is never destroyed, the detached signal thread and the `_Exit` paths never meet a
  // destroyed member.
  static HostState* s = new HostState();  // lives until the process exits
  return *s;
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  return set;
}

// Sets the calling thread's mask, which threads created afterwards inherit; this is why it must
// run before any other thread starts. SIGPIPE is ignored so that a write to a closed socket fails
// with EPIPE instead of ending the process.
void blockHandledSignals() {
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// `_Exit` skips exit handlers and destructors, so stderr is flushed first by hand.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "com.vardeno.ruzadevirozo.proxyext: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The store and its networkextension folder are 0755 so that every user
// reaches the service's socket; the other folders stay private (0700).
void prepareStore(const std::string& root) {
  // A folder that cannot be made for a reason other than existing is left alone. The mode is
  // corrected only on a directory owned by the effective user, and only when it differs, which
  // also undoes the umask's effect on a new folder.
  auto folder = [](const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != mode)
      ::chmod(path.c_str(), mode);
  };
  // Starts after the leading slash. For "/var/lib/x" it makes "/var" and "/var/lib", ignoring
  // failures, before `folder` handles the root itself.
  for (std::size_t at = root.find('/', 1); at != std::string::npos; at = root.find('/', at + 1))
    ::mkdir(root.substr(0, at).c_str(), 0755);
  folder(root, 0755);
  folder(root + "/networkextension", 0755);
  folder(root + "/systemextensions", 0700);
}

// Which reason for the provider being off was last announced, so that the same reason is never
// logged twice in a row.
enum class FilterOff { no, missing, disabled };

// A new user learns from one line each time whether the provider or the
// system resolver answers: when the preferences are missing or disabled,
// and when the provider takes the queries again after that.
void announceFilterState(const std::string& path, const std::optional<ProviderPreferences>& preferences,
                         bool wasRunning, bool running, bool startedBefore, FilterOff& told) {
  // Missing preferences take precedence over disabled ones; `disabled` also covers enabled
  // preferences for another provider.
  const FilterOff off = !preferences                   ? FilterOff::missing
                        : !preferences->runsProvider() ? FilterOff::disabled
                                                       : FilterOff::no;
  if (off != FilterOff::no && off != told) {
    told = off;
    // The "not there yet" line is only for a host that never ran the provider. Once a provider has
    // run, a later removal gets the "removed" line instead.
    if (off == FilterOff::missing && !wasRunning && !startedBefore)
      NSLog("[NEHost] no DNS proxy preferences at " + path +
            " yet: the system resolver answers every query until they appear (the agent writes them)");
    else if (off == FilterOff::missing)
      NSLog("[NEHost] DNS proxy preferences removed" + std::string(wasRunning ? ", provider stopped" : "") +
            ": the system resolver answers every query until they are saved again");
    else
      NSLog("[NEHost] DNS proxy preferences " +
            std::string(preferences->enabled ? "for another provider" : "disabled") +
            (wasRunning ? ", provider stopped" : "") +
            ": the system resolver answers every query until they are enabled again");
  } else if (off == FilterOff::no && running && told != FilterOff::no) {
    // The reset happens only once the provider really runs. Enabled preferences that fail to start
    // it leave `told` as it was, so the announcement waits for a later call. The first start after
    // "not there yet" stays silent because `startedBefore` is still false.
    told = FilterOff::no;
    if (startedBefore) NSLog("[NEHost] DNS proxy preferences enabled: the provider takes the queries again");
  }
}

// Capture sockets beside the listeners, and the hooks that send every UDP
// DNS datagram of the namespace (or the cgroup) to them; without them the
// host serves its listen addresses alone.
void startCapture(HostState& s, UdpFlowHost::Settings& settings) {
  // `openSockets` reports failure through `why`, and `start` is tried only when it left `why`
  // empty.
  std::string why;
  s.captureSockets = DnsCapture::openSockets(why);
  if (why.empty()) s.capture = DnsCapture::start(s.captureSockets, s.options.captureCgroup, why);
  if (!s.capture) {
    NSLog("[NEHost] cannot capture UDP DNS (" + why +
          "): only queries sent to the listen addresses are filtered");
    // On failure every capture socket that was opened is closed and the set is cleared, so no
    // listener is added for it.
    for (int fd : {s.captureSockets.fd4, s.captureSockets.fd6})
      if (fd >= 0) close(fd);
    s.captureSockets = {};
    return;
  }
  // Capture sockets join the listeners with the third field set to true, unlike the plain listen
  // sockets.
  if (s.captureSockets.fd4 >= 0) settings.listeners.push_back({s.captureSockets.fd4, s.captureSockets.address4, true});
  if (s.captureSockets.fd6 >= 0) settings.listeners.push_back({s.captureSockets.fd6, s.captureSockets.address6, true});
  settings.capture = s.capture;
  NSLog("[NEHost] capturing UDP DNS of " + s.capture->scope());
}

void signalLoop() {
  sigset_t set = handledSignals();
  for (;;) {
    int number = 0;
    // A failed wait is simply retried.
    if (sigwait(&set, &number) != 0) continue;
    // This thread starts only after every member it uses has been set. Only `capture` can be null,
    // and it is checked.
    auto& s = state();
    if (number == SIGUSR1) {
      s.supervisor->sleep();
    } else if (number == SIGUSR2) {
      s.supervisor->wake();
    } else if (number == SIGHUP) {
      NSLog("[NEHost] SIGHUP: reading the DNS proxy preferences again");
      s.watcher->reread();
    } else {
      // Stopped first, so no preferences change reaches the supervisor while it is being shut
      // down.
      s.watcher->stop();
      // New queries go where they are sent; those taken get their answers.
      if (s.capture) s.capture->stopCapturing();
      // Queries already read get their answers, for a second at most.
      s.udp->stopReading();
      if (!s.udp->waitForFlows(std::chrono::seconds(1)))
        NSLog("[NEHost] stopping with " + std::to_string(s.udp->flowCount()) + " flows still open");
      // Stopped after the flows have drained or timed out, so the flows still being answered keep
      // their provider.
      s.supervisor->stop(NEProviderStopReason::userInitiated);
      flushLog();
      std::fflush(stderr);
      // Exits without destructors or exit handlers, after the log and stderr have been flushed.
      std::_Exit(0);
    }
  }
}

}  // namespace

// Marks the options as set so that `startSystemExtensionMode` does not replace them with the
// defaults.
void ExtensionHost::configure(ExtensionHostOptions options) {
  blockHandledSignals();
  state().options = std::move(options);
  state().configured = true;
}

void NEProvider::setProviderFactory(ProviderFactory factory) { state().factory = std::move(factory); }

void NEProvider::startSystemExtensionMode() {
  // Blocked again here for programs that start the host without calling `configure`.
  blockHandledSignals();
  auto& s = state();
  if (!s.configured) {
    std::string error;
    // An empty argument list always parses, so the dereference cannot meet an empty result.
    s.options = *ExtensionHostOptions::parse({}, error);
  }
  if (s.options.preferencesPath.empty()) s.options.preferencesPath = ProviderPreferences::defaultPath();

  std::string error;
  // Fails only when no socket at all could be bound, using the error that was collected.
  s.sockets = bindListenSockets(s.options.listen, error);
  if (s.sockets.empty()) fail(error);
  std::vector<SocketAddress> bound;
  // Actual bound addresses are used from here on, so listeners asked for with port 0 carry their
  // real port, both when comparing against resolv.conf and in the first line printed.
  for (const auto& socket : s.sockets) bound.push_back(socket.bound);

  std::optional<SocketAddress> systemDns = s.options.systemDns;
  if (!systemDns) {
    std::ifstream in("/etc/resolv.conf");
    std::stringstream text;
    text << in.rdbuf();
    systemDns = systemDnsFromResolvConf(text.str(), bound);
    if (!systemDns) fail("no system DNS in /etc/resolv.conf; give --system-dns ADDR:PORT");
  }

  // The first line on stderr: what the listeners got (port 0 picks one).
  std::string line = "listening on";
  for (const auto& address : bound) line += " " + address.description();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  logUnknownSettings("[NEHost]");

  // The resolver's host becomes the DNS settings handed to the provider.
  s.supervisor = std::make_shared<ProviderSupervisor>(
      s.factory, std::vector<NEDNSSettings>{NEDNSSettings{{systemDns->host()}}});
  UdpFlowHost::Settings settings;
  for (const auto& socket : s.sockets) settings.listeners.push_back({socket.udpFd, socket.bound});
  settings.systemDns = *systemDns;
  // Its own sockets are never looked up: the record leaves them out.
  UdpSenderRecord::leaveOutThisProcess();
  settings.owner = SocketOwner::system();
  if (s.options.capture) startCapture(s, settings);
  // One read of the supervisor decides offer, hold or decline.
  s.udp = UdpFlowHost::create(settings, [supervisor = s.supervisor]() -> UdpFlowHost::ProviderState {
    auto state = supervisor->state();
    return {std::move(state.provider), state.holding};
  });
  // A weak reference breaks a cycle: the flow host's state function holds the supervisor, and the
  // supervisor holds this handler. Each supervisor change releases held flows so they get a
  // decision.
  s.supervisor->setChangeHandler([udp = std::weak_ptr(s.udp)] {
    if (auto host = udp.lock()) host->releaseHeldFlows();
  });
  std::vector<int> tcpFds;
  for (const auto& socket : s.sockets) tcpFds.push_back(socket.tcpFd);
  s.tcp = std::make_unique<TcpPassthrough>(tcpFds, *systemDns);
  // UDP and TCP start serving before the store and the preferences service exist. Until the
  // watcher reports, flows get whatever the supervisor's initial state decides.
  s.udp->start();
  s.tcp->start();

  prepareStore(machineStoreRoot());
  std::string serviceError;
  s.preferencesService = PreferencesService::start({}, serviceError);
  // A missing preferences service is only logged; DNS is still served.
  if (!s.preferencesService) NSLog("[NEHost] no preferences service: " + serviceError);

  s.watcher = std::make_unique<ProviderPreferencesWatcher>(
      s.options.preferencesPath,
      [supervisor = s.supervisor, path = s.options.preferencesPath, told = FilterOff::no,
       started = false](std::optional<ProviderPreferences> preferences) mutable {
        const bool wasRunning = supervisor->current() != nullptr;
        supervisor->apply(preferences);
        const bool running = supervisor->current() != nullptr;
        announceFilterState(path, preferences, wasRunning, running, started, told);
        // Updated after the announcement, so `announceFilterState` sees whether the provider had
        // started before this call.
        started = started || running;
      });
  s.watcher->start();
  // Started last, once every member that `signalLoop` uses is set. It is detached because it ends
  // only through `_Exit`.
  s.signalThread = std::thread(signalLoop);
  s.signalThread.detach();
}

}  // namespace platform
