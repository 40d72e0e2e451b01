/*
 * Watches one preferences file with inotify on its folder, or on the nearest existing ancestor
 * while the folder is missing, and re-places the watches as folders appear or go away. `start`
 * runs `loop` on a thread. The loop waits on an eventfd, which `stop` and `reread` write to, and
 * on the inotify descriptor, falling back to timed polling whenever watching or reading is not
 * possible. Each relevant change goes to `check`. `check` reads the whole file and calls the
 * handler only when its content or presence differs from what was last reported, keeping the
 * current state through failed reads and invalid content.
 */
#include "platform/host/ProviderPreferencesWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

// Changes of the file, and of the folder itself (removed, moved away).
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder on the way to it appearing, or the ancestor going away.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the watch is no longer valid and must be placed again.
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

ProviderPreferencesWatcher::ProviderPreferencesWatcher(std::string path, Handler handler,
                                                       std::chrono::milliseconds recheck)
    : path_(std::move(path)), handler_(std::move(handler)), recheck_(recheck) {
  const std::filesystem::path file(path_);
  folder_ = file.parent_path().string();
  fileName_ = file.filename().string();
  // A bare file name such as "prefs.json" is watched in the current folder.
  if (folder_.empty()) folder_ = ".";
}

ProviderPreferencesWatcher::~ProviderPreferencesWatcher() { stop(); }

void ProviderPreferencesWatcher::start() {
  // A second `start` while the thread runs does nothing.
  if (thread_.joinable()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  stopping_ = false;
  // May fail with -1. The loop then falls back to timed polling and notices `stopping_` on its
  // next turn.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
}

void ProviderPreferencesWatcher::stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up so that the loop sees it as soon as `poll` returns.
  stopping_ = true;
  uint64_t one = 1;
  if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
  // Joined before the descriptors are closed, so the thread never uses a closed descriptor.
  thread_.join();
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (stopFd_ >= 0) close(stopFd_);
  inotifyFd_ = stopFd_ = -1;
  folderWatch_ = ancestorWatch_ = -1;
  watching_ = false;
}

void ProviderPreferencesWatcher::reread() {
  // Set before the wake-up so that the loop finds the flag when `poll` returns.
  rereadWanted_ = true;
  uint64_t one = 1;
  if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
}

void ProviderPreferencesWatcher::watch() {
  watching_ = false;
  if (inotifyFd_ < 0) inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) return;
  // Old watches are removed before new ones are placed, so events from them are no longer
  // expected. Any that were already queued are filtered out by `concerns`.
  for (int* wd : {&folderWatch_, &ancestorWatch_}) {
    if (*wd >= 0) inotify_rm_watch(inotifyFd_, *wd);
    *wd = -1;
  }
  ancestorChild_.clear();
  // A folder that appears while the ancestor's watch is placed is seen by
  // the next turn; a few turns settle any race.
  for (int turn = 0; turn < 8; ++turn) {
    folderWatch_ = inotify_add_watch(inotifyFd_, folder_.c_str(), kFolderEvents);
    if (folderWatch_ >= 0) {
      watching_ = true;
      return;
    }
    // Any other error leaves `watching_` false, which makes the loop poll on a timer and call
    // `watch` again on every turn.
    if (errno != ENOENT && errno != ENOTDIR) return;
    std::filesystem::path below(folder_);
    // Climbs from the folder's parent upward until a watch can be placed. For folder /a/b/c where
    // only /a exists, /a/b fails with ENOENT, /a succeeds, and `ancestorChild_` becomes "b".
    for (auto above = below.parent_path(); !above.empty(); below = above, above = above.parent_path()) {
      ancestorWatch_ = inotify_add_watch(inotifyFd_, above.c_str(), kAncestorEvents);
      if (ancestorWatch_ >= 0) {
        ancestorChild_ = below.filename().string();
        break;
      }
      // Also stops when the file-system root itself cannot be watched. A relative path whose
      // parents run out leaves the loop with no ancestor watch.
      if ((errno != ENOENT && errno != ENOTDIR) || above == above.parent_path()) return;
    }
    if (ancestorWatch_ < 0) return;
    // The child still missing means the ancestor's watch will report it appearing. If it appeared
    // meanwhile, that event may be lost, so the watch is dropped and the turn retried. After eight
    // such turns, `watching_` stays false.
    if (access(below.c_str(), F_OK) != 0) {
      watching_ = true;
      return;
    }
    inotify_rm_watch(inotifyFd_, ancestorWatch_);
    ancestorWatch_ = -1;
  }
}

