/*
 * Receives UDP datagrams on listen sockets, groups them into flows keyed by listener, client and
 * asked address, and offers each new flow to a provider, holds it while none is available, or
 * hands it to a system DNS forwarder when it is declined. A Reader per socket drains it on its
 * worker's loop through receive(), which passes each datagram to onDatagram; under the shard
 * mutex, that either feeds the flow holding the endpoint's slot or creates and links a new flow. A
 * byte budget limits how much the flows may hold. A serial timer queue runs the idle sweep and the
 * expiry of held flows. finishLocked is where a flow leaves every count, its endpoint and its
 * shard's list, and stop() tears down in a fixed order: readers, timers, sends in progress,
 * forwarder, peer sockets, then the flows.
 */
#include "platform/host/UdpFlowHost.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/network/DatagramSend.h"
#include "platform/network/OwnSockets.h"
#include "platform/network/SocketBuffers.h"

namespace platform {
namespace {

// Builds every error the flows report, in the app-proxy error domain, from the given code and
// text.
NEError flowError(int code, const char* text) { return NEError{code, kNEAppProxyErrorDomain, text}; }

// Raw tick count of the steady clock; onceASecond reads a difference of 1'000'000'000 ticks as one
// second, so it assumes nanosecond ticks.
int64_t steadyNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// True at most once a second per stamp: for log lines about floods.
bool onceASecond(std::atomic<int64_t>& last) {
  const int64_t now = steadyNanos();
  int64_t seen = last.load(std::memory_order_relaxed);
  // Of several threads that read the same stale stamp, only the one whose compare-exchange
  // succeeds gets true; the others see the stamp already moved. With the stamp still 0, the first
  // call passes.
  return now - seen >= 1'000'000'000 && last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

}  // namespace

// ---- HostUdpFlow ----

HostUdpFlow::HostUdpFlow(std::shared_ptr<UdpFlowHost> host, size_t listenerIndex, size_t socket, size_t worker,
                         const SocketAddress& client, const std::optional<SocketAddress>& asked, size_t shard,
                         std::mutex& mutex, uint32_t generation, const NWHostEndpoint& remote,
                         const std::optional<SocketAddress>& origin)
    : host_(std::move(host)),
      listenerIndex_(listenerIndex),
      socket_(socket),
      worker_(worker),
      shard_(shard),
      generation_(generation),
      queue_(host_->queueFor(worker)),
      mutex_(mutex),
      client_(client),
      asked_(asked),
      origin_(origin),
      remote_(remote),
      hash_(nextFlowHash()),
      lastActivity_(std::chrono::steady_clock::now()) {}

// The signing identifier stays empty until present() or identified() fills it in.
std::string HostUdpFlow::description() const {
  return "NEAppProxyUDPFlow(hash: " + std::to_string(hash_) + ", remote: " + remote_.description() +
         ", app: " + metaData_.sourceAppSigningIdentifier + ")";
}

bool HostUdpFlow::isBound() const {
  // everBound_ is only ever stored true, so a flow that was never bound answers without the lock;
  // after that, local_ is checked under the lock because a later open may set it back to empty.
  if (!everBound_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  return local_.has_value();
}

std::optional<NWHostEndpoint> HostUdpFlow::localEndpoint() const {
  if (!everBound_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return local_;
}

void HostUdpFlow::openWithLocalEndpoint(std::optional<NWHostEndpoint> localEndpoint, OpenCompletion completion) {
  std::optional<NEError> error;
  {
    // mutex_ is the shard's mutex (onDatagram passes shard.mutex), so the flow's state and its
    // shard's endpoint table always change together.
    std::lock_guard lock(mutex_);
    lastActivity_ = std::chrono::steady_clock::now();
    // Open is refused once either direction has closed or the flow has finished; otherwise the
    // local endpoint is replaced, even by an empty one.
    if (readClosed_ || writeClosed_ || finished_) {
      error = flowError(NEAppProxyFlowErrorNotConnected, "The flow is closed");
    } else {
      local_ = std::move(localEndpoint);
      if (local_) everBound_.store(true, std::memory_order_release);
    }
  }
  // The completion is always posted to the flow's queue, never called inline, and always outside
  // the lock.
  post([completion = std::move(completion), error]() { completion(error); });
}

void HostUdpFlow::readDatagrams(ReadCompletion completion) {
  std::unique_lock lock(mutex_);
  lastActivity_ = std::chrono::steady_clock::now();
  std::optional<NEError> error;
  // Only one read may wait at a time; a second read is refused rather than queued.
  if (readClosed_ || finished_)
    error = flowError(NEAppProxyFlowErrorNotConnected, "The flow is closed for reading");
  else if (pendingRead_)
    error = flowError(NEAppProxyFlowErrorReadAlreadyPending, "A read is already pending");
  if (error) {
    lock.unlock();
    post([completion = std::move(completion), error]() { completion(std::nullopt, std::nullopt, error); });
    return;
  }
  if (pending_.empty()) {
    // A read after the first: the endpoint's next datagram comes here when
    // no newer flow takes it; the sweep ends the wait.
    pendingRead_ = std::move(completion);
    // The slot is claimed only if it is free: when a newer flow already holds it, this read waits
    // until the sweep ends the flow.
    if (!endpoint_->slot) endpoint_->slot = this;
    return;
  }
  std::vector<Datagram> datagrams;
  // The queued datagrams are handed over all at once, but their bytes stay charged to the budget
  // until finishLocked runs.
  datagrams.swap(pending_);
  // After a batch is delivered, the endpoint's next datagram starts a new flow, unless this flow
  // reads again first and finds the slot free.
  host_->leaveSlotLocked(*this);
  lock.unlock();
  // Every datagram is reported as coming from the flow's own remote endpoint.
  std::vector<NWHostEndpoint> endpoints(datagrams.size(), remote_);
  post([completion = std::move(completion), datagrams = std::move(datagrams),
        endpoints = std::move(endpoints)]() mutable {
    completion(std::move(datagrams), std::move(endpoints), std::nullopt);
  });
}

void HostUdpFlow::writeDatagrams(std::vector<Datagram> datagrams, std::vector<NWHostEndpoint> remoteEndpoints,
                                 WriteCompletion completion) {
  std::optional<NEError> error;
  {
    std::lock_guard lock(mutex_);
    lastActivity_ = std::chrono::steady_clock::now();
    if (writeClosed_ || finished_) error = flowError(NEAppProxyFlowErrorNotConnected, "The flow is closed for writing");
  }
  // More endpoints than datagrams is accepted; only the first datagrams.size() entries are read.
  if (!error && remoteEndpoints.size() < datagrams.size())
    error = flowError(NEAppProxyFlowErrorInvalidArgument, "Fewer endpoints than datagrams");
  // The loop stops at the first failure; the datagrams before it have already been sent, and the
  // single error covers the whole call.
  for (size_t i = 0; !error && i < datagrams.size(); ++i) {
    // An answer "sent by" an endpoint goes to the flow's client, from the
    // address it sent to (a captured one's program sees the resolver it
    // asked); mostly the flow's own endpoint: no parsing then.
    if (remoteEndpoints[i] != remote_ && !SocketAddress::fromEndpoint(remoteEndpoints[i])) {
      error = flowError(NEAppProxyFlowErrorInvalidArgument, "Invalid remote endpoint");
    } else if (!host_->sendToClient(*this, datagrams[i])) {
      // 65507 is the largest UDP payload over IPv4 (65535 minus 20 bytes of IP header and 8 of UDP
      // header), so larger datagrams report as too large.
      error = flowError(datagrams[i].size() > 65507 ? NEAppProxyFlowErrorDatagramTooLarge
                                                    : NEAppProxyFlowErrorHostUnreachable,
                        "The datagram could not be sent");
    }
  }
  post([completion = std::move(completion), error]() { completion(error); });
}

// The error argument is ignored; a pending read is aborted with its own error.
void HostUdpFlow::closeReadWithError(std::optional<NEError>) {
  std::optional<ReadCompletion> pendingRead;
  // Declared outside the locked block, so when this is the flow's last reference, the flow is
  // destroyed only after the mutex is released.
  std::shared_ptr<HostUdpFlow> ended;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    readClosed_ = true;
    pendingRead.swap(pendingRead_);
    // Nothing reads here any more: the endpoint's next datagrams make a new flow.
    host_->leaveSlotLocked(*this);
    // Swapping with an empty vector frees the storage, which clear() would keep; the bytes stay
    // charged until the flow finishes.
    std::vector<Datagram>().swap(pending_);
    // The flow finishes only once both directions are closed.
    if (writeClosed_) ended = host_->finishLocked(*this);
  }
  if (pendingRead) {
    post([completion = std::move(*pendingRead)]() {
      completion(std::nullopt, std::nullopt, flowError(NEAppProxyFlowErrorAborted, "The flow was closed for reading"));
    });
  }
}

void HostUdpFlow::closeWriteWithError(std::optional<NEError>) {
  // Declared before the lock guard, so it is destroyed after the guard has released the mutex.
  std::shared_ptr<HostUdpFlow> ended;  // released after the lock
  std::lock_guard lock(mutex_);
  writeClosed_ = true;
  if (readClosed_) ended = host_->finishLocked(*this);
}

// ---- UdpFlowHost ----

UdpFlowHost::Address::Address(const SocketAddress& address) : family(static_cast<uint16_t>(address.family())) {
  // Copies the raw address bytes and the port in network byte order; the scope is kept only for
  // IPv6, and other families leave every field at its default.
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.sockaddrPtr());
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    port = in->sin_port;
  } else if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.sockaddrPtr());
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    port = in6->sin6_port;
    scope = in6->sin6_scope_id;
  }
}

