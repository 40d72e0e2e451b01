#include "platform/host/SocketOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/host/bpf/UdpSenderRecord.h"

namespace platform {
namespace {


bool readSmallFile(const std::string& path, std::string& out, size_t limit = 4096) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(limit);
  ssize_t n = read(fd, out.data(), limit);
  close(fd);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::string SocketOwner::executablePathFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced since the start
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link);
}

namespace {

// The executable behind a /proc/.../exe link; empty if it cannot be read
// (a thread that has exited, a process that has ended).
std::string executableAt(const std::string& link) {
  char path[4096];
  ssize_t n = readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return {};
  return SocketOwner::executablePathFromLink(std::string_view(path, static_cast<size_t>(n)));
}

}  // namespace

// Never a name the process gives itself: the threads of a group share one
// executable, so a leader that has exited is read through another thread.
std::string SocketOwner::processIdentity(long pid, uint32_t tid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string identity = executableAt(base + "/exe");
  if (!identity.empty()) return identity;
  if (tid != 0) {
    identity = executableAt(base + "/task/" + std::to_string(tid) + "/exe");
    if (!identity.empty()) return identity;
  }
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (!isNumber(entry->d_name)) continue;
      identity = executableAt(base + "/task/" + entry->d_name + "/exe");
      if (!identity.empty()) break;
    }
    closedir(tasks);
  }
  return identity;
}

