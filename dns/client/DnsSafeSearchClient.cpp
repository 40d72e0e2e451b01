/*
 * Sends a fixed set of UDP datagrams to one server and tells its owner through onDataReceived,
 * after each matched answer, whether every datagram is now answered; if the exchange fails or
 * times out, it reports once with false and an error. The base exchange drives the connection and
 * calls answerLocked and fail. Each call becomes a closure queued on delivery_ under mutex_, and
 * drainDeliveries runs it after the lock is released, so reports reach the owner in order. The
 * report that ends the exchange also takes connection_ and cancels it.
 */
#include "dns/client/DnsSafeSearchClient.h"

#include <cerrno>
#include <utility>

#include "dns/client/DnsServerSettings.h"
#include "platform/foundation/Log.h"

namespace DnsToolsSocket {

using platform::NSLog;
using platform::NWError;
using platform::UdpConnection;

DnsSafeSearchClient::DnsSafeSearchClient(std::vector<std::vector<uint8_t>> data, std::optional<std::string> url,
                                         Callback onDataReceived)
    : DnsSafeSearchClient(std::move(data), std::move(url), std::move(onDataReceived), Environment{}) {}

DnsSafeSearchClient::DnsSafeSearchClient(std::vector<std::vector<uint8_t>> data, std::optional<std::string> url,
                                         Callback callback, Environment environment)
    : UdpAnswerExchange(std::move(data), LogNames{"DnsSafeSearchClient", "url"},
                        std::move(environment.makeConnection), std::move(environment.queue),
                        environment.answerDeadline),
      onDataReceived(std::move(callback)),
      url_(std::move(url)),
      server_(std::move(environment.server)),
      urlText_(platform::optionalText(url_)) {
  NSLog("init new DnsSafeSearchClient, url = " + url_.value_or("nil"));
}

void DnsSafeSearchClient::start() {
  // An Environment::server given at construction wins over the DnsServerSettings endpoint.
  connectToUDP(server_.value_or(platform::NWEndpoint{DnsServerSettings::hostUDP(), DnsServerSettings::portUDP()}));
}

void DnsSafeSearchClient::endWithoutQueries(const std::shared_ptr<UdpConnection>& connection) {
  {
    std::lock_guard lock(mutex_);
    // connection_ is cleared under the lock so no queued delivery finds it again, and the cancel
    // then happens without holding mutex_.
    connection_.reset();
  }
  connection->cancel();
}

void DnsSafeSearchClient::answerLocked(std::vector<uint8_t>, size_t, bool last, size_t answered) {
  // allAnswered equals last, and only the last answer cancels afterwards; with 3 queries the
  // reports are false, false, true.
  enqueueLocked(last, std::nullopt, last, answered);
}

void DnsSafeSearchClient::fail(NWError error) {
  {
    std::lock_guard lock(mutex_);
    // False when the last answer or an earlier failure already ended the exchange, so at most one
    // failure is reported and none after the final answer.
    if (!beginFinishLocked()) return;
    enqueueLocked(false, std::move(error), true, 0);
  }
  drainDeliveries();
}

void DnsSafeSearchClient::drainDeliveries() {
  delivery_.drain([](std::function<void()>& deliver) { deliver(); });
}

void DnsSafeSearchClient::enqueueLocked(std::optional<bool> allAnswered, std::optional<NWError> error,
                                        bool cancelAfter, size_t answered) {
  // The closure holds a shared self, so the client stays alive until its report has run.
  delivery_.enqueue([self = self(), allAnswered, error = std::move(error), cancelAfter, answered]() mutable {
    const bool isAnswer = !error;
    if (isAnswer) {
      NSLog("Udp received, url = " + self->urlText_ + ", arr.count = " + std::to_string(answered) +
            ", content.count = " + std::to_string(self->queries_.size()));
    }
    if (self->onDataReceived) {
      self->onDataReceived(allAnswered, std::move(error));
    } else {
      NSLog("DnsSafeSearchClient onDataReceived is not set, url = " + self->urlText_);
    }
    if (!cancelAfter) return;
    std::shared_ptr<UdpConnection> connection;
    {
      std::lock_guard lock(self->mutex_);
      // Moving connection_ out under the lock means only one report ever cancels it; a later one
      // finds it empty and returns.
      connection = std::move(self->connection_);
    }
    if (!connection) return;
    if (isAnswer) {
      const std::string r = std::to_string(answered);
      NSLog("self.connection?.cancel(), arr.count = " + r + ", content count = " + r + ", url = " + self->urlText_);
    }
    connection->cancel();
  });
}

}  // namespace DnsToolsSocket
