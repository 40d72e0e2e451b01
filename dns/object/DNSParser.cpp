/*
 * Builds EDNS option bytes from code and value pairs and puts them into DNS query datagrams as the
 * data of one OPT record that replaces the additional section. injectFlagsTo first tries a
 * byte-level rewrite for simple queries. For any other query it decodes the message, lets
 * checkDnsMessage turn URL question names into their host, swaps in the OPT record and re-encodes.
 * The batch functions return one datagram per input, keeping an input unchanged when it cannot be
 * rewritten. When logging is on, the options are also logged and shown as a dig command line.
 */
#include "dns/object/DNSParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "DefaultAddresses.h"
#include "dns/value/Hex.h"
#include "dns/object/DNSMessageDecoder.h"
#include "dns/object/DNSMessageEncoder.h"
#include "dns/object/DNSOPTResourceRecord.h"
#include "dns/object/UrlHost.h"
#include "platform/foundation/Log.h"

namespace DnsObjects {

namespace {

// The DNS resource record type number of OPT.
constexpr uint16_t kTypeOPT = 41;

// Names come off the wire: control bytes are escaped so they cannot break log lines.
std::string printableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // Bytes below 0x20 and DEL become \xNN in lower-case hex; bytes 0x80 and above are copied as
    // they are.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(dnswire::kHexLower[c >> 4]);
      out.push_back(dnswire::kHexLower[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

uint16_t DNSParser::optionCode(std::string_view key) {
  // Skips leading whitespace, takes one sign, then digits up to the first non-digit: "65001abc"
  // gives 65001 and "abc" gives 0.
  size_t i = 0;
  while (i < key.size() && (key[i] == ' ' || key[i] == '\t' || key[i] == '\n' || key[i] == '\r')) ++i;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  int64_t value = 0;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    const int digit = key[i] - '0';
    // Checks before multiplying that value * 10 + digit would stay within int64; otherwise the
    // value saturates and the remaining digits are ignored.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      value = std::numeric_limits<int64_t>::max();  // saturates like an integer value of text
      break;
    }
    value = value * 10 + digit;
  }
  if (negative) value = -value;
  // Keeps the low 16 bits of the two's-complement value: "65537" gives 1 and "-1" gives 65535.
  return static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFF);
}

std::string DNSParser::hexStringForData(const std::vector<uint8_t>& data) { return dnswire::toHex(data); }

std::optional<std::string> DNSParser::hexStringForData(const std::optional<std::vector<uint8_t>>& data) {
  if (!data) return std::nullopt;
  return dnswire::toHex(*data);
}

namespace {

// Appends one option; false (and logged) when the value is longer than an option can hold.
bool appendOption(std::vector<uint8_t>& out, uint16_t code, std::string_view value) {
  // The option length is a 16-bit field, so a value of 65536 bytes or more is skipped rather than
  // written with a cut length.
  if (value.size() > DNSParser::kMaxOptionValueLength) {
    platform::NSLog("inject value skipped: " + std::to_string(code) + " : value of " + std::to_string(value.size()) +
                    " bytes is longer than an option can hold");
    return false;
  }
  const auto size = static_cast<uint16_t>(value.size());
  // Code and length are written big-endian: code 65001 gives FD E9, and a 5-byte value gives 00
  // 05.
  const uint8_t header[4] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  out.insert(out.end(), header, header + 4);
  out.insert(out.end(), value.begin(), value.end());
  return true;
}

// The options of (code text, value) pairs, in their order, written into one buffer.
template <typename Pairs>
std::vector<uint8_t> optionsFromPairs(const Pairs& flags) {
  // The lines, the dig command above all, are built only when they go somewhere.
  const bool logging = platform::logEnabled();
  std::string command;
  if (logging) {
    command = "dig @";
    command += vardeno::defaults::kFilteringDNS;
    command += " -p 81 +edns=0 +bufsize=4096 ";
  }
  size_t total = 0;
  // Each option takes 4 header bytes plus its value, so one reserve covers the whole output.
  for (const auto& [key, value] : flags) total += 4 + std::min(value.size(), DNSParser::kMaxOptionValueLength);
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& [key, value] : flags) {
    // The key text becomes the code through optionCode, so a key without leading digits writes
    // code 0.
    const uint16_t code = DNSParser::optionCode(key);
    if (logging) platform::logLine("inject value: ", code, " : ", value, " ");
    // A skipped option is left out of the dig line too, so the logged command matches the bytes
    // written.
    if (!appendOption(out, code, value)) continue;
    if (logging) {
      command += "+ednsopt=" + std::to_string(code) + ":" +
                 dnswire::toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size())) +
                 " ";
    }
  }
  if (logging) platform::NSLog(command);
  return out;
}

}  // namespace