// sock_diag replies are immediate: a socket serves one look-up at a time.
class SocketOwner::Netlink {
 public:
  Netlink() {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ >= 0) {
      timeval tv{0, 200'000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Netlink() {
    if (fd_ >= 0) close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  int fd() const { return fd_; }
  uint32_t nextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

SocketOwner::Source SocketOwner::sourceFromKnob(const char* value) {
  return value && std::string_view(value) == "proc" ? Source::proc : Source::automatic;
}

SocketOwner::SocketOwner(Source source) {
  if (source == Source::automatic) source = sourceFromKnob(std::getenv("VARDENO_SOCKET_OWNER"));
  if (source == Source::proc) {
    recordUnavailable_ = "VARDENO_SOCKET_OWNER=proc";
  } else {
    record_ = UdpSenderRecord::shared(recordUnavailable_);
  }
  static std::once_flag logged;
  std::call_once(logged, [this] {
    if (record_) NSLog("[SocketOwner] socket owners from the kernel's record of UDP senders");
    else NSLog("[SocketOwner] socket owners from /proc: " + recordUnavailable_);
  });
}

namespace {
// Set on a look-up thread whose owner was destroyed on it.
thread_local bool lookupsThreadOwnerGone = false;
}  // namespace

SocketOwner::~SocketOwner() {
  std::deque<PendingLookup> left;
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (lookupThread_.joinable()) {
    if (lookupThread_.get_id() == std::this_thread::get_id()) {
      // A callback's captures held the last reference: the look-up thread
      // ends without touching this owner again.
      lookupsThreadOwnerGone = true;
      lookupThread_.detach();
    } else {
      lookupThread_.join();
    }
  }
  left.swap(queue_);
  for (auto& lookup : left) lookup.done({});  // nothing waits for ever
  for (auto& slot : netlinkSlots_) delete slot.exchange(nullptr);
  for (auto& [tgid, known] : knownSenders_) close(known.pidfd);
}

void SocketOwner::udpSocketOwnerAsync(const SocketAddress& client, const SocketAddress& server, OwnerCallback done) {
  {
    std::lock_guard lock(queueMutex_);
    if (!stopping_ && queue_.size() < kMaxQueuedLookups) {
      if (!lookupThread_.joinable()) lookupThread_ = std::thread([this] { serveLookups(); });
      queue_.push_back(PendingLookup{client, server, std::move(done)});
      done = nullptr;
    }
  }
  if (!done) {
    queueReady_.notify_one();
    return;
  }
  lookupsDropped_.fetch_add(1, std::memory_order_relaxed);
  done({});
}

void SocketOwner::serveLookups() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    PendingLookup lookup = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::string identity = udpSocketOwner(lookup.client, lookup.server);
    lookup.done(std::move(identity));
    lookup = PendingLookup{};  // the callback's captures go before the lock
    if (lookupsThreadOwnerGone) return;  // they took the owner with them
    lock.lock();
  }
}

namespace {

// Where a thread starts looking for a free slot: threads spread over them.
size_t preferredSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

std::unique_ptr<SocketOwner::Netlink> SocketOwner::takeNetlink() {
  const size_t start = preferredSlot();
  for (size_t i = 0; i < netlinkCount_; ++i) {
    if (Netlink* netlink = netlinkSlots_[(start + i) % netlinkCount_].exchange(nullptr))
      return std::unique_ptr<Netlink>(netlink);
  }
  // Opened only when every kept one is lent: opening the whole set at once
  // took every free descriptor for good when they ran short.
  return std::make_unique<Netlink>();
}

void SocketOwner::returnNetlink(std::unique_ptr<Netlink> netlink) {
  if (netlink->fd() < 0) return;  // opened when descriptors ran out: try anew next time
  const size_t start = preferredSlot();
  for (size_t i = 0; i < netlinkCount_; ++i) {
    Netlink* empty = nullptr;
    if (netlinkSlots_[(start + i) % netlinkCount_].compare_exchange_strong(empty, netlink.get())) {
      netlink.release();
      return;
    }
  }
}

std::shared_ptr<SocketOwner> SocketOwner::system() {
  static auto owner = std::make_shared<SocketOwner>();
  return owner;
}

std::optional<uint64_t> SocketOwner::udpSocketInode(const SocketAddress& client, const SocketAddress& server) {
  auto socket = udpSocketDiag(client, server);
  if (!socket) return std::nullopt;
  return socket->inode;
}

std::optional<SocketOwner::DiagSocket> SocketOwner::udpSocketDiag(const SocketAddress& asked,
                                                                  const SocketAddress& server) {
  // ::ffff:a.b.c.d came as an IPv4 datagram, from an IPv4 socket or a dual-stack one.
  const SocketAddress client = asked.unmapped();
  if (client.family() != AF_INET && client.family() != AF_INET6) return std::nullopt;
  auto lease = takeNetlink();
  struct GiveBack {
    SocketOwner* owner;
    std::unique_ptr<Netlink>& lease;
    ~GiveBack() { owner->returnNetlink(std::move(lease)); }
  } giveBack{this, lease};
  Netlink& netlink = *lease;
  if (netlink.fd() < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  const uint32_t seq = netlink.nextSeq();
  message.header.nlmsg_seq = seq;
  auto& r = message.request;
  r.sdiag_family = static_cast<uint8_t>(client.family());
  r.sdiag_protocol = IPPROTO_UDP;
  r.idiag_states = ~0U;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel finds the socket that would receive a datagram from `server`
  // to `client`: src is the peer, dst the client socket's own address.
  SocketAddress peer = server.unmapped();
  if (peer.family() != client.family() || peer.isUnspecified()) {
    peer = client;
    peer.setPort(server.port());
  }
  r.id.idiag_sport = htons(peer.port());
  r.id.idiag_dport = htons(client.port());
  if (client.family() == AF_INET) {
    std::memcpy(r.id.idiag_src, &reinterpret_cast<const sockaddr_in*>(peer.sockaddrPtr())->sin_addr, 4);
    std::memcpy(r.id.idiag_dst, &reinterpret_cast<const sockaddr_in*>(client.sockaddrPtr())->sin_addr, 4);
  } else {
    std::memcpy(r.id.idiag_src, &reinterpret_cast<const sockaddr_in6*>(peer.sockaddrPtr())->sin6_addr, 16);
    std::memcpy(r.id.idiag_dst, &reinterpret_cast<const sockaddr_in6*>(client.sockaddrPtr())->sin6_addr, 16);
  }

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  for (int attempts = 0; attempts < 4; ++attempts) {
    ssize_t n = recv(netlink.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    size_t remaining = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer);
         remaining >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= remaining;) {
      if (h->nlmsg_seq == seq) {  // else a late reply to an earlier request
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
          auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
          if (diag->idiag_inode == 0) return std::nullopt;
          return DiagSocket{diag->idiag_inode,
                            static_cast<uint64_t>(diag->id.idiag_cookie[0]) |
                                static_cast<uint64_t>(diag->id.idiag_cookie[1]) << 32};
        }
      }
      const size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= remaining) break;
      remaining -= step;
      h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
    }
  }
  return std::nullopt;
}

