/*
 * Tests DNSParser, which rewrites query datagrams: header, question, answer and authority records
 * are kept, and the whole additional section becomes one OPT record carrying options built from
 * key–value pairs. Each key is read as a 16-bit option code and each value becomes the option's
 * bytes. Calls also log a dig-style command line, the query type and name, and the hex of each
 * result. Datagrams that do not decode, or whose rewrite would not fit one message, come back
 * unchanged. The tests also cover urlHost, which replaces a URL-shaped question name with its
 * host, and check that the direct wire rewrite equals the decode-and-encode one.
 */
#include "dns/object/DNSParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DefaultAddresses.h"
#include "dns/object/DNSMessageDecoder.h"
#include "dns/object/UrlHost.h"
#include "platform/foundation/Log.h"
#include "ByteParts.h"
#include "support/LogOff.h"

using namespace DnsObjects;
using objecttest::Bytes;
using objecttest::concat;
using objecttest::text;

namespace {

// Identifier 0xABCD and fixed flags; each count sets only its low byte, so counts must stay below
// 256.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {0xAB, 0xCD, 0x01, 0x20, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an),
          0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
}

// Query name from labels, then type and class IN.
Bytes question(std::initializer_list<std::string> labels, uint16_t type) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.insert(out.end(), {0x00, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x01});
  return out;
}

// dig-style OPT: root owner, payload 1232, a cookie option.
const Bytes kClientOpt = {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C,
                          0x00, 0x0A, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};

// The rewritten OPT is owned by the one-label name "0", has type 41, class 0, TTL 0 and RDLENGTH
// 5. Its option is code 65007 (0xFDEF), length 1, value "1". Size: 12 header + 10 question + 18
// OPT = 40, with the client's 23-byte OPT gone and the additional count still 1.
TEST(DNSParser, InjectsOneOptRecordInPlaceOfTheAdditionalSection) {
  const Bytes query = concat({header(1, 0, 0, 1), question({"a", "bc"}, 1), kClientOpt});
  auto out = DNSParser::injectFlagsToDatagrams({query}, DNSParser::OptionDictionary{{"65007", "1"}});
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = concat({{0xAB, 0xCD, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1},
                                 question({"a", "bc"}, 1),
                                 {0x01, 0x30, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                  0xFD, 0xEF, 0x00, 0x01, 0x31}});
  EXPECT_EQ(out[0].size(), 40u);
  EXPECT_EQ(out[0], expected);
}

// The header claims 1 answer, 1 authority and 2 additional, so the third copy of the record and
// the client OPT are the additional section. Both are dropped for one OPT with no data, since the
// dictionary is empty.
TEST(DNSParser, KeepsAnswerAndAuthorityRecordsAndDropsAllAdditionalOnes) {
  const Bytes record = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0x01, 'x'};
  const Bytes query = concat({header(1, 1, 1, 2), question({"q", "example"}, 16), record, record, record, kClientOpt});
  auto out = DNSParser::injectFlagsToDatagrams({query}, DNSParser::OptionDictionary{});
  ASSERT_EQ(out.size(), 1u);
  DNSMessageDecoder decoder;
  decoder.decodeMessageInBuffer(out[0].data(), static_cast<uint32_t>(out[0].size()));
  ASSERT_TRUE(decoder.message);
  const auto& m = *decoder.message;
  EXPECT_EQ(m.header->answerRecordCount, 1);
  EXPECT_EQ(m.header->authorityRecordCount, 1);
  EXPECT_EQ(m.header->additionalRecordCount, 1);
  // The answer's owner is a pointer to offset 12 and decodes to the question's name.
  EXPECT_EQ((*m.answers)[0]->name, "q.example");
  EXPECT_EQ((*m.authorityRecords)[0]->data, (Bytes{0x01, 'x'}));
  const auto& opt = *(*m.additionalRecords)[0];
  EXPECT_EQ(opt.name, "0");
  EXPECT_EQ(opt.type, 41);
  EXPECT_EQ(opt.resourceClass, 0);
  EXPECT_EQ(opt.ttl, 0u);
  EXPECT_TRUE(opt.data.empty());
}

