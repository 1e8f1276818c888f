#include "scenario.h"

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "agent.h"
#include "failures.h"
#include "reader.h"
#include "shorthand.h"
#include "show.h"
#include "entries.h"
#include "table.h"
#include "warnings.h"

namespace sim {
namespace {

using frames::Bytes;

std::string Adapter(Reader& r) {
  std::string adapter = r.String("adapter");
  if (adapter.empty()) r.Fail("adapter", "must not be empty");
  return adapter;
}

std::vector<frames::Ipv4> Ips(Reader& r, const char* key, bool required) {
  const Json* list = required ? &r.Need(key) : r.Find(key);
  std::vector<frames::Ipv4> ips;
  if (!list) return ips;
  if (!list->is_array()) r.Fail(key, "must be a list of IPv4 addresses");
  for (const Json& item : *list) {
    std::optional<frames::Ipv4> ip;
    if (item.is_string()) ip = frames::ParseIpv4(item.get_ref<const std::string&>());
    if (!ip) r.Fail(key, "must hold IPv4 addresses such as \"10.0.0.5\"");
    ips.push_back(*ip);
  }
  return ips;
}

int64_t Ticks(Reader& r, const char* key) {
  const double seconds = r.Number(key);
  const double limit = static_cast<double>(kMaxTicks) / 1e7;
  if (seconds < 0 || seconds > limit) r.Fail(key, "must be from 0 to 1e11 seconds");
  return std::llround(seconds * 1e7);
}

Op Registry(Reader& r) {
  if (r.Has("key") == r.Has("value")) throw InputError("registry needs \"key\" or \"value\", not both");
  if (r.Has("key")) {
    const std::string key = r.String("key");
    if (key != "present" && key != "absent") r.Fail("key", "must be \"present\" or \"absent\"");
    return RegistryKeyOp{key == "present"};
  }
  RegistryValueOp op;
  op.name = r.String("value");
  if (op.name.empty()) r.Fail("value", "must not be empty");
  const Json& data = r.Need("data");
  if (data.is_string() && data.get_ref<const std::string&>().find('.') != std::string::npos) {
    const auto ip = frames::ParseIpv4(data.get_ref<const std::string&>());
    if (!ip) r.Fail("data", "must be a number or a dotted quad such as \"10.1.1.1\"");
    op.data.assign(ip->begin(), ip->end());
  } else {
    const auto number = Reader::UnsignedValue(data, UINT32_MAX);
    if (!number) r.Fail("data", "must be a number from 0 to 4294967295 or a dotted quad such as \"10.1.1.1\"");
    // Little-endian, as a 4-byte value is stored.
    for (int i = 0; i < 4; i++) op.data.push_back(static_cast<uint8_t>(*number >> (8 * i)));
  }
  return op;
}

Op Version(Reader& r) {
  VersionOp op;
  op.major = static_cast<uint32_t>(r.Unsigned("major", UINT32_MAX));
  op.minor = static_cast<uint32_t>(r.Unsigned("minor", UINT32_MAX));
  op.build = static_cast<uint32_t>(r.OptUnsigned("build", UINT32_MAX).value_or(0));
  return op;
}

Op Host(Reader& r) {
  HostOp op;
  op.present = r.OptBool("present");
  if (auto reply = r.OptString("reply")) {
    if (*reply == "good") {
      op.reply = HostReply::Good;
    } else if (*reply == "bad") {
      op.reply = HostReply::NoBlock;
    } else if (*reply == "bad_tag") {
      op.reply = HostReply::BadTag;
    } else {
      r.Fail("reply", "must be \"good\", \"bad\" or \"bad_tag\"");
    }
  }
  if (!op.present && !op.reply) throw InputError("host lacks \"present\" or \"reply\"");
  return op;
}

Op Bind(Reader& r) {
  BindOp op;
  op.adapter = Adapter(r);
  const auto mac = frames::ParseMac(r.String("mac"));
  if (!mac) r.Fail("mac", "must be a MAC address such as \"02:00:00:00:00:01\"");
  op.mac = *mac;
  op.ips = Ips(r, "ips", false);
  op.name = r.OptString("name").value_or(op.adapter);
  const std::string media = r.OptString("media").value_or("connected");
  if (media != "connected" && media != "disconnected") {
    r.Fail("media", "must be \"connected\" or \"disconnected\"");
  }
  op.connected = media == "connected";
  return op;
}

std::optional<Opener> As(Reader& r) {
  const std::optional<std::string> as = r.OptString("as");
  if (!as) return std::nullopt;
  if (*as == "system") return Opener::System;
  if (*as == "user") return Opener::User;
  if (*as != "admin") r.Fail("as", "must be \"system\", \"admin\" or \"user\"");
  return Opener::Administrator;
}

Op Ioctl(Reader& r) {
  IoctlOp op;
  op.as = As(r);
  op.code = static_cast<uint32_t>(r.Unsigned("code", UINT32_MAX));
  if (const Json* in = r.Find("in")) op.in = ReadHex(*in, "in");
  op.outLength = static_cast<size_t>(r.OptUnsigned("out_len", kMaxOutLength).value_or(0));
  if (const Json* fill = r.Find("out_fill")) {
    const Bytes byte = ReadHex(*fill, "out_fill");
    if (byte.size() != 1) r.Fail("out_fill", "must be one byte, such as \"a5\"");
    op.outFill = byte[0];
  }
  return op;
}

Op Send(Reader& r) {
  SendOp op;
  op.adapter = Adapter(r);
  op.frame = ReadFrame(r.Need("frame"), "frame");
  if (const Json* split = r.Find("split")) {
    if (!split->is_array()) r.Fail("split", "must be a list of byte counts");
    for (const Json& count : *split) {
      const auto n = Reader::UnsignedValue(count, frames::kMaxFrame);
      if (!n) r.Fail("split", "must hold byte counts from 0 to 262144");
      op.split.push_back(static_cast<size_t>(*n));
    }
  }
  return op;
}

Op Parse(Reader& r, const std::string& name) {
  if (name == "registry") return Registry(r);
  if (name == "version") return Version(r);
  if (name == "host") return Host(r);
  if (name == "clock") return ClockOp{Ticks(r, "seconds")};
  if (name == "advance") return AdvanceOp{Ticks(r, "seconds")};
  if (name == "bind") return Bind(r);
  if (name == "unbind") return UnbindOp{Adapter(r)};
  if (name == "event") {
    EventOp op;
    op.adapter = Adapter(r);
    op.code = static_cast<uint32_t>(r.Unsigned("code", UINT32_MAX));
    return op;
  }
  if (name == "address") {
    AddressOp op;
    op.adapter = Adapter(r);
    op.ips = Ips(r, "ips", true);
    return op;
  }
  if (name == "load") return LoadOp{};
  if (name == "unload") return UnloadOp{};
  if (name == "open") return OpenOp{As(r).value_or(Opener::Administrator)};
  if (name == "close") return CloseOp{};
  if (name == "ioctl") return Ioctl(r);
  if (name == "table") return ParseTable(r);
  if (name == "send") return Send(r);
  if (name == "send_pcap") {
    SendPcapOp op;
    op.adapter = Adapter(r);
    op.file = r.String("file");
    if (op.file.empty()) r.Fail("file", "must not be empty");
    return op;
  }
  if (name == "receive") {
    ReceiveOp op;
    op.adapter = Adapter(r);
    op.frame = ReadFrame(r.Need("frame"), "frame");
    return op;
  }
  if (name == "hold") {
    const Json& on = r.Need("on");
    if (!on.is_boolean()) r.Fail("on", "must be true or false");
    return HoldOp{on.get<bool>()};
  }
  if (name == "complete") return CompleteOp{};
  if (name == "stats") return StatsOp{};
  if (name == "agent") return ParseAgent(r);
  if (name == "entries") return ParseEntries(r);
  if (name == "expect") return ParseExpect(r);
  if (name == "show") return ParseShow(r);
  if (name == "fail") return ParseFail(r);
  throw InputError("unknown op \"" + name + "\"");
}

bool Blank(std::string_view line) {
  for (char c : line) {
    if (c == '#') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Bytes that are not printable ASCII as \xNN, so that a message never
// echoes raw input to the terminal.
std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at Text[At], or 0.
size_t Utf8Length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; i++) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
  }
  return n;
}

// What the JSON library would read past or let through: a NUL (which ends
// its input early) and bytes that are not UTF-8.
std::optional<std::string> BadBytes(std::string_view line) {
  for (size_t at = 0; at < line.size();) {
    if (line[at] == '\0') return "has a NUL byte at column " + std::to_string(at + 1);
    const size_t n = Utf8Length(line, at);
    if (n == 0) {
      return "has a byte that is not UTF-8 (" + Escaped(line.substr(at, 1)) + ") at column " + std::to_string(at + 1);
    }
    at += n;
  }
  return std::nullopt;
}

}  // namespace

