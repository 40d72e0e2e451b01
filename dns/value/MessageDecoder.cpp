// Wire decoding of the value-type Message. Every byte is read through one
// bounds-checked WireReader; every fault throws one DecodeError.
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dns/value/Message.h"
#include "dns/value/WireReader.h"

namespace DnsToolsSocket {

namespace {

using dnswire::WireReader;

// The reader the section decoders share.
struct Cursor {
  // Each reader below advances this one reader, so the header and the sections are consumed
  // strictly in order.
  WireReader r;
};

// How a reader treats what it reads: `keep` builds the values; `skip` checks
// them by the same rules and builds nothing.
enum class Read { keep, skip };

// What a record reader returns: the record when kept, nothing when skipped.
struct Skipped {};
// In keep mode this is ResourceRecord, and in skip mode the empty Skipped, so a skipping reader
// has no record to build.
template <Read read>
using RecordRead = std::conditional_t<read == Read::keep, ResourceRecord, Skipped>;

// The caller has already read and checked every field before this is called. In skip mode only the
// construction of Kind is left out.
template <Read read, class Kind, class... Fields>
RecordRead<read> make(Fields&&... fields) {
  if constexpr (read == Read::keep) {
    return Kind{std::forward<Fields>(fields)...};
  } else {
    return {};
  }
}

// A skipped name reads as "".
template <Read read>
std::string readName(Cursor& c) {
  if constexpr (read == Read::keep) {
    return deserializeName(c.r);
  } else {
    skipName(c.r);
    return {};
  }
}

uint16_t readUInt16(WireReader& r) {
  auto v = r.u16();
  if (!v) throw DecodeError(DecodeError::invalidIntegerSize);
  return *v;
}

uint32_t readUInt32(WireReader& r) {
  auto v = r.u32();
  if (!v) throw DecodeError(DecodeError::invalidIntegerSize);
  return *v;
}

// A data length whose end lies past the buffer is a fault of its own.
size_t dataEnd(const WireReader& r, uint16_t length) {
  // This compares against the bytes remaining, so the end can never lie past the buffer: with 3
  // bytes left, a length of 5 throws here.
  if (length > r.remaining()) throw DecodeError(DecodeError::invalidDataSize);
  return r.offset() + length;
}

void expectAt(const WireReader& r, size_t end) {
  if (r.offset() != end) throw DecodeError(DecodeError::invalidDataSize);
}

// A name inside record data ends within the data; the cursor then moves to the data's end.
template <Read read>
std::string readNameInData(Cursor& c, size_t end) {
  WireReader& r = c.r;
  std::string name = readName<read>(c);
  // A name that runs past the data's end throws. A name that ends early is accepted, and the seek
  // passes the bytes left before end.
  if (r.offset() > end) throw DecodeError(DecodeError::invalidDataSize);
  r.seek(end);
  return name;
}

std::span<const uint8_t> readRawData(WireReader& r) {
  const uint16_t length = readUInt16(r);
  // If fewer than length bytes remain, bytes() gives nothing and the fault is invalidDataSize. For
  // example, a length of 4 with 2 bytes left throws.
  auto data = r.bytes(length);
  if (!data) throw DecodeError(DecodeError::invalidDataSize);
  return *data;
}

// The fields before a record's data.
struct Owner {
  std::string name;
  uint16_t type = 0;
  bool unique = false;
  uint16_t internetClass = 0;
  uint32_t ttl = 0;
};

template <Read read>
Owner readOwner(Cursor& c) {
  WireReader& r = c.r;
  Owner o;
  o.name = readName<read>(c);
  o.type = readUInt16(r);
  const uint16_t classField = readUInt16(r);
  // The top bit of the class field is the unique flag and the low 15 bits are the class, so 0x8001
  // gives unique true and class 1.
  o.unique = (classField & 0x8000) != 0;
  o.internetClass = classField & 0x7FFF;
  o.ttl = readUInt32(r);
  return o;
}

template <Read read, class Address>
RecordRead<read> readHost(WireReader& r, Owner& o) {
  // The whole data span goes to fromNetworkBytes, which decides whether its byte count fits the
  // address type. A refusal becomes invalidIPAddress.
  auto ip = Address::fromNetworkBytes(readRawData(r));
  if (!ip) throw DecodeError(DecodeError::invalidIPAddress);
  return make<read, HostRecord<Address>>(std::move(o.name), o.unique, o.internetClass, o.ttl, *ip);
}

template <Read read>
RecordRead<read> readText(WireReader& r, Owner& o) {
  std::map<std::string, std::string> attributes;
  std::vector<std::string> values;
  // The end is fixed before the loop, and each string's length is checked against it, so no string
  // can reach into the next record.
  const size_t end = dataEnd(r, readUInt16(r));
  while (r.offset() < end) {
    const uint8_t length = *r.u8();  // end <= size, so a byte is there
    if (length == 0) break;          // a zero-length string ends the list
    // The length byte has already been consumed: with 3 bytes left before end, a length of 5
    // throws.
    if (length > end - r.offset()) throw DecodeError(DecodeError::invalidLabelSize);
    const auto bytes = *r.bytes(length);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUtf8(text)) throw DecodeError(DecodeError::unicodeDecodingError);
    if constexpr (read == Read::keep) {
      // Each string is split at its first '=', so "a=b=c" gives key "a" and value "b=c". A
      // repeated key keeps its last value, and strings without '=' go to values in order.
      if (const size_t eq = text.find('='); eq != std::string_view::npos) {
        attributes[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
      } else {
        values.emplace_back(text);
      }
    }
  }
  // This also passes any bytes after a zero-length string that ended the loop early.
  r.seek(end);
  return make<read, TextRecord>(std::move(o.name), o.unique, o.internetClass, o.ttl, std::move(attributes),
                                std::move(values));
}

// The record data after `o`; a kept record takes the owner's name.
template <Read read>
RecordRead<read> readRecordData(Cursor& c, Owner& o) {
  WireReader& r = c.r;
  switch (o.type) {
    case ResourceRecordType::host:
      return readHost<read, IPv4>(r, o);
    case ResourceRecordType::host6:
      return readHost<read, IPv6>(r, o);
    case ResourceRecordType::nameServer: {
      const uint16_t length = readUInt16(r);
      const size_t end = r.offset() + length;
      std::string server = readName<read>(c);
      // Here the end is not checked against the buffer first. expectAt requires the name to finish
      // exactly at end, so a length that disagrees with the name's wire size throws
      // invalidDataSize.
      expectAt(r, end);
      return make<read, NameServerRecord>(std::move(o.name), o.type, o.internetClass, o.unique, o.ttl,
                                          std::move(server));
    }
    case ResourceRecordType::alias:
    case ResourceRecordType::pointer: {
      // Too short for a length: the name that should follow is missing.
      if (r.remaining() < 2) throw DecodeError(DecodeError::invalidLabelOffset);
      const size_t end = dataEnd(r, readUInt16(r));
      std::string target = readNameInData<read>(c, end);
      if (o.type == ResourceRecordType::alias)
        return make<read, AliasRecord>(std::move(o.name), o.unique, o.internetClass, o.ttl, std::move(target));
      return make<read, PointerRecord>(std::move(o.name), o.unique, o.internetClass, o.ttl, std::move(target));
    }
    case ResourceRecordType::service: {
      const uint16_t length = readUInt16(r);
      const size_t end = r.offset() + length;
      // The three fixed fields take six bytes ahead of the name. expectAt then requires those six
      // bytes plus the name to fill the stated length exactly.
      const uint16_t priority = readUInt16(r);
      const uint16_t weight = readUInt16(r);
      const uint16_t port = readUInt16(r);
      std::string server = readName<read>(c);
      expectAt(r, end);
      return make<read, ServiceRecord>(std::move(o.name), o.unique, o.internetClass, o.ttl, priority, weight, port,
                                       std::move(server));
    }
    case ResourceRecordType::startOfAuthority: {
      const uint16_t length = readUInt16(r);
      const size_t end = r.offset() + length;
      std::string mname = readName<read>(c);
      std::string rname = readName<read>(c);
      const uint32_t serial = readUInt32(r);
      // refresh, retry and expire are reinterpreted as signed 32-bit values, while serial and
      // minimum stay unsigned.
      const auto refresh = static_cast<int32_t>(readUInt32(r));
      const auto retry = static_cast<int32_t>(readUInt32(r));
      const auto expire = static_cast<int32_t>(readUInt32(r));
      const uint32_t minimum = readUInt32(r);
      expectAt(r, end);
      return make<read, StartOfAuthorityRecord>(std::move(o.name), o.unique, o.internetClass, o.ttl, std::move(mname),
                                                std::move(rname), serial, refresh, retry, expire, minimum);
    }
    case ResourceRecordType::text:
      return readText<read>(r, o);
    default: {
      // Any other type keeps its data as opaque bytes copied out of the buffer. Skip mode still
      // reads the length and checks it against the buffer.
      const auto data = readRawData(r);
      if constexpr (read == Read::keep) {
        return Record{std::move(o.name), o.type, o.internetClass, o.unique, o.ttl, {data.begin(), data.end()}};
      } else {
        return {};
      }
    }
  }
}

template <Read read>
RecordRead<read> readRecord(Cursor& c) {
  // The owner is read before the data, and a kept record takes over the owner's name by move.
  Owner o = readOwner<read>(c);
  return readRecordData<read>(c, o);
}

template <Read read>
Question readQuestion(Cursor& c) {
  WireReader& r = c.r;
  std::string name = readName<read>(c);
  // Type and class need four bytes after the name. A shorter tail is reported as invalidQuestion,
  // not as the integer fault readUInt16 would raise.
  if (r.remaining() < 4) throw DecodeError(DecodeError::invalidQuestion);
  const uint16_t type = readUInt16(r);
  const uint16_t classField = readUInt16(r);
  return Question{std::move(name), type, (classField & 0x8000) != 0, static_cast<uint16_t>(classField & 0x7FFF)};
}

void deserializeQuestions(Cursor& c, uint16_t count, std::vector<Question>& out) {
  // A question takes at least five bytes (a root byte plus type and class), so the reservation is
  // capped by what could fit. With 20 bytes left and a count of 65535, it reserves min(65535, 5).
  out.reserve(std::min<size_t>(count, c.r.remaining() / 5 + 1));
  for (uint16_t i = 0; i < count; ++i) out.push_back(readQuestion<Read::keep>(c));
}

void deserializeRecords(Cursor& c, uint16_t count, std::vector<ResourceRecord>& out) {
  if (count == 0) return;
  // The smallest record is 11 bytes: a root name, type, class, ttl and data length. With 30 bytes
  // left and a count of 1000, it reserves 3.
  out.reserve(std::min<size_t>(count, c.r.remaining() / 11 + 1));
  for (uint16_t i = 0; i < count; ++i) out.push_back(readRecord<Read::keep>(c));
}

void skipRecords(Cursor& c, uint16_t count) {
  // Each skipped record still passes through readOwner and readRecordData, so its bounds, names
  // and text are checked while nothing is built.
  for (uint16_t i = 0; i < count; ++i) readRecord<Read::skip>(c);
}

struct SectionCounts {
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additional = 0;
};

// The header: the message without its sections, and the section counts.
Message readHeader(WireReader& r, SectionCounts& counts) {
  // The whole buffer is measured before any read, so fewer than 12 bytes gives invalidMessageSize
  // rather than an integer fault.
  if (r.size() < 12) throw DecodeError(DecodeError::invalidMessageSize);
  const uint16_t id = readUInt16(r);
  const uint16_t flags = readUInt16(r);
  counts.questions = readUInt16(r);
  counts.answers = readUInt16(r);
  counts.authorities = readUInt16(r);
  counts.additional = readUInt16(r);

  Message m;
  m.id = id;
  // From the top bit down: response flag, four opcode bits, then AA, TC, RD and RA, with the low
  // four bits as the return code. For example, 0x8180 is a response with opcode 0, RD and RA set,
  // and return code 0.
  m.type = (flags & 0x8000) ? MessageType::response : MessageType::query;
  m.operationCode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  m.authoritativeAnswer = (flags & 0x0400) != 0;
  m.truncation = (flags & 0x0200) != 0;
  m.recursionDesired = (flags & 0x0100) != 0;
  m.recursionAvailable = (flags & 0x0080) != 0;
  m.returnCode = static_cast<uint8_t>(flags & 0x0F);
  return m;
}

}  // namespace

Message Message::deserialize(std::span<const uint8_t> data) {
  Cursor c{WireReader(data)};
  SectionCounts counts;
  Message m = readHeader(c.r, counts);
  // Each section is read in place into the message.
  deserializeQuestions(c, counts.questions, m.questions);
  // Questions come first, then answers, authorities and additional records, because each section
  // starts where the previous one ended in the shared reader.
  deserializeRecords(c, counts.answers, m.answers);
  deserializeRecords(c, counts.authorities, m.authorities);
  deserializeRecords(c, counts.additional, m.additional);
  return m;
}

Message Message::deserializeSummary(std::span<const uint8_t> data) {
  Cursor c{WireReader(data)};
  SectionCounts counts;
  Message m = readHeader(c.r, counts);
  if (counts.questions > 0) {
    m.questions.reserve(1);
    m.questions.push_back(readQuestion<Read::keep>(c));
    // Only the first question is built. The rest are read in skip mode, so a malformed later
    // question still throws.
    for (uint16_t i = 1; i < counts.questions; ++i) readQuestion<Read::skip>(c);
  }
  if (counts.answers > 0) {
    Owner o = readOwner<Read::keep>(c);
    // The first answer's data is skipped but still checked. The kept owner then becomes a
    // data-less Record, the same shape summarize() builds.
    readRecordData<Read::skip>(c, o);
    m.answers.reserve(1);
    m.answers.push_back(Record{std::move(o.name), o.type, o.internetClass, o.unique, o.ttl, {}});
    // This branch runs only when counts.answers is at least 1, so subtracting one cannot wrap.
    skipRecords(c, counts.answers - 1);
  }
  skipRecords(c, counts.authorities);
  skipRecords(c, counts.additional);
  return m;
}

Message Message::deserializeTCP(std::span<const uint8_t> data) {
  WireReader r(data);
  const auto length = r.u16();
  if (!length) throw DecodeError(DecodeError::invalidMessageSize);
  // The length must be present and fully covered by the bytes that follow. Anything after the body
  // is ignored, and the body is decoded as its own buffer, so name pointers count from the body's
  // first byte.
  const auto body = r.bytes(*length);
  if (!body) throw DecodeError(DecodeError::invalidMessageSize);
  return deserialize(*body);
}

}  // namespace DnsToolsSocket