namespace {

std::vector<long> listProcesses() {
  std::vector<long> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc))
      if (isNumber(entry->d_name)) pids.push_back(std::strtol(entry->d_name, nullptr, 10));
    closedir(proc);
  }
  // Newest processes first: a socket not yet known most often belongs to one.
  std::sort(pids.rbegin(), pids.rend());
  return pids;
}

// The socket inode behind /proc/PID/fd/FD, if it is a socket.
std::optional<uint64_t> socketInodeAt(const std::string& fdPath) {
  char link[64];
  ssize_t n = readlink(fdPath.c_str(), link, sizeof link - 1);
  if (n <= 9 || std::memcmp(link, "socket:[", 8) != 0) return std::nullopt;
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(link + 8, link + n, inode);
  if (ec != std::errc() || end >= link + n || *end != ']') return std::nullopt;
  return inode;
}

}  // namespace

SocketOwner::ProcessScan SocketOwner::scanProcess(long pid, uint64_t wanted) {
  ProcessScan scan;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string fdDir = base + "/fd/";
  DIR* fds = opendir(fdDir.c_str());
  if (!fds) {
    scan.gone = errno == ENOENT;
    return scan;
  }
  std::string path = fdDir;
  while (dirent* entry = readdir(fds)) {
    if (!isNumber(entry->d_name)) continue;
    path.resize(fdDir.size());
    path += entry->d_name;
    auto inode = socketInodeAt(path);
    if (!inode) continue;
    const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    scan.sockets.push_back(Held{*inode, fd});
    if (*inode == wanted) scan.wantedFd = fd;
  }
  closedir(fds);
  if (scan.wantedFd >= 0) scan.identity = processIdentity(pid);
  return scan;
}

SocketOwner::Stats SocketOwner::stats() const {
  std::lock_guard lock(mutex_);
  Stats stats = stats_;
  stats.senderHits = senderHits_.load(std::memory_order_relaxed);
  stats.senderMisses = senderMisses_.load(std::memory_order_relaxed);
  stats.lookupsDropped = lookupsDropped_.load(std::memory_order_relaxed);
  stats.portHits = portHits_.load(std::memory_order_relaxed);
  return stats;
}

std::optional<uint64_t> SocketOwner::processStartTicks(long pid) {
  std::string stat;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", stat, 1024)) return std::nullopt;
  // "pid (comm) state ppid ...": the start time is the 20th field after the
  // command name, which may itself hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 0; field < 20; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    if (field == 19) break;
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
  }
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(stat.data() + at, stat.data() + stat.size(), ticks);
  if (ec != std::errc() || (end != stat.data() + stat.size() && *end != ' ')) return std::nullopt;
  return ticks;
}

namespace {

// The clock the kernel's record uses.
uint64_t bootTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

std::string SocketOwner::identityOfSender(const UdpSenderRecord::Sender& sender) {
  static const uint64_t nsPerTick = 1'000'000'000ULL / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  const uint64_t sentTick = sender.boottime / nsPerTick;
  int stale = -1;
  {
    // Shared: every worker reads this on each new flow.
    std::shared_lock lock(sendersMutex_);
    auto it = knownSenders_.find(sender.tgid);
    if (it != knownSenders_.end()) {
      KnownSender& known = it->second;
      if (known.execId == sender.execId && known.startTicks <= sentTick) {
        // Alive since it started and after the record: the pid was its at the send.
        if (sender.boottime <= known.aliveAt.load(std::memory_order_relaxed)) return known.identity;
        const uint64_t before = bootTimeNs();
        pollfd ended{known.pidfd, POLLIN, 0};
        if (poll(&ended, 1, 0) == 0) {
          uint64_t seen = known.aliveAt.load(std::memory_order_relaxed);
          while (seen < before && !known.aliveAt.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
          }
          return known.identity;
        }
      }
      stale = known.pidfd;
    }
  }
  if (stale >= 0) {
    std::lock_guard lock(sendersMutex_);
    auto it = knownSenders_.find(sender.tgid);
    if (it != knownSenders_.end() && it->second.pidfd == stale) {
      close(stale);
      knownSenders_.erase(it);
    }
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(sender.tgid), 0));
  std::string identity = processIdentity(sender.tgid, sender.tid);
  // Read after the pidfd and the identity: a process there that started
  // before the send is the sender, and was when both were taken. Otherwise
  // the sender has ended (its pid may be another's now): unknown.
  auto started = processStartTicks(sender.tgid);
  if (!started || *started > sentTick || identity.empty()) {
    if (pidfd >= 0) close(pidfd);
    return {};
  }
  if (pidfd >= 0) {
    std::lock_guard lock(sendersMutex_);
    if (knownSenders_.size() >= kMaxKnownSenders) {
      for (auto& [tgid, known] : knownSenders_) close(known.pidfd);
      knownSenders_.clear();
    }
    auto [it, added] = knownSenders_.try_emplace(sender.tgid, pidfd, *started, sender.execId, identity);
    if (!added) close(pidfd);  // another look-up took it meanwhile
  }
  return identity;
}

