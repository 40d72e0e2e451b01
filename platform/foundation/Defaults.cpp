/*
 * Stores each defaults suite as one JSON object file under a state root and serves typed reads
 * from it. load() keeps the parsed object and returns it with no system call while the
 * process-wide inotify generation still equals the one stored with it. Otherwise it compares the
 * file's device, inode, size and mtime with the cached stamp, and parses the file again when they
 * differ or the file is recent. All typed getters go through value(), so a missing, null or
 * unreadable entry gives the getter's zero. Writes take a per-suite flock, re-read the file,
 * change one key, write and fsync a temp file, rename it over the suite, then bump the generation.
 */
#include "platform/foundation/Defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "platform/foundation/Describe.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

// 16 << 20 is 16 MiB; readSuite checks it against fstat's size and again while reading, since the
// file can grow after fstat.
constexpr off_t maxFileSize = 16 << 20;  // a larger file is not a defaults suite

std::string errnoText(int code) { return std::strerror(code); }

// Creates each prefix ending before a slash, then the full path, accepting EEXIST at every step,
// so the final stat decides: for "/a/b" it tries "/a" then "/a/b", and returns false if "/a/b" is
// a regular file.
bool makeDirectories(const std::string& path) {
  std::string partial;
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t next = path.find('/', at + 1);
    partial = path.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    at = next;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error or a
// zero return stops with false.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// missing is kept apart from failed so an absent file reads as empty without logging, and a writer
// starts from an empty object without renaming anything aside.
enum class ReadResult { ok, missing, failed };

// Reads and parses the suite file; `out` is an object on success.
ReadResult readSuite(const std::string& path, nlohmann::json& out, std::string& problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::missing;
    problem = "cannot open: " + errnoText(errno);
    return ReadResult::failed;
  }
  std::string text;
  struct stat st{};
  // A file over the limit is refused before reading; if fstat fails, the check in the read loop
  // still enforces the limit.
  if (::fstat(fd, &st) == 0 && st.st_size > maxFileSize) {
    ::close(fd);
    problem = "file too large";
    return ReadResult::failed;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = "cannot read: " + errnoText(errno);
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > maxFileSize) {
      ::close(fd);
      problem = "file too large";
      return ReadResult::failed;
    }
  }
  ::close(fd);
  // With no callback and exceptions off, bad JSON gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    problem = "not valid JSON";
    return ReadResult::failed;
  }
  // A valid array or scalar is refused too, so callers can always look keys up in the result.
  if (!parsed.is_object()) {
    problem = "not a JSON object";
    return ReadResult::failed;
  }
  out = std::move(parsed);
  return ReadResult::ok;
}

void logProblem(const std::string& path, const std::string& problem) {
  NSLog("[UserDefaults] " + path + ": " + problem + "; read as empty");
}

// Only names that stay a single path component are accepted: no slash or NUL, not "." or "..", at
// most 200 bytes, because the name becomes a file name under defaults/.
bool safeSuiteName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

