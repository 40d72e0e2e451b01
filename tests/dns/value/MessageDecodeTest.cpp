/*
 * Exercises Message::deserialize, Message::deserializeTCP and isValidUtf8 against hand-built wire
 * bytes, checking both decoded fields and the DecodeError case each malformed input throws.
 * Messages are assembled with the header and hex helpers and joined with operator+, using offsets
 * such as 12 (the end of the header) as compression-pointer targets. decodeFailure turns an
 * expected throw into its case, so each fault is a single comparison. Builders in anonymous
 * namespaces generate long pointer chains and a deep compression chain whose byte sizes the tests
 * assert; kQuestion is the only state the tests share.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "WireBytes.h"
#include "dns/value/Message.h"

using namespace DnsToolsSocket;
using wiretest::header;
using wiretest::hex;
using wiretest::operator+;

namespace {

// Returns the case of the DecodeError thrown by deserialize; an exception of any other type
// propagates out of the test.
DecodeError::Case decodeFailure(const std::vector<uint8_t>& bytes) {
  try {
    Message::deserialize(bytes);
  } catch (const DecodeError& e) {
    return e.value();
  }
  // Reached only when deserialize returned normally; ADD_FAILURE records the failure without
  // stopping the test, so the caller still compares the returned case.
  ADD_FAILURE() << "decoded without error";
  return DecodeError::invalidMessageSize;
}

// Question a.bc. A IN, at offset 12.
const std::vector<uint8_t> kQuestion = hex("01 61 02 62 63 00 0001 0001");

}  // namespace

TEST(MessageDecode, HeaderSizeAndFlags) {
  // Eleven bytes is one short of the 12-byte header, while exactly 12 zero bytes decode to a query
  // with every flag clear and all four sections empty.
  EXPECT_EQ(decodeFailure(std::vector<uint8_t>(11, 0)), DecodeError::invalidMessageSize);

  Message zero = Message::deserialize(std::vector<uint8_t>(12, 0));
  EXPECT_EQ(zero.id, 0);
  EXPECT_EQ(zero.type, MessageType::query);
  EXPECT_EQ(zero.operationCode, 0);
  EXPECT_FALSE(zero.authoritativeAnswer || zero.truncation || zero.recursionDesired || zero.recursionAvailable);
  EXPECT_EQ(zero.returnCode, 0);
  EXPECT_TRUE(zero.questions.empty() && zero.answers.empty() && zero.authorities.empty() && zero.additional.empty());

  // 0x8180 sets the top bit (response), bit 8 (recursion desired) and bit 7 (recursion available),
  // and leaves the low four bits, the return code, at 0.
  Message a = Message::deserialize(header(1, 0x8180, 0, 0));
  EXPECT_EQ(a.type, MessageType::response);
  EXPECT_TRUE(a.recursionDesired && a.recursionAvailable);
  EXPECT_FALSE(a.authoritativeAnswer || a.truncation);
  EXPECT_EQ(a.returnCode, 0);

  // 0x8409 is the response bit plus bit 10 (authoritative answer), with 9 in the low four bits
  // read as the return code.
  Message b = Message::deserialize(header(1, 0x8409, 0, 0));
  EXPECT_EQ(b.type, MessageType::response);
  EXPECT_TRUE(b.authoritativeAnswer);
  EXPECT_EQ(b.returnCode, 9);

  // 0x7800 fills bits 11 to 14, so the operation code decodes to 15; 0x0200 is bit 9, the
  // truncation flag.
  EXPECT_EQ(Message::deserialize(header(1, 0x7800, 0, 0)).operationCode, 15);
  EXPECT_TRUE(Message::deserialize(header(1, 0x0200, 0, 0)).truncation);
}

TEST(MessageDecode, Names) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nameBytes;
    std::string expected;
  };
  // A 0x40 length byte (64) is accepted, a dot byte inside a label stays unescaped so it reads
  // like two labels, and multi-byte UTF-8 passes through unchanged.
  const Case cases[] = {
      {"labels", hex("01 61 02 62 63 00"), "a.bc."},
      {"root", hex("00"), "."},
      {"64-byte label", hex("40") + std::vector<uint8_t>(64, 'x') + hex("00"), std::string(64, 'x') + "."},
      {"dot inside a label", hex("03 61 2e 62 00"), "a.b."},
      {"utf-8 label", hex("02 c3 a9 00"), "\xc3\xa9."},
  };
  for (const auto& c : cases) {
    // Each name becomes the single question, followed by type 1 and class 1, so its text is read
    // from offset 12.
    Message m = Message::deserialize(header(1, 0, 1, 0) + c.nameBytes + hex("0001 0001"));
    ASSERT_EQ(m.questions.size(), 1u) << c.name;
    EXPECT_EQ(m.questions[0].name, c.expected) << c.name;
  }
}

TEST(MessageDecode, CompressionPointers) {
  // Answer owner C0 0C points at the question's name.
  Message m = Message::deserialize(header(1, 0x8180, 1, 1) + kQuestion + hex("c0 0c 0001 0001 0000003c 0004 0a000001"));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name(), "a.bc.");
  // as<> can return null when the record is not of the requested kind, so the ASSERT guards the
  // dereference on the next line.
  ASSERT_NE(m.answers[0].as<HostRecord<IPv4>>(), nullptr);
  EXPECT_EQ(m.answers[0].as<HostRecord<IPv4>>()->ip.presentation(), "10.0.0.1");

  // Label then pointer to the suffix "bc." at offset 14.
  Message s = Message::deserialize(header(1, 0x8180, 1, 1) + kQuestion + hex("01 78 c0 0e 0001 0001 0000003c 0004 0a000001"));
  // kQuestion puts the 02 length byte at offset 14, so c0 0e resolves to the suffix bc. and the
  // answer's own label x is prepended.
  EXPECT_EQ(s.answers[0].name(), "x.bc.");

  // A pointer to the start of its own name, or forward, is rejected.
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("c0 0c 0001 0001")), DecodeError::invalidLabelOffset);
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("c0 10 0001 0001 00")), DecodeError::invalidLabelOffset);
  // A pointer missing its second byte.
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("c0")), DecodeError::invalidIntegerSize);

  // Text through a pointer is split at dots and loses its empty pieces.
  Message d = Message::deserialize(header(1, 0, 2, 0) + hex("02 2e 61 00 0001 0001") + hex("01 62 c0 0c 0001 0001"));
  // The first label is the two bytes .a, so its direct text is .a.; the second question re-reads
  // it through c0 0c, splits .a. into an empty piece and a, drops the empty one and yields b.a.
  EXPECT_EQ(d.questions[0].name, ".a.");
  EXPECT_EQ(d.questions[1].name, "b.a.");
}

TEST(MessageDecode, NameFaults) {
  // Length 5 with three bytes left fails as a label size; a name without a zero terminator runs
  // out while seeking the next length and fails as an offset; c3 28 is a lead byte without a
  // continuation; a question missing its class's second byte is an invalid question.
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("01 61 05 62 63 64")), DecodeError::invalidLabelSize);
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("01 61 02 62 63")), DecodeError::invalidLabelOffset);
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("02 c3 28 00 0001 0001")), DecodeError::unicodeDecodingError);
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + hex("01 61 00 0001 00")), DecodeError::invalidQuestion);
  // Counts larger than the buffer run out of bytes.
  EXPECT_EQ(decodeFailure(header(1, 0, 2, 0) + kQuestion), DecodeError::invalidLabelOffset);
}

TEST(MessageDecode, NamesLongerThan255WireBytesAreRejected) {
  std::vector<uint8_t> tooLong;  // 4 x 64 bytes + root = 257
  for (int i = 0; i < 4; ++i) tooLong = tooLong + hex("3f") + std::vector<uint8_t>(63, 'a');
  // Each 3f byte starts a 63-byte label, so the wire form is 257 bytes, two past the 255 limit.
  EXPECT_EQ(decodeFailure(header(1, 0, 1, 0) + tooLong + hex("00 0001 0001")), DecodeError::invalidLabelSize);

  std::vector<uint8_t> fits;  // 3 x 64 + 62 + root = 255
  for (int i = 0; i < 3; ++i) fits = fits + hex("3f") + std::vector<uint8_t>(63, 'a');
  // 3d is 61, bringing the wire form to exactly 255; the text is 3 x 64 characters plus 61 plus
  // the final dot, 254.
  fits = fits + hex("3d") + std::vector<uint8_t>(61, 'a') + hex("00");
  EXPECT_EQ(Message::deserialize(header(1, 0, 1, 0) + fits + hex("0001 0001")).questions[0].name.size(), 254u);
}

namespace {

// A raw record whose data is a root name followed by pointers, each aiming at the
// previous one; then as many answers as fit, each owned by the pointer at `entry`.
std::vector<uint8_t> chainMessage(size_t hops, size_t maxAnswers) {
  // Starts with zero answers; the first record is a root-owned type 99 class 1 record, and the
  // answer count is written into bytes 6 and 7 at the end, once the number of appended answers is
  // known.
  std::vector<uint8_t> msg = header(1, 0x8180, 0, 0) + hex("00 0063 0001 00000000");
  const size_t dataLength = 16300;  // every pointer target stays below 0x4000
  msg = msg + std::vector<uint8_t>{static_cast<uint8_t>(dataLength >> 8), static_cast<uint8_t>(dataLength)};
  // first is the offset of the record data: 12 header bytes plus 11 bytes of owner, type, class,
  // TTL and data length, so 23.
  const size_t first = msg.size();
  msg.push_back(0);
  // The pointer at first+1 aims at the root byte at first, and each later pointer at the one two
  // bytes before it, so a pointer at first+1+2k walks k+1 hops to reach the root.
  for (size_t at = first + 1; at + 1 < first + dataLength; at += 2) {
    const size_t target = at == first + 1 ? first : at - 2;
    msg.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
    msg.push_back(static_cast<uint8_t>(target));
  }
  // Pads any odd remainder up to the declared 16300 data bytes, so the answers start exactly at
  // the data end.
  msg.resize(first + dataLength, 0);
  // For hops=3, entry is first+3, which goes to first+1 and then to first: two hops, plus the
  // owner's pointer to entry makes three; hops must be at least 2 or the unsigned subtraction
  // wraps.
  const size_t entry = first + 1 + 2 * (hops - 2);  // with the owner's own pointer: `hops` hops
  // Each answer is 16 bytes: a 2-byte owner pointer, type A, class IN, TTL 0, data length 4 and
  // address 1.2.3.4.
  const std::vector<uint8_t> answer =
      std::vector<uint8_t>{static_cast<uint8_t>(0xC0 | (entry >> 8)), static_cast<uint8_t>(entry)} +
      hex("0001 0001 00000000 0004 01020304");
  // count starts at 1 for the raw record; answers are added until the message would pass 65535
  // bytes or count passes maxAnswers, so maxAnswers=10 adds 10 answers and leaves count at 11.
  uint16_t count = 1;
  while (msg.size() + answer.size() <= 65535 && count <= maxAnswers) msg = msg + answer, ++count;
  msg[6] = static_cast<uint8_t>(count >> 8), msg[7] = static_cast<uint8_t>(count);
  return msg;
}

}  // namespace

TEST(MessageDecode, ChainedPointersAreBoundedAndIterative) {
  // A few names at the hop limit decode; one hop more fails.
  Message m = Message::deserialize(chainMessage(kMaxPointerHops, 10));
  // Eleven answers are the raw type 99 record plus the ten appended ones, and the last owner
  // resolves through the whole chain to the root.
  ASSERT_EQ(m.answers.size(), 11u);
  EXPECT_EQ(m.answers.back().name(), ".");
  // One more hop moves entry two bytes further up the chain, adding exactly one pointer to follow.
  EXPECT_EQ(decodeFailure(chainMessage(kMaxPointerHops + 1, 1)), DecodeError::invalidLabelOffset);

  // Thousands of names at the limit still decode: the per-name limits bound the work.
  Message deep = Message::deserialize(chainMessage(kMaxPointerHops, 65535));
  // Here the 65535-byte bound stops the loop: 16323 bytes precede the answers, and (65535 - 16323)
  // / 16 gives 3075 answers besides the raw record.
  EXPECT_GT(deep.answers.size(), 3000u);
  EXPECT_EQ(deep.answers.back().name(), ".");
  // Thousands of one-hop names are ordinary compression.
  Message many = Message::deserialize(chainMessage(2, 65535));
  // hops=2 puts entry at first+1, so each owner follows its own pointer and then one pointer to
  // the root.
  EXPECT_GT(many.answers.size(), 3000u);
}

namespace {

// A 2,120-byte answer: a question, ten A records each owned by a new label in
// front of a pointer to the previous owner (a 10-deep chain), then 110 A
// records owned by a pointer to the tenth owner.
std::string chainLabel(int level) { return "compression-l" + std::string(level < 10 ? "0" : "") + std::to_string(level); }

// Fills the vector with the length byte, then overwrites everything after the first byte with the
// label, leaving a length-prefixed label.
std::vector<uint8_t> withLength(const std::string& label) {
  std::vector<uint8_t> out(label.size() + 1, static_cast<uint8_t>(label.size()));
  std::copy(label.begin(), label.end(), out.begin() + 1);
  return out;
}

// >> binds tighter than |, so the offset's high bits join the 0xC0 marker; offsets must stay below
// 0x4000 to leave the marker intact.
std::vector<uint8_t> pointerTo(size_t offset) {
  return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)};
}

std::vector<uint8_t> deepChainAnswer() {
  // The question name captive.portal.example. starts at offset 12 and, with type and class, ends
  // at offset 40, where the first chained owner begins.
  std::vector<uint8_t> msg = header(0x2a, 0x8180, 1, 120) + withLength("captive") + withLength("portal") +
                             withLength("example") + hex("00 0001 0001");
  // Type A, class IN, TTL 60, address 10.0.0.n.
  auto data = [](int n) { return hex("0001 0001 0000003c 0004 0a 00 00") + std::vector<uint8_t>{static_cast<uint8_t>(n)}; };
  // previous holds the offset of the last owner written, starting at the question name, so level n
  // prepends its label to level n-1's full name.
  size_t previous = 12;
  for (int level = 1; level <= 10; ++level) {
    const size_t at = msg.size();
    // Each of these records is 32 bytes: a 16-byte label with its length byte, a 2-byte pointer
    // and 14 bytes of A data.
    msg = msg + withLength(chainLabel(level)) + pointerTo(previous) + data(level);
    previous = at;
  }
  // The remaining 110 records take 16 bytes each and all point at the tenth owner, for a total of
  // 40 + 320 + 1760 = 2120 bytes.
  for (int n = 11; n <= 120; ++n) msg = msg + pointerTo(previous) + data(n);
  return msg;
}

}  // namespace

TEST(MessageDecode, DeepCompressionChainsThroughManyRecordsDecode) {
  const auto bytes = deepChainAnswer();
  // Checking the size first means an offset slip in the builder shows up here rather than as a
  // name mismatch.
  ASSERT_EQ(bytes.size(), 2120u);
  const Message m = Message::deserialize(bytes);
  ASSERT_EQ(m.answers.size(), 120u);
  std::string deepest;
  // Builds the tenth owner's expected text from the innermost label outward, l10 first and l01
  // last, followed by the question name.
  for (int level = 10; level >= 1; --level) deepest += chainLabel(level) + ".";
  deepest += "captive.portal.example.";
  EXPECT_EQ(m.answers[0].name(), "compression-l01.captive.portal.example.");
  EXPECT_EQ(m.answers[9].name(), deepest);
  // Answers 11 to 120 share the tenth owner's pointer, so the last one resolves the full ten-level
  // chain; its address byte is 120.
  EXPECT_EQ(m.answers[119].name(), deepest);
  ASSERT_NE(m.answers[119].as<HostRecord<IPv4>>(), nullptr);
  EXPECT_EQ(m.answers[119].as<HostRecord<IPv4>>()->ip.presentation(), "10.0.0.120");
}

TEST(MessageDecode, ClassTopBitIsUnique) {
  // Class field 0x8001: the top bit is reported as unique and removed, leaving class 1.
  Message m = Message::deserialize(header(1, 0, 1, 0) + hex("00 0001 8001"));
  EXPECT_TRUE(m.questions[0].unique);
  EXPECT_EQ(m.questions[0].internetClass, 1);
}

TEST(MessageDecode, AddressRecords) {
  // Root owner, type A, class IN, TTL 1; each case appends its own data length and data.
  const auto base = header(1, 0x8180, 0, 1) + hex("00 0001 0001 00000001");
  // Lengths 0 and 5 are wrong address sizes, while a length of 4 with only two bytes present fails
  // because the data runs past the buffer.
  EXPECT_EQ(decodeFailure(base + hex("0000")), DecodeError::invalidIPAddress);
  EXPECT_EQ(decodeFailure(base + hex("0005 0102030405")), DecodeError::invalidIPAddress);
  EXPECT_EQ(decodeFailure(base + hex("0004 0102")), DecodeError::invalidDataSize);

  // Type 0x1c (28) takes 16 bytes, and the address prints in compressed form.
  const auto six = header(1, 0x8180, 0, 1) + hex("00 001c 0001 00000001 0010 20010db8000000000000000000000001");
  Message m = Message::deserialize(six);
  ASSERT_NE(m.answers[0].as<HostRecord<IPv6>>(), nullptr);
  EXPECT_EQ(m.answers[0].as<HostRecord<IPv6>>()->ip.presentation(), "2001:db8::1");
  // Four bytes under type 28 fail as an address, not as a short buffer.
  EXPECT_EQ(decodeFailure(header(1, 0x8180, 0, 1) + hex("00 001c 0001 00000001 0004 01020304")),
            DecodeError::invalidIPAddress);
}

TEST(MessageDecode, NameRecordsCheckTheirDataLength) {
  // NS whose data length is one more than its name: fails; CNAME with the same fault decodes.
  const auto ns = header(1, 0x8180, 0, 1) + hex("00 0002 0001 00000001 0004 01 61 00 00");
  // The name 01 61 00 ends after 3 bytes, but the data length says 4, so the leftover byte is
  // rejected.
  EXPECT_EQ(decodeFailure(ns), DecodeError::invalidDataSize);
  const auto cname = header(1, 0x8180, 0, 2) + hex("00 0005 0001 00000001 0004 01 61 00 ff") +
                     hex("00 0001 0001 00000001 0004 0a000001");
  // Unlike NS, the CNAME keeps its name a. and ignores the trailing ff inside its four data bytes.
  Message m = Message::deserialize(cname);
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[0].as<AliasRecord>()->canonicalName, "a.");
  // The cursor moved to the data end, so the next record is read from there.
  EXPECT_NE(m.answers[1].as<HostRecord<IPv4>>(), nullptr);

  // A name that runs past its data end, or a data end past the buffer.
  EXPECT_EQ(decodeFailure(header(1, 0x8180, 0, 1) + hex("00 000c 0001 00000001 0001 01 61 00")),
            DecodeError::invalidDataSize);
  // The CNAME claims 9 data bytes but only 3 follow, so its data end lies past the buffer.
  EXPECT_EQ(decodeFailure(header(1, 0x8180, 0, 1) + hex("00 0005 0001 00000001 0009 01 61 00")),
            DecodeError::invalidDataSize);

  // Data length 9 is 6 bytes for priority 1, weight 2 and port 0x35 (53), plus the 3-byte name s.
  Message srv = Message::deserialize(header(1, 0x8180, 0, 1) + hex("00 0021 0001 00000001 0009 0001 0002 0035 01 73 00"));
  const auto* s = srv.answers[0].as<ServiceRecord>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->priority, 1);
  EXPECT_EQ(s->weight, 2);
  EXPECT_EQ(s->port, 53);
  EXPECT_EQ(s->server, "s.");

  // Data length 0x1a is 26: two 3-byte names plus five 4-byte fields.
  Message soa = Message::deserialize(header(1, 0x8180, 0, 1) +
                                     hex("00 0006 0001 00000001 001a 01 6d 00 01 72 00 00000001 fffffffe 00000003 "
                                         "00000004 00000005"));
  const auto* z = soa.answers[0].as<StartOfAuthorityRecord>();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->mname, "m.");
  EXPECT_EQ(z->rname, "r.");
  // refresh is signed, so fffffffe reads as -2, while minimum is compared as unsigned.
  EXPECT_EQ(z->refresh, -2);
  EXPECT_EQ(z->minimum, 5u);
  // The same record with data length 0x1b and one extra byte is rejected, as for NS.
  EXPECT_EQ(decodeFailure(header(1, 0x8180, 0, 1) + hex("00 0006 0001 00000001 001b 01 6d 00 01 72 00 00000001 "
                                                        "fffffffe 00000003 00000004 00000005 00")),
            DecodeError::invalidDataSize);
}

TEST(MessageDecode, OtherTypesKeepRawData) {
  // Each of these types stays a plain Record; the c0 0c in its data is stored as raw bytes, not
  // followed as a pointer.
  for (uint16_t type : {15, 64, 65, 99}) {
    auto msg = header(1, 0x8180, 0, 1) + hex("00") +
               std::vector<uint8_t>{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)} +
               hex("0001 00000001 0004 0001c00c");
    Message m = Message::deserialize(msg);
    const auto* r = m.answers[0].as<Record>();
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(r->data, hex("0001c00c"));
  }
  // Raw data still has to fit: length 4 with one byte present fails.
  EXPECT_EQ(decodeFailure(header(1, 0x8180, 0, 1) + hex("00 000f 0001 00000001 0004 01")), DecodeError::invalidDataSize);
}

TEST(MessageDecode, OptRecordFields) {
  // The six-argument header sets one additional record, an OPT (type 41) whose class 0x1000 and
  // TTL 0x80000000 are kept as numbers; the class top bit is clear, so unique stays false even
  // though the TTL's top bit is set.
  Message m = Message::deserialize(header(1, 0, 0, 0, 0, 1) + hex("00 0029 1000 80000000 0006 fde9 0002 6162"));
  const auto* opt = m.additional[0].as<Record>();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->type, 41);
  EXPECT_EQ(opt->internetClass, 0x1000);
  EXPECT_FALSE(opt->unique);
  EXPECT_EQ(opt->ttl, 0x80000000u);
  EXPECT_EQ(opt->data, hex("fde9 0002 6162"));
}

TEST(MessageDecode, TextStrings) {
  // Wraps the given character strings as the data of one type 16 answer, writing their total size
  // as the data length.
  const auto txt = [](const std::vector<uint8_t>& strings) {
    const auto length = static_cast<uint16_t>(strings.size());
    return header(1, 0x8180, 0, 1) + hex("00 0010 0001 00000001") +
           std::vector<uint8_t>{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)} + strings;
  };
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::vector<uint8_t> strings;
    Map attributes;
    std::vector<std::string> values;
  };
  // a=1, b, a=2 leaves a mapped to 2, so a later duplicate key replaces the earlier one; text
  // splits at the first =, giving =x an empty key, k= an empty value and a=b=c the value b=c;
  // strings without = go to values in order.
  const Case cases[] = {
      {hex("03 613d31 01 62 03 613d32"), {{"a", "2"}}, {"b"}},
      {hex("02 3d78"), {{"", "x"}}, {}},
      {hex("02 6b3d"), {{"k", ""}}, {}},
      {hex("05 613d623d63"), {{"a", "b=c"}}, {}},
      {hex("01 78 01 79"), {}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    Message m = Message::deserialize(txt(c.strings));
    const auto* t = m.answers[0].as<TextRecord>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->attributes, c.attributes);
    EXPECT_EQ(t->values, c.values);
  }

  EXPECT_EQ(decodeFailure(txt(hex("02 c328"))), DecodeError::unicodeDecodingError);
  // A string may not reach past the record's data, even when the buffer goes on.
  EXPECT_EQ(decodeFailure(txt(hex("05 6162")) + hex("636465")), DecodeError::invalidLabelSize);
  // A data end past the buffer.
  auto shortData = txt(hex("02 6162"));
  // Dropping the last byte leaves 02 61 after a data length of 3, so the declared data end is one
  // past the buffer.
  shortData.resize(shortData.size() - 1);
  shortData[shortData.size() - 3] = 3;
  EXPECT_EQ(decodeFailure(shortData), DecodeError::invalidDataSize);
}

TEST(MessageDecode, ZeroLengthTextStringEndsTheListAndTheCursorSkipsTheRest) {
  // Data: 00 then junk; the next record starts at the data end.
  auto msg = header(1, 0x8180, 0, 2) + hex("00 0010 0001 00000001 0003 00 0161") + hex("00 0001 0001 00000001 0004 0a000001");
  Message m = Message::deserialize(msg);
  const auto* t = m.answers[0].as<TextRecord>();
  ASSERT_NE(t, nullptr);
  // The zero-length string adds no empty entry to either the attributes or the values.
  EXPECT_TRUE(t->attributes.empty() && t->values.empty());
  EXPECT_NE(m.answers[1].as<HostRecord<IPv4>>(), nullptr);
}

TEST(MessageDecode, TrailingBytesAndTcpFraming) {
  // Four bytes after a header with zero counts are ignored by the datagram decoder.
  EXPECT_EQ(Message::deserialize(header(9, 0, 0, 0) + hex("ffff ffff")).id, 9);
  // The two-byte prefix 000c gives the message length, so the trailing c0 lies outside the message
  // and is not read.
  EXPECT_EQ(Message::deserializeTCP(hex("000c") + header(9, 0, 0, 0) + hex("c0")).id, 9);
  // Rejected: no prefix, a one-byte prefix, a prefix of 13 with only 12 bytes after it, and a
  // prefix of 11, shorter than the header.
  for (const auto& bad : {hex(""), hex("00"), hex("000d") + header(9, 0, 0, 0), hex("000b") + header(9, 0, 0, 0)}) {
    try {
      Message::deserializeTCP(bad);
      ADD_FAILURE() << "decoded " << bad.size() << " bytes";
    } catch (const DecodeError&) {
    }
  }
}

TEST(MessageDecode, Utf8CheckOnLongAndShortText) {
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    std::string text;
    bool valid;
  };
  // A lone 0x80 is a continuation byte without a lead byte, and 0xFF never occurs in UTF-8.
  const Case cases[] = {
      {"", true},
      {ascii, true},
      {ascii + "\xC3\xA9" + ascii, true},
      {"abcdefgh\xF0\x9F\x98\x80", true},
      {"abcdefg\xC3\xA9", true},  // the two bytes straddle the first eight
      {ascii + "\x80", false},
      {ascii + "\xC3", false},  // cut short at the end
      {"abcdefgh\xC0\x80" + ascii, false},  // overlong
      {ascii + "\xED\xA0\x80" + ascii, false},  // surrogate
      {"abcdefgh\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"abcdefg\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(MessageDecode, LongestNameThroughAPointerSplitsAtItsDots) {
  // The second question points at the first, whose labels hold dots: the
  // text keeps the pieces, at most as long as the wire form.
  std::vector<uint8_t> first;
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    // Each of the first three labels is 63 bytes, 31 a's, a dot and 31 b's, matching the 3f length
    // byte.
    std::string label = std::string(31, 'a') + "." + std::string(31, 'b');
    first = first + hex("3f") + std::vector<uint8_t>(label.begin(), label.end());
    expected += std::string(31, 'a') + "." + std::string(31, 'b') + ".";
  }
  const std::string last = std::string(30, 'c') + "." + std::string(30, 'd');
  // The last label is 61 bytes (3d), making the wire name 3 x 64 + 62 + 1 = 255 bytes.
  first = first + hex("3d") + std::vector<uint8_t>(last.begin(), last.end()) + hex("00");
  expected += std::string(30, 'c') + "." + std::string(30, 'd') + ".";
  const Message m =
      Message::deserialize(header(1, 0, 2, 0) + first + hex("0001 0001") + hex("c0 0c 0001 0001"));
  ASSERT_EQ(m.questions.size(), 2u);
  EXPECT_EQ(m.questions[1].name, expected);
  // Splitting each dotted label gives two non-empty pieces rejoined by a dot, so the text equals
  // the direct reading: 254 characters.
  EXPECT_EQ(m.questions[1].name.size(), 254u);
}
