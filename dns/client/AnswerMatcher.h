#pragma once
// Ties each answer of a read to the query it answers: by DNS identifier and
// question, or, for a query that is no DNS message, by the send that armed
// the receive. An answer that matches no open query is stray.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/value/NameCodec.h"

namespace DnsToolsSocket {

class AnswerMatcher {
 public:
  explicit AnswerMatcher(const std::vector<std::vector<uint8_t>>& queries);

  // The position of the query `answer` answers, now marked answered; none when stray.
  std::optional<size_t> match(std::span<const uint8_t> answer, size_t armingIndex);
  size_t answeredCount() const { return answeredCount_; }
  size_t queryCount() const { return entries_.size(); }

 private:
  struct Key {
    uint16_t id = 0;
    bool hasQuestion = false;
    // The name compares without ASCII case: a name of plain labels (ASCII,
    // no dot in one) as it is on the wire, read in place; any other name as
    // the name codec spells it.
    bool wireForm = false;
    uint16_t type = 0;
    uint16_t qclass = 0;
  };
  // `name` is left on the question's name: in `message` for the wire form,
  // else in `decoded`.
  static std::optional<Key> keyOf(std::span<const uint8_t> message, std::string_view& name, std::string& decoded);

  struct Entry {
    std::optional<Key> key;
    bool answered = false;
    uint8_t nameLength = 0;
    // The name, lower-cased; a decoded name's text is never longer than its
    // wire form, so every name fits.
    std::array<char, kMaxNameWireLength> name;
    std::string_view nameText() const { return {name.data(), nameLength}; }
  };
  std::vector<Entry> entries_;
  size_t answeredCount_ = 0;
};

}  // namespace DnsToolsSocket