UdpFlowHost::Key::Key(size_t listener, const SocketAddress& client, const std::optional<SocketAddress>& asked)
    : listener(listener), client(client), asked(asked ? Address(*asked) : Address()) {
  // The memcpy hash is only deterministic if the key has no padding bytes, which this assertion
  // guarantees.
  static_assert(std::has_unique_object_representations_v<Key>);
  uint64_t words[offsetof(Key, hash) / 8];
  // Holds only if hash sits at a multiple of 8 bytes, so that no byte of the fields before it is
  // left out of the words.
  static_assert(sizeof words == offsetof(Key, hash));
  std::memcpy(words, this, sizeof words);
  uint64_t h = 0;
  // Each word is XORed in and then multiplied by an odd 64-bit constant; the final fold mixes the
  // high half into the low bits for tables that use only those.
  for (uint64_t word : words) h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
  hash = static_cast<size_t>(h ^ (h >> 32));
}

namespace {

constexpr int kBatch = 32;
// 32 buffers of 65536 bytes each: 2,097,152 bytes per thread, which is enough for any datagram.
constexpr size_t kDatagramSize = 65536;

// recvmmsg buffers, one set per thread, reused for every batch. Left
// uninitialised: only the pages datagrams are written to are ever touched.
struct ReceiveBatch {
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[kBatch * kDatagramSize]};
  mmsghdr messages[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage peers[kBatch];
  // Holds the control message carrying a datagram's destination address, read when the socket is a
  // wildcard.
  alignas(cmsghdr) char controls[kBatch][kDestinationControlSize];

  // Every header is reset before each batch, because recvmmsg overwrites the name and control
  // lengths of the previous one. Returns the number of datagrams, or -1 with errno set, for
  // instance when nothing is waiting.
  int receive(int fd) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers.get() + i * kDatagramSize, kDatagramSize};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &iovs[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof peers[i];
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    return recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
  }
};

