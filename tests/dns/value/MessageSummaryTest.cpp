/*
 * Checks that Message::deserializeSummary agrees with a full Message::deserialize followed by
 * summarize(): both must throw the same DecodeError case or produce messages with equal header
 * fields, questions and answers and equal section sizes. Inputs come from small big-endian
 * builders and three realistic messages: a client query with an EDNS cookie, a CNAME response with
 * compressed names, and a negative SOA response. expectAgree is the single comparison point, fed
 * hand-written cases, one message per answer type, and every prefix and single-byte change of the
 * three messages.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "WireBytes.h"
#include "dns/value/Message.h"

using namespace DnsToolsSocket;
using wiretest::header;
using wiretest::hex;
using wiretest::operator+;

namespace {

using Bytes = std::vector<uint8_t>;

// What one decoder made of a datagram: a message or the case it threw.
struct Outcome {
  // Each decoder below sets exactly one of message and error, so comparing the error fields also
  // compares success.
  std::optional<Message> message;
  std::optional<DecodeError::Case> error;
};

// The reference path is the full decoder followed by summarize() on its result; only DecodeError
// is caught, so any other exception fails the test.
Outcome fullThenSummarized(const Bytes& bytes) {
  try {
    Message m = Message::deserialize(bytes);
    m.summarize();
    return {std::move(m), std::nullopt};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.value()};
  }
}

Outcome summaryDecoded(const Bytes& bytes) {
  try {
    // deserializeSummary is the path under test; its result must match the reference path.
    return {Message::deserializeSummary(bytes), std::nullopt};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.value()};
  }
}

void expectSameMessage(const Message& a, const Message& b, const std::string& what) {
  // SCOPED_TRACE tags every failure with the case label; authorities and additional are compared
  // only by count at the end.
  SCOPED_TRACE(what);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.operationCode, b.operationCode);
  EXPECT_EQ(a.authoritativeAnswer, b.authoritativeAnswer);
  EXPECT_EQ(a.truncation, b.truncation);
  EXPECT_EQ(a.recursionDesired, b.recursionDesired);
  EXPECT_EQ(a.recursionAvailable, b.recursionAvailable);
  EXPECT_EQ(a.returnCode, b.returnCode);
  // ASSERT_EQ returns from this helper on a size mismatch, so the loop never indexes past the
  // shorter list.
  ASSERT_EQ(a.questions.size(), b.questions.size());
  for (size_t i = 0; i < a.questions.size(); ++i) {
    EXPECT_EQ(a.questions[i].name, b.questions[i].name);
    EXPECT_EQ(a.questions[i].type, b.questions[i].type);
    EXPECT_EQ(a.questions[i].unique, b.questions[i].unique);
    EXPECT_EQ(a.questions[i].internetClass, b.questions[i].internetClass);
  }
  ASSERT_EQ(a.answers.size(), b.answers.size());
  for (size_t i = 0; i < a.answers.size(); ++i) {
    const auto& x = a.answers[i];
    const auto& y = b.answers[i];
    EXPECT_EQ(x.kind().index(), y.kind().index());
    EXPECT_EQ(x.name(), y.name());
    EXPECT_EQ(x.type(), y.type());
    EXPECT_EQ(x.internetClass(), y.internetClass());
    EXPECT_EQ(x.unique(), y.unique());
    EXPECT_EQ(x.ttl(), y.ttl());
    // as<Record>() returns null for other kinds, so data is compared only when both answers are
    // raw records.
    if (x.as<Record>() && y.as<Record>()) {
      EXPECT_EQ(x.as<Record>()->data, y.as<Record>()->data);
    }
  }
  EXPECT_EQ(a.authorities.size(), b.authorities.size());
  EXPECT_EQ(a.additional.size(), b.additional.size());
}

// Both decoders agree on `bytes`; returns whether it decoded. A summary
// summarized again stays the same.
bool expectAgree(const Bytes& bytes, const std::string& what) {
  const Outcome full = fullThenSummarized(bytes);
  const Outcome summary = summaryDecoded(bytes);
  // The optionals are both empty when both decoders succeed, and hold the same case when both
  // fail.
  EXPECT_EQ(full.error, summary.error) << what;
  if (full.message && summary.message) {
    expectSameMessage(*full.message, *summary.message, what);
    // Summarizing an already summarized message must change nothing; a copy is used so the
    // original stays available for the comparison.
    Message again = *summary.message;
    again.summarize();
    expectSameMessage(again, *summary.message, what + ", summarized again");
  }
  // Returns whether the full decoder succeeded, which callers compare with their expected outcome.
  return full.message.has_value();
}

// Writes each label with a one-byte length and ends with the root byte: name({"a","bc"}) is 01 61
// 02 62 63 00.
Bytes name(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (auto label : labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// pointer(12) is c0 0c: the marker plus the offset's high bits, then its low byte.
Bytes pointer(size_t offset) { return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)}; }

Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Big-endian: the high half first, then the low half.
Bytes u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v)); }

// A resource record: owner, type, class field, TTL, data with its length.
Bytes record(const Bytes& owner, uint16_t type, uint16_t classField, uint32_t ttl, const Bytes& data) {
  // The data length is data.size() truncated to 16 bits.
  return owner + u16(type) + u16(classField) + u32(ttl) + u16(static_cast<uint16_t>(data.size())) + data;
}

// The class is 0001 for every question built here.
Bytes question(const Bytes& owner, uint16_t type) { return owner + u16(type) + hex("0001"); }

// Root owner, type 41, class 1232, TTL 0, and option 000a with eight data bytes.
const Bytes kCookieOpt = record(hex("00"), 41, 1232, 0, hex("000a 0008 0102030405060708"));

// dig: RD and AD set, an EDNS cookie.
Bytes digQuery() {
  // Flags 0x0120 with one question and one additional record: example.com, type A, then the
  // cookie.
  return header(0x1f2e, 0x0120, 1, 0, 0, 1) + question(name({"example", "com"}), 1) + kCookieOpt;
}

// A resolver's answer: a CNAME, three A records owned by its target, an NS
// in the authority, the server's address and an OPT record; names compressed.
Bytes cnameResponse() {
  // Counts: one question, four answers, one authority, two additional; the question name starts at
  // 12 and the question ends at 33.
  Bytes msg = header(0x5555, 0x8180, 1, 4, 1, 2) + question(name({"www", "example", "com"}), 1);
  // Record data starts 12 bytes after the owner pointer (2 owner, 2 type, 2 class, 4 TTL, 2
  // length), so the CNAME data sits at 45.
  const size_t target = msg.size() + 12;  // the CNAME's data
  msg = msg + record(pointer(12), 5, 1, 300, name({"cdn", "example", "net"}));
  for (uint8_t i = 1; i <= 3; ++i) msg = msg + record(pointer(target), 1, 1, 60, Bytes{10, 0, 0, i});
  const size_t server = msg.size() + 12;  // the NS's data
  // target + 4 skips 03 cdn, so the NS owner and the tail of its data ns1 both resolve to
  // example.net.
  msg = msg + record(pointer(target + 4), 2, 1, 3600, hex("03 6e7331") + pointer(target + 4));
  // The additional A record is owned by the NS data at server, ns1.example.net., and the cookie
  // OPT is the second additional record.
  return msg + record(pointer(server), 1, 1, 3600, hex("c0000235")) + kCookieOpt;
}

// A negative answer: the zone's SOA in the authority.
Bytes soaResponse() {
  // SOA data: mname and rname as full names, then five 32-bit values.
  const Bytes soa = name({"ns", "example"}) + name({"hostmaster", "example"}) +
                    hex("78a3b2c1 00000e10 00000384 00093a80 0000012c");
  // Flags 0x8183 put 3 in the return code; the question nope.example starts at 12, so pointer(17)
  // skips 04 nope and names example. as the SOA owner.
  return header(0x0707, 0x8183, 1, 0, 1, 1) + question(name({"nope", "example"}), 28) +
         record(pointer(17), 6, 1, 300, soa) + kCookieOpt;
}

}  // namespace

TEST(MessageSummary, AgreesWithTheFullDecodeOnEveryCase) {
  const Bytes q = question(name({"a", "bc"}), 1);  // at offset 12
  const Bytes response = cnameResponse();
  Bytes longName;  // 4 x 64 wire bytes + root: one past the limit
  for (int i = 0; i < 4; ++i) longName = longName + hex("3f") + Bytes(63, 'a');
  longName = longName + hex("00");
  // Byte 7 is the low byte of the answer count: 5 claims one more answer than the four present.
  Bytes countPastData = response;
  countPastData[7] = 5;
  // Byte 11 is the low byte of the additional count: 2, while only the cookie OPT follows.
  Bytes additionalPastData = digQuery();
  additionalPastData[11] = 2;

  struct Case {
    const char* what;
    Bytes bytes;
    bool decodes;
  };
  // Each case states whether the full decoder succeeds. The faults reach every section: counts
  // past the data, pointers to themselves (q is 10 bytes, so pointer(22) is the second question's
  // own start), forward or past the end, names over 255 wire bytes, bad UTF-8 in names and in a
  // text record, wrong address sizes, and name-bearing data shorter or longer than its length.
  const Case cases[] = {
      // Queries as resolvers' clients send them.
      {"dig with a cookie", digQuery(), true},
      {"kdig, DO bit, padding", header(0xa1b2, 0x0100, 1, 0, 0, 1) + question(name({"www", "example", "org"}), 28) +
                                    record(hex("00"), 41, 1232, 0x8000, hex("000c 0004 00000000")), true},
      {"glibc, no EDNS", header(0x3c4d, 0x0100, 1, 0) + question(name({"host", "local"}), 28), true},
      {"glibc with edns0", header(0x3c4e, 0x0100, 1, 0, 0, 1) + question(name({"host", "local"}), 1) +
                               record(hex("00"), 41, 1200, 0, {}), true},
      {"header only", header(9, 0, 0, 0), true},
      {"trailing bytes", digQuery() + hex("ffff c0"), true},
      {"two questions, the second compressed", header(1, 0x0100, 2, 0) + q + question(hex("01 78") + pointer(14), 28),
       true},
      {"label dots through a pointer", header(1, 0, 2, 0) + question(hex("02 2e 61 00"), 1) + question(pointer(12), 1),
       true},
      {"utf-8 labels", header(1, 0x0100, 1, 0) + question(hex("02 c3a9 04 f09f9880 00"), 1), true},
      {"class top bit", header(1, 0, 1, 0) + hex("00 0001 8001"), true},
      // Responses.
      {"cname, three addresses, ns, opt", response, true},
      {"soa in the authority", soaResponse(), true},
      {"answers without a question", header(2, 0x8180, 0, 2) + record(hex("00"), 1, 1, 5, hex("01020304")) +
                                         record(hex("00"), 1, 1, 5, hex("01020305")), true},
      {"an empty raw record first of two answers", header(1, 0x8180, 1, 2) + q + record(pointer(12), 99, 1, 1, {}) +
                                                       record(pointer(12), 1, 1, 1, hex("01020304")), true},
      {"raw data that is not utf-8", header(1, 0x8180, 1, 1) + q + record(pointer(12), 99, 1, 1, hex("ff c3 28")),
       true},
      // Faults.
      {"empty", {}, false},
      {"eleven bytes", Bytes(11, 0), false},
      {"question count past the data", header(1, 0x0100, 2, 0) + q, false},
      {"answer count past the data", countPastData, false},
      {"additional count past the data", additionalPastData, false},
      {"question without its class", header(1, 0x0100, 1, 0) + name({"a"}) + hex("0001 00"), false},
      {"pointer to itself", header(1, 0x0100, 2, 0) + q + question(pointer(22), 1), false},
      {"forward pointer", header(1, 0x0100, 1, 0) + question(pointer(14), 1) + name({"a"}), false},
      {"pointer past the end in the additional",
       header(1, 0x0100, 1, 0, 0, 1) + q + record(pointer(0x3fff), 41, 512, 0, {}), false},
      {"pointer without its second byte", header(1, 0x8180, 1, 1) + q + hex("c0"), false},
      {"label longer than the data", header(1, 0x8180, 1, 0, 1) + q + hex("3f 6162"), false},
      {"name past 255 bytes in a second answer",
       header(1, 0x8180, 1, 2) + q + record(pointer(12), 1, 1, 1, hex("01020304")) + record(pointer(12), 5, 1, 1, longName),
       false},
      {"not utf-8 in the first question", header(1, 0x0100, 1, 0) + question(hex("02 c328 00"), 1), false},
      {"not utf-8 in the second question", header(1, 0x0100, 2, 0) + q + question(hex("01 ff 00"), 1), false},
      {"not utf-8 in the opt owner", header(1, 0x0100, 1, 0, 0, 1) + q + record(hex("01 80 00"), 41, 512, 0, {}), false},
      {"not utf-8 in a skipped text record",
       header(1, 0x8180, 1, 2) + q + record(pointer(12), 1, 1, 1, hex("01020304")) + record(pointer(12), 16, 1, 1, hex("02 c328")),
       false},
      {"text string past its data", header(1, 0x8180, 1, 0, 0, 1) + q + record(pointer(12), 16, 1, 1, hex("05 6162")) + hex("636465"),
       false},
      {"address of five bytes in the first answer", header(1, 0x8180, 1, 1) + q + record(pointer(12), 1, 1, 1, hex("0102030405")),
       false},
      {"address of four bytes for AAAA in a later answer",
       header(1, 0x8180, 1, 2) + q + record(pointer(12), 1, 1, 1, hex("01020304")) + record(pointer(12), 28, 1, 1, hex("01020304")),
       false},
      {"ns data one byte long", header(1, 0x8180, 1, 0, 1) + q + record(pointer(12), 2, 1, 1, hex("01 61 00 00")), false},
      {"cname name past its data", header(1, 0x8180, 1, 2) + q + record(pointer(12), 1, 1, 1, hex("01020304")) +
                                       record(pointer(12), 5, 1, 1, hex("01 61")) + hex("00"), false},
      {"cname cut short", header(1, 0x8180, 1, 1) + q + pointer(12) + hex("0005 0001 00000001 00"), false},
      {"soa cut short", header(1, 0x8180, 1, 0, 1) + q + record(pointer(12), 6, 1, 1, hex("00 00 00000001")), false},
      {"srv with a byte too many", header(1, 0x8180, 1, 0, 0, 1) + q +
                                       record(pointer(12), 33, 1, 1, hex("0001 0002 0035 01 73 00 00")), false},
      {"data length past the end", header(1, 0x8180, 1, 0, 0, 1) + q + hex("00 0029 0200 00000000 0010 0001"), false},
  };
  // The full decoder's success must match the case's expectation, in addition to the checks inside
  // expectAgree.
  for (const auto& c : cases) EXPECT_EQ(expectAgree(c.bytes, c.what), c.decodes) << c.what;
}

TEST(MessageSummary, TheFirstAnswerOfEachKindKeepsItsOwner) {
  struct Case {
    uint16_t type;
    Bytes data;
  };
  const Case cases[] = {
      {1, hex("0a000001")},
      {28, hex("20010db8000000000000000000000001")},
      {2, name({"ns"})},
      {5, pointer(12)},
      {12, name({"host"})},
      {33, hex("0001 0002 0035") + name({"s"})},
      {6, name({"m"}) + name({"r"}) + hex("00000001 00000002 00000003 00000004 00000005")},
      {16, hex("03 613d31 01 62")},
      {15, hex("000a") + pointer(12)},
      {41, hex("000a 0008 0102030405060708")},
  };
  for (const auto& c : cases) {
    // The first answer has the case's type, owner x plus a pointer to a.bc., class 0x8001 and TTL
    // 77; an A answer and the cookie OPT follow it.
    const Bytes msg = header(3, 0x8180, 1, 2, 0, 1) + question(name({"a", "bc"}), c.type) +
                      record(hex("01 78") + pointer(12), c.type, 0x8001, 77, c.data) +
                      record(pointer(12), 1, 1, 5, hex("0a000002")) + kCookieOpt;
    const std::string what = "type " + std::to_string(c.type);
    // The message must fully decode before its summary is inspected.
    ASSERT_TRUE(expectAgree(msg, what)) << what;
    const Message summary = Message::deserializeSummary(msg);
    // In every case a single answer remains, a plain Record even for types that otherwise decode
    // to richer kinds, carrying the first answer's owner text, type, class without its top bit,
    // unique flag and TTL, with empty data.
    ASSERT_EQ(summary.answers.size(), 1u) << what;
    const Record* owner = summary.answers[0].as<Record>();
    ASSERT_NE(owner, nullptr) << what;
    EXPECT_EQ(owner->name, "x.a.bc.") << what;
    EXPECT_EQ(owner->type, c.type) << what;
    EXPECT_EQ(owner->internetClass, 1) << what;
    EXPECT_TRUE(owner->unique) << what;
    EXPECT_EQ(owner->ttl, 77u) << what;
    EXPECT_TRUE(owner->data.empty()) << what;
  }
}

TEST(MessageSummary, AgreesOnEveryPrefixAndEveryByteChange) {
  // Prefixes run from 0 bytes to the full message, so every truncation point, including ones
  // inside the header, must give agreeing results.
  for (const Bytes& base : {digQuery(), cnameResponse(), soaResponse()}) {
    for (size_t size = 0; size <= base.size(); ++size)
      expectAgree(Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(size)),
                  "prefix of " + std::to_string(size) + " bytes");
    for (size_t at = 0; at < base.size(); ++at) {
      // The values cover a zero or root byte, small lengths, the 63-byte label maximum, the top
      // bit alone, the pointer marker and all ones.
      for (uint8_t value : {0x00, 0x01, 0x02, 0x3f, 0x80, 0xc0, 0xff}) {
        Bytes changed = base;
        changed[at] = value;
        // The return value is ignored: either outcome is acceptable as long as both decoders
        // agree.
        expectAgree(changed, "byte " + std::to_string(at) + " set to " + std::to_string(value));
      }
    }
  }
}
