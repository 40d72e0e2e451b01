/*
 * Implements an in-memory UDP flow: reads come from a script filled by addRead, writes are
 * recorded or refused by call index, and every completion goes through complete(), onto the queue
 * when one was given, else inline. One mutex guards all state. readDatagrams parks its completion
 * in pendingRead_, and deliverPendingRead pairs it with the oldest scripted Read whenever either
 * side arrives. Closing for reading ends a parked read with an abort error, and later reads get a
 * not-connected error. Completions are built under the lock but run after it is released.
 */
#include "platform/networkextension/MemoryUdpFlow.h"

#include "platform/dispatch/Dispatch.h"

namespace platform {

MemoryUdpFlow::MemoryUdpFlow(std::string sourceAppSigningIdentifier, std::shared_ptr<DispatchQueue> completionQueue)
    : hash_(nextFlowHash()), metaData_{std::move(sourceAppSigningIdentifier)}, queue_(std::move(completionQueue)) {}

// Without a queue the completion runs on the calling thread, so callers release mutex_ first: a
// completion that calls back into the flow would otherwise block on the lock it already holds.
void MemoryUdpFlow::complete(std::function<void()> fn) {
  if (queue_) {
    queue_->async(std::move(fn));
    return;
  }
  fn();
}

void MemoryUdpFlow::addRead(std::vector<Datagram> datagrams, std::vector<NWHostEndpoint> endpoints) {
  addRead(Read{std::move(datagrams), std::move(endpoints), std::nullopt});
}

void MemoryUdpFlow::addRead(Read read) {
  std::unique_lock lock(mutex_);
  reads_.push_back(std::move(read));
  deliverPendingRead(lock);
}

void MemoryUdpFlow::failOpenWith(NEError error) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

void MemoryUdpFlow::failWritesFrom(size_t index, NEError error) {
  std::lock_guard lock(mutex_);
  writeFailure_ = std::make_pair(index, std::move(error));
}

// Acts only when both a parked completion and a scripted Read exist, and completes at most one
// read per call. The lock is dropped around complete() and taken again, so the caller's lock is
// still held on return.
void MemoryUdpFlow::deliverPendingRead(std::unique_lock<std::mutex>& lock) {
  if (!pendingRead_ || reads_.empty()) return;
  auto completion = std::move(*pendingRead_);
  pendingRead_.reset();
  Read read = std::move(reads_.front());
  reads_.pop_front();
  lock.unlock();
  complete([completion = std::move(completion), read = std::move(read)]() mutable {
    completion(std::move(read.datagrams), std::move(read.endpoints), std::move(read.error));
  });
  lock.lock();
}

// Every open is counted and its local endpoint recorded, even when failOpenWith makes it fail. The
// error is copied, so the injected failure stays for later opens.
void MemoryUdpFlow::openWithLocalEndpoint(std::optional<NWHostEndpoint> localEndpoint, OpenCompletion completion) {
  std::optional<NEError> error;
  {
    std::lock_guard lock(mutex_);
    ++openCount_;
    local_ = std::move(localEndpoint);
    error = openError_;
  }
  complete([completion = std::move(completion), error]() { completion(error); });
}

void MemoryUdpFlow::readDatagrams(ReadCompletion completion) {
  std::unique_lock lock(mutex_);
  ++readCount_;
  if (readClosed_) {
    lock.unlock();
    complete([completion = std::move(completion)]() {
      completion(std::nullopt, std::nullopt,
                 NEError{NEAppProxyFlowErrorNotConnected, kNEAppProxyErrorDomain, "The flow is closed for reading"});
    });
    return;
  }
  pendingRead_ = std::move(completion);
  deliverPendingRead(lock);
}

void MemoryUdpFlow::writeDatagrams(std::vector<Datagram> datagrams, std::vector<NWHostEndpoint> remoteEndpoints,
                                   WriteCompletion completion) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    // writeCalls_ counts every call, refused ones included. So after failWritesFrom(2, e), calls 0
    // and 1 are recorded, and call 2 and every later one get e and are not recorded. A
    // write-closed flow reports not-connected ahead of any injected failure.
    size_t index = writeCalls_++;
    std::optional<NEError> error;
    if (writeClosed_) {
      error = NEError{NEAppProxyFlowErrorNotConnected, kNEAppProxyErrorDomain, "The flow is closed for writing"};
    } else if (writeFailure_ && index >= writeFailure_->first) {
      error = writeFailure_->second;
    } else {
      writes_.push_back(Write{std::move(datagrams), std::move(remoteEndpoints)});
    }
    done = [completion = std::move(completion), error]() { completion(error); };
    // The write is already recorded or refused; only its completion waits, in call order.
    if (holdWrites_) {
      heldWrites_.push_back(std::move(done));
      return;
    }
  }
  complete(std::move(done));
}