// A peer of `fd` on the same address, in the same SO_REUSEPORT group.
int openPeer(int fd, const SocketAddress& bound) {
  const int peer = socket(bound.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (peer < 0) return -1;
  int one = 1;
  // The peer copies the listener's IPV6_V6ONLY setting, so it accepts the same address families.
  if (bound.family() == AF_INET6) {
    int v6only = 0;
    socklen_t length = sizeof v6only;
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
    setsockopt(peer, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  int size = 0;
  socklen_t length = sizeof size;
  // The kernel reports twice the size that was set.
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) growSocketBuffers(peer, size / 2);
  // A wildcard peer must report destinations, as the listener does, for asked addresses to be
  // known.
  if (bound.isUnspecified()) receiveDestinations(peer);
  // SO_REUSEPORT has to be set before bind to join the group; bound comes from getsockname, so a
  // listener bound to port 0 is joined on its actual port. Any failure closes the peer.
  if (setsockopt(peer, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(peer, bound.sockaddrPtr(), bound.length()) != 0) {
    close(peer);
    return -1;
  }
  return peer;
}

}  // namespace

// Waits for datagrams on one socket on its worker's loop, through a
// descriptor of its own for the socket. All but close() run on that loop.
class UdpFlowHost::Reader : public std::enable_shared_from_this<Reader> {
 public:
  // The descriptor duplicates the listen socket, so closing the reader never closes the socket
  // itself. On failure the reader logs and ok() is false.
  Reader(std::weak_ptr<UdpFlowHost> host, size_t index, int fd, size_t worker)
      : host_(std::move(host)), index_(index), worker_(worker), descriptor_(workerIoContext(worker)) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::error_code error;
    if (own >= 0) descriptor_.assign(own, error);
    if (own < 0 || error) {
      // The duplicate is closed here only when assign failed to take it over.
      if (own >= 0 && !descriptor_.is_open()) ::close(own);
      NSLog("[NEHost] cannot read listen socket " + std::to_string(fd) + ": " +
            std::strerror(own < 0 ? errno : error.value()));
    }
  }

  bool ok() const { return descriptor_.is_open(); }

  // Arming is posted, so that from the start every step runs on the worker's loop.
  void start() {
    asio::post(descriptor_.get_executor(), [self = shared_from_this()] { self->arm(); });
  }

  // Stops reading and closes the reader's descriptor; the future is ready
  // once done.
  std::future<void> close() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto closeNow = [self = shared_from_this(), done] {
      self->closed_ = true;
      std::error_code ignored;
      self->descriptor_.close(ignored);
      done->set_value();
    };
    // On the reader's own worker, the close runs inline; a posted close could not run while that
    // thread waits on the future.
    if (currentWorker() == worker_) closeNow();
    else asio::post(descriptor_.get_executor(), std::move(closeNow));
    return future;
  }

 private:
  // Waits for readability; an error, such as the abort that a close causes, ends the chain.
  void arm() {
    if (closed_ || !descriptor_.is_open()) return;
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const std::error_code& ec) {
                             if (!ec) self->read();
                           });
  }

  void read() {
    if (closed_) return;
    // The weak pointer lets the host be destroyed while a wait is pending; the reader then stops.
    auto host = host_.lock();
    if (!host) return;
    // A few batches, then the loop's other work; the socket is drained
    // before waiting again, as its readiness is reported once per change.
    if (host->receive(index_, 4)) return arm();
    asio::post(descriptor_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  const std::weak_ptr<UdpFlowHost> host_;
  const size_t index_;
  const size_t worker_;
  asio::posix::stream_descriptor descriptor_;
  bool closed_ = false;
};

size_t UdpFlowHost::budgetFromEnvironment() {
  // 32 << 20 is 33,554,432 bytes.
  constexpr size_t kDefault = 32u << 20;
  const char* text = std::getenv("VARDENO_FLOW_BUDGET_BYTES");
  if (!text || !*text) return kDefault;
  // The bounds the programs check at start (platform/foundation/Settings).
  const auto value = integerSetting(text, 64 * 1024, LLONG_MAX);
  if (!value) {
    NSLog(std::string("[NEHost] VARDENO_FLOW_BUDGET_BYTES is not a number of bytes of at least 65536: ") +
          escapedText(text) + "; using " + std::to_string(kDefault));
    return kDefault;
  }
  return static_cast<size_t>(*value);
}

std::shared_ptr<UdpFlowHost> UdpFlowHost::create(Settings settings, ProviderSource source) {
  // The host is owned by a shared_ptr from the start, because start(), onDatagram and the timers
  // take weak_from_this or shared_from_this.
  return std::shared_ptr<UdpFlowHost>(new UdpFlowHost(std::move(settings), std::move(source)));
}

UdpFlowHost::UdpFlowHost(Settings settings, ProviderSource source)
    : settings_(std::move(settings)),
      source_(std::move(source)),
      budget_(settings_.byteBudget ? settings_.byteBudget : budgetFromEnvironment()) {
  const size_t workers = workerCount();
  workerLoad_ = std::vector<WorkerLoad>(workers);
  // Room for one socket per listener per worker, the most openSockets can add: for example, 2
  // listeners and 4 workers give 8 slots.
  sockets_ = std::make_unique<Socket[]>(settings_.listeners.size() * workers);
  timerQueue_ = DispatchQueue::makeSerial("com.vardeno.host.flow-timers");
}

UdpFlowHost::~UdpFlowHost() { stop(); }

// socketCount_ restarts at 0, so a start after a stop reuses the same slots.
void UdpFlowHost::openSockets() {
  const size_t workers = workerCount();
  socketCount_ = 0;
  for (size_t i = 0; i < settings_.listeners.size(); ++i) {
    const auto& listener = settings_.listeners[i];
    const bool wildcard = listener.address.isUnspecified();
    // On a wildcard listener, the destination of each datagram is the only record of the address
    // its client asked.
    if (wildcard) receiveDestinations(listener.fd);
    auto add = [&](int fd, size_t worker, bool owned) {
      Socket& socket = sockets_[socketCount_++];
      socket.fd.store(fd);
      socket.listener = i;
      socket.worker = worker;
      socket.owned = owned;
      socket.wildcard = wildcard;
    };
    // The listener's own socket is not owned by the host, so closePeers leaves it open.
    add(listener.fd, i % workers, false);
    if (workers < 2) continue;
    // The listener's socket joins a SO_REUSEPORT group with its peers; set
    // after its bind, so that a port 0 it was bound to was not shared.
    int one = 1;
    if (setsockopt(listener.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) continue;
    SocketAddress bound;
    socklen_t length = sizeof(sockaddr_storage);
    if (getsockname(listener.fd, bound.sockaddrPtr(), &length) != 0) continue;
    // Peers go to the other workers in turn: with 3 workers, listener 0 has sockets on workers 0,
    // 1 and 2, and listener 1 on workers 1, 2 and 0. The first failure stops further peers for
    // that listener.
    for (size_t w = 1; w < workers; ++w) {
      const int peer = openPeer(listener.fd, bound);
      if (peer < 0) break;
      add(peer, (i + w) % workers, true);
    }
  }
}

void UdpFlowHost::closePeers() {
  for (size_t i = 0; i < socketCount_; ++i) {
    Socket& socket = sockets_[i];
    // The -1 is stored first, so receive and sendToClient, which load fd, see the socket as gone.
    const int fd = socket.fd.exchange(-1);
    if (socket.owned && fd >= 0) close(fd);
  }
}

std::shared_ptr<DispatchQueue> UdpFlowHost::queueFor(size_t worker) const {
  // A queue given in the settings serves every worker; otherwise each worker has its own.
  return settings_.queue ? settings_.queue : workerQueue(worker);
}

std::shared_ptr<SystemDnsForwarder> UdpFlowHost::forwarder() const {
  std::lock_guard lock(forwarderMutex_);
  // A copy is returned under the lock; stop() waits until no such copy is left.
  return forwarder_;
}

size_t UdpFlowHost::chooseWorker(size_t socket) {
  // A flow stays on the worker that read it, unless that worker has many
  // flows open and another has clearly fewer: a few busy clients, whose
  // sockets may all land on one worker, then spread over the others.
  const size_t own = sockets_[socket].worker;
  const size_t count = workerLoad_.size();
  auto load = [&](size_t w) { return workerLoad_[w].flows.load(std::memory_order_relaxed); };
  const int64_t ownLoad = load(own);
  // For example, if kSpreadAbove is at most 40, a worker with 40 flows looks at others holding 30
  // and 15: 15 * 2 < 40, so the flow moves there. With 25 at best, 50 is not below 40, and the
  // flow stays.
  if (ownLoad < kSpreadAbove || count < 2) return own;
  size_t best = own;
  int64_t bestLoad = ownLoad;
  const size_t from = spreadFrom_.fetch_add(1, std::memory_order_relaxed);  // ties go round
  for (size_t k = 0; k < count; ++k) {
    const size_t w = (from + k) % count;
    // Only a strictly lower load replaces the best, so among equals the first in this call's
    // rotation wins.
    if (load(w) < bestLoad) best = w, bestLoad = load(w);
  }
  return bestLoad * 2 < ownLoad ? best : own;
}

void UdpFlowHost::start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_) return;
  {
    // The forwarder exists before any reader starts, so the first datagram already has one.
    auto forwarder = std::make_shared<SystemDnsForwarder>(settings_.systemDns);
    std::lock_guard lock(forwarderMutex_);
    forwarder_ = std::move(forwarder);
  }
  openSockets();
  // Flows made before a stop keep the old generation, and sendToClient refuses them on the
  // reopened sockets.
  generation_.fetch_add(1);
  running_ = true;
  for (const auto& listener : settings_.listeners) OwnSockets::addListenAddress(listener.address);
  std::weak_ptr<UdpFlowHost> weak = weak_from_this();
  for (size_t i = 0; i < socketCount_; ++i) {
    auto reader = std::make_shared<Reader>(weak, i, sockets_[i].fd.load(), sockets_[i].worker);
    // A socket whose reader could not be set up is skipped and never read.
    if (!reader->ok()) continue;
    reader->start();
    readers_.push_back(std::move(reader));
  }
}

