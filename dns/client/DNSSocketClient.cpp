/*
 * Runs one DNS read for one flow on top of UdpAnswerExchange. Each base hook (answer, partial
 * data, error, empty query set) becomes a Delivery record, queued under mutex_ and then drained
 * outside the lock in queue order. As a result the owner's onDataReceived calls arrive one at a
 * time, in the order they were decided. finish queues the final delivery only when
 * beginFinishLocked agrees. A delivery with cancelAfter takes connection_ out under the lock and
 * cancels it after the owner has been called. dataWasSent_ holds the monotonic time of creation or
 * of the last completed send.
 */
#include "dns/client/DNSSocketClient.h"

#include <cerrno>
#include <utility>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"

namespace DnsToolsSocket {


using platform::NSLog;
using platform::NWConnectionState;
using platform::NWError;
using platform::UdpConnection;

namespace {

// The flow's hash as the logs print it.
std::string hashText(const DNSSocketClient::Flow& flow) {
  // A null flow logs as "0".
  return flow ? std::to_string(static_cast<int64_t>(flow->hash())) : "0";
}

int64_t now() { return platform::Clock::system()->monotonicNanos(); }

// Made on a worker loop, the read stays on it: its connection, deadline and
// answers run on the thread that read the flow.
std::shared_ptr<platform::DispatchQueue> orCallingWorker(std::shared_ptr<platform::DispatchQueue> queue) {
  // An explicitly given queue wins; otherwise the queue of the worker doing the constructing is
  // used.
  return queue ? std::move(queue) : platform::currentWorkerQueue();
}

}  // namespace

DNSSocketClient::DNSSocketClient(Flow flow, std::vector<std::vector<uint8_t>> inBoundDatagrams,
                                 std::vector<platform::NWHostEndpoint> endpoints)
    : DNSSocketClient(std::move(flow), std::move(inBoundDatagrams), std::move(endpoints), Environment{}) {}

DNSSocketClient::DNSSocketClient(Flow flow, std::vector<std::vector<uint8_t>> inBoundDatagrams,
                                 std::vector<platform::NWHostEndpoint> endpoints, Environment environment)
    : UdpAnswerExchange(std::move(inBoundDatagrams), LogNames{"DNSSocketClient", "flowHash"},
                        std::move(environment.makeConnection), orCallingWorker(std::move(environment.queue)),
                        environment.answerDeadline),
      endpoints_(std::move(endpoints)),
      flow_(std::move(flow)),
      dataWasSent_(now()) {
  VARDENO_LOG_LINE("init new DNSSocketClient, flowHash = " + hashText(flow_));
}

void DNSSocketClient::connectWithDNS(const std::string& ip, int port) {
  // The range check runs before any endpoint is built. The error is posted to queue_ rather than
  // delivered inline, so the owner is not called back from inside connectWithDNS, and self() keeps
  // the client alive until finish runs.
  if (port < 0 || port > 65535) {
    VARDENO_LOG_LINE("DNSSocketClient connectWithDNS: port " + std::to_string(port) + " is outside 0...65535, flowHash = " + hashText(flow_));
    queue_->async([self = self()] {
      self->finish(std::nullopt, kNoEndpoint, NWError::posix(EINVAL));
    });
    return;
  }
  connectToUDP(platform::NWEndpoint{ip, port});
}

void DNSSocketClient::stateChanged(const NWConnectionState& state) {
  VARDENO_LOG_LINE("DNSSocketClient stateUpdateHandler:, flowHash = " + hashText(flow_) + ", state = " + state.description());
}

void DNSSocketClient::endWithoutQueries(const std::shared_ptr<UdpConnection>&) {
  {
    std::lock_guard lock(mutex_);
    // callOwner is false, so this delivery calls no owner; it only cancels and releases the
    // connection in its turn behind earlier deliveries.
    enqueueLocked(Delivery{.callOwner = false, .cancelAfter = true});
  }
  drainDeliveries();
}

void DNSSocketClient::sent() { dataWasSent_.store(now()); }

void DNSSocketClient::answerLocked(std::vector<uint8_t> answer, size_t matched, bool last, size_t) {
  // The last matched answer both carries isFinished and cancels the connection once the owner has
  // seen it.
  enqueueLocked(Delivery{.datagram = std::move(answer),
                         .endpointIndex = matched,
                         .isFinished = last,
                         .isAnswer = true,
                         .cancelAfter = last});
}

void DNSSocketClient::incomplete(std::optional<std::vector<uint8_t>> content, size_t index,
                                 std::optional<NWError> error) {
  if (error) {
    std::string line = "udp socket error: " + platform::optionalDescription(error) + ", flowHash = " + hashText(flow_);
    // Errors go through finish, so the error line is logged after the owner's final callback and
    // only once the read ends.
    return finish(std::move(content), index, *error, std::move(line));
  }
  {
    std::lock_guard lock(mutex_);
    // Partial data that arrives after the read has ended is dropped.
    if (!isOpenLocked()) return;
    enqueueLocked(Delivery{.datagram = std::move(content), .endpointIndex = index});
  }
  drainDeliveries();
}

void DNSSocketClient::fail(NWError error) { finish(std::nullopt, kNoEndpoint, std::move(error)); }

void DNSSocketClient::finish(std::optional<std::vector<uint8_t>> datagram, size_t endpointIndex, NWError error,
                             std::string logAfterOwner) {
  bool finishing;
  {
    std::lock_guard lock(mutex_);
    finishing = beginFinishLocked();
    if (finishing) {
      enqueueLocked(Delivery{.datagram = std::move(datagram),
                             .endpointIndex = endpointIndex,
                             .isFinished = true,
                             .error = std::move(error),
                             .cancelAfter = true,
                             .logAfterOwner = std::move(logAfterOwner)});
    }
  }
  // When beginFinishLocked refuses, nothing is queued, but the log line is still written at once
  // so it is not lost.
  if (!finishing) {
    if (!logAfterOwner.empty()) NSLog(logAfterOwner);  // the read already ended: no owner call to wait for
    return;
  }
  drainDeliveries();
}

std::string DNSSocketClient::logId() const { return hashText(flow_); }

void DNSSocketClient::enqueueLocked(Delivery&& delivery) { delivery_.enqueue(std::move(delivery)); }

void DNSSocketClient::drainDeliveries() {
  // A delivery may let go of the last other holder of the client (the
  // owner, a cancelled connection's handlers): it stays until the drain ends.
  const auto keep = shared_from_this();
  // deliver runs outside mutex_, and it takes that mutex itself when it cancels, so draining under
  // the lock would block.
  delivery_.drain([this](Delivery& d) { deliver(d); });
}

void DNSSocketClient::deliver(Delivery& d) {
  if (d.isAnswer) {
    // The count is for the logs only; content.count is the number of queries.
    ++deliveredAnswers_;
    VARDENO_LOG_LINE("Udp received, flowHash = " + hashText(flow_) + ", arr.count = " + std::to_string(deliveredAnswers_) +
          ", content.count = " + std::to_string(queries_.size()));
  }
  if (d.callOwner) {
    if (onDataReceived) {
      // endpointAt turns kNoEndpoint or any out-of-range index into no endpoint.
      onDataReceived(flow_, std::move(d.datagram), endpointAt(d.endpointIndex), d.isFinished, std::move(d.error));
    } else {
      VARDENO_LOG_LINE("DNSSocketClient onDataReceived is not set, flowHash = " + hashText(flow_));
    }
  }
  if (!d.logAfterOwner.empty()) NSLog(d.logAfterOwner);
  if (d.cancelAfter) {
    std::shared_ptr<UdpConnection> connection;
    {
      std::lock_guard lock(mutex_);
      // Moving connection_ out under the lock means only the first cancelAfter delivery cancels
      // it; later ones find it empty.
      connection = std::move(connection_);
    }
    if (connection) {
      if (platform::logEnabled()) {
        const std::string r = std::to_string(deliveredAnswers_);
        NSLog("self.connection?.cancel(), arr.count = " + r + ", content count = " + r + ", flowHash = " + hashText(flow_));
      }
      connection->cancel();
    }
  }
}

std::optional<platform::NWHostEndpoint> DNSSocketClient::endpointAt(size_t index) const {
  // kNoEndpoint is SIZE_MAX, so it always falls outside endpoints_ and yields nullopt.
  if (index < endpoints_.size()) return endpoints_[index];
  return std::nullopt;
}

}  // namespace DnsToolsSocket
