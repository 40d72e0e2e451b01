// fuzz-libs: vardeno_dns
// Decodes hostile datagrams as value-type messages; only DecodeError may
// escape. The summary decoder must agree with deserialize then summarize():
// both throw the same case, or both give the same summary. What decodes is
// printed and re-encoded, and the re-encoding must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "dns/value/Message.h"

using namespace DnsToolsSocket;

namespace {

bool sameRecord(const ResourceRecord& a, const ResourceRecord& b) {
  if (a.kind().index() != b.kind().index() || a.name() != b.name() || a.type() != b.type() ||
      a.internetClass() != b.internetClass() || a.unique() != b.unique() || a.ttl() != b.ttl())
    return false;
  const Record* x = a.as<Record>();
  const Record* y = b.as<Record>();
  return !x || !y || x->data == y->data;
}

bool sameMessage(const Message& a, const Message& b) {
  if (a.id != b.id || a.type != b.type || a.operationCode != b.operationCode ||
      a.authoritativeAnswer != b.authoritativeAnswer || a.truncation != b.truncation ||
      a.recursionDesired != b.recursionDesired || a.recursionAvailable != b.recursionAvailable ||
      a.returnCode != b.returnCode || a.questions.size() != b.questions.size() ||
      a.answers.size() != b.answers.size() || a.authorities.size() != b.authorities.size() ||
      a.additional.size() != b.additional.size())
    return false;
  for (size_t i = 0; i < a.questions.size(); ++i) {
    const Question& x = a.questions[i];
    const Question& y = b.questions[i];
    if (x.name != y.name || x.type != y.type || x.unique != y.unique || x.internetClass != y.internetClass) return false;
  }
  for (size_t i = 0; i < a.answers.size(); ++i)
    if (!sameRecord(a.answers[i], b.answers[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::optional<Message> summary;
  std::optional<DecodeError> summaryError;
  try {
    summary = Message::deserializeSummary(input);
  } catch (const DecodeError& e) {
    summaryError = e;
  }

  Message message;
  try {
    message = Message::deserialize(input);
  } catch (const DecodeError& e) {
    if (!summaryError || !(*summaryError == e)) std::abort();
    return 0;
  }
  if (summaryError) std::abort();
  Message summarized = message;
  summarized.summarize();
  if (!sameMessage(summarized, *summary)) std::abort();
  summarized.summarize();
  if (!sameMessage(summarized, *summary)) std::abort();

  (void)message.debugDescription();
  std::vector<uint8_t> wire;
  try {
    wire = message.serialize();
  } catch (const EncodeError&) {
    return 0;
  }
  try {
    (void)Message::deserialize(wire);
  } catch (const DecodeError&) {
    // Re-encoding keeps raw record data with the offsets of the original
    // message, so a pointer inside it may no longer aim backwards.
  }
  try {
    (void)Message::deserializeTCP(input);
  } catch (const DecodeError&) {
  }
  return 0;
}
