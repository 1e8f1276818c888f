#include "expect.h"

#include <algorithm>
#include <span>

#include "agent.h"
#include "frames/status.h"
#include "shorthand.h"

namespace sim {
namespace {

namespace check = frames::check;

using frames::StatusText;

Reader Layer(const Json& frame, const char* key) {
  const Json& object = frame.at(key);
  const std::string name = std::string("expect.frame.") + key;
  if (!object.is_object()) throw InputError("\"" + name + "\" must be an object");
  return Reader(object, "\"" + name + "\"", name + ".");
}

// Each field given becomes a check of its own, so that any subset can be
// asked for; a missing layer is then said once per field, and deduplicated.
template <typename Make>
void Ports(Reader& r, std::vector<check::Check>& checks, Make layer) {
  if (auto port = r.OptUnsigned("sport", 0xFFFF)) checks.push_back(layer(check::SrcPort(static_cast<uint16_t>(*port))));
  if (auto port = r.OptUnsigned("dport", 0xFFFF)) checks.push_back(layer(check::DstPort(static_cast<uint16_t>(*port))));
}

void ArpFields(Reader arp, std::vector<check::Check>& checks) {
  if (const Json* op = arp.Find("op")) {
    std::optional<uint64_t> number;
    if (op->is_string() && *op == "request") number = 1;
    if (op->is_string() && *op == "reply") number = 2;
    if (!number) number = Reader::UnsignedValue(*op, 0xFFFF);
    if (!number) arp.Fail("op", "must be \"request\", \"reply\" or a number");
    checks.push_back(check::Arp(check::Op(static_cast<uint16_t>(*number))));
  }
  if (auto a = arp.OptString("sender_ip")) checks.push_back(check::Arp(check::SenderIp(*a)));
  if (auto a = arp.OptString("target_ip")) checks.push_back(check::Arp(check::TargetIp(*a)));
  if (auto mac = arp.OptString("sender_mac")) checks.push_back(check::Arp(check::SenderMac(*mac)));
  if (auto mac = arp.OptString("target_mac")) checks.push_back(check::Arp(check::TargetMac(*mac)));
  arp.Finish();
}

void Ipv4Fields(Reader ip, std::vector<check::Check>& checks) {
  auto add = [&checks](auto field) { checks.push_back(check::Ipv4(field)); };
  if (auto a = ip.OptString("src")) add(check::Src(*a));
  if (auto a = ip.OptString("dst")) add(check::Dst(*a));
  if (auto p = ip.OptUnsigned("proto", 0xFF)) add(check::Protocol(static_cast<uint8_t>(*p)));
  if (auto tos = ip.OptUnsigned("tos", 0xFF)) add(check::Tos(static_cast<uint8_t>(*tos)));
  if (auto ttl = ip.OptUnsigned("ttl", 0xFF)) add(check::Ttl(static_cast<uint8_t>(*ttl)));
  if (auto id = ip.OptUnsigned("id", 0xFFFF)) add(check::Id(static_cast<uint16_t>(*id)));
  if (auto df = ip.OptBool("df")) add(check::DontFragment(*df));
  if (auto mf = ip.OptBool("mf")) add(check::MoreFragments(*mf));
  if (auto offset = ip.OptUnsigned("offset", 0xFFFF)) add(check::FragmentOffset(static_cast<size_t>(*offset)));
  if (auto length = ip.OptUnsigned("length", 0xFFFF)) add(check::Length(static_cast<uint16_t>(*length)));
  ip.Finish();
}

void IcmpFields(Reader icmp, std::vector<check::Check>& checks) {
  auto add = [&checks](auto field) { checks.push_back(check::Icmp(field)); };
  if (auto type = icmp.OptUnsigned("type", 0xFF)) add(check::Type(static_cast<uint16_t>(*type)));
  if (auto code = icmp.OptUnsigned("code", 0xFF)) add(check::Code(static_cast<uint8_t>(*code)));
  if (auto id = icmp.OptUnsigned("id", 0xFFFF)) add(check::Id(static_cast<uint16_t>(*id)));
  if (auto seq = icmp.OptUnsigned("seq", 0xFFFF)) add(check::Seq(static_cast<uint32_t>(*seq)));
  icmp.Finish();
}

FrameExpectation Frame(const Json& value) {
  if (!value.is_object()) throw InputError("\"expect.frame\" must be an object");
  Reader r(value, "\"expect.frame\"", "expect.frame.");
  FrameExpectation want;
  want.shown = value.dump();
  const std::string to = r.String("to");
  if (to != "up" && to != "wire") r.Fail("to", "must be \"up\" or \"wire\"");
  want.up = to == "up";
  std::vector<check::Check>& checks = want.checks;
  if (auto mac = r.OptString("src")) checks.push_back(check::Ethernet(check::Src(*mac)));
  if (auto mac = r.OptString("dst")) checks.push_back(check::Ethernet(check::Dst(*mac)));
  if (auto type = r.OptUnsigned("type", 0xFFFF)) checks.push_back(check::Ethernet(check::Type(static_cast<uint16_t>(*type))));
  if (r.Find("arp")) ArpFields(Layer(value, "arp"), checks);
  if (r.Find("ipv4")) Ipv4Fields(Layer(value, "ipv4"), checks);
  if (r.Find("tcp")) {
    Reader tcp = Layer(value, "tcp");
    Ports(tcp, checks, [](auto field) { return check::Tcp(field); });
    if (auto flags = tcp.OptString("flags")) checks.push_back(check::Tcp(check::Flags(*flags)));
    if (auto seq = tcp.OptUnsigned("seq", UINT32_MAX)) checks.push_back(check::Tcp(check::Seq(static_cast<uint32_t>(*seq))));
    if (auto ack = tcp.OptUnsigned("ack", UINT32_MAX)) checks.push_back(check::Tcp(check::Ack(static_cast<uint32_t>(*ack))));
    if (auto window = tcp.OptUnsigned("window", 0xFFFF)) {
      checks.push_back(check::Tcp(check::Window(static_cast<uint16_t>(*window))));
    }
    tcp.Finish();
  }
  if (r.Find("udp")) {
    Reader udp = Layer(value, "udp");
    Ports(udp, checks, [](auto field) { return check::Udp(field); });
    if (auto length = udp.OptUnsigned("length", 0xFFFF)) {
      checks.push_back(check::Udp(check::Length(static_cast<uint16_t>(*length))));
    }
    udp.Finish();
  }
  if (r.Find("icmp")) IcmpFields(Layer(value, "icmp"), checks);
  if (const Json* payload = r.Find("payload")) checks.push_back(check::Payload(ReadHex(*payload, "expect.frame.payload")));
  if (auto checksums = r.OptString("checksums")) {
    if (*checksums != "valid") r.Fail("checksums", "must be \"valid\"");
    checks.push_back(check::ChecksumsValid());
  }
  r.Finish();
  return want;
}

// ---------------------------------------------------------------------------
// Control messages and entries: each field given is compared as text, both
// sides read into the same form ("tcp", "10.0.0.5", "new_entry"), so that a
// mismatch reads "handle is 8193, want 8192".
// ---------------------------------------------------------------------------
enum class Kind { Number, Address, Protocol, Hex, ControlType };

template <typename Record>
struct FieldRule {
  const char* key;
  Kind kind;
  uint64_t max;  // for numbers; for hex, the exact length in bytes (0: any up to 40)
  std::string (*text)(const Record&);
};

std::string ProtocolName(uint8_t protocol) {
  switch (protocol) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return std::to_string(protocol);
  }
}
std::string AddressText(const frames::Ipv4& ip) { return frames::Ipv4Text(ip.data()); }

std::string WantText(Reader& r, const char* key, Kind kind, uint64_t max) {
  switch (kind) {
    case Kind::Number: return std::to_string(r.Unsigned(key, max));
    case Kind::Address: {
      const std::optional<frames::Ipv4> ip = frames::ParseIpv4(r.String(key));
      if (!ip) r.Fail(key, "must be an IPv4 address such as \"10.0.0.5\"");
      return AddressText(*ip);
    }
    case Kind::Protocol: return ProtocolName(ReadProtocol(r, key));
    case Kind::ControlType: return ControlTypeName(ReadControlType(r, key));
    case Kind::Hex: {
      const frames::Bytes bytes = ReadHex(r.Need(key), r.Path(key));
      if (max ? bytes.size() != max : bytes.size() > 40) {
        r.Fail(key, max ? "must be " + std::to_string(max) + " bytes" : std::string("must be at most 40 bytes"));
      }
      return frames::HexText(bytes);
    }
  }
  return "";
}

template <typename Record>
std::vector<std::function<void(const Record&, check::Mismatches&)>> ReadFields(Reader& r,
                                                                               std::span<const FieldRule<Record>> rules) {
  std::vector<std::function<void(const Record&, check::Mismatches&)>> checks;
  for (const FieldRule<Record>& rule : rules) {
    if (!r.Has(rule.key)) continue;
    checks.push_back([key = std::string(rule.key), want = WantText(r, rule.key, rule.kind, rule.max),
                      text = rule.text](const Record& record, check::Mismatches& out) {
      const std::string got = text(record);
      if (got != want) out.push_back(std::string(key).append(" is ").append(got).append(", want ").append(want));
    });
  }
  return checks;
}

// The names the agent op gives the message's fields.
const FieldRule<ControlFields> kControlFields[] = {
    {"type", Kind::ControlType, 0, [](const ControlFields& m) { return ControlTypeName(m.type); }},
    {"protocol", Kind::Protocol, 0, [](const ControlFields& m) { return ProtocolName(m.protocol); }},
    {"extra", Kind::Number, 0xFF, [](const ControlFields& m) { return std::to_string(m.extra); }},
    {"a", Kind::Address, 0, [](const ControlFields& m) { return AddressText(m.a); }},
    {"b", Kind::Address, 0, [](const ControlFields& m) { return AddressText(m.b); }},
    {"handle", Kind::Number, 0xFFFF, [](const ControlFields& m) { return std::to_string(m.handle); }},
    {"dst_port", Kind::Number, 0xFFFF, [](const ControlFields& m) { return std::to_string(m.dstPort); }},
    {"src_port", Kind::Number, 0xFFFF, [](const ControlFields& m) { return std::to_string(m.srcPort); }},
    {"alt_port", Kind::Number, 0xFFFF, [](const ControlFields& m) { return std::to_string(m.altPort); }},
    {"options_len", Kind::Number, 0xFFFF, [](const ControlFields& m) { return std::to_string(m.optionsLength); }},
    {"options", Kind::Hex, 0, [](const ControlFields& m) { return frames::HexText(m.options); }},
    {"key", Kind::Hex, 16, [](const ControlFields& m) { return frames::HexText(m.key.data(), m.key.size()); }},
};

// The names the entries event gives a record's fields; the handle is the
// record's proxy port.
const FieldRule<EntryRecord> kEntryFields[] = {
    {"handle", Kind::Number, 0xFFFF, [](const EntryRecord& e) { return std::to_string(e.proxyPort); }},
    {"proto", Kind::Protocol, 0, [](const EntryRecord& e) { return ProtocolName(e.protocol); }},
    {"src", Kind::Address, 0, [](const EntryRecord& e) { return AddressText(e.src); }},
    {"src_port", Kind::Number, 0xFFFF, [](const EntryRecord& e) { return std::to_string(e.srcPort); }},
    {"dst", Kind::Address, 0, [](const EntryRecord& e) { return AddressText(e.dst); }},
    {"dst_port", Kind::Number, 0xFFFF, [](const EntryRecord& e) { return std::to_string(e.dstPort); }},
    {"close_state", Kind::Number, 0xFFFF, [](const EntryRecord& e) { return std::to_string(e.closeState); }},
};

ControlExpectation Control(const Json& value) {
  if (!value.is_object()) throw InputError("\"expect.control\" must be an object");
  Reader r(value, "\"expect.control\"", "expect.control.");
  ControlExpectation want;
  want.shown = value.dump();
  want.checks = ReadFields<ControlFields>(r, kControlFields);
  r.Finish();
  return want;
}

EntryExpectation Entry(const Json& value) {
  if (!value.is_object()) throw InputError("\"expect.entry\" must be an object");
  Reader r(value, "\"expect.entry\"", "expect.entry.");
  EntryExpectation want;
  want.adapter = r.String("adapter");
  if (want.adapter.empty()) r.Fail("adapter", "must not be empty");
  want.present = r.OptBool("present").value_or(true);
  want.checks = ReadFields<EntryRecord>(r, kEntryFields);
  r.Finish();
  Json fields = value;
  fields.erase("adapter");
  fields.erase("present");
  want.shown = fields.dump();
  return want;
}

std::string EntryText(const EntryRecord& e) {
  std::string text = "handle ";
  text.append(std::to_string(e.proxyPort))
      .append(" ")
      .append(ProtocolName(e.protocol))
      .append(" ")
      .append(AddressText(e.src))
      .append(":")
      .append(std::to_string(e.srcPort))
      .append(" > ")
      .append(AddressText(e.dst))
      .append(":")
      .append(std::to_string(e.dstPort));
  return text;
}

// The differences of the candidate nearest to matching: none when one
// matches, and an empty list when there is no candidate.
template <typename Candidate, typename Differ>
std::optional<check::Mismatches> Nearest(const std::vector<Candidate>& candidates, Differ differ) {
  std::optional<check::Mismatches> closest;
  for (const Candidate& candidate : candidates) {
    check::Mismatches wrong = differ(candidate);
    wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
    if (wrong.empty()) return std::nullopt;
    if (!closest || wrong.size() < closest->size()) closest = std::move(wrong);
  }
  return closest.value_or(check::Mismatches{});
}

// "2 not matching, the closest: ...", or None when there was nothing.
std::string NotMatching(size_t candidates, const std::string& none, const check::Mismatches& closest) {
  if (candidates == 0) return none;
  std::string got = std::to_string(candidates).append(" not matching, the closest: ");
  for (size_t i = 0; i < closest.size(); i++) got.append(i ? "; " : "").append(closest[i]);
  return got;
}

template <typename Record>
check::Mismatches Apply(const std::vector<std::function<void(const Record&, check::Mismatches&)>>& checks,
                        const Record& record) {
  check::Mismatches out;
  for (const auto& each : checks) each(record, out);
  return out;
}

void UnmetControls(const ExpectOp& op, const Seen& seen, std::vector<std::string>& unmet) {
  for (const ControlExpectation& control : op.controls) {
    const auto closest = Nearest(seen.control, [&control](const ControlFields& m) { return Apply(control.checks, m); });
    if (!closest) continue;
    unmet.push_back(std::string("expected a control message to the agent ")
                        .append(control.shown)
                        .append(", got ")
                        .append(NotMatching(seen.control.size(), "no control message up", *closest)));
  }
}

void UnmetEntries(const ExpectOp& op, const Seen& seen, std::vector<std::string>& unmet) {
  for (const EntryExpectation& entry : op.entries) {
    std::string what = entry.present ? "an entry of " : "no entry of ";
    what.append(entry.adapter).append(" ").append(entry.shown).append(", got ");
    const auto listed = seen.entries.find(entry.adapter);
    if (listed == seen.entries.end() || !listed->second.answered) {
      const std::string why = listed == seen.entries.end() ? "not asked"
                              : listed->second.status ? StatusText(*listed->second.status)
                                                      : listed->second.why;
      unmet.push_back("expected " + what.append("no answer to the entry query: ").append(why));
      continue;
    }
    const std::vector<EntryRecord>& records = listed->second.records;
    auto differ = [&entry](const EntryRecord& e) { return Apply(entry.checks, e); };
    if (entry.present) {
      const auto closest = Nearest(records, differ);
      if (closest) unmet.push_back("expected " + what.append(NotMatching(records.size(), "no entry", *closest)));
      continue;
    }
    for (const EntryRecord& e : records) {
      if (!differ(e).empty()) continue;
      unmet.push_back("expected " + what.append("one: ").append(EntryText(e)));
      break;
    }
  }
}

// "debug" and "debug_absent": one text, or a list of texts.
std::vector<std::string> DebugTexts(Reader& r, const char* key) {
  const Json* value = r.Find(key);
  if (!value) return {};
  std::vector<std::string> texts;
  if (value->is_string()) {
    texts.push_back(value->get<std::string>());
  } else if (value->is_array() && !value->empty()) {
    for (const Json& text : *value) {
      if (!text.is_string()) r.Fail(key, "must be a text or a list of texts");
      texts.push_back(text.get<std::string>());
    }
  } else {
    r.Fail(key, "must be a text or a list of texts");
  }
  for (const std::string& text : texts) {
    if (text.empty()) r.Fail(key, "must not be an empty text");
  }
  return texts;
}

void UnmetDebug(const ExpectOp& op, const DebugWindow& window, std::vector<std::string>& unmet) {
  auto printed = [&window](const std::string& text) {
    return std::any_of(window.prints.begin(), window.prints.end(),
                       [&text](const std::string& print) { return print.find(text) != std::string::npos; });
  };
  auto quoted = [](const std::string& text) { return Json(text).dump(); };
  const std::string since = window.dropped ? std::to_string(window.dropped).append(" prints too many to keep")
                                           : std::to_string(window.prints.size()).append(" prints");
  for (const std::string& text : op.debug) {
    if (printed(text)) continue;
    unmet.push_back(
        std::string("expected a debug print with ").append(quoted(text)).append(", got none in ").append(since));
  }
  for (const std::string& text : op.debugAbsent) {
    if (window.dropped) {
      unmet.push_back(std::string("expected no debug print with ").append(quoted(text)).append(", got ").append(since));
    } else if (printed(text)) {
      unmet.push_back(std::string("expected no debug print with ").append(quoted(text)).append(", got one"));
    }
  }
}

}  // namespace