// Each option is code big-endian, value length big-endian, then the value bytes: 65015 = 0xFDF7
// and 13 characters give length 0x000D.
TEST(DNSParser, OptionBytes) {
  EXPECT_EQ(DNSParser::buildEdnsDataWithCode(65015, "1733822400123"),
            concat({{0xFD, 0xF7, 0x00, 0x0D}, text("1733822400123")}));
  // Length counts UTF-8 bytes, not characters.
  EXPECT_EQ(DNSParser::buildEdnsDataWithCode(65003, "j\xC3\xBCrg"),
            (Bytes{0xFD, 0xEB, 0x00, 0x05, 'j', 0xC3, 0xBC, 'r', 'g'}));
  // An empty value still yields the 4-byte head, with length 0.
  EXPECT_EQ(DNSParser::buildEdnsDataWithCode(1, ""), (Bytes{0x00, 0x01, 0x00, 0x00}));
  // Codes and values are paired by position and concatenated in that order.
  EXPECT_EQ(DNSParser::buildEdnsDataWithCodes({65001, 65002}, {"a", "bc"}),
            (Bytes{0xFD, 0xE9, 0x00, 0x01, 'a', 0xFD, 0xEA, 0x00, 0x02, 'b', 'c'}));
  // Iterates to the shorter array.
  EXPECT_EQ(DNSParser::buildEdnsDataWithCodes({65001, 65002, 65003}, {"a"}), (Bytes{0xFD, 0xE9, 0x00, 0x01, 'a'}));
  EXPECT_EQ(DNSParser::buildEdnsDataWithCodes({65001}, {"a", "b"}), (Bytes{0xFD, 0xE9, 0x00, 0x01, 'a'}));
}

TEST(DNSParser, OversizedOptionValueIsSkippedAndLogged) {
  platform::LogCapture capture;
  const std::string huge(70000, 'v');
  // 70,000 bytes exceed the 16-bit length field, so nothing is written. In the array form only
  // that pair is skipped and the next pair is still written.
  EXPECT_TRUE(DNSParser::buildEdnsDataWithCode(65003, huge).empty());
  EXPECT_EQ(DNSParser::buildEdnsDataWithCodes({65003, 65001}, {huge, "a"}), (Bytes{0xFD, 0xE9, 0x00, 0x01, 'a'}));
  EXPECT_TRUE(capture.waitFor("inject value skipped: 65003"));
  // The largest value that fits is written with its exact length.
  const auto largest = DNSParser::buildEdnsDataWithCode(7, std::string(65535, 'v'));
  // 4 head bytes + 65,535 value bytes, with length FF FF.
  ASSERT_EQ(largest.size(), 65539u);
  EXPECT_EQ(largest[2], 0xFF);
  EXPECT_EQ(largest[3], 0xFF);
}

// These cases show how a key is read. Leading whitespace is skipped, leading digits are read and
// the rest ignored, and text with no digits gives 0. The value is cut to its low 16 bits (70000 −
// 65536 = 4464, and 65536 gives 0). Both "-1" and a number too large for any integer give 65535.
TEST(DNSParser, OptionCodeFromKey) {
  struct Case {
    const char* key;
    uint16_t code;
  } cases[] = {{"65001", 65001}, {"70000", 4464}, {"x", 0}, {"", 0}, {"12abc", 12}, {" 65007", 65007},
               {"65536", 0}, {"-1", 65535}, {"99999999999999999999999", 65535}};
  for (const auto& c : cases) EXPECT_EQ(DNSParser::optionCode(c.key), c.code) << c.key;
}