bool ProviderPreferencesWatcher::concerns(const inotify_event& event) const {
  // An overflowed queue may have lost any event, so it always counts.
  if (event.mask & IN_Q_OVERFLOW) return true;
  if (event.wd != folderWatch_ && event.wd != ancestorWatch_) return false;
  if (event.mask & kGone) return true;
  const std::string& name = event.wd == folderWatch_ ? fileName_ : ancestorChild_;
  // Folder events count only for the preferences file, and ancestor events only for the next
  // folder on the way down.
  return event.len > 0 && name == event.name;
}

void ProviderPreferencesWatcher::loop() {
  // Aligned so that the records read into it can be viewed as `inotify_event`.
  alignas(inotify_event) char events[4096];
  watch();
  check();
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    // Without a stop event (descriptors were used up at start) it looks
    // at the stop flag on each turn.
    const bool timed = !watching_ || readFailed_ || stopFd_ < 0;
    // With `poll`, an entry whose descriptor is negative gets no events, so a missing eventfd or
    // inotify descriptor just leaves that entry silent.
    const int ready = poll(fds, 2, timed ? static_cast<int>(recheck_.count()) : -1);
    if (stopping_) return;
    if (fds[0].revents) {
      uint64_t count = 0;
      (void)!read(stopFd_, &count, sizeof count);
    }
    // Without the event descriptor a reread waits for the next turn.
    if (rereadWanted_.exchange(false)) check(true);
    // A wake-up from `stop` or `reread` with nothing else ready needs no further check.
    if (fds[0].revents && ready == 1) continue;
    if (ready < 0 && errno != EINTR) {
      NSLog(std::string("[NEHost] cannot watch DNS proxy preferences ") + path_ + ": " + std::strerror(errno));
      return;
    }
    // A timeout counts as a possible change, which covers the cases polled on a timer.
    bool changed = ready == 0, rewatch = !watching_;
    if (ready > 0 && fds[1].revents) {
      ssize_t n;
      // The descriptor is non-blocking, so this drains every queued event and ends when none are
      // left.
      while ((n = read(inotifyFd_, events, sizeof events)) > 0) {
        for (char* at = events; at < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (concerns(*event)) {
            changed = true;
            // Any event on the ancestor watch, or the folder watch going away or overflowing,
            // means the watches must be placed again.
            if (event->wd != folderWatch_ || (event->mask & (kGone | IN_Q_OVERFLOW))) rewatch = true;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
    }
    if (rewatch) watch();
    if (changed || rewatch) check();
  }
}

namespace {

enum class ReadResult { text, missing, failed };

// The whole file, told apart from a missing one and from a failed read.
ReadResult readWhole(const std::string& path, std::string& text, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a folder on its path that is not a directory, counts as missing rather
    // than failed.
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::missing;
    error = std::strerror(errno);
    return ReadResult::failed;
  }
  text.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = std::strerror(errno);
      close(fd);
      return ReadResult::failed;
    }
  }
  close(fd);
  return ReadResult::text;
}

}  // namespace

void ProviderPreferencesWatcher::check(bool again) {
  std::string text, error;
  // A reread logs the current error again even when it is the one already reported.
  if (again) lastError_.clear();
  ReadResult result = readWhole(path_, text, error);
  readFailed_ = result == ReadResult::failed;
  std::optional<ProviderPreferences> preferences;
  if (result == ReadResult::text) {
    // Identical text was handled before, whatever it parsed to, so the handler is not called
    // again.
    if (reported_ && lastText_ == text) {
      lastError_.clear();
      if (again) NSLog("[NEHost] DNS proxy preferences " + path_ + " read again: unchanged");
      return;
    }
    preferences = ProviderPreferences::parse(text, &error);
    if (!preferences) error = "not valid preferences: " + error;
  }
  // A missing file is not a failure: it falls through and reports empty preferences.
  if (result == ReadResult::failed || (result == ReadResult::text && !preferences)) {
    // Keeps what runs now: a half-written file or a passing shortage of
    // descriptors must not switch filtering off. A failed read is tried
    // again on a timer; new content comes with an event.
    if (error != lastError_) {
      NSLog("[NEHost] cannot use DNS proxy preferences " + path_ + ": " + error +
            "; keeping the current state and trying again");
      lastError_ = error;
    }
    return;
  }
  lastError_.clear();
  std::optional<std::string> current;
  if (result == ReadResult::text) current = std::move(text);
  // `lastText_` is empty after a missing file was reported, so a second missing read also ends
  // here. The first call always reaches the handler because `reported_` starts false.
  if (reported_ && current == lastText_) {
    if (again) NSLog("[NEHost] DNS proxy preferences " + path_ + " read again: still missing");
    return;
  }
  reported_ = true;
  lastText_ = std::move(current);
  handler_(std::move(preferences));
}

}  // namespace platform
