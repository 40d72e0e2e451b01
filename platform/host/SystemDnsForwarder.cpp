/*
 * Forwards DNS queries to the system DNS, or to another given resolver, and relays each matching
 * answer back to its client. On the caller's thread, forwardOne checks the query and opens a
 * connected socket. It takes a slot from a fixed pool under mutex_, sends with a random ID, and
 * puts the slot on an expiry list, oldest first. One receive thread waits in epoll on those
 * sockets and on an eventfd that both stops it and wakes it to recompute its deadline. drain
 * matches answers to their slot and restores the client's ID; expiry frees the slot and closes its
 * socket.
 */
#include "platform/host/SystemDnsForwarder.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/foundation/Log.h"
#include "platform/network/DatagramSend.h"
#include "platform/network/OwnSockets.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Size of the DNS header; the ID is bytes 0-1, the flags are bytes 2-3 and the question count is
// bytes 4-5.
constexpr size_t kHeader = 12;

// A one-byte or failed read falls back to std::random_device, truncated to 16 bits; only EINTR
// retries getrandom.
uint16_t randomId() {
  uint16_t id = 0;
  for (;;) {
    const ssize_t n = getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id)) return id;
    if (n < 0 && errno == EINTR) continue;
    return static_cast<uint16_t>(std::random_device{}());
  }
}

// The one question of a DNS message: its name in lower case, then type and
// class, as on the wire. False when the message has no single, well-formed
// question (the first name of a message cannot be compressed).
bool questionOf(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  // Rejects any message whose question count is not exactly one.
  if (size < kHeader || (data[4] << 8 | data[5]) != 1) return false;
  out.clear();
  size_t at = kHeader;
  // Counts the root byte up front, so "a.b" (1 a 1 b 0) comes to 1+2+2 = 5 against the 255 limit.
  size_t nameLength = 1;
  for (;;) {
    if (at >= size) return false;
    const uint8_t label = data[at];
    if (label == 0) break;
    // A compression pointer has its top two bits set (192 or more), so this test rejects it as
    // well as any label that runs past the end.
    if (label > 63 || at + 1 + label > size) return false;
    nameLength += 1 + label;
    if (nameLength > 255) return false;
    out.push_back(label);
    for (size_t i = at + 1; i <= at + label; ++i) {
      const uint8_t c = data[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c);
    }
    at += 1 + label;
  }
  // Needs the zero byte at `at` plus two bytes of type and two of class.
  if (at + 5 > size) return false;
  out.insert(out.end(), data + at, data + at + 5);  // the root label, type, class
  return true;
}

// Tests the QR bit: set in answers, clear in queries.
bool isResponse(const uint8_t* data) { return (data[2] & 0x80) != 0; }

// Generation in the high 32 bits, index in the low 32; UINT64_MAX is kept for the eventfd.
uint64_t eventData(uint32_t index, uint32_t generation) { return static_cast<uint64_t>(generation) << 32 | index; }

}  // namespace

SystemDnsForwarder::SystemDnsForwarder(SocketAddress systemDns, Limits limits)
    : systemDns_(systemDns), limits_(limits), slots_(limits.maxInFlight) {
  // Builds the free list so that slot 0 is taken first and each slot's nextFree names the next
  // higher one; the last is -1.
  for (size_t i = slots_.size(); i-- > 0;) {
    slots_[i].nextFree = firstFree_;
    firstFree_ = static_cast<int32_t>(i);
  }
  // The system DNS must be reachable from a socket of its family.
  const int probe = socket(systemDns_.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing; it fails when no route exists for that family.
  const bool reachable = probe >= 0 && connect(probe, systemDns_.sockaddrPtr(), systemDns_.length()) == 0;
  if (probe >= 0) close(probe);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = UINT64_MAX;
  // Without epoll or the eventfd no thread starts, and running_ stays false, so forwardTo does
  // nothing.
  if (epollFd_ < 0 || stopFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &stop) != 0) return;
  // running_ is set even when the system DNS is unreachable, so forwardTo can still reach other
  // resolvers; only forward needs ok_.
  ok_ = reachable;
  running_ = true;
  thread_ = std::thread([this] { receiveLoop(); });
}

