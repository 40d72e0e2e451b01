/*
 * Matches the answer datagrams of one read to the queries they answer. The constructor computes
 * one key per query once: its identifier and, where readable, the question's type, class and
 * lower-cased name. match computes the same key for each answer and takes the first unanswered
 * entry with an equal identifier and question. It then marks that entry answered, so a repeated
 * answer goes unmatched. A query with no key, because it is too short to be a DNS message, is
 * matched only through the arming index and only when nothing else matched.
 */
#include "dns/client/AnswerMatcher.h"

#include "dns/value/DecodeError.h"
#include "dns/value/WireReader.h"

namespace DnsToolsSocket {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lowered` is already lower-cased.
bool sameName(std::string_view lowered, std::string_view name) {
  // Names of different lengths never match; only the answer side is lowered here.
  if (lowered.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lowerAscii(name[i]) != lowered[i]) return false;
  return true;
}

}  // namespace

AnswerMatcher::AnswerMatcher(const std::vector<std::vector<uint8_t>>& queries) : entries_(queries.size()) {
  std::string decoded;
  for (size_t q = 0; q < queries.size(); ++q) {
    Entry& entry = entries_[q];
    std::string_view name;
    entry.key = keyOf(queries[q], name, decoded);
    entry.nameLength = static_cast<uint8_t>(name.size());
    // Query names are lowered once here, so match lowers only the answer's name.
    for (size_t i = 0; i < name.size(); ++i) entry.name[i] = lowerAscii(name[i]);
  }
}

std::optional<AnswerMatcher::Key> AnswerMatcher::keyOf(std::span<const uint8_t> message, std::string_view& name,
                                                       std::string& decoded) {
  name = {};
  dnswire::WireReader r(message);
  const auto id = r.u16();
  // A message shorter than 12 bytes gets no key at all and is treated as a non-DNS message.
  if (!id || message.size() < 12) return std::nullopt;
  Key key;
  key.id = *id;
  // The size is at least 12 here, so the count at offset 4 is present.
  const uint16_t questions = *r.u16At(4);
  // A message with zero questions keys on its identifier alone, with hasQuestion false.
  if (questions == 0) return key;
  // A question name cannot point back (nothing before it holds a name):
  // plain labels end it at its first zero byte.
  size_t end = 12;
  // The count starts at 1 for the terminating zero byte, and each label adds 1 plus its length:
  // "www" then "a" gives 1+4+2 = 7.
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
    // The fast path stops at a pointer or reserved length (over 63), a name over 255 bytes, or a
    // label running past the end, and leaves those cases to the codec.
    if (length > 63 || wireLength > 255 || message.size() - end - 1 < length) {
      plain = false;
      break;
    }
    for (size_t i = end + 1; i <= end + length; ++i) {
      // A byte of 0x80 or more, or a dot inside a label, would be spelled differently by the
      // codec, so such names take the decoded form.
      if (message[i] >= 0x80 || message[i] == '.') {
        plain = false;
        break;
      }
    }
    if (!plain) break;
    end += 1 + length;
  }
  std::string_view read;
  if (plain) {
    key.wireForm = true;
    // The wire-form name is the raw bytes from offset 12 through the zero terminator, length bytes
    // included. It therefore compares only with another wire-form name, which is why wireForm is
    // part of the match.
    read = std::string_view(reinterpret_cast<const char*>(message.data()) + 12, end + 1 - 12);
    r.seek(end + 1);
  } else {
    r.seek(12);
    try {
      decoded = deserializeName(r);
    } catch (const DecodeError&) {
      // An undecodable name leaves a key that matches by identifier only.
      return key;  // identifier only
    }
    read = decoded;
  }
  const auto type = r.u16();
  const auto qclass = r.u16();
  // A missing type or class also leaves hasQuestion false and the name empty.
  if (!type || !qclass) return key;
  name = read;
  key.hasQuestion = true;
  key.type = *type;
  key.qclass = *qclass;
  return key;
}

std::optional<size_t> AnswerMatcher::match(std::span<const uint8_t> answer, size_t armingIndex) {
  std::string_view name;
  std::string decoded;
  const auto answerKey = keyOf(answer, name, decoded);
  std::optional<size_t> found;
  if (answerKey) {
    for (size_t i = 0; i < entries_.size() && !found; ++i) {
      const auto& e = entries_[i];
      const auto& k = e.key;
      if (e.answered || !k || k->id != answerKey->id) continue;
      // Some error answers carry no question: the identifier decides alone.
      if (!answerKey->hasQuestion ||
          (k->hasQuestion && k->wireForm == answerKey->wireForm && k->type == answerKey->type &&
           k->qclass == answerKey->qclass && sameName(e.nameText(), name)))
        found = i;
    }
  }
  // This fallback runs when no keyed entry matched. It takes the arming query only if that query
  // is still open and has no key.
  if (!found && armingIndex < entries_.size() && !entries_[armingIndex].answered && !entries_[armingIndex].key)
    found = armingIndex;
  if (found) {
    entries_[*found].answered = true;
    ++answeredCount_;
  }
  return found;
}

}  // namespace DnsToolsSocket