void DebugWindow::Add(const std::string& text) {
  if (prints.size() == kMaxPrints) {
    prints.pop_front();
    dropped++;
  }
  prints.push_back(text);
}

void DebugWindow::Clear() {
  prints.clear();
  dropped = 0;
}

ExpectOp ParseExpect(Reader& r) {
  ExpectOp op;
  if (auto outcome = r.OptString("outcome")) {
    if (*outcome != "passed" && *outcome != "rejected" && *outcome != "tunnelled") {
      r.Fail("outcome", "must be \"passed\", \"rejected\" or \"tunnelled\"");
    }
    op.outcome = outcome;
  }
  if (auto then = r.OptString("then")) {
    if (*then != "up" && *then != "held" && *then != "control" && *then != "reset" && *then != "none") {
      r.Fail("then", "must be \"up\", \"held\", \"control\", \"reset\" or \"none\"");
    }
    op.then = then;
  }
  if (auto n = r.OptUnsigned("up", 1'000'000)) op.up = static_cast<size_t>(*n);
  if (auto n = r.OptUnsigned("wire", 1'000'000)) op.wire = static_cast<size_t>(*n);
  if (const Json* frame = r.Find("frame")) op.frames.push_back(Frame(*frame));
  if (const Json* status = r.Find("status")) {
    if (status->is_string() && status->get_ref<const std::string&>().starts_with("STATUS_")) {
      op.statusName = status->get<std::string>();
    } else if (auto number = Reader::UnsignedValue(*status, UINT32_MAX)) {
      op.status = static_cast<uint32_t>(*number);
    } else {
      r.Fail("status", "must be a name such as \"STATUS_SUCCESS\" or a number such as \"0xC0000023\"");
    }
  }
  if (auto pools = r.OptString("pools")) {
    if (*pools != "whole") r.Fail("pools", "must be \"whole\"");
    op.poolsWhole = true;
  }
  if (auto ledger = r.OptString("ledger")) {
    if (*ledger != "whole") r.Fail("ledger", "must be \"whole\"");
    op.ledgerWhole = true;
  }
  if (const Json* control = r.Find("control")) op.controls.push_back(Control(*control));
  if (const Json* entry = r.Find("entry")) op.entries.push_back(Entry(*entry));
  op.debug = DebugTexts(r, "debug");
  op.debugAbsent = DebugTexts(r, "debug_absent");
  if (!op.outcome && !op.then && !op.up && !op.wire && op.frames.empty() && !op.status && !op.statusName &&
      !op.poolsWhole && !op.ledgerWhole && op.controls.empty() && op.entries.empty() && op.debug.empty() &&
      op.debugAbsent.empty()) {
    throw InputError(
        "expect needs one of \"outcome\", \"then\", \"up\", \"wire\", \"frame\", \"control\", \"status\", "
        "\"entry\", \"pools\", \"ledger\", \"debug\", \"debug_absent\"");
  }
  return op;
}