void UdpFlowHost::closeReaders() {
  std::vector<std::future<void>> closed;
  // Every close is started before any is waited on, so they all proceed at once.
  for (auto& reader : readers_) closed.push_back(reader->close());
  // On a worker, a bounded wait: two hosts stopping on two workers must
  // not wait for each other for ever.
  const bool onWorker = currentWorker().has_value();
  for (auto& done : closed) {
    if (onWorker) done.wait_for(std::chrono::seconds(1));
    else done.wait();
  }
  readers_.clear();
}

void UdpFlowHost::stopReading() {
  std::lock_guard lifecycle(lifecycleMutex_);
  // Only reading stops; flows, timers, sockets and the forwarder are left as they are.
  closeReaders();
}

bool UdpFlowHost::waitForFlows(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto forwarder = this->forwarder();
    const bool idle = openFlows_.load() == 0 && (!forwarder || forwarder->outstanding() == 0);
    // The reference is dropped before sleeping, so stop()'s wait on use_count is not held up by
    // this loop.
    forwarder.reset();
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 5 ms until idle; returns false once the limit passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void UdpFlowHost::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  // The exchange makes sure only one stop tears down, even when a stop follows another.
  if (!running_.exchange(false)) return;
  closeReaders();
  {
    std::lock_guard lock(timerMutex_);
    if (sweepItem_) sweepItem_->cancel();
    if (heldItem_) heldItem_->cancel();
    sweepItem_.reset();
    heldItem_.reset();
    sweepArmed_ = false;
    sweepAt_ = {};
  }
  // Sends take microseconds; none starts from now on (running_ is clear).
  for (size_t i = 0; i < socketCount_; ++i)
    while (sockets_[i].sending.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // The forwarder answers through the listen sockets: it ends before they
  // may close. Its users hold it only for a call.
  std::shared_ptr<SystemDnsForwarder> forwarder;
  {
    std::lock_guard lock(forwarderMutex_);
    forwarder.swap(forwarder_);
  }
  while (forwarder && forwarder.use_count() > 1) std::this_thread::yield();
  forwarder.reset();
  closePeers();
  for (const auto& listener : settings_.listeners) OwnSockets::removeListenAddress(listener.address);
  // Every flow ends; a read still waiting learns it.
  std::vector<std::shared_ptr<HostUdpFlow>> ended;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    const size_t from = ended.size();
    // The strong references are collected first, because finishLocked unlinks each flow and
    // changes the next_ links this walk follows.
    for (HostUdpFlow* flow = shard.flows; flow; flow = flow->next_) ended.push_back(flow->self_);
    for (size_t i = from; i < ended.size(); ++i) (void)finishLocked(*ended[i]);
  }
  {
    std::lock_guard lock(heldMutex_);
    // Held flows were finished with their shards above; this drops the last references to them.
    held_.clear();
  }
  for (auto& flow : ended) {
    std::optional<NEAppProxyUDPFlow::ReadCompletion> read;
    {
      std::lock_guard lock(flow->mutex_);
      // finishLocked leaves pendingRead_ alone, so the waiting reads are taken here and aborted
      // outside the locks.
      read.swap(flow->pendingRead_);
    }
    if (read)
      flow->post([read = std::move(*read)] {
        read(std::nullopt, std::nullopt, flowError(NEAppProxyFlowErrorAborted, "The flow host stopped"));
      });
  }
}