std::vector<uint8_t> DNSParser::buildEdnsDataWithCode(uint16_t code, std::string_view value) {
  std::vector<uint8_t> out;
  out.reserve(4 + std::min(value.size(), kMaxOptionValueLength));
  // When the value is too long nothing is appended and the result is just empty, not an error.
  appendOption(out, code, value);
  return out;
}

std::vector<uint8_t> DNSParser::buildEdnsDataWithCodes(const std::vector<uint16_t>& codes,
                                                       const std::vector<std::string>& values) {
  std::vector<uint8_t> out;
  // Codes or values without a partner at the same index are ignored.
  const size_t count = std::min(codes.size(), values.size());
  for (size_t i = 0; i < count; ++i) appendOption(out, codes[i], values[i]);
  return out;
}

std::vector<uint8_t> DNSParser::buildEdnsDataFromDict(const OptionDictionary& flags) { return optionsFromPairs(flags); }

std::shared_ptr<DNSMessage> DNSParser::checkDnsMessage(std::shared_ptr<DNSMessage> message) {
  // A message without questions passes through unchanged; a null one stays null, which makes the
  // injection fail.
  if (!message || !message->questions) return message;
  for (const auto& question : *message->questions) {
    if (!question) continue;
    if (question->name.find("http") != std::string::npos) {
      // Only a real URL is replaced by its host; a domain that merely contains "http" stays.
      if (auto host = urlHost(question->name)) question->name = std::move(*host);
    } else {
      // Only names without "http" get their type logged; 1, 28 and 65 are the A, AAAA and HTTPS
      // record type numbers.
      switch (question->type) {
        case 1:
          VARDENO_LOG_LINE("-> dnsType1 = A");
          break;
        case 28:
          VARDENO_LOG_LINE("-> dnsType2 = AAAA");
          break;
        case 65:
          VARDENO_LOG_LINE("-> dnsType3 = HTTPSSVC");
          break;
        default:
          VARDENO_LOG_LINE("-> dnsTypeRaw = ", question->type);
      }
    }
    // The name is logged after any replacement, with control bytes escaped.
    VARDENO_LOG_LINE("--> ", printableName(question->name));
  }
  return message;
}

namespace {

// What the object codec makes of a plain query, written without it: one
// question whose name is plain labels (none holds a dot, none a pointer,
// no "http" in it), no answer or authority records, and at most one
// additional record owned by the root. The codec's re-encoding of such a
// query is its header with the Z bit cleared and the counts 1, 0, 0, 1,
// its question's bytes as read, and the OPT record. Absent: not such a
// query (or the log is on, which wants the codec's lines).
std::optional<DNSParser::Datagram> injectIntoPlainQuery(const DNSParser::Datagram& datagram,
                                                        const std::vector<uint8_t>& options) {
  constexpr size_t kHeader = 12;
  // While logging, the codec path is always taken; option data longer than 0xFFFF - 1024 bytes
  // also goes that way.
  if (platform::logEnabled() || datagram.size() < kHeader || options.size() > 0xFFFF - 1024) return std::nullopt;
  const uint8_t* d = datagram.data();
  // Reads a big-endian 16-bit header field; offsets 4, 6, 8 and 10 hold the question, answer,
  // authority and additional counts.
  const auto count = [d](size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); };
  const uint16_t additional = count(10);
  if (count(4) != 1 || count(6) != 0 || count(8) != 0 || additional > 1) return std::nullopt;
  size_t at = kHeader;
  // Counts the encoded name including its final zero byte: labels of 3 and 7 bytes give 1 + 4 + 8
  // = 13, which must stay within 255.
  size_t wireLength = 1;
  for (;;) {
    if (at >= datagram.size()) return std::nullopt;
    const uint8_t length = d[at];
    if (length == 0) break;
    wireLength += 1 + length;
    // The label and the byte after it must be there, as the decoder wants.
    if (length > 63 || wireLength > 255 || datagram.size() - at <= 1u + length) return std::nullopt;
    const std::string_view label(reinterpret_cast<const char*>(d + at + 1), length);
    // Labels holding a dot or "http" are left to the codec path.
    if (label.find('.') != std::string_view::npos || label.find("http") != std::string_view::npos)
      return std::nullopt;
    at += 1 + length;
  }
  // The zero byte is followed by a 2-byte type and a 2-byte class, so the question ends 5 bytes
  // past `at`.
  const size_t questionEnd = at + 1 + 4;
  if (questionEnd > datagram.size()) return std::nullopt;
  if (additional == 1) {
    const size_t record = questionEnd;
    // An existing additional record must be owned by the root and have its 11 fixed bytes, and its
    // 16-bit data length at offset 9 must fit in what follows; its bytes are then dropped, as the
    // output stops at questionEnd.
    if (datagram.size() - record < 11 || d[record] != 0) return std::nullopt;
    if (count(record + 9) > datagram.size() - record - 11) return std::nullopt;
  }
  static constexpr uint8_t kOptHead[] = {0x01, 0x30, 0x00, 0x00, kTypeOPT, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kCounts[] = {0, 1, 0, 0, 0, 0, 0, 1};
  const uint8_t optionsLength[] = {static_cast<uint8_t>(options.size() >> 8), static_cast<uint8_t>(options.size())};
  // Sized exactly: questionEnd bytes of header and question, the 11-byte OPT head, a 2-byte
  // options length and the options.
  DNSParser::Datagram out(questionEnd + sizeof kOptHead + sizeof optionsLength + options.size());
  uint8_t* to = out.data();
  const auto put = [&to](const uint8_t* bytes, size_t size) {
    if (size > 0) std::memcpy(to, bytes, size);
    to += size;
  };
  put(d, 4);
  out[3] &= 0xBF;  // Z, which the codec does not keep
  put(kCounts, sizeof kCounts);
  put(d + kHeader, questionEnd - kHeader);
  put(kOptHead, sizeof kOptHead);
  put(optionsLength, sizeof optionsLength);
  put(options.data(), options.size());
  return out;
}

}  // namespace

