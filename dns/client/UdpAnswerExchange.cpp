/*
 * Runs one UDP query exchange for a client subclass. connectToUDP opens a connection and arms one
 * deadline. The ready state sends every query, each successful send arms a receive for that query,
 * and each complete datagram is matched against the open queries. State shared by these callbacks
 * (connection_, deadline_, finished_) is guarded by mutex_. answerLocked and beginFinishLocked run
 * under it, while fail, endWithoutQueries and drainDeliveries are called without it. Callbacks
 * first check that their connection is still current and the exchange unfinished, so late events
 * of a replaced or ended connection do nothing.
 */
#include "dns/client/UdpAnswerExchange.h"

#include <cerrno>
#include <utility>

#include "platform/foundation/Log.h"

namespace DnsToolsSocket {


using platform::NWConnectionState;
using platform::NWError;
using platform::UdpConnection;

UdpAnswerExchange::UdpAnswerExchange(std::vector<std::vector<uint8_t>> queries, LogNames names,
                                     UdpConnection::Factory makeConnection,
                                     std::shared_ptr<platform::DispatchQueue> queue,
                                     std::chrono::nanoseconds answerDeadline)
    : queries_(std::move(queries)),
      names_(names),
      makeConnection_(std::move(makeConnection)),
      queue_(std::move(queue)),
      answerDeadline_(answerDeadline) {
  // Empty factory or queue are filled in here, so later code calls both without checking.
  if (!makeConnection_) makeConnection_ = [](const platform::NWEndpoint& remote) {
    return UdpConnection::create(remote);
  };
  if (!queue_) queue_ = platform::DispatchQueue::global(platform::QoS::defaultQoS);
}

UdpAnswerExchange::~UdpAnswerExchange() {
  // Cancels whatever deadline or connection is still held when the last shared reference goes
  // away.
  if (deadline_) deadline_->cancel();
  if (connection_) connection_->cancel();
}

std::string UdpAnswerExchange::tag() const {
  std::string out(names_.key);
  out += " = ";
  out += logId();
  return out;
}

std::shared_ptr<UdpConnection> UdpAnswerExchange::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool UdpAnswerExchange::beginFinishLocked() {
  // finished_ only moves from false to true, so the first caller ends the exchange and every later
  // one gets false.
  if (finished_) return false;
  finished_ = true;
  // Let go of the deadline now: nothing arms it again once the read has ended.
  if (auto deadline = std::exchange(deadline_, nullptr)) deadline->cancel();
  return true;
}

void UdpAnswerExchange::connectToUDP(const platform::NWEndpoint& remote) {
  VARDENO_LOG_LINE("Connecting to udp, " + tag());
  auto connection = makeConnection_(remote);
  std::shared_ptr<UdpConnection> previous;
  {
    std::lock_guard lock(mutex_);
    // Once the exchange has ended, the connection just made is dropped without being started.
    if (finished_) return;
    previous = std::exchange(connection_, connection);
    // The deadline is armed once, on the first connect; a reconnect keeps the original one
    // running.
    if (!deadline_) {
      // The timer holds only a weak reference, so a pending deadline does not keep the exchange
      // alive and does nothing if it is gone.
      std::weak_ptr<UdpAnswerExchange> weak = weak_from_this();
      deadline_ = queue_->asyncAfter(answerDeadline_, [weak] {
        if (auto self = weak.lock()) {
          VARDENO_LOG_LINE(self->names_.client, " answers did not arrive in time, ", self->tag());
          self->fail(NWError::posix(ETIMEDOUT));
        }
      });
    }
  }
  // A replaced connection would otherwise keep its socket open for ever.
  if (previous) previous->cancel();

  std::weak_ptr<UdpConnection> weakConnection = connection;
  // The handler keeps the exchange alive through a shared self but holds the connection only
  // weakly, so the connection's own handler does not keep that connection alive.
  connection->setStateUpdateHandler([self = shared_from_this(), weakConnection](NWConnectionState state) {
    auto c = weakConnection.lock();
    // A cancelled connection may be gone by the time its last state arrives.
    if (c || state.kind == NWConnectionState::cancelled) self->handleState(c, state);
  });
  connection->start(queue_);
}

void UdpAnswerExchange::handleState(const std::shared_ptr<UdpConnection>& connection,
                                    const NWConnectionState& state) {
  stateChanged(state);
  const std::string errorText = state.error ? state.error->description : std::string();
  switch (state.kind) {
    case NWConnectionState::setup:
      VARDENO_LOG_LINE("State: Setup, " + tag() + "\n");
      break;
    case NWConnectionState::preparing:
      VARDENO_LOG_LINE("State: Preparing, " + tag() + "\n");
      break;
    case NWConnectionState::ready:
      VARDENO_LOG_LINE("State: Ready, " + tag() + "\n");
      // Queries go out only on ready; preparing and waiting just log.
      sendAll(connection);
      break;
    case NWConnectionState::waiting:
      VARDENO_LOG_LINE("State: Waiting," + tag() + ", error: " + errorText);
      break;
    case NWConnectionState::failed: {
      VARDENO_LOG_LINE("State: Failed," + tag() + ", failed: " + errorText);
      bool current;
      {
        std::lock_guard lock(mutex_);
        // A failure of a replaced connection, or one after the exchange ended, is not reported.
        current = isCurrentLocked(connection);
      }
      // A failed state that carries no error is reported as ECONNABORTED.
      if (current) fail(state.error.value_or(NWError::posix(ECONNABORTED)));
      break;
    }
    case NWConnectionState::cancelled:
      VARDENO_LOG_LINE("State: Cancelled, " + tag() + "\n");
      break;
    default:
      VARDENO_LOG_LINE("ERROR! State not defined!, flowHash = " + logId() + "\n");
      break;
  }
}

void UdpAnswerExchange::sendAll(const std::shared_ptr<UdpConnection>& connection) {
  VARDENO_LOG_LINE("sendUDP, content count = " + std::to_string(queries_.size()) + ", " + tag());
  {
    std::lock_guard lock(mutex_);
    if (!isCurrentLocked(connection)) return;
    // With no queries the exchange ends at once, and the subclass decides what to do with the
    // still current connection.
    if (queries_.empty()) beginFinishLocked();
  }
  if (queries_.empty()) return endWithoutQueries(connection);

  // One matcher is shared by every receive on this connection; match may tie a datagram to a query
  // other than `index`, and it counts answers across all queries.
  auto matcher = std::make_shared<AnswerMatcher>(queries_);
  std::weak_ptr<UdpConnection> weakConnection = connection;
  for (size_t i = 0; i < queries_.size(); ++i) {
    connection->send(queries_[i], [self = shared_from_this(), weakConnection, matcher, i](std::optional<NWError> error) {
      auto c = weakConnection.lock();
      if (!c) return;
      // A send error is only logged and arms no receive for that query, so the deadline is what
      // ends the exchange in that case.
      if (error) {
        VARDENO_LOG_LINE("(" + self->logId() + "): ERROR! Error when data (Type: Data) sending. NWError: \n " +
              error->description);
        return;
      }
      VARDENO_LOG_LINE("Data was sent to UDP, flowHash = " + self->logId());
      self->sent();
      // Query i's receive is armed only after its own send succeeded.
      self->armReceive(c, matcher, i);
    });
  }
}

void UdpAnswerExchange::armReceive(const std::shared_ptr<UdpConnection>& connection,
                                   const std::shared_ptr<AnswerMatcher>& matcher, size_t index) {
  {
    std::lock_guard lock(mutex_);
    // A stale connection or an ended exchange arms no more receives, which also stops the
    // stray-answer loop below.
    if (!isCurrentLocked(connection)) return;
  }
  std::weak_ptr<UdpConnection> weakConnection = connection;
  connection->receiveMessage([self = shared_from_this(), weakConnection, matcher, index](
                                 std::optional<std::vector<uint8_t>> content, bool isComplete,
                                 std::optional<NWError> error) {
    if (auto c = weakConnection.lock()) self->handleReceive(c, matcher, index, std::move(content), isComplete, error);
  });
}

void UdpAnswerExchange::handleReceive(const std::shared_ptr<UdpConnection>& connection,
                                      const std::shared_ptr<AnswerMatcher>& matcher, size_t index,
                                      std::optional<std::vector<uint8_t>> content, bool isComplete,
                                      std::optional<NWError> error) {
  VARDENO_LOG_LINE("receiveUdp callback called, " + tag() + ", isComplete = " + platform::boolText(isComplete));
  // A partial or empty read goes to incomplete and arms no new receive for this index.
  if (!isComplete || !content) {
    VARDENO_LOG_LINE("dns session is not completed, flowHash = " + logId());
    return incomplete(std::move(content), index, std::move(error));
  }
  bool stray = false;
  {
    std::lock_guard lock(mutex_);
    // A datagram arriving after the last answer or a failure is dropped.
    if (finished_) return;
    const auto matched = matcher->match(*content, index);
    if (!matched) {
      stray = true;
    } else {
      const size_t answered = matcher->answeredCount();
      // With 2 queries the first match gives answered 1 and last false; the second gives 2 == 2,
      // so the exchange is finished before answerLocked queues the final report.
      const bool last = answered == matcher->queryCount();
      if (last) beginFinishLocked();
      answerLocked(std::move(*content), *matched, last, answered);
    }
  }
  if (stray) {
    // Not an answer to any open query of this read: keep waiting for the real one.
    VARDENO_LOG_LINE(names_.client, " ignored an answer that matches no query, ", tag());
    // Re-arms the same index; each stray datagram costs one more receive, and the deadline still
    // bounds the wait.
    return armReceive(connection, matcher, index);
  }
  // Deliveries queued under the lock run here, once it has been released.
  drainDeliveries();
}

}  // namespace DnsToolsSocket