size_t UdpFlowHost::flowCount() const { return openFlows_.load(); }

size_t UdpFlowHost::pendingDatagramCount() const {
  // Shards are locked one after another, so the total does not reflect a single moment.
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const HostUdpFlow* flow = shard.flows; flow; flow = flow->next_) n += flow->pending_.size();
  }
  return n;
}

bool UdpFlowHost::sendToClient(const HostUdpFlow& flow, const Datagram& datagram) {
  // Counted before running_ is read; stop() clears running_ before it reads
  // the count (both sequentially consistent): one of them sees the other.
  Socket& socket = sockets_[flow.socket_];
  socket.sending.fetch_add(1);
  struct Done {
    std::atomic<uint32_t>& count;
    ~Done() { count.fetch_sub(1, std::memory_order_release); }
  } done{socket.sending};
  // A flow from before a restart must not send through the sockets opened by the next start.
  if (!running_.load() || generation_.load() != flow.generation_) return false;
  const int fd = socket.fd.load(std::memory_order_relaxed);
  return fd >= 0 && sendDatagram(fd, flow.client_, flow.asked_, datagram.data(), datagram.size());
}

bool UdpFlowHost::receive(size_t index, int rounds) {
  // One set of buffers per thread, so each worker loop reuses its own.
  thread_local ReceiveBatch batch;
  const int fd = sockets_[index].fd.load(std::memory_order_relaxed);
  const bool wildcard = sockets_[index].wildcard;
  for (int round = 0; round < rounds; ++round) {
    const int n = batch.receive(fd);
    for (int i = 0; i < n; ++i) {
      auto* data = batch.buffers.get() + i * kDatagramSize;
      const auto& header = batch.messages[i].msg_hdr;
      auto client = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&batch.peers[i]), header.msg_namelen);
      // Datagrams from peers that are neither IPv4 nor IPv6 are skipped.
      if (client.family() != AF_INET && client.family() != AF_INET6) continue;
      std::optional<SocketAddress> asked;
      if (wildcard) asked = destinationOf(header);
      // The bytes are copied out, because the buffer is reused in the next round.
      onDatagram(index, client, asked, Datagram(data, data + batch.messages[i].msg_len));
    }
    // A short batch, including -1, means the socket is drained. For example, with 4 rounds, 128
    // datagrams in full batches return false.
    if (n < kBatch) return true;
  }
  return false;
}

void UdpFlowHost::noteDrop(const char* why) {
  // Every drop is counted; the log line comes at most once a second, with the totals so far.
  droppedDatagrams_.fetch_add(1, std::memory_order_relaxed);
  if (onceASecond(lastDropLog_))
    NSLog(std::string("[NEHost] dropped datagrams: ") + why + " (" +
          std::to_string(droppedDatagrams_.load(std::memory_order_relaxed)) + " dropped so far, " +
          std::to_string(heldBytes_.load(std::memory_order_relaxed)) + " of " + std::to_string(budget_) +
          " bytes held)");
}

void UdpFlowHost::onOwnDatagram(size_t socket, const SocketAddress& source, const std::optional<SocketAddress>& asked,
                                Datagram datagram) {
  const size_t listener = sockets_[socket].listener;
  ownDatagrams_.fetch_add(1, std::memory_order_relaxed);
  // Resolved as the system would, unless the system DNS is this process too.
  if (auto forwarder = this->forwarder();
      forwarder && forwarder->ok() && !OwnSockets::isOwnListenAddress(forwarder->systemDns())) {
    // The reply leaves through the socket the datagram came in on.
    forwarder->forward(sockets_[socket].fd.load(std::memory_order_relaxed), source, asked, {std::move(datagram)});
    return;
  }
  // Reached when there is no forwarder, it is not ok, or the system DNS is one of the listen
  // addresses; the datagram is dropped.
  if (onceASecond(lastOwnDropLog_))
    NSLog("[NEHost] dropped a datagram from this process's own socket " + source.description() + " to " +
          settings_.listeners[listener].address.description() +
          ": the system DNS is one of its listen addresses, so it would loop (" +
          std::to_string(ownDatagrams_.load(std::memory_order_relaxed)) + " own datagrams so far)");
}

bool UdpFlowHost::admits(size_t endpointBytes, size_t bytes) const {
  const auto held = static_cast<size_t>(heldBytes_.load(std::memory_order_relaxed));
  // With the default 33,554,432-byte budget, the total must stay within it and one endpoint within
  // 8,388,608 bytes. Above 25,165,824 bytes held, only an endpoint whose total stays within
  // kSmallEndpoint is admitted. For example, a 1000-byte datagram arriving at 30,000,000 bytes
  // held is admitted only if 1000 is at most kSmallEndpoint.
  if (held + bytes > budget_) return false;
  // A quarter is kept for endpoints that hold little; no endpoint takes
  // more than a quarter.
  if (endpointBytes + bytes > budget_ / 4) return false;
  return held + bytes <= budget_ - budget_ / 4 || endpointBytes + bytes <= kSmallEndpoint;
}

bool UdpFlowHost::chargeLocked(HostUdpFlow& flow, size_t bytes) {
  // Nothing is charged when the bytes are refused.
  if (!admits(flow.endpoint_->bytes, bytes)) return false;
  addBytesLocked(flow, bytes);
  return true;
}

void UdpFlowHost::addBytesLocked(HostUdpFlow& flow, size_t bytes) {
  // The three counters rise together here and fall together in finishLocked.
  heldBytes_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  flow.endpoint_->bytes += bytes;
  flow.bytes_ += bytes;
}

