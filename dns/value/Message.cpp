/*
 * Renders questions and messages as readable debug text, and cuts a decoded message down to its
 * summary form. debugDescription builds one string field by field, and listText joins each
 * section's items through their own debugDescription. summarize rewrites the sections in place:
 * one question, one data-less owner record, and no storage in the last two sections.
 */
#include "dns/value/Message.h"

#include "platform/foundation/Log.h"

namespace DnsToolsSocket {

std::string Question::debugDescription() const {
  std::string out = "Question(name: " + platform::quotedText(name) + ", type: ";
  out += DnsToolsSocket::debugDescription(type);
  out += ", unique: ";
  out += platform::boolText(unique);
  out += ", internetClass: " + std::to_string(internetClass) + ")";
  return out;
}

namespace {

template <class T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].debugDescription();
  }
  return out + "]";
}

}  // namespace

void Message::summarize() {
  if (questions.size() > 1) questions.resize(1);
  questions.shrink_to_fit();
  if (!answers.empty()) {
    const ResourceRecord& first = answers.front();
    const Record* raw = first.as<Record>();
    // A lone answer that is already a data-less Record is left alone, so a second call changes
    // nothing. Otherwise every answer is replaced by one Record with the first answer's owner
    // fields and empty data, whatever kind that answer was.
    const bool ownerOnly = answers.size() == 1 && raw && raw->data.empty();
    if (!ownerOnly) {
      Record owner{first.name(), first.type(), first.internetClass(), first.unique(), first.ttl(), {}};
      std::vector<ResourceRecord> kept;
      kept.emplace_back(std::move(owner));
      answers = std::move(kept);
    }
  }
  // Swapping with a temporary empty vector releases the buffer, which clear() would keep.
  if (authorities.capacity() != 0) std::vector<ResourceRecord>().swap(authorities);
  if (additional.capacity() != 0) std::vector<ResourceRecord>().swap(additional);
}

std::string Message::debugDescription() const {
  std::string out;
  if (type == MessageType::response) {
    out = "DNS Response(id: " + std::to_string(id) + ", returnCode: " + std::to_string(returnCode);
  } else {
    out = "DNS Request(id: " + std::to_string(id);
  }
  out += ", authoritativeAnswer: ";
  out += platform::boolText(authoritativeAnswer);
  out += ", truncation: ";
  out += platform::boolText(truncation);
  out += ", recursionDesired: ";
  out += platform::boolText(recursionDesired);
  out += ", recursionAvailable: ";
  out += platform::boolText(recursionAvailable);
  out += ", questions: " + listText(questions);
  out += ", answers: " + listText(answers);
  out += ", authorities: " + listText(authorities);
  out += ", additional: " + listText(additional);
  out += ")";
  return out;
}

}  // namespace DnsToolsSocket