SystemDnsForwarder::~SystemDnsForwarder() {
  if (thread_.joinable()) {
    // Set before the write, so that the loop returns on reading the eventfd rather than treating
    // it as a wake-up.
    stopping_.store(true, std::memory_order_relaxed);
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  // Runs after join, so the receive thread no longer reads any slot.
  for (auto& slot : slots_)
    if (slot.state != State::free) closeSocket(slot.fd, slot.ownPort);
  if (epollFd_ >= 0) close(epollFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

void SystemDnsForwarder::forward(int replyFd, const SocketAddress& client, const std::optional<SocketAddress>& local,
                                 const std::vector<std::vector<uint8_t>>& datagrams) {
  if (ok_) forwardTo(systemDns_, replyFd, client, local, datagrams);
}

void SystemDnsForwarder::forwardTo(const SocketAddress& resolver, int replyFd, const SocketAddress& client,
                                   const std::optional<SocketAddress>& local,
                                   const std::vector<std::vector<uint8_t>>& datagrams) {
  if (!running_) return;
  for (const auto& datagram : datagrams) forwardOne(resolver, replyFd, client, local, datagram);
}

void SystemDnsForwarder::forwardOne(const SocketAddress& resolver, int replyFd, const SocketAddress& client,
                                    const std::optional<SocketAddress>& local, const std::vector<uint8_t>& datagram) {
  // Reused by each call on this thread, so the question is not reallocated for every datagram.
  thread_local std::vector<uint8_t> question;
  if (datagram.size() < kHeader || isResponse(datagram.data()) ||
      !questionOf(datagram.data(), datagram.size(), question)) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto drop = [this] {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t last = lastDropLog_.load(std::memory_order_relaxed);
    // Logs the first drop, then at most one every 10 seconds; the compare-exchange lets one thread
    // log when several drop at once.
    if ((last == 0 || now - last >= std::chrono::nanoseconds(std::chrono::seconds(10)).count()) &&
        lastDropLog_.compare_exchange_strong(last, now, std::memory_order_relaxed))
      logLine("[NEHost] system DNS ", systemDns_.description(), ": dropped a query (", limits_.maxInFlight,
              " in flight at most; ", dropped_.load(std::memory_order_relaxed), " dropped so far)");
  };
  // A quick early check with no lock; the free list below enforces the real bound.
  if (inFlight_.load(std::memory_order_relaxed) >= limits_.maxInFlight) return drop();

  // A socket of its own: the kernel gives it a random port, and once
  // connected it takes datagrams from the system DNS alone.
  const int fd = socket(resolver.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return drop();
  if (connect(fd, resolver.sockaddrPtr(), resolver.length()) != 0) {
    close(fd);
    return drop();
  }
  // The port returned is kept in the slot and passed back to OwnSockets::removeSocket when the
  // socket closes.
  const uint16_t ownPort = OwnSockets::addSocket(fd);
  const uint16_t id = randomId();

  uint32_t index = 0, generation = 0;
  bool placed = false;
  {
    std::lock_guard lock(mutex_);
    if (firstFree_ >= 0) {
      index = static_cast<uint32_t>(firstFree_);
      Slot& slot = slots_[index];
      firstFree_ = slot.nextFree;
      slot.state = State::sending;
      slot.done = false;
      slot.draining = false;
      // A new generation makes epoll events left from this slot's previous use fail the check in
      // drain.
      generation = ++slot.generation;
      slot.fd = fd;
      slot.ownPort = ownPort;
      slot.upstreamId = id;
      // The client's own ID, put back into the answer in drain.
      slot.clientId = static_cast<uint16_t>(datagram[0] << 8 | datagram[1]);
      slot.question.assign(question.begin(), question.end());
      slot.replyFd = replyFd;
      slot.resolver = resolver;
      slot.client = client;
      slot.local = local;
      inFlight_.fetch_add(1, std::memory_order_relaxed);
      placed = true;
    }
  }
  if (!placed) {
    closeSocket(fd, ownPort);
    return drop();
  }

  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = eventData(index, generation);
  // The socket is watched before the send, so the receive thread may take the answer while this
  // thread still holds the slot in `sending`; `done` records that.
  bool sent = epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
  if (sent) {
    const uint8_t newId[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    // Two iovecs send the new ID in place of the first two bytes without copying the datagram.
    iovec parts[2] = {{const_cast<uint8_t*>(newId), 2},
                      {const_cast<uint8_t*>(datagram.data() + 2), datagram.size() - 2}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n;
    do {
      n = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    sent = n == static_cast<ssize_t>(datagram.size());
  }

  bool closeNow = false, wake = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    // Every slot waits the same answerWait, so appending at the newest end keeps the list sorted
    // by expiry and the receive loop only checks oldest_.
    if (sent && !slot.done) {
      slot.state = State::waiting;
      slot.expires = Clock::now() + limits_.answerWait;
      wake = oldest_ < 0;  // the receive thread sleeps without a deadline
      slot.older = newest_;
      slot.newer = -1;
      if (newest_ >= 0) slots_[newest_].newer = static_cast<int32_t>(index);
      newest_ = static_cast<int32_t>(index);
      if (oldest_ < 0) oldest_ = newest_;
    } else if (slot.draining) {
      slot.state = State::finished;  // closed by the receive thread once it is done with it
    } else {
      // Reached on a failed send, or when the answer came back before the send returned.
      freeLocked(index);
      closeNow = true;
    }
  }
  if (sent) sent_.fetch_add(1, std::memory_order_relaxed);
  else drop();
  if (closeNow) closeSocket(fd, ownPort);
  if (wake) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
}

size_t SystemDnsForwarder::outstanding() const { return inFlight_.load(std::memory_order_relaxed); }

SystemDnsForwarder::Counts SystemDnsForwarder::counts() const {
  Counts c;
  c.sent = sent_.load(std::memory_order_relaxed);
  c.answered = answered_.load(std::memory_order_relaxed);
  c.dropped = dropped_.load(std::memory_order_relaxed);
  c.malformed = malformed_.load(std::memory_order_relaxed);
  c.mismatched = mismatched_.load(std::memory_order_relaxed);
  c.expired = expired_.load(std::memory_order_relaxed);
  return c;
}

void SystemDnsForwarder::freeLocked(uint32_t index) {
  Slot& slot = slots_[index];
  // Only waiting slots are linked into the expiry list; sending and finished slots are not.
  if (slot.state == State::waiting) {
    if (slot.older >= 0) slots_[slot.older].newer = slot.newer;
    else oldest_ = slot.newer;
    if (slot.newer >= 0) slots_[slot.newer].older = slot.older;
    else newest_ = slot.older;
  }
  slot.state = State::free;
  slot.older = slot.newer = -1;
  slot.fd = -1;
  slot.nextFree = firstFree_;
  firstFree_ = static_cast<int32_t>(index);
  // Does not close fd; callers close it outside the lock through closeSocket.
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
}

void SystemDnsForwarder::closeSocket(int fd, uint16_t ownPort) {
  if (fd < 0) return;
  OwnSockets::removeSocket(fd, ownPort);
  close(fd);
}

void SystemDnsForwarder::receiveLoop() {
  std::vector<uint8_t> buffer(65536);
  std::vector<uint8_t> question;
  epoll_event events[64];
  std::vector<std::pair<int, uint16_t>> closing;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (oldest_ >= 0) {
        // Rounded up, so 1.2 ms left waits 2 ms instead of waking just before the deadline and
        // spinning; a past deadline gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(slots_[oldest_].expires - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
    }
    const int ready = epoll_wait(epollFd_, events, 64, timeout);
    if (ready < 0 && errno != EINTR) {
      logLine("[NEHost] system DNS forwarder stopped: epoll_wait failed (", errno, ")");
      return;
    }
    for (int i = 0; i < ready; ++i) {
      // The eventfd: a stop request or a wake-up; a wake-up only makes the loop recompute its
      // timeout.
      if (events[i].data.u64 == UINT64_MAX) {
        uint64_t count;
        (void)!read(stopFd_, &count, sizeof count);
        if (stopping_.load(std::memory_order_relaxed)) return;
        continue;
      }
      // Index and generation unpacked from the value eventData packed.
      drain(static_cast<uint32_t>(events[i].data.u64), static_cast<uint32_t>(events[i].data.u64 >> 32), buffer,
            question);
    }
    // Unanswered in time: the socket closes, so a late answer finds no one.
    closing.clear();
    {
      // Sockets are collected under the lock and closed after it is released.
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (oldest_ >= 0 && slots_[oldest_].expires <= now) {
        const auto index = static_cast<uint32_t>(oldest_);
        closing.emplace_back(slots_[index].fd, slots_[index].ownPort);
        freeLocked(index);
      }
    }
    expired_.fetch_add(closing.size(), std::memory_order_relaxed);
    for (auto [fd, port] : closing) closeSocket(fd, port);
  }
}

void SystemDnsForwarder::drain(uint32_t index, uint32_t generation, std::vector<uint8_t>& buffer,
                               std::vector<uint8_t>& question) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    // A stale event from a slot's earlier use, or a slot already given up, is ignored.
    if (slot.state == State::free || slot.state == State::finished || slot.generation != generation) return;
    fd = slot.fd;
    // Tells forwardOne, if it still holds the slot, to leave freeing and closing to this thread.
    slot.draining = true;
  }
  bool refused = false;
  for (;;) {
    SocketAddress from;
    socklen_t length = sizeof(sockaddr_storage);
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.sockaddrPtr(), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ECONNREFUSED and the like: the system DNS will not answer this one.
      refused = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    const auto size = static_cast<size_t>(n);
    const bool wellFormed = size >= kHeader && isResponse(buffer.data()) &&
                            questionOf(buffer.data(), size, question);
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[index];
      // Only the first match is answered; repeats, wrong IDs, other senders or other questions
      // count as mismatched.
      if (wellFormed && !slot.done && from == slot.resolver && (buffer[0] << 8 | buffer[1]) == slot.upstreamId &&
          question == slot.question) {
        slot.done = true;
        // Reply values are copied under the lock so that the send runs without it.
        reply = Reply{slot.replyFd, slot.client, slot.local, slot.clientId};
      }
    }
    if (!reply) {
      mismatched_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    buffer[0] = static_cast<uint8_t>(reply->clientId >> 8);
    buffer[1] = static_cast<uint8_t>(reply->clientId);
    sendDatagram(reply->replyFd, reply->client, reply->local, buffer.data(), size);
    answered_.fetch_add(1, std::memory_order_relaxed);
  }
  bool closeNow = false;
  uint16_t ownPort = 0;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    slot.draining = false;
    // A refusal ends the query early and counts as expired.
    if (refused && !slot.done) {
      slot.done = true;
      expired_.fetch_add(1, std::memory_order_relaxed);
    }
    // While the sender still holds it, the sender frees it.
    if (slot.state == State::finished || (slot.state == State::waiting && slot.done)) {
      ownPort = slot.ownPort;
      freeLocked(index);
      closeNow = true;
    }
  }
  if (closeNow) closeSocket(fd, ownPort);
}

}  // namespace platform