void UdpFlowHost::onDatagram(size_t socket, const SocketAddress& client, const std::optional<SocketAddress>& asked,
                             Datagram datagram) {
  // The process's own resolver sockets are never a client: offering their
  // datagrams to the provider would forward them back here for ever.
  if (OwnSockets::isOwnSource(client)) return onOwnDatagram(socket, client, asked, std::move(datagram));
  const size_t listener = sockets_[socket].listener;
  // A captured datagram's flow is named by the destination its program
  // asked; another's by the listen address it was sent to.
  std::optional<SocketAddress> origin;
  // For a captured listener, the capture supplies the destination the client's program asked for.
  if (settings_.listeners[listener].captured && settings_.capture) origin = settings_.capture->originOf(client);
  // On a wildcard socket, the asked address names the flow; otherwise the captured origin does, if
  // there is one.
  const Key key(listener, client, asked ? asked : origin);
  const size_t shardIndex = UdpFlowHost::shardIndex(key);
  Shard& shard = shards_[shardIndex];
  // Each datagram is charged its size plus a fixed overhead of kDatagramCost.
  const size_t cost = datagram.size() + kDatagramCost;
  std::shared_ptr<HostUdpFlow> answered;
  std::shared_ptr<HostUdpFlow> newFlow;
  std::optional<NEAppProxyUDPFlow::ReadCompletion> completion;
  const char* dropped = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.endpoints.find(key);
    HostUdpEndpoint* endpoint = it == shard.endpoints.end() ? nullptr : &it->second;
    // The flow in the endpoint's slot takes the datagram, if the budget allows.
    if (endpoint && endpoint->slot) {
      HostUdpFlow& flow = *endpoint->slot;
      if (!chargeLocked(flow, cost)) {
        dropped = "over the byte budget";
      } else if (flow.pendingRead_) {
        // A waiting read is answered directly with this datagram, which is never queued; the slot
        // is then given up.
        completion.swap(flow.pendingRead_);
        answered = flow.self_;
        flow.lastActivity_ = std::chrono::steady_clock::now();
        leaveSlotLocked(flow);
      } else {
        flow.pending_.push_back(std::move(datagram));
        // A full read: the endpoint's next datagram makes the next flow.
        if (flow.pending_.size() >= kMaxDatagramsPerRead) leaveSlotLocked(flow);
      }
    } else if (openFlows_.load(std::memory_order_relaxed) >= kMaxFlows) {
      dropped = "too many flows";
    } else if (!admits(endpoint ? endpoint->bytes : 0, cost + kFlowCost)) {
      dropped = "over the byte budget";
    } else {
      if (!endpoint) {
        endpoint = &shard.spare.insert(shard.endpoints, key, HostUdpEndpoint{})->second;
        // The remote endpoint is the captured origin, else the asked address, else the listener's
        // address.
        endpoint->remote = (origin ? *origin : asked ? *asked : settings_.listeners[listener].address).endpoint();
      }
      const size_t worker = chooseWorker(socket);
      newFlow = std::make_shared<HostUdpFlow>(shared_from_this(), listener, socket, worker, client, asked, shardIndex,
                                              shard.mutex, generation_.load(std::memory_order_relaxed),
                                              endpoint->remote, origin);
      HostUdpFlow& flow = *newFlow;
      flow.endpoint_ = endpoint;
      ++endpoint->flows;
      addBytesLocked(flow, cost + kFlowCost);
      flow.pending_.reserve(4);
      flow.pending_.push_back(std::move(datagram));
      endpoint->slot = &flow;
      // self_ keeps the flow alive while it is linked; finishLocked hands that reference back.
      flow.self_ = newFlow;
      // The new flow is pushed onto the front of the shard's doubly linked list.
      flow.next_ = shard.flows;
      if (shard.flows) shard.flows->prev_ = &flow;
      shard.flows = &flow;
      workerLoad_[worker].flows.fetch_add(1, std::memory_order_relaxed);
      openFlows_.fetch_add(1);
    }
  }
  // Drops are logged after the shard lock is released.
  if (dropped) return noteDrop(dropped);
  if (completion) {
    answered->post([completion = std::move(*completion), datagram = std::move(datagram), flow = answered]() mutable {
      std::vector<Datagram> datagrams;
      datagrams.push_back(std::move(datagram));
      completion(std::move(datagrams), std::vector<NWHostEndpoint>{flow->remote_}, std::nullopt);
    });
  }
  if (newFlow) {
    // The sweep is armed before the flow is presented, so a flow that is never read still ends.
    armSweep();
    newFlow->post([flow = newFlow]() mutable { flow->host_->present(std::move(flow)); });
  }
}

void UdpFlowHost::present(std::shared_ptr<HostUdpFlow> flow) {
  auto state = providerState();
  // Without an owner lookup or a provider that wants the source app, the flow is offered at once.
  if (!settings_.owner || !state.provider || !state.provider->needsSourceAppIdentity())
    return offer(std::move(flow), std::move(state));
  // On a wildcard address, the client's peer is the address it asked.
  SocketAddress server = settings_.listeners[flow->listenerIndex_].address;
  if (flow->asked_) {
    const uint16_t port = server.port();
    server = *flow->asked_;
    // The asked address, with the listener's port, is the server the client's socket is connected
    // to.
    server.setPort(port);
  }
  // The kernel's record of senders answers here; a walk over other
  // processes' tables goes off the worker, on the owner's one thread.
  if (auto owner = settings_.owner->quickUdpSocketOwner(flow->client_, server)) {
    flow->metaData_.sourceAppSigningIdentifier = std::move(*owner);
    return offer(std::move(flow), std::move(state));
  }
  {
    // The wait is not idleness: the sweep gives it lookupLimit, then offers
    // the flow without an identity.
    std::lock_guard lock(flow->mutex_);
    // A flow already finished is not looked up.
    if (flow->finished_) return;
    flow->lookingUp_ = true;
    flow->lastActivity_ = std::chrono::steady_clock::now();
  }
  sweepWithin(settings_.lookupLimit);
  // The result comes back on the owner's thread and is posted to the flow's queue before
  // identified() runs.
  settings_.owner->udpSocketOwnerAsync(flow->client_, server,
                                       [self = shared_from_this(), flow](std::string owner) mutable {
                                         flow->post([self, flow, owner = std::move(owner)]() mutable {
                                           self->identified(std::move(flow), std::move(owner));
                                         });
                                       });
}

