#include "expect.h"

#include <algorithm>
#include <cstdio>

#include "frames/status.h"

namespace sim {
namespace {

namespace check = frames::check;

std::string Number(uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

std::string StatusText(uint32_t status) {
  const char* name = frames::StatusName(status);
  return name ? std::string(name).append(" (").append(Number(status)).append(")") : Number(status);
}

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
  if (r.Find("ipv4")) {
    Reader ip = Layer(value, "ipv4");
    if (auto a = ip.OptString("src")) checks.push_back(check::Ipv4(check::Src(*a)));
    if (auto a = ip.OptString("dst")) checks.push_back(check::Ipv4(check::Dst(*a)));
    if (auto p = ip.OptUnsigned("proto", 0xFF)) checks.push_back(check::Ipv4(check::Protocol(static_cast<uint8_t>(*p))));
    ip.Finish();
  }
  if (r.Find("tcp")) {
    Reader tcp = Layer(value, "tcp");
    Ports(tcp, checks, [](auto field) { return check::Tcp(field); });
    if (auto flags = tcp.OptString("flags")) checks.push_back(check::Tcp(check::Flags(*flags)));
    if (auto seq = tcp.OptUnsigned("seq", UINT32_MAX)) checks.push_back(check::Tcp(check::Seq(static_cast<uint32_t>(*seq))));
    if (auto ack = tcp.OptUnsigned("ack", UINT32_MAX)) checks.push_back(check::Tcp(check::Ack(static_cast<uint32_t>(*ack))));
    tcp.Finish();
  }
  if (r.Find("udp")) {
    Reader udp = Layer(value, "udp");
    Ports(udp, checks, [](auto field) { return check::Udp(field); });
    udp.Finish();
  }
  if (auto checksums = r.OptString("checksums")) {
    if (*checksums != "valid") r.Fail("checksums", "must be \"valid\"");
    checks.push_back(check::ChecksumsValid());
  }
  r.Finish();
  return want;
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
  op.debug = DebugTexts(r, "debug");
  op.debugAbsent = DebugTexts(r, "debug_absent");
  if (!op.outcome && !op.then && !op.up && !op.wire && op.frames.empty() && !op.status && !op.statusName &&
      !op.poolsWhole && op.debug.empty() && op.debugAbsent.empty()) {
    throw InputError(
        "expect needs one of \"outcome\", \"then\", \"up\", \"wire\", \"frame\", \"status\", \"pools\", "
        "\"debug\", \"debug_absent\"");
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
    check::Mismatches closest;
    bool found = false;
    for (const frames::Bytes& bytes : candidates) {
      check::Mismatches wrong = check::Differences(bytes.data(), bytes.size(), frame.checks);
      wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
      if (wrong.empty()) {
        found = true;
        break;
      }
      if (closest.empty() || wrong.size() < closest.size()) closest = wrong;
    }
    if (found) continue;
    std::string got = candidates.empty() ? std::string("no frame ").append(frame.up ? "up" : "on the wire")
                                         : std::to_string(candidates.size()).append(" not matching, the closest: ");
    for (size_t i = 0; i < closest.size(); i++) got.append(i ? "; " : "").append(closest[i]);
    want(std::string("a frame ").append(frame.up ? "up " : "on the wire ").append(frame.shown), got);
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
  if (op.poolsWhole && (seen.handedOver || seen.held || seen.packetsAlive || seen.buffersAlive || seen.faults)) {
    want("the pools whole",
         std::string("handed_over ").append(std::to_string(seen.handedOver)).append(" held ")
             .append(std::to_string(seen.held)).append(" packets_alive ").append(std::to_string(seen.packetsAlive))
             .append(" buffers_alive ").append(std::to_string(seen.buffersAlive)).append(" faults ")
             .append(std::to_string(seen.faults)));
  }
  UnmetDebug(op, seen.debug, unmet);
  return unmet;
}

}  // namespace sim