std::vector<std::string> Unmet(const ExpectOp& op, const Seen& seen) {
  std::vector<std::string> unmet;
  auto want = [&unmet](const std::string& what, const std::string& got) {
    unmet.push_back(std::string("expected ").append(what).append(", got ").append(got));
  };
  if (op.outcome || op.then) {
    if (!seen.send) {
      want("a send before", "none");
    } else {
      const std::string kind = OutcomeName(seen.send->kind);
      const std::string then = seen.send->then == SendOutcome::None ? "none" : ThenName(seen.send->then);
      if (op.outcome && *op.outcome != kind) want("outcome " + *op.outcome, kind);
      if (op.then && *op.then != then) want("then " + *op.then, then);
    }
  }
  if (op.up && *op.up != seen.up.size()) {
    want(std::to_string(*op.up).append(" frames up"), std::to_string(seen.up.size()));
  }
  if (op.wire && *op.wire != seen.wire.size()) {
    want(std::to_string(*op.wire).append(" frames on the wire"), std::to_string(seen.wire.size()));
  }
  for (const FrameExpectation& frame : op.frames) {
    const std::vector<frames::Bytes>& candidates = frame.up ? seen.up : seen.wire;
    const auto closest = Nearest(candidates, [&frame](const frames::Bytes& bytes) {
      return check::Differences(bytes.data(), bytes.size(), frame.checks);
    });
    if (!closest) continue;
    want(std::string("a frame ").append(frame.up ? "up " : "on the wire ").append(frame.shown),
         NotMatching(candidates.size(), std::string("no frame ").append(frame.up ? "up" : "on the wire"), *closest));
  }
  if (op.status || op.statusName) {
    const std::string wanted = op.statusName ? *op.statusName : StatusText(*op.status);
    if (!seen.status) {
      want("status " + wanted, "no ioctl yet");
    } else {
      const char* name = frames::StatusName(*seen.status);
      const bool same = op.statusName ? name && *op.statusName == name : *op.status == *seen.status;
      if (!same) want("status " + wanted, StatusText(*seen.status));
    }
  }
  if (op.poolsWhole && !PoolsWhole(seen.pools)) want("the pools whole", PoolsText(seen.pools));
  if (op.ledgerWhole && !LedgerWhole(seen.ledger)) want("the ledger whole", LedgerText(seen.ledger));
  UnmetControls(op, seen, unmet);
  UnmetEntries(op, seen, unmet);
  UnmetDebug(op, seen.debug, unmet);
  return unmet;
}

}  // namespace sim