void UdpFlowHost::identified(std::shared_ptr<HostUdpFlow> flow, std::string owner) {
  {
    std::lock_guard lock(flow->mutex_);
    // Ended meanwhile, or offered without an identity by the sweep.
    if (!flow->lookingUp_ || flow->finished_) return;
    flow->lookingUp_ = false;
    flow->lastActivity_ = std::chrono::steady_clock::now();
  }
  flow->metaData_.sourceAppSigningIdentifier = std::move(owner);
  offer(std::move(flow), providerState());
}

void UdpFlowHost::offer(std::shared_ptr<HostUdpFlow> flow, ProviderState state) {
  // With no provider and holding asked for, the flow waits; with neither, it is counted as offered
  // and then declined.
  if (!state.provider && state.hold) return hold(std::move(flow));
  const auto& provider = state.provider;
  flowsOffered_.fetch_add(1, std::memory_order_relaxed);
  // The provider accepts by returning true; anything else declines the flow.
  if (provider && provider->handleNewUDPFlow(flow, flow->remote_)) return;
  flowsDeclined_.fetch_add(1, std::memory_order_relaxed);
  decline(flow);
}

void UdpFlowHost::decline(const std::shared_ptr<HostUdpFlow>& flow) {
  // The system resolves a declined flow; later datagrams make a new flow.
  std::vector<Datagram> datagrams;
  {
    std::lock_guard lock(flow->mutex_);
    // A finished flow is not forwarded again.
    if (flow->finished_) return;
    datagrams.swap(flow->pending_);
    // The flow finishes before the forwarding, so its bytes and its slot are already freed.
    flow->readClosed_ = flow->writeClosed_ = true;
    (void)finishLocked(*flow);
  }
  auto forwarder = this->forwarder();
  if (!forwarder) return;
  const int fd = sockets_[flow->socket_].fd.load(std::memory_order_relaxed);
  // A captured flow goes where its program sent it, unless that is one of
  // the listen addresses.
  if (flow->origin_ && !OwnSockets::isOwnListenAddress(*flow->origin_))
    forwarder->forwardTo(*flow->origin_, fd, flow->client_, flow->asked_, datagrams);
  else
    forwarder->forward(fd, flow->client_, flow->asked_, datagrams);
}

void UdpFlowHost::hold(std::shared_ptr<HostUdpFlow> flow) {
  bool first = false;
  {
    std::lock_guard lock(heldMutex_);
    first = held_.empty();
    held_.push_back(Held{std::chrono::steady_clock::now() + settings_.holdLimit, std::move(flow)});
  }
  // Only the first held flow arms the timer; expireHeld re-arms it for the earliest of the rest.
  if (first) armTimer(heldItem_, settings_.holdLimit, &UdpFlowHost::expireHeld);
  // The provider may have become current while this flow was on its way.
  if (providerState().provider) releaseHeldFlows();
}

void UdpFlowHost::releaseHeldFlows() {
  std::vector<Held> ready;
  {
    std::lock_guard lock(heldMutex_);
    // All held flows are taken at once and presented again on their own queues; the timer finds
    // nothing left when it fires.
    ready.swap(held_);
  }
  for (auto& held : ready)
    held.flow->post([self = shared_from_this(), flow = held.flow] { self->present(flow); });
}

void UdpFlowHost::expireHeld() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Held> due;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard lock(heldMutex_);
    // Flows still within their time stay; the rest move to due, in no particular order.
    auto it = std::partition(held_.begin(), held_.end(), [&](const Held& h) { return h.until > now; });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(held_.end()));
    held_.erase(it, held_.end());
    for (const auto& h : held_)
      if (!next || h.until < *next) next = h.until;
  }
  // For example, flows due in 2 s and 5 s leave the timer set for 2 s from now.
  if (next) armTimer(heldItem_, *next - now, &UdpFlowHost::expireHeld);
  for (auto& held : due) {
    const auto state = providerState();
    const bool stillWaiting = !state.provider && state.hold;
    // Once a provider exists or holding is off, a due flow is presented again instead of dropped.
    if (!stillWaiting) {
      held.flow->post([self = shared_from_this(), flow = held.flow] { self->present(flow); });
      continue;
    }
    // No provider came in time: never the system DNS while the
    // preferences ask for the proxy. The client asks again.
    size_t datagrams = 0;
    {
      std::lock_guard lock(held.flow->mutex_);
      datagrams = held.flow->pending_.size();
      // The flow ends with its queries, and each queued datagram counts as one drop.
      held.flow->readClosed_ = held.flow->writeClosed_ = true;
      (void)finishLocked(*held.flow);
    }
    for (size_t i = 0; i < datagrams; ++i) noteDrop("no provider started in time for the held queries");
  }
}

void UdpFlowHost::leaveSlotLocked(HostUdpFlow& flow) {
  // Only the flow that holds the slot clears it; a newer holder is left in place.
  if (flow.endpoint_ && flow.endpoint_->slot == &flow) flow.endpoint_->slot = nullptr;
}

std::shared_ptr<HostUdpFlow> UdpFlowHost::finishLocked(HostUdpFlow& flow) {
  // Called with the shard mutex held. A second call returns nullptr, so the counters fall only
  // once.
  if (flow.finished_) return nullptr;
  flow.finished_ = true;
  leaveSlotLocked(flow);
  Shard& shard = shardOf(flow);
  // Whoever still holds the flow must not hold its datagrams: their bytes
  // leave the budget here.
  std::vector<Datagram>().swap(flow.pending_);
  flow.lookingUp_ = false;
  HostUdpEndpoint* endpoint = std::exchange(flow.endpoint_, nullptr);
  if (flow.bytes_) {
    heldBytes_.fetch_sub(static_cast<int64_t>(flow.bytes_), std::memory_order_relaxed);
    // std::min keeps the endpoint's count from wrapping below zero.
    if (endpoint) endpoint->bytes -= std::min(endpoint->bytes, flow.bytes_);
    flow.bytes_ = 0;
  }
  if (endpoint && --endpoint->flows == 0) {
    // Its last flow: the record goes, kept aside for another endpoint.
    if (auto it = shard.endpoints.find(keyOf(flow)); it != shard.endpoints.end())
      shard.spare.erase(shard.endpoints, it);
  }
  workerLoad_[flow.worker_].flows.fetch_sub(1, std::memory_order_relaxed);
  openFlows_.fetch_sub(1);
  if (flow.prev_) flow.prev_->next_ = flow.next_;
  else shard.flows = flow.next_;
  if (flow.next_) flow.next_->prev_ = flow.prev_;
  flow.prev_ = flow.next_ = nullptr;
  // The caller receives the last strong reference and must release it after the lock.
  return std::move(flow.self_);
}

