/*
 * Holds one flow's record and the text of its report lines: errors, decoded query summaries and
 * the last read's datagram sizes, each of them bounded. It also gives a rough byte count that the
 * flow manager's handled-byte bound uses. Callers may decode with summaryOf, or reduce with
 * summarize, before taking a lock and then pass the result to appendSummaries; appendRequests does
 * both steps at once.
 */
#include "DnsProxyExt/ManagedFlow.h"

#include <algorithm>
#include <exception>

#include "DnsProxyExt/ReportSettings.h"
#include "platform/foundation/Log.h"

namespace dnsproxyext {

namespace {

// Joins the quoted errors with ", " inside brackets; no errors give "[]".
std::string errorListText(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += platform::quotedText(errors[i]);
  }
  return out + "]";
}

// Sizes 12 and 40 give "[12 bytes, 40 bytes]".
std::string datagramListText(const std::vector<size_t>& sizes) {
  std::string out = "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]) + " bytes";
  }
  return out + "]";
}

// Capacities up to 15 count as held inside the string object and add nothing; above that the heap
// block counts as capacity plus the terminator, so a capacity of 30 counts 31.
size_t textBytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

}  // namespace

ManagedFlow::ManagedFlow(std::shared_ptr<platform::NEAppProxyUDPFlow> flow, double startTimestamp)
    : flow(std::move(flow)), startTimestamp(startTimestamp) {}

// The second value is the time since the record started, taken from the same now.
void ManagedFlow::addErrorToFlow(int code, double now) {
  addError("--> error: timestamp: " + platform::valueDescription(now) + " in " +
                   platform::valueDescription(now - startTimestamp) +
                   " after start handling, breakboint: " + std::to_string(code));
}

// Once kMaxErrors entries are held, the oldest is dropped first, so the record keeps the 32
// latest.
void ManagedFlow::addError(std::string text) {
  // A flow read many times would otherwise grow by one entry per read.
  if (errors.size() >= kMaxErrors) errors.erase(errors.begin());
  errors.push_back(std::move(text));
}

void ManagedFlow::appendRequests(std::vector<std::optional<DnsToolsSocket::Message>> messages) {
  summarize(messages);
  appendSummaries(std::move(messages));
}

void ManagedFlow::summarize(std::vector<std::optional<DnsToolsSocket::Message>>& messages) {
  for (auto& m : messages)
    if (m) m->summarize();
}

// Decoding failures thrown as std::exception become nothing; exceptions of other types pass
// through.
std::optional<DnsToolsSocket::Message> ManagedFlow::summaryOf(std::span<const uint8_t> datagram) {
  try {
    return DnsToolsSocket::Message::deserializeSummary(datagram);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ManagedFlow::appendSummaries(std::vector<std::optional<DnsToolsSocket::Message>> messages) {
  // The reservation never exceeds the cap, so a long batch does not grow the vector past
  // kMaxReqMessages entries.
  reqMessages.reserve(std::min(kMaxReqMessages, reqMessages.size() + messages.size()));
  for (auto& m : messages) {
    // Entries past the cap are dropped; empty optionals for undecoded datagrams take slots as
    // well.
    if (reqMessages.size() >= kMaxReqMessages) break;
    reqMessages.push_back(std::move(m));
  }
}

std::vector<size_t> ManagedFlow::sizesOf(const std::vector<platform::Datagram>& datagrams) {
  std::vector<size_t> sizes;
  sizes.reserve(datagrams.size());
  for (const auto& datagram : datagrams) sizes.push_back(datagram.size());
  return sizes;
}

void ManagedFlow::setRawReqData(const std::vector<platform::Datagram>& datagrams) { rawReqData = sizesOf(datagrams); }

// Counts the object itself, each error string, the message vector by its capacity, and the names
// of the kept questions and answers.
size_t ManagedFlow::approximateBytes() const {
  size_t bytes = sizeof(ManagedFlow);
  for (const auto& error : errors) bytes += sizeof(std::string) + textBytes(error);
  bytes += reqMessages.capacity() * sizeof(std::optional<DnsToolsSocket::Message>);
  for (const auto& message : reqMessages) {
    if (!message) continue;
    for (const auto& question : message->questions) bytes += sizeof question + textBytes(question.name);
    for (const auto& answer : message->answers) bytes += sizeof answer + textBytes(answer.name());
  }
  if (url) bytes += textBytes(*url);
  if (rawReqData) bytes += rawReqData->capacity() * sizeof(size_t);
  return bytes;
}

std::vector<std::string> ManagedFlow::reportLines(const ReportSettings& settings, double now) const {
  std::vector<std::string> lines;
  const std::string hash = std::to_string(flow->hash());
  std::string urlText;
  // The url text comes from the first stored message's first answer; an undecoded first message or
  // one without answers prints "answers is empty".
  if (reqMessages.empty()) {
    urlText = "reqMessages is empty";
  } else {
    const auto& first = reqMessages.front();
    urlText = (first && !first->answers.empty()) ? first->answers.front().name() : "answers is empty";
  }
  // An endTimestamp of 0 means the flow has not ended; delay then stays 0, and the next line shows
  // the time since start instead.
  double delay = endTimestamp == 0 ? 0 : endTimestamp - startTimestamp;
  lines.push_back("->flow " + hash + ", isFinished: " + platform::boolText(isFinished) +
                  ", senderId: " + platform::escapedText(flow->metaData().sourceAppSigningIdentifier) +
                  ",  delay: " + platform::valueDescription(delay) + ", url: " + urlText +
                  ", errors: " + errorListText(errors));
  if (delay == 0) lines.push_back("time from now = " + platform::valueDescription(now - startTimestamp));
  // Prints "nil" when no read was stored yet; otherwise the count and sizes, such as "Optional(2)"
  // and "Optional([12 bytes, 40 bytes])".
  std::string count = rawReqData ? "Optional(" + std::to_string(rawReqData->size()) + ")" : "nil";
  std::string raw = rawReqData ? "Optional(" + datagramListText(*rawReqData) + ")" : "nil";
  lines.push_back("rawReqData: count = " + count + ", raw: " + raw);
  if (settings.detailed) {
    // The endpoint and the interface are looked up only for detailed reports.
    auto local = flow->localEndpoint();
    auto interface = flow->networkInterface();
    lines.push_back("flow " + hash + " detailed, isBound: " + platform::boolText(flow->isBound()) +
                    ", localEndpoint: " + (local ? "Optional(" + local->description() + ")" : "nil") +
                    ", remoteHostname: nil, nettworkInterface: " + platform::optionalText(interface));
  }
  return lines;
}

}  // namespace dnsproxyext
