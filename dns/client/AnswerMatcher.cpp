#include "dns/client/AnswerMatcher.h"

#include "dns/value/DecodeError.h"
#include "dns/value/NameCodec.h"
#include "dns/value/WireReader.h"

namespace DnsToolsSocket {

AnswerMatcher::AnswerMatcher(const std::vector<std::vector<uint8_t>>& queries)
    : answered_(queries.size(), false) {
  keys_.reserve(queries.size());
  for (const auto& q : queries) keys_.push_back(keyOf(q));
}

std::optional<AnswerMatcher::Key> AnswerMatcher::keyOf(std::span<const uint8_t> message) {
  dnswire::WireReader r(message);
  const auto id = r.u16();
  if (!id || message.size() < 12) return std::nullopt;
  Key key;
  key.id = *id;
  const uint16_t questions = *r.u16At(4);
  if (questions == 0) return key;
  // A question name cannot point back (nothing before it holds a name):
  // plain labels end it at its first zero byte.
  size_t end = 12;
  size_t wireLength = 1;
  bool plain = true;
  for (;;) {
    if (end >= message.size()) {
      plain = false;
      break;
    }
    const uint8_t length = message[end];
    if (length == 0) break;
    wireLength += 1 + length;
    if (length > 63 || wireLength > 255 || message.size() - end - 1 < length) {
      plain = false;
      break;
    }
    for (size_t i = end + 1; plain && i <= end + length; ++i) plain = message[i] < 0x80 && message[i] != '.';
    if (!plain) break;
    end += 1 + length;
  }
  if (plain) {
    key.wireForm = true;
    key.name.assign(reinterpret_cast<const char*>(message.data()) + 12, end + 1 - 12);
    r.seek(end + 1);
  } else {
    r.seek(12);
    try {
      key.name = deserializeName(r);
    } catch (const DecodeError&) {
      return key;  // identifier only
    }
  }
  const auto type = r.u16();
  const auto qclass = r.u16();
  if (!type || !qclass) return key;
  for (char& c : key.name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key.hasQuestion = true;
  key.type = *type;
  key.qclass = *qclass;
  return key;
}

std::optional<size_t> AnswerMatcher::match(std::span<const uint8_t> answer, size_t armingIndex) {
  const auto answerKey = keyOf(answer);
  std::optional<size_t> found;
  if (answerKey) {
    for (size_t i = 0; i < keys_.size() && !found; ++i) {
      const auto& k = keys_[i];
      if (answered_[i] || !k || k->id != answerKey->id) continue;
      // Some error answers carry no question: the identifier decides alone.
      if (!answerKey->hasQuestion ||
          (k->hasQuestion && k->wireForm == answerKey->wireForm && k->name == answerKey->name &&
           k->type == answerKey->type && k->qclass == answerKey->qclass))
        found = i;
    }
  }
  if (!found && armingIndex < keys_.size() && !answered_[armingIndex] && !keys_[armingIndex]) found = armingIndex;
  if (found) {
    answered_[*found] = true;
    ++answeredCount_;
  }
  return found;
}

}  // namespace DnsToolsSocket