void MemoryUdpFlow::holdWriteCompletions() {
  std::lock_guard lock(mutex_);
  holdWrites_ = true;
}

void MemoryUdpFlow::releaseWriteCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the swap, so a write arriving after the release completes at once instead of
    // joining a list nobody drains.
    holdWrites_ = false;
    held.swap(heldWrites_);
  }
  for (auto& done : held) complete(std::move(done));
}

void MemoryUdpFlow::closeReadWithError(std::optional<NEError> error) {
  std::optional<ReadCompletion> pending;
  {
    std::lock_guard lock(mutex_);
    readClosed_ = true;
    // The given error is only kept for closeReadError(); the parked read gets the fixed abort
    // error instead.
    closeReadError_ = std::move(error);
    pending.swap(pendingRead_);
  }
  // A read still waiting ends with an error, as the real flow does.
  if (pending) {
    complete([completion = std::move(*pending)]() {
      completion(std::nullopt, std::nullopt,
                 NEError{NEAppProxyFlowErrorAborted, kNEAppProxyErrorDomain, "The flow was closed for reading"});
    });
  }
}

void MemoryUdpFlow::closeWriteWithError(std::optional<NEError> error) {
  std::lock_guard lock(mutex_);
  writeClosed_ = true;
  closeWriteError_ = std::move(error);
}

std::vector<MemoryUdpFlow::Write> MemoryUdpFlow::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<Datagram> MemoryUdpFlow::writtenDatagrams() const {
  std::lock_guard lock(mutex_);
  std::vector<Datagram> all;
  // The datagrams of all recorded writes, flattened in call order.
  for (const auto& w : writes_) all.insert(all.end(), w.datagrams.begin(), w.datagrams.end());
  return all;
}

int MemoryUdpFlow::openCount() const {
  std::lock_guard lock(mutex_);
  return openCount_;
}

std::optional<NWHostEndpoint> MemoryUdpFlow::openedLocalEndpoint() const {
  std::lock_guard lock(mutex_);
  return local_;
}

int MemoryUdpFlow::readCount() const {
  std::lock_guard lock(mutex_);
  return readCount_;
}

bool MemoryUdpFlow::readClosed() const {
  std::lock_guard lock(mutex_);
  return readClosed_;
}

bool MemoryUdpFlow::writeClosed() const {
  std::lock_guard lock(mutex_);
  return writeClosed_;
}

std::optional<NEError> MemoryUdpFlow::closeReadError() const {
  std::lock_guard lock(mutex_);
  return closeReadError_;
}

std::optional<NEError> MemoryUdpFlow::closeWriteError() const {
  std::lock_guard lock(mutex_);
  return closeWriteError_;
}

std::string MemoryUdpFlow::description() const {
  return "MemoryUdpFlow(hash: " + std::to_string(hash_) + ", app: " + metaData_.sourceAppSigningIdentifier + ")";
}

bool MemoryUdpFlow::isBound() const {
  std::lock_guard lock(mutex_);
  return local_.has_value();
}

std::optional<NWHostEndpoint> MemoryUdpFlow::localEndpoint() const {
  std::lock_guard lock(mutex_);
  return local_;
}

}  // namespace platform