// NSString-style leading number: whitespace, sign, digits.
int64_t leadingInteger(const std::string& text) {
  // Skips leading whitespace and one sign, then reads digits up to the first non-digit; text with
  // no digits gives 0, and " 42abc" gives 42.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const unsigned digit = static_cast<unsigned>(text[at] - '0');
    // Tests before multiplying whether magnitude * 10 + digit would pass UINT64_MAX; once set,
    // overflow stays and later digits change nothing.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    else magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > maxPositive + 1) return std::numeric_limits<int64_t>::min();
    // A magnitude of exactly 2^63 has no positive int64_t to negate, so "-9223372036854775808"
    // maps straight to INT64_MIN.
    return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  // Too-large positive text clamps: "99999999999999999999" gives INT64_MAX.
  if (overflow || magnitude > maxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// from_chars rejects a leading plus, so it is skipped here while a minus is left for from_chars; "
// 2.5kg" gives 2.5, and no digits, a range error, infinity or NaN give 0.
double leadingDouble(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  (void)end;
  if (ec != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

// 9.2233720368547758e18 is 2^63, just above INT64_MAX, where the plain cast would be undefined, so
// values at or beyond either bound clamp; inside, the cast truncates toward zero, so -2.7 gives
// -2.
int64_t truncatedInteger(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// One inotify descriptor per process watches the folders of the suites in
// use; a thread reads the events and bumps the generation whenever a suite
// file (or its folder) changes. A read compares generations and touches no
// file while nothing changed. A forked child has no such thread: its suites
// check the file's stamp on every read.
class SuiteWatch {
 public:
  // Created on first use and never freed, because the detached reader thread keeps using it for
  // the rest of the process.
  static SuiteWatch& shared() {
    static SuiteWatch* watch = new SuiteWatch();  // never destroyed: the thread uses it
    return *watch;
  }

  // Turns false in a forked child and when the reader thread stops; callers then fall back to the
  // file stamp.
  bool active() const { return active_.load(std::memory_order_acquire); }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // Watches `file` in `folder`; the generation from which on its changes
  // count, or none when it cannot be watched.
  std::optional<uint64_t> watch(const std::string& folder, const std::string& file) {
    // One watch serves each folder, and each suite adds its file name to it, so run() ignores
    // events for other files there; the generation is read after the watch exists, so any later
    // event makes it stale.
    if (!active()) return std::nullopt;
    std::lock_guard lock(mutex_);
    int wd;
    if (auto it = byPath_.find(folder); it != byPath_.end()) {
      wd = it->second;
    } else {
      constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
      wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
      // A folder that does not exist yet cannot be watched; the caller then gets no generation and
      // checks the stamp on every read.
      if (wd < 0) return std::nullopt;
      byPath_[folder] = wd;
      folders_[wd].paths.insert(folder);
    }
    folders_[wd].files.insert(file);
    return generation();
  }

 private:
  // inotify_add_watch returns the same descriptor for one folder reached through different path
  // strings, so paths keeps every string mapped to it and forget() erases them all.
  struct Folder {
    std::set<std::string> paths;
    std::set<std::string> files;
  };

  // If inotify_init1 fails, active_ stays false and every suite checks its stamp; the atfork child
  // handler clears active_ because the child inherits the descriptor but not the reader thread.
  SuiteWatch() {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) return;
    active_.store(true);
    ::pthread_atfork(nullptr, nullptr, [] { shared().active_.store(false); });
    std::thread([this] { run(); }).detach();
  }

  // Drops the folder's entries so the next watch() for any of its paths adds a fresh watch.
  void forget(int wd) {
    auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    for (const auto& path : it->second.paths) byPath_.erase(path);
    folders_.erase(it);
  }

  // Each event record is the header plus len name bytes, hence the variable step; a read error or
  // end of data stops watching for good and bumps the generation once so every cached entry is
  // checked again.
  void run() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        active_.store(false);  // every suite checks its file from now on
        changed();
        return;
      }
      bool relevant = false;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          // On queue overflow events were lost, so the generation is bumped without knowing which
          // file changed.
          if (event->mask & IN_Q_OVERFLOW) {
            relevant = true;
            continue;
          }
          auto it = folders_.find(event->wd);
          if (it == folders_.end()) continue;
          // IN_IGNORED follows a removed watch; after a move the watch would follow the folder to
          // its new place, so it is removed explicitly.
          if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The folder is gone or elsewhere: its suites watch afresh.
            if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, event->wd);
            forget(event->wd);
            relevant = true;
          } else if (event->len > 0 && it->second.files.count(event->name)) {
            relevant = true;
          }
        }
      }
      // One bump per batch, however many events in it matched.
      if (relevant) changed();
    }
  }

  int fd_ = -1;
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> generation_{1};
  std::mutex mutex_;
  std::map<std::string, int> byPath_;
  std::map<int, Folder> folders_;
};

}  // namespace

