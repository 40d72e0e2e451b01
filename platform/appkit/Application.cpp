/*
 * Runs the application's life cycle: NSApplicationMain stores the arguments and the delegate, and
 * run() installs signal handlers, posts the launch callback to the main queue and drives that
 * queue. terminate() asks the delegate. A terminateLater answer stays pending until
 * replyToApplicationShouldTerminate(). finishTermination() runs once, calls
 * applicationWillTerminate, then exit() runs the hooks and either the test handler or _exit.
 * Signals reach the main queue through a pipe read by a detached thread.
 */
#include "platform/appkit/Application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

std::mutex argumentsMutex;
std::vector<std::string> arguments;

int signalPipe[2] = {-1, -1};

// Writes only the signal number to the pipe, since write is async-signal-safe. errno is restored
// so the interrupted code sees its own value.
void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Nothing to do when the pipe is full: a terminate is already on its way.
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

// Only reached for SIGINT or SIGTERM, because the reader handles SIGHUP before calling this.
const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void setProcessArguments(std::vector<std::string> list) {
  std::lock_guard lock(argumentsMutex);
  arguments = std::move(list);
}

std::vector<std::string> processArguments() {
  std::lock_guard lock(argumentsMutex);
  return arguments;
}

NSApplication::NSApplication() = default;

NSApplication::NSApplication(ExitHandler exitHandler) : exitHandler_(std::move(exitHandler)) {}

NSApplication& NSApplication::shared() {
  // Never deleted, so no destructor runs for it at process exit.
  static NSApplication* application = new NSApplication();
  return *application;
}

void NSApplication::setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<NSApplicationDelegate> NSApplication::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void NSApplication::finishLaunching() {
  // Captures this: the application must outlive the posted block.
  DispatchQueue::main()->async([this] {
    if (auto d = delegate()) d->applicationDidFinishLaunching();
  });
}

void NSApplication::run() {
  installSignalHandlers();
  finishLaunching();
  dispatchMain();
}

NSApplicationTerminateReply NSApplication::terminate(std::optional<std::string> reason) {
  {
    std::lock_guard lock(mutex_);
    // A pending or finishing terminate is not asked again.
    if (terminationPending_ || terminating_) return NSApplicationTerminateReply::terminateLater;
    // The reason is readable through currentQuitReason() only while the delegate is being asked.
    // The lock is released before the call, so the delegate may call back into this object without
    // deadlocking on the non-recursive mutex.
    quitReason_ = std::move(reason);
  }
  auto d = delegate();
  auto reply = d ? d->applicationShouldTerminate(*this) : NSApplicationTerminateReply::terminateNow;
  {
    std::lock_guard lock(mutex_);
    quitReason_.reset();
    // The delegate may have replied already from inside its answer.
    if (reply == NSApplicationTerminateReply::terminateLater && !terminating_) terminationPending_ = true;
  }
  if (reply == NSApplicationTerminateReply::terminateNow) finishTermination();
  return reply;
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  {
    std::lock_guard lock(mutex_);
    // A reply with nothing pending, including a second reply, is ignored.
    if (!terminationPending_) return;
    terminationPending_ = false;
  }
  if (shouldTerminate) finishTermination();
}

bool NSApplication::isTerminationPending() const {
  std::lock_guard lock(mutex_);
  return terminationPending_;
}

std::optional<std::string> NSApplication::currentQuitReason() const {
  std::lock_guard lock(mutex_);
  return quitReason_;
}

bool NSApplication::sendAction(const std::string& selector) {
  if (selector == "terminate:") {
    // Reports handled whatever the delegate answers.
    terminate();
    return true;
  }
  auto d = delegate();
  return d && d->performAction(selector);
}

void NSApplication::finishTermination() {
  {
    std::lock_guard lock(mutex_);
    // With a returning test handler, later terminate calls see terminating_ and get
    // terminateLater.
    if (terminating_) return;
    terminating_ = true;
  }
  if (auto d = delegate()) d->applicationWillTerminate();
  exit(0);
}

void NSApplication::addExitHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  exitHooks_.push_back(std::move(hook));
}

void NSApplication::exit(int status) {
  std::vector<std::function<void()>> hooks;
  ExitHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list, so a second exit() runs no hooks. Hooks run outside the lock and
    // may call back in.
    hooks.swap(exitHooks_);
    handler = exitHandler_;
  }
  for (auto& hook : hooks) hook();
  if (handler) {
    handler(status);
    // Only the test application returns here; the shared one ends in _exit.
    return;
  }
  flushLog();
  // Worker threads are still running: skip the static destructors.
  ::_exit(status);
}

void NSApplication::installSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If the pipe fails, no handler is installed and the signals keep their default action.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
      NSLog(std::string("signal pipe failed: ") + std::strerror(errno));
      return;
    }
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
      for (;;) {
        unsigned char byte = 0;
        auto n = ::read(signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the reader thread.
        if (n <= 0) return;
        if (byte == SIGHUP) {
          // Daemons read their settings again on it; ours are the launch
          // arguments, which do not change.
          DispatchQueue::main()->async([] {
            NSLog("SIGHUP: nothing to read again (the settings are the launch arguments); going on");
          });
          continue;
        }
        std::string reason = signalName(byte);
        // The reason string is copied into the block.
        DispatchQueue::main()->async([reason] { NSApplication::shared().terminate(reason); });
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
  });
}

int NSApplicationMain(int argc, char** argv, std::shared_ptr<NSApplicationDelegate> delegate) {
  std::vector<std::string> list;
  // argv[0] is kept as the first element.
  for (int i = 0; i < argc; ++i) list.emplace_back(argv[i]);
  setProcessArguments(std::move(list));
  auto& application = NSApplication::shared();
  application.setDelegate(std::move(delegate));
  application.run();
}

}  // namespace platform