ParsedLine ParseLine(std::string_view line) {
  ParsedLine parsed;
  if (Blank(line) && line.find('\0') == std::string_view::npos) return parsed;
  if (auto bad = BadBytes(line)) {
    parsed.kind = ParsedLine::Bad;
    parsed.error = *bad;
    return parsed;
  }
  Json object;
  try {
    // The last of two equal keys would silently win; refuse the line instead.
    std::vector<std::set<std::string>> keys;
    const Json::parser_callback_t unique = [&keys](int, Json::parse_event_t event, Json& parsed_value) {
      if (event == Json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (event == Json::parse_event_t::object_end) {
        keys.pop_back();
      } else if (event == Json::parse_event_t::key && !keys.back().insert(parsed_value.get<std::string>()).second) {
        throw InputError("has the key " + parsed_value.dump() + " twice in one object");
      }
      return true;
    };
    object = Json::parse(line.begin(), line.end(), unique);
  } catch (const InputError& e) {
    parsed.kind = ParsedLine::Bad;
    parsed.error = e.what();
    return parsed;
  } catch (const Json::exception& e) {
    parsed.kind = ParsedLine::Bad;
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    const size_t tag = what.find("] ");
    parsed.error = "not valid JSON: " + Escaped(tag == std::string::npos ? what : what.substr(tag + 2));
    return parsed;
  }
  try {
    if (!object.is_object()) throw InputError("not a JSON object");
    const auto op = object.find("op");
    if (op == object.end()) throw InputError("lacks \"op\"");
    if (!op->is_string()) throw InputError("\"op\" must be a string");
    const std::string name = op->get<std::string>();
    Reader r(object, name);
    r.Find("op");
    parsed.op = Parse(r, name);
    r.Finish();
    parsed.kind = ParsedLine::Run;
    parsed.warnings = Warnings(object);
  } catch (const InputError& e) {
    parsed.kind = ParsedLine::Bad;
    parsed.error = e.what();
  } catch (const std::exception& e) {
    parsed.kind = ParsedLine::Bad;
    parsed.error = std::string("cannot read the line: ") + e.what();
  }
  return parsed;
}

}  // namespace sim