void SocketOwner::recordLocked(long pid, const ProcessScan& scan) {
  ++stats_.processScans;
  // Entries are confirmed before use: a full table is simply started over.
  if (inodeToHolder_.size() + scan.sockets.size() > kMaxTableEntries) inodeToHolder_.clear();
  for (const Held& held : scan.sockets) inodeToHolder_[held.inode] = Holder{pid, held.fd};
  if (scan.wantedFd >= 0 && !scan.identity.empty()) rememberOwnerLocked(pid, scan.wantedFd);
}

void SocketOwner::rememberOwnerLocked(long pid, int fd) {
  auto it = std::find_if(recentOwners_.begin(), recentOwners_.end(), [&](const RecentOwner& r) { return r.pid == pid; });
  RecentOwner owner{pid, {}};
  if (it != recentOwners_.end()) {
    owner = std::move(*it);
    recentOwners_.erase(it);
  }
  // The descriptor number a process used for its last DNS socket is most
  // often the one its next gets.
  auto& hints = owner.hintFds;
  hints.erase(std::remove(hints.begin(), hints.end(), fd), hints.end());
  hints.insert(hints.begin(), fd);
  if (hints.size() > kHintFds) hints.resize(kHintFds);
  recentOwners_.insert(recentOwners_.begin(), std::move(owner));
  if (recentOwners_.size() > kRecentOwners) recentOwners_.resize(kRecentOwners);
}