TEST(DNSParser, HexString) {
  // Two lowercase hex digits per byte; empty data gives an empty string and absent data gives
  // nullopt.
  EXPECT_EQ(DNSParser::hexStringForData(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(DNSParser::hexStringForData(Bytes{}), "");
  EXPECT_EQ(DNSParser::hexStringForData(std::optional<Bytes>{}), std::nullopt);
}

TEST(DNSParser, DictionaryLinesAndCommandLine) {
  platform::LogCapture capture;
  const Bytes query = concat({header(1, 0, 0, 0), question({"ab"}, 1)});
  // Key "x" reads as code 0. Both datagrams get the same options, so the results are identical.
  auto out = DNSParser::injectFlagsToDatagrams({query, query}, DNSParser::OptionDictionary{{"65001", "org"}, {"x", "z"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], out[1]);
  // Flushes pending log output before the exact counts below are taken.
  platform::flushLog();
  // Each value appears in the command as the hex of its bytes ("org" → 6f7267, "z" → 7a); the
  // command is logged once per call, the hex line once per datagram.
  const std::string command = std::string("dig @") + vardeno::defaults::kFilteringDNS +
                              " -p 81 +edns=0 +bufsize=4096 +ednsopt=65001:6f7267 +ednsopt=0:7a ";
  EXPECT_TRUE(capture.waitFor("inject value: 65001 : org "));
  EXPECT_TRUE(capture.contains("inject value: 0 : z "));
  EXPECT_EQ(capture.count(command), 1u);
  EXPECT_EQ(capture.count("hex data = " + DNSParser::hexStringForData(out[0])), 2u);
  // Options in the dictionary's order.
  const Bytes tail = {0x00, 0x0C, 0xFD, 0xE9, 0x00, 0x03, 'o', 'r', 'g', 0x00, 0x00, 0x00, 0x01, 'z'};
  ASSERT_GE(out[0].size(), tail.size());
  EXPECT_EQ(Bytes(out[0].end() - tail.size(), out[0].end()), tail);
}

TEST(DNSParser, EmptyDictionaryLogsOnlyTheCommandStart) {
  platform::LogCapture capture;
  const Bytes query = concat({header(1, 0, 0, 0), question({"ab"}, 1)});
  auto out = DNSParser::injectFlagsToDatagrams({query}, DNSParser::OptionDictionary{});
  ASSERT_EQ(out.size(), 1u);
  // With no options the OPT is still added, ending in a zero RDLENGTH.
  EXPECT_EQ(Bytes(out[0].end() - 2, out[0].end()), (Bytes{0x00, 0x00}));  // RDLENGTH 0
  platform::flushLog();
  // The command line carries no +ednsopt parts and no per-value lines are logged.
  EXPECT_TRUE(capture.waitFor(std::string("dig @") + vardeno::defaults::kFilteringDNS + " -p 81 +edns=0 +bufsize=4096 "));
  EXPECT_FALSE(capture.contains("inject value:"));
}

TEST(DNSParser, TypeLinesAndNames) {
  struct Case {
    uint16_t type;
    const char* line;
  } cases[] = {{1, "-> dnsType1 = A"}, {28, "-> dnsType2 = AAAA"}, {65, "-> dnsType3 = HTTPSSVC"},
               {16, "-> dnsTypeRaw = 16"}};
  for (const auto& c : cases) {
    // A new capture per case, so lines from earlier cases cannot satisfy the search.
    platform::LogCapture capture;
    DNSParser::injectFlagsToDatagrams({concat({header(1, 0, 0, 0), question({"www", "example"}, c.type)})},
                                      DNSParser::OptionDictionary{});
    platform::flushLog();
    ASSERT_TRUE(capture.waitFor("--> www.example"));
    const auto lines = capture.lines();
    auto typeLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(c.line) != std::string::npos; });
    auto nameLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("--> www.example") != std::string::npos; });
    ASSERT_NE(typeLine, lines.end()) << c.line;
    // The type line must come before the name line.
    EXPECT_LT(typeLine - lines.begin(), nameLine - lines.begin());
  }
}

TEST(DNSParser, ControlBytesInNamesAreEscapedInTheLog) {
  platform::LogCapture capture;
  DNSParser::injectFlagsToDatagrams({concat({header(1, 0, 0, 0), question({"a\nb"}, 1)})}, DNSParser::OptionDictionary{});
  platform::flushLog();
  // A newline byte in a label is logged as the escape \x0a, not as a line break.
  EXPECT_TRUE(capture.waitFor("--> a\\x0ab"));
}