std::string machineStoreRoot() {
  if (const char* root = std::getenv("VARDENO_ROOT"); root && *root) return root;
  return "/var/lib/vardeno";
}

// Order: the two environment overrides, the machine root when running as root, an absolute
// XDG_STATE_HOME (a relative one is ignored), then HOME, the password entry, or /tmp as base for
// .local/state.
std::string vardenoRoot() {
  if (const char* state = std::getenv("VARDENO_STATE"); state && *state) return state;
  if (const char* root = std::getenv("VARDENO_ROOT"); root && *root) return root;
  if (::geteuid() == 0) return "/var/lib/vardeno";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return std::string(state) + "/vardeno";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
  else home = "/tmp";
  return home + "/.local/state/vardeno";
}

UserDefaults::UserDefaults(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

// An unsafe name gives null rather than a path outside the defaults folder; suite("a/b") returns
// null.
std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
  if (!safeSuiteName(name)) return nullptr;
  return std::make_shared<UserDefaults>(name, vardenoRoot() + "/defaults/" + name + ".json");
}

std::shared_ptr<UserDefaults> UserDefaults::standard(const std::string& bundleId) { return suite(bundleId); }

std::shared_ptr<const nlohmann::json> UserDefaults::load() const {
  SuiteWatch& watch = SuiteWatch::shared();
  // Fast path: no relevant event since the cache was stored, so no stat or read is needed.
  if (const Fresh* fresh = freshNow()) return fresh->contents;
  // Watched before the stamp is taken: a change after it bumps the generation.
  const std::size_t slash = path_.rfind('/');
  // A path with no slash gets no watch, so its cache is never fresh and each call stats the file.
  const std::optional<uint64_t> generation =
      slash == std::string::npos ? std::nullopt
                                 : watch.watch(slash == 0 ? "/" : path_.substr(0, slash), path_.substr(slash + 1));
  // Re-parse only when the file changed. A file modified within a second of
  // the last read is always re-read: a later rewrite in the same clock tick
  // could reuse its inode, size and time stamp.
  struct stat st{};
  std::optional<FileStamp> stamp;
  if (::stat(path_.c_str(), &st) == 0) stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  std::lock_guard lock(mutex_);
  // Worked case: a file with mtime 100 cached at second 101 fails 100 + 1 < 101, so it is parsed
  // again on each call until a parse at second 102 or later.
  if (stamp && stamp == cachedStamp_ && stamp->mtime.tv_sec + 1 < cachedAt_) {
    cachedLocked(generation);
    return cached_;
  }
  // cachedAt_ is zero only before the first load, so after that a still-missing file costs a stat
  // but no read.
  if (!stamp && !cachedStamp_ && cachedAt_ != 0) {
    cachedLocked(generation);  // still no file
    return cached_;
  }
  nlohmann::json parsed = nlohmann::json::object();
  std::string problem;
  // A failed read logs once per file stamp and serves an empty object; a missing file yields empty
  // without logging.
  if (stamp && readSuite(path_, parsed, problem) == ReadResult::failed) {
    if (stamp != loggedStamp_) logProblem(path_, problem);  // once per version of the file
    loggedStamp_ = stamp;
    parsed = nlohmann::json::object();
  }
  // A new shared object replaces the old one, so callers holding an earlier result keep an
  // unchanged snapshot.
  cached_ = std::make_shared<const nlohmann::json>(std::move(parsed));
  cachedStamp_ = stamp;
  cachedAt_ = ::time(nullptr);
  cachedLocked(generation);
  return cached_;
}

void UserDefaults::cachedLocked(std::optional<uint64_t> generation) const {
  // With no generation fresh_ is cleared, so freshNow() falls through to the stamp check on every
  // call.
  fresh_.store(generation ? std::make_shared<const Fresh>(Fresh{*generation, cached_}) : nullptr);
}