std::optional<std::string> SocketOwner::confirmedOwner(uint64_t inode) {
  Holder holder;
  {
    std::lock_guard lock(mutex_);
    auto it = inodeToHolder_.find(inode);
    if (it == inodeToHolder_.end()) return std::nullopt;
    holder = it->second;
  }
  // A socket handed on, or a process that has exec'd: read now.
  if (socketInodeAt("/proc/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd)) == inode) {
    std::string identity = processIdentity(holder.pid);
    if (!identity.empty()) return identity;
  }
  std::lock_guard lock(mutex_);
  auto it = inodeToHolder_.find(inode);
  if (it != inodeToHolder_.end() && it->second.pid == holder.pid && it->second.fd == holder.fd) {
    inodeToHolder_.erase(it);
    ++stats_.indexMisses;
  }
  return std::nullopt;
}

std::string SocketOwner::processNameOfSocketInode(uint64_t wanted) {
  if (auto name = confirmedOwner(wanted)) return *name;
  std::vector<RecentOwner> recent;
  {
    std::lock_guard lock(mutex_);
    recent = recentOwners_;
  }
  // No lock is held while /proc is read: the steps below only collect, and
  // what they found is merged under the lock afterwards.
  auto found = [&](long pid, ProcessScan& scan) -> std::string {
    std::lock_guard lock(mutex_);
    recordLocked(pid, scan);
    return scan.identity;
  };

  // 1. The descriptors where recent owners kept their last DNS sockets.
  for (const auto& owner : recent) {
    const std::string fdDir = "/proc/" + std::to_string(owner.pid) + "/fd/";
    for (int fd : owner.hintFds) {
      if (socketInodeAt(fdDir + std::to_string(fd)) != wanted) continue;
      ProcessScan scan;
      scan.sockets.push_back(Held{wanted, fd});
      scan.wantedFd = fd;
      scan.identity = processIdentity(owner.pid);
      if (scan.identity.empty()) continue;
      std::lock_guard lock(mutex_);
      --stats_.processScans;  // one descriptor, not a table
      ++stats_.hintHits;
      recordLocked(owner.pid, scan);
      return scan.identity;
    }
  }
  // 2. The whole descriptor tables of recent owners.
  std::unordered_set<long> scanned;
  for (const auto& owner : recent) {
    scanned.insert(owner.pid);
    ProcessScan scan = scanProcess(owner.pid, wanted);
    if (scan.wantedFd >= 0 && !scan.identity.empty()) return found(owner.pid, scan);
    std::lock_guard lock(mutex_);
    recordLocked(owner.pid, scan);
    if (scan.gone) {
      // An ended process (a stub resolver run per query) is no hint any more.
      std::erase_if(recentOwners_, [&](const RecentOwner& r) { return r.pid == owner.pid; });
    }
  }
  // 3. Processes the last walk did not see; 4. every other process, one
  // walk at a time (a look-up that finds a walk running waits for it).
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<long> pids = listProcesses();
    bool walkAll = false;
    if (auto name = confirmedOwner(wanted)) return *name;
    {
      std::unique_lock lock(mutex_);
      if (pass == 1) {
        if (walking_) {
          walkDone_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !walking_; });
          lock.unlock();
          if (auto name = confirmedOwner(wanted)) return *name;
          lock.lock();
        }
        if (walking_ || std::chrono::steady_clock::now() - lastFailedWalk_ < kMinRescanInterval) return {};
        walking_ = true;
        walkAll = true;
        ++stats_.fullWalks;
      }
    }
    std::optional<std::string> result;
    for (long pid : pids) {
      if (scanned.contains(pid)) continue;
      if (!walkAll) {
        std::lock_guard lock(mutex_);
        if (knownPids_.contains(pid)) continue;
      }
      scanned.insert(pid);
      ProcessScan scan = scanProcess(pid, wanted);
      std::lock_guard lock(mutex_);
      recordLocked(pid, scan);
      if (scan.wantedFd >= 0 && !scan.identity.empty()) {
        result = scan.identity;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    knownPids_.insert(pids.begin(), pids.end());
    if (walkAll) {
      // What a whole walk saw is the index now: processes that ended drop out.
      if (!result) {
        knownPids_ = std::unordered_set<long>(pids.begin(), pids.end());
        lastFailedWalk_ = std::chrono::steady_clock::now();
      }
      walking_ = false;
      walkDone_.notify_all();
    }
    if (result) return *result;
  }
  return {};
}

std::string SocketOwner::udpSocketOwner(const SocketAddress& client, const SocketAddress& server) {
  if (auto identity = quickUdpSocketOwner(client, server)) return *identity;
  auto socket = udpSocketDiag(client, server);
  if (!socket) return {};
  return processNameOfSocketInode(socket->inode);
}

std::optional<UdpSenderRecord::Sender> SocketOwner::portSender(const SocketAddress& client) const {
  // ::ffff:a.b.c.d came as an IPv4 datagram.
  const SocketAddress source = client.unmapped();
  if (source.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(source.sockaddrPtr());
    return record_->portSender(false, source.port(), &in->sin_addr);
  }
  if (source.family() != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source.sockaddrPtr());
  return record_->portSender(true, source.port(), &in6->sin6_addr);
}

std::optional<std::string> SocketOwner::quickUdpSocketOwner(const SocketAddress& client, const SocketAddress& server) {
  if (!record_) return std::nullopt;
  if (auto sender = portSender(client)) {
    std::string identity = identityOfSender(*sender);
    if (!identity.empty()) {
      portHits_.fetch_add(1, std::memory_order_relaxed);
      senderHits_.fetch_add(1, std::memory_order_relaxed);
      return identity;
    }
  }
  auto socket = udpSocketDiag(client, server);
  if (!socket) return std::string();
  auto sender = record_->lastSender(socket->cookie);
  std::string identity = sender && sender->tgid != 0 ? identityOfSender(*sender) : std::string();
  if (identity.empty()) {
    // It has not sent since the record was loaded, or its sender has ended.
    senderMisses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  senderHits_.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

}  // namespace platform
