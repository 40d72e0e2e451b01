/*
 * Tests AnswerMatcher, which is built from the query datagrams of one read and, given an answer
 * datagram, returns the index of the query it answers or nothing. An answer is tied to a query by
 * identifier plus question: name labels compared without regard to letter case, and the type. An
 * answer whose question cannot be decoded, or which has none, is tied by identifier alone. Each
 * query is matched once, so a repeated answer comes back empty, and answeredCount reports how many
 * queries have been matched.
 */
#include "dns/client/AnswerMatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A message with identifier `id` and one question: `name` as raw wire bytes.
Bytes message(uint16_t id, const Bytes& name, uint16_t type = 1) {
  // Builds a 12-byte header (identifier big-endian, two flag bytes, question count 1, other counts
  // zero), then the name, then type and class IN.
  Bytes out(12 + name.size() + 4);
  const uint8_t header[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, 0x80, 0, 1};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(name.begin(), name.end(), out.begin() + 12);
  // Drops the four zero bytes reserved at construction so the insert below puts type and class
  // right after the name.
  out.resize(12 + name.size());
  out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x01});
  return out;
}

// Writes each label as a length byte plus its bytes, then the zero root byte; a dot inside a label
// stays a byte of that label. Lengths are cut to one byte, so labels here stay at 63 bytes or
// fewer.
Bytes wire(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& label : labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

TEST(AnswerMatcher, AnswersMatchTheirQueryByIdentifierAndQuestion) {
  const Bytes plain = wire({"www", "Example", "com"});
  const Bytes utf8 = wire({"caf\xC3\xA9", "example"});
  const Bytes dotted = wire({"a.b", "example"});
  // A compression pointer to offset 12, where this very name starts, so following it never reaches
  // a label and the answer's question cannot be decoded.
  const Bytes pointer = {0xC0, 0x0C};
  // 255 bytes on the wire, the most a name may take; the dotted one is decoded.
  const std::string a63(63, 'a'), b63(63, 'b'), c63(63, 'c'), d61(61, 'd');
  // 3 × (1 + 63) + (1 + 61) + 1 root byte = 255 bytes.
  const Bytes longest = wire({a63, b63, c63, d61});
  const Bytes longestUpper = wire({std::string(63, 'A'), b63, c63, std::string(61, 'D')});
  // 31 + 1 + 31 = 63 bytes: a single label at the maximum length that holds a dot, so it cannot
  // equal the plain name split at that dot.
  const std::string dotted63 = std::string(31, 'a') + "." + std::string(31, 'b');
  const Bytes longestDotted = wire({dotted63, b63, c63, d61});
  const Bytes longestDottedUpper = wire({std::string(31, 'A') + "." + std::string(31, 'B'), b63, c63, d61});
  struct Case {
    const char* what;
    Bytes query, answer;
    bool matches;
  };
  // Name comparison is per label: a dotted label never equals two plain labels, and case folding
  // touches only ASCII letters, as the UTF-8 cases show.
  const Case cases[] = {
      {"same name", message(1, plain), message(1, plain), true},
      {"other case", message(1, plain), message(1, wire({"WWW", "example", "COM"})), true},
      {"other identifier", message(1, plain), message(2, plain), false},
      {"other name", message(1, plain), message(1, wire({"www", "example", "net"})), false},
      {"other type", message(1, plain), message(1, plain, 28), false},
      {"one label more", message(1, plain), message(1, wire({"www", "example", "com", "x"})), false},
      {"UTF-8 label", message(1, utf8), message(1, utf8), true},
      {"UTF-8 label, other", message(1, utf8), message(1, wire({"caf\xC3\xA8", "example"})), false},
      {"UTF-8 label, other case", message(1, wire({"CAF\xC3\xA9", "Example"})), message(1, utf8), true},
      {"label with a dot", message(1, dotted), message(1, dotted), true},
      {"label with a dot, other case", message(1, wire({"A.B", "EXAMPLE"})), message(1, dotted), true},
      {"label with a dot, other name", message(1, dotted), message(1, wire({"a.c", "example"})), false},
      {"plain against a dotted label", message(1, wire({"a", "b", "example"})), message(1, dotted), false},
      {"longest name, other case", message(1, longest), message(1, longestUpper), true},
      {"longest name, one byte other", message(1, longest), message(1, wire({a63, b63, c63, std::string(60, 'd') + "e"})), false},
      {"longest dotted name, other case", message(1, longestDotted), message(1, longestDottedUpper), true},
      {"longest dotted name against plain", message(1, longestDotted), message(1, longest), false},
      // An answer whose question does not decode is tied by its identifier alone.
      {"answer's name points back", message(1, plain), message(1, pointer), true},
      {"no question", message(1, plain), Bytes{0, 1, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  // A fresh matcher per case, so the rule that each query is matched once never carries over from
  // one case to the next.
  for (const auto& c : cases) {
    DnsToolsSocket::AnswerMatcher matcher({c.query});
    EXPECT_EQ(matcher.match(c.answer, 0).has_value(), c.matches) << c.what;
  }
}

// Both queries share identifier 7, so only the question decides which index an answer gets.
TEST(AnswerMatcher, EachQueryOfAReadIsAnsweredOnce) {
  const Bytes a = message(7, wire({"a", "example"})), b = message(7, wire({"b", "example"}));
  DnsToolsSocket::AnswerMatcher matcher({a, b});
  // b is the second query given, hence index 1.
  EXPECT_EQ(matcher.match(b, 0), std::optional<size_t>(1));
  EXPECT_EQ(matcher.match(b, 0), std::nullopt);  // already answered: stray
  EXPECT_EQ(matcher.match(a, 1), std::optional<size_t>(0));
  // Both queries are now matched; the stray repeat did not add to the count.
  EXPECT_EQ(matcher.answeredCount(), 2u);
}

}  // namespace