const UserDefaults::Fresh* UserDefaults::freshNow() const {
  SuiteWatch& watch = SuiteWatch::shared();
  // Returns the cache only while watching works and no relevant event has been counted since it
  // was stored.
  if (!watch.active()) return nullptr;
  const uint64_t generation = watch.generation();
  const Fresh* fresh = fresh_.read();
  return fresh && fresh->generation == generation ? fresh : nullptr;
}

// Tells a caller holding a pointer from an earlier load, without touching the file, whether it is
// still current; false whenever watching is off.
bool UserDefaults::unchangedSince(const nlohmann::json* contents) const {
  const Fresh* fresh = freshNow();
  return fresh && fresh->contents.get() == contents;
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
  auto all = load();
  auto it = all->find(key);
  // A stored JSON null reads the same as an absent key.
  if (it == all->end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool UserDefaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  // Strings compare case-insensitively: "YES" and "True" are true, "2" and "on" are false; numbers
  // are true when non-zero.
  if (v->is_string()) {
    std::string text = v->get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true" || text == "yes" || text == "1";
  }
  return false;
}

int64_t UserDefaults::integer(const std::string& key) const {
  auto v = value(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Unsigned values above INT64_MAX clamp to it; floats go through truncatedInteger, so 3.9
    // gives 3.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return truncatedInteger(v->get<double>());
  if (v->is_string()) return leadingInteger(v->get<std::string>());
  return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return leadingDouble(v->get<std::string>());
  return 0;
}

std::optional<nlohmann::json> UserDefaults::dictionary(const std::string& key) const {
  auto v = value(key);
  // A value of another type gives nullopt, not an empty container; the same holds for array().
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> UserDefaults::array(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_array()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const { return value(key); }

nlohmann::json UserDefaults::dictionaryRepresentation() const { return *load(); }

bool UserDefaults::set(const std::string& key, const nlohmann::json& value) {
  // A null value removes the key instead of storing null.
  return update(key, value.is_null() ? nullptr : &value);
}

bool UserDefaults::remove(const std::string& key) { return update(key, nullptr); }

bool UserDefaults::update(const std::string& key, const nlohmann::json* value) {
  const std::string directory = path_.substr(0, path_.rfind('/'));
  auto fail = [&](const std::string& what) {
    NSLog("[UserDefaults] " + path_ + ": cannot write \"" + key + "\": " + what);
    return false;
  };
  if (!makeDirectories(directory)) return fail("cannot create " + directory + ": " + errnoText(errno));

  // One writer at a time across processes; readers never need the lock.
  const std::string lockPath = path_ + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail("cannot open " + lockPath + ": " + errnoText(errno));
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(lockFd);
      return fail("cannot lock: " + errnoText(err));
    }
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the flock
  } unlock{lockFd};

  // The file is read again under the lock so each writer, in any process, applies its key to the
  // latest contents.
  nlohmann::json all = nlohmann::json::object();
  std::string problem;
  switch (readSuite(path_, all, problem)) {
    case ReadResult::ok:
    case ReadResult::missing:
      break;
    case ReadResult::failed:
      // Keep the unreadable file for inspection instead of losing it.
      logProblem(path_, problem);
      ::rename(path_.c_str(), (path_ + ".corrupt").c_str());
      all = nlohmann::json::object();
      break;
  }
  if (value) all[key] = *value;
  else all.erase(key);

  const std::string text = jsonText(all, 2) + "\n";

  static std::atomic<unsigned> sequence{0};
  // The pid and a process-wide counter keep temp names apart across processes and threads, and
  // O_EXCL refuses a leftover file of the same name.
  const std::string temp = path_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + temp + ": " + errnoText(errno));
  ::fchmod(fd, 0600);  // whatever the umask
  // The data is flushed before the rename so the renamed file holds it, and errno is saved before
  // close can change it.
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  // rename swaps the suite in one step, so readers see the old or the new file, never a partial
  // one; on failure the temp file is removed.
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temp.c_str());
    return fail(errnoText(err));
  }
  SuiteWatch::shared().changed();  // this process's readers see it at once
  return true;
}

}  // namespace platform