TEST(DNSParser, UrlQuestionNamesAreReplacedByTheirHost) {
  struct Case {
    std::initializer_list<std::string> labels;
    std::initializer_list<std::string> forwarded;
  } cases[] = {
      {{"http://example", "com/path"}, {"example", "com"}},
      {{"https://user@host", "example:8443/x"}, {"host", "example"}},
      // Domains that merely contain "http" are forwarded as asked, never as the root name.
      {{"httpbin", "org"}, {"httpbin", "org"}},
      {{"myhttp", "example"}, {"myhttp", "example"}},
      {{"http:example", "com"}, {"http:example", "com"}},
      // A URL in one label: its host is a new name, written label by label.
      {{"http://example.com/path"}, {"example", "com"}},
  };
  for (const auto& c : cases) {
    const Bytes query = concat({header(1, 0, 0, 0), question(c.labels, 1)});
    auto out = DNSParser::injectFlagsToDatagrams({query}, DNSParser::OptionDictionary{});
    ASSERT_EQ(out.size(), 1u);
    // The rewrite adds an empty OPT (RDLENGTH 0), so the additional count goes from 0 to 1.
    const Bytes expected = concat({header(1, 0, 0, 1), question(c.forwarded, 1),
                                   {0x01, 0x30, 0x00, 0x00, 0x29, 0, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(out[0], expected) << *c.labels.begin();
  }
}

// A name of the given labels, uncompressed.
Bytes wireName(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0x00);
  return out;
}

// Labels holding dots, zero bytes, non-UTF-8 bytes or backslashes leave exactly as the client sent
// them. The authority record's compressed owner is written out in full.
TEST(DNSParser, NamesLeaveWithTheClientsLabelsByteForByte) {
  const std::initializer_list<std::string> cases[] = {
      {"a.b", "example"},                   // a\.b.example
      {std::string("n\0l", 3), "example"},  // a zero byte
      {"caf\xE9\xFF", "example"},           // not UTF-8
      {"back\\slash", "example"},
      {"."},                                // one label that is a dot, not the root
      {"a.b", "http"},                      // holds "http" but is no URL
  };
  for (const auto& labels : cases) {
    const Bytes name = wireName(labels);
    // An answer record with the name in full and an authority record
    // whose owner points at the question's name.
    const Bytes answer = concat({name, {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0x01, 'x'}});
    const Bytes authority = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0x01, 'y'};
    const Bytes query = concat({header(1, 1, 1, 1), name, {0x00, 0x01, 0x00, 0x01}, answer, authority, kClientOpt});
    auto out = DNSParser::injectFlagsToDatagrams({query}, DNSParser::OptionDictionary{{"65007", "1"}});
    ASSERT_EQ(out.size(), 1u);
    // The expected authority record is the full name followed by the original record minus its two
    // pointer bytes, so the pointer is expanded, not kept.
    const Bytes expected = concat({header(1, 1, 1, 1), name, {0x00, 0x01, 0x00, 0x01}, answer, name,
                                   Bytes(authority.begin() + 2, authority.end()),
                                   {0x01, 0x30, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                    0xFD, 0xEF, 0x00, 0x01, 0x31}});
    EXPECT_EQ(out[0], expected) << DNSParser::hexStringForData(name);
  }
}

TEST(DNSParser, TheLogShowsTheDottedNameOfALabelWithADot) {
  platform::LogCapture capture;
  DNSParser::injectFlagsToDatagrams({concat({header(1, 0, 0, 0), question({"a.b", "example"}, 1)})},
                                    DNSParser::OptionDictionary{});
  platform::flushLog();
  // The log joins labels with dots without escaping a dot inside a label, so this name reads like
  // three labels.
  EXPECT_TRUE(capture.waitFor("--> a.b.example"));
}

TEST(DNSParser, UrlHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"http://example.com/path", "example.com"},
      {"https://example.com", "example.com"},
      {"http://example.com:8080", "example.com"},
      {"http://u:p@example.com/", "example.com"},
      {"http://[::1]:80/", "::1"},
      {"svn+ssh://host.example/repo", "host.example"},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://:80", std::nullopt},
      {"httpbin.org", std::nullopt},
      {"http:example.com", std::nullopt},
      {"1http://x", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://example.com:80x", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

TEST(DNSParser, DatagramsThatCannotBeRewrittenAreReturnedAsGiven) {
  const Bytes good = concat({header(1, 0, 0, 0), question({"ab"}, 1)});
  const Bytes shortHeader = {0x12, 0x34, 0x01};
  const Bytes truncated(good.begin(), good.end() - 3);
  // A length byte of 251 reads as a pointer past the end.
  const Bytes pointerLength = concat({header(1, 0, 0, 0), question({std::string(251, 'a')}, 1)});
  const Bytes loop = concat({header(1, 0, 0, 0), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}});
  // Good datagrams sit at both ends, so the test also checks that each result stays at its input's
  // position.
  const std::vector<Bytes> input = {good, shortHeader, truncated, Bytes{}, loop, pointerLength, good};
  auto out = DNSParser::injectFlagsToDatagrams(input, DNSParser::OptionDictionary{{"65007", "1"}});
  ASSERT_EQ(out.size(), input.size());
  EXPECT_NE(out[0], good);
  // Every malformed datagram between the two good ones comes back byte for byte as given.
  for (size_t i = 1; i + 1 < input.size(); ++i) EXPECT_EQ(out[i], input[i]) << i;
  EXPECT_EQ(out.back(), out[0]);

  // The form taking parallel code and value arrays gives the same results as the dictionary form.
  auto arrays = DNSParser::injectFlagsToDatagrams(input, std::vector<uint16_t>{65007}, std::vector<std::string>{"1"});
  EXPECT_EQ(arrays, out);
  // The single-datagram call reports a failed rewrite as nullopt, where the list form returns the
  // input instead.
  EXPECT_EQ(DNSParser::injectFlagsTo(shortHeader, Bytes{}), std::nullopt);
}

TEST(DNSParser, QueriesThatExpandPastOneMessageAreReturnedAsGiven) {
  // 16,000 labels: the name alone is past 255 bytes, so nothing decodes.
  const Bytes longName = objecttest::compressedFlood(16'000, 1);
  // A 255-byte name decodes, but its thousands of copies do not fit 65,535 bytes.
  const Bytes longestName = objecttest::compressedFlood(127, 1);
  ASSERT_EQ(longestName.size(), 65'527u);
  const std::vector<Bytes> input = {longName, longestName};
  auto out = DNSParser::injectFlagsToDatagrams(input, DNSParser::OptionDictionary{{"65007", "1"}});
  // Both oversized inputs come back exactly as given, in order.
  EXPECT_EQ(out, input);
}

TEST(DNSParser, OptionsThatDoNotFitOneRecordLeaveTheQueryUnchanged) {
  const Bytes query = concat({header(1, 0, 0, 0), question({"ab"}, 1)});
  // Each value fits on its own, but 2 × (4 + 40,000) = 80,008 bytes exceed the one RDLENGTH field
  // of a single OPT record.
  DNSParser::OptionDictionary flags = {{"65001", std::string(40000, 'a')}, {"65002", std::string(40000, 'b')}};
  auto out = DNSParser::injectFlagsToDatagrams({query}, flags);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], query);
}

// With the log off a plain query is rewritten on the wire; every query,
// plain or not, must come out as the object codec makes it.
TEST(DNSParser, QueriesRewrittenOnTheWireMatchTheCodecByteForByte) {
  // The direct wire rewrite is the path taken only with the log off, so the log is switched off
  // for this test.
  testing_support::LogOff off;
  ASSERT_FALSE(platform::logEnabled());
  const Bytes a = question({"www", "example", "com"}, 1);
  Bytes flags = header(1, 0, 0, 0);
  flags[2] = 0x79;  // opcode 15, RD
  flags[3] = 0xFF;  // RA, Z, AD, CD, rcode 15
  Bytes label63(1, 63);
  label63.insert(label63.end(), 63, 'x');
  Bytes longest;  // 255 bytes on the wire
  for (int i = 0; i < 4; ++i) longest.insert(longest.end(), label63.begin(), label63.end());
  longest.insert(longest.end(), {2, 'a', 'b'});
  Bytes tooLong = longest;
  tooLong.insert(tooLong.end() - 3, {1, 'c'});
  const Bytes type = {0x00, 0x01, 0x00, 0x01};
  // The client's OPT with its root owner byte replaced by the one-label name "x".
  const Bytes nonRootOpt = concat({{0x01, 'x'}, Bytes(kClientOpt.begin() + 1, kClientOpt.end())});
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"plain", concat({header(1, 0, 0, 0), a})},
      {"dig, cookie", concat({header(1, 0, 0, 1), a, kClientOpt})},
      {"every flag", concat({flags, a, kClientOpt})},
      {"root name", concat({header(1, 0, 0, 1), {0x00, 0x00, 0x02, 0x00, 0x01}, kClientOpt})},
      {"bytes after the question", concat({header(1, 0, 0, 0), a, {1, 2, 3}})},
      {"bytes after the OPT", concat({header(1, 0, 0, 1), a, kClientOpt, {9}})},
      {"label with a dot", concat({header(1, 0, 0, 0), question({"a.b", "example"}, 1)})},
      {"holds http", concat({header(1, 0, 0, 0), question({"http", "example"}, 1)})},
      {"URL", concat({header(1, 0, 0, 0), question({"https://x", "example"}, 1)})},
      {"odd bytes", concat({header(1, 0, 0, 0), question({std::string("n\0\xFF", 3), "e"}, 1)})},
      {"63-byte label", concat({header(1, 0, 0, 0), label63, {0}, type})},
      {"64-byte length", concat({header(1, 0, 0, 0), {64}, Bytes(64, 'y'), {0}, type})},
      {"255-byte name", concat({header(1, 0, 0, 0), longest, {0}, type})},
      {"256-byte name", concat({header(1, 0, 0, 0), tooLong, {0}, type})},
      {"pointer in the question", concat({header(1, 0, 0, 0), {0xC0, 0x0C}, type})},
      {"name runs off", concat({header(1, 0, 0, 0), {3, 'w', 'w', 'w'}})},
      {"label runs off", concat({header(1, 0, 0, 0), {3, 'w', 'w'}})},
      {"no type", concat({header(1, 0, 0, 0), {1, 'w', 0, 0x00}})},
      {"OPT data runs off", concat({header(1, 0, 0, 1), a, Bytes(kClientOpt.begin(), kClientOpt.end() - 1)})},
      {"OPT head only", concat({header(1, 0, 0, 1), a, Bytes(kClientOpt.begin(), kClientOpt.begin() + 10)})},
      {"OPT owned by a name", concat({header(1, 0, 0, 1), a, nonRootOpt})},
      {"two additional", concat({header(1, 0, 0, 2), a, kClientOpt, kClientOpt})},
      {"two questions", concat({header(2, 0, 0, 0), a, a})},
      {"no question", header(0, 0, 0, 1)},
      {"an answer", concat({header(1, 1, 0, 0), a, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}})},
      {"short header", Bytes(11, 0)},
  };
  // Option payloads are empty, built from a dictionary, and raw sizes just under and over 0xFFFF −
  // 1024 and at 0xFFFF. Both paths must agree on where the result stops fitting.
  const std::vector<Bytes> options = {{}, DNSParser::buildEdnsDataFromDict({{"65007", "1"}, {"65001", "org"}}),
                                      Bytes(0xFFFF - 1024, 7), Bytes(0xFFFF - 1023, 7), Bytes(0xFFFF, 7)};
  for (const auto& [name, query] : cases) {
    for (const auto& option : options) {
      // Compares optionals, so both paths must also agree on which inputs they refuse (nullopt)
      // and not only on the bytes of those they rewrite.
      EXPECT_EQ(DNSParser::injectFlagsTo(query, option), DNSParser::injectFlagsToDecoding(query, option))
          << name << ", " << option.size() << " option bytes";
    }
  }
}

}  // namespace