void UdpFlowHost::armTimer(std::shared_ptr<DispatchWorkItem>& item, std::chrono::nanoseconds delay,
                           void (UdpFlowHost::*run)()) {
  std::lock_guard lock(timerMutex_);
  armTimerLocked(item, delay, run);
}

void UdpFlowHost::armTimerLocked(std::shared_ptr<DispatchWorkItem>& item, std::chrono::nanoseconds delay,
                                 void (UdpFlowHost::*run)()) {
  // Not running means no timer is armed; sweepArmed_ is cleared so the next start can arm the
  // sweep again.
  if (!running_) {
    // stop() cancelled the timers; the next start() arms the sweep afresh.
    if (&item == &sweepItem_) sweepArmed_ = false;
    return;
  }
  // sweepAt_ records when the sweep will run, for sweepWithin to compare against.
  if (&item == &sweepItem_) sweepAt_ = std::chrono::steady_clock::now() + delay;
  // Any previous item in item is replaced without being cancelled. The timer holds only a weak
  // pointer, so a pending timer does not keep the host alive.
  item = timerQueue_->asyncAfter(delay, [weak = weak_from_this(), run] {
    if (auto self = weak.lock()) ((*self).*run)();
  });
}

void UdpFlowHost::armSweep() {
  // The relaxed load skips the exchange while the sweep is armed; only the caller that switches
  // false to true arms the timer.
  if (sweepArmed_.load(std::memory_order_relaxed) || sweepArmed_.exchange(true)) return;
  armTimer(sweepItem_, settings_.idleFlowLimit, &UdpFlowHost::sweepIdle);
}

void UdpFlowHost::sweepWithin(std::chrono::nanoseconds delay) {
  std::lock_guard lock(timerMutex_);
  const auto at = std::chrono::steady_clock::now() + delay;
  // An armed sweep due no later than at is left as it is. A zero sweepAt_ means the time is
  // unknown, so the sweep is re-armed. For example, a sweep due in 30 s with a 2 s lookupLimit is
  // moved to 2 s from now.
  if (sweepArmed_ && sweepAt_ != decltype(sweepAt_){} && sweepAt_ <= at) return;
  if (sweepItem_) sweepItem_->cancel();
  sweepArmed_ = true;
  armTimerLocked(sweepItem_, delay, &UdpFlowHost::sweepIdle);
}

void UdpFlowHost::sweepIdle() {
  // Cleared first: a flow made from here on arms the next sweep itself.
  {
    std::lock_guard lock(timerMutex_);
    sweepAt_ = {};
  }
  sweepArmed_ = false;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::vector<std::shared_ptr<HostUdpFlow>> idle;
  std::vector<std::shared_ptr<HostUdpFlow>> unidentified;
  std::vector<std::pair<std::shared_ptr<HostUdpFlow>, NEAppProxyUDPFlow::ReadCompletion>> reads;
  auto nextAt = [&](std::chrono::steady_clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    // A flow its provider never finishes must not hold the endpoint or a
    // slot for ever; a read waiting on it learns that it ended.
    const size_t from = idle.size();
    for (HostUdpFlow* flow = shard.flows; flow; flow = flow->next_) {
      // A flow waiting on an owner lookup expires after lookupLimit; any other flow expires after
      // idleFlowLimit without activity.
      const auto expires = flow->lastActivity_ + (flow->lookingUp_ ? settings_.lookupLimit : settings_.idleFlowLimit);
      if (expires > now) {
        nextAt(expires);
      } else if (flow->lookingUp_) {
        // Not read yet: offered now, without an identity.
        flow->lookingUp_ = false;
        flow->lastActivity_ = now;
        nextAt(now + settings_.idleFlowLimit);
        unidentified.push_back(flow->self_);
      } else {
        idle.push_back(flow->self_);
      }
    }
    for (size_t i = from; i < idle.size(); ++i) {
      auto& flow = idle[i];
      // Both directions are closed and any waiting read is taken, before the flow finishes under
      // the same lock.
      flow->readClosed_ = flow->writeClosed_ = true;
      if (flow->pendingRead_) {
        reads.emplace_back(flow, std::move(*flow->pendingRead_));
        flow->pendingRead_.reset();
      }
      (void)finishLocked(*flow);
    }
  }
  for (auto& [flow, read] : reads)
    flow->post([read = std::move(read)] {
      read(std::nullopt, std::nullopt, flowError(NEAppProxyFlowErrorAborted, "The flow was idle too long"));
    });
  for (auto& flow : unidentified)
    flow->post([self = shared_from_this(), flow] {
      {
        std::lock_guard lock(flow->mutex_);
        // A flow that finished since the sweep is not offered.
        if (flow->finished_) return;  // the host stopped meanwhile
      }
      self->offer(flow, self->providerState());
    });
  if (settings_.sweepScanned) settings_.sweepScanned();
  // With no flows left, sweepArmed_ stays false and the next new flow arms the sweep; if another
  // caller armed it meanwhile, the exchange leaves that timer alone.
  if (!next || sweepArmed_.exchange(true)) return;
  // The 50 ms margin means the earliest flow is already past its expiry when the sweep runs: a
  // flow due in 3 s is swept at 3.05 s.
  armTimer(sweepItem_, *next - now + std::chrono::milliseconds(50), &UdpFlowHost::sweepIdle);
}

}  // namespace platform