std::optional<DNSParser::Datagram> DNSParser::injectFlagsTo(const Datagram& datagram,
                                                            const std::vector<uint8_t>& dataForInjection) {
  // Only queries of the plain shape take the fast path; all others go through the codec.
  if (auto plain = injectIntoPlainQuery(datagram, dataForInjection)) return plain;
  return injectFlagsToDecoding(datagram, dataForInjection);
}

std::optional<DNSParser::Datagram> DNSParser::injectFlagsToDecoding(const Datagram& datagram,
                                                                    const std::vector<uint8_t>& dataForInjection) {
  // The decoder takes a 32-bit length, so a larger buffer is refused rather than cut.
  if (datagram.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  DNSMessageDecoder decoder;
  decoder.decodeMessageInBuffer(datagram.data(), static_cast<uint32_t>(datagram.size()));
  auto message = checkDnsMessage(decoder.message);
  if (!message) return std::nullopt;
  auto opt = std::make_shared<DNSOPTResourceRecord>();
  opt->name = "0";
  opt->type = kTypeOPT;
  opt->extendedRCode = 0;
  opt->data = dataForInjection;
  // Every existing additional record, any earlier OPT included, is replaced by this one.
  message->additionalRecords = DNSRecordArray{opt};
  return DNSMessageEncoder::encode(*message);
}

std::optional<DNSParser::Datagram> DNSParser::injectFlagsTo(const Datagram& datagram,
                                                            const std::vector<uint16_t>& codes,
                                                            const std::vector<std::string>& values) {
  return injectFlagsTo(datagram, buildEdnsDataWithCodes(codes, values));
}

std::vector<DNSParser::Datagram> DNSParser::injectFlagsToDatagrams(const std::vector<Datagram>& datagrams,
                                                                   const std::vector<uint16_t>& codes,
                                                                   const std::vector<std::string>& values) {
  std::vector<Datagram> out;
  out.reserve(datagrams.size());
  // The option bytes are rebuilt from codes and values for every datagram.
  for (const auto& datagram : datagrams) out.push_back(injectFlagsTo(datagram, codes, values).value_or(datagram));
  return out;
}

namespace {

std::vector<DNSParser::Datagram> injectOptions(const std::vector<DNSParser::Datagram>& datagrams,
                                               const std::vector<uint8_t>& options) {
  std::vector<DNSParser::Datagram> out;
  out.reserve(datagrams.size());
  for (const auto& datagram : datagrams) {
    // The option bytes are built once by the caller and shared by all datagrams.
    out.push_back(DNSParser::injectFlagsTo(datagram, options).value_or(datagram));
    // Each result is logged in hex, whether it was rewritten or kept.
    VARDENO_LOG_LINE("hex data = ", DNSParser::hexStringForData(out.back()));
  }
  return out;
}

}  // namespace

std::vector<DNSParser::Datagram> DNSParser::injectFlagsToDatagrams(const std::vector<Datagram>& datagrams,
                                                                   const OptionDictionary& flags) {
  return injectOptions(datagrams, optionsFromPairs(flags));
}

std::vector<DNSParser::Datagram> DNSParser::injectFlagsToDatagrams(const std::vector<Datagram>& datagrams,
                                                                   const std::map<std::string, std::string>& flags) {
  // A std::map yields options in ascending key text order, so "10" is written before "9".
  return injectOptions(datagrams, optionsFromPairs(flags));
}

}  // namespace DnsObjects
