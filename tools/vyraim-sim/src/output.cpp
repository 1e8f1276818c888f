#include "output.h"

#include <nlohmann/json.hpp>

#include "frames/decode.h"
#include "frames/status.h"

namespace sim {
namespace {

using Record = nlohmann::ordered_json;

std::string Code(uint32_t value) { return frames::Hex32(value); }

double Seconds(int64_t time) { return static_cast<double>(time) / 1e7; }

Record Start(int64_t time, const char* ev) {
  Record record;
  record["t"] = Seconds(time);
  record["ev"] = ev;
  return record;
}

// "0xC0000023 STATUS_BUFFER_TOO_SMALL", or the number alone without a name.
std::string Named(uint32_t value, const char* name) {
  std::string text = Code(value);
  if (name) text.append(" ").append(name);
  return text;
}
std::string StatusText(uint32_t status) { return Named(status, frames::StatusName(status)); }

// The number as "status" (or "code") and, when it has one, its name beside.
void PutStatus(Record& record, const char* field, uint32_t value, const char* name) {
  record[field] = Code(value);
  if (name) record[std::string(field).append("_name")] = name;
}
void PutStatus(Record& record, uint32_t status) { PutStatus(record, "status", status, frames::StatusName(status)); }

constexpr uint8_t kRst = 0x04;
constexpr uint16_t kArpReply = 2;

// What "[0] FilterCheckProtocolPortAction:171 => 1" says, as the trace says it.
std::string DecidedText(const Decided& d) {
  // Appended: optimised g++ sees a false overlap in a literal added to a
  // temporary string.
  std::string text = "[";
  text.append(std::to_string(d.row))
      .append("] ")
      .append(d.routine)
      .append(":")
      .append(std::to_string(d.line))
      .append(" => ")
      .append(std::to_string(d.verdict));
  return text;
}

Record DecidedJson(const Decided& d) {
  Record record;
  record["row"] = d.row;
  record["routine"] = d.routine;
  record["line"] = d.line;
  record["verdict"] = d.verdict;
  return record;
}

std::string Protocol(uint8_t protocol) {
  switch (protocol) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return "proto " + std::to_string(protocol);
  }
}

std::string Flags16(uint16_t value) {
  char text[7];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The frame's addresses, ports and protocol as fields, for jq to select on.
Record DecodeJson(const frames::Bytes& frame) {
  const frames::Decoded d = frames::Decode(frame);
  Record record;
  if (!d.link) return record;
  record["eth_src"] = frames::MacText(d.link->src.data());
  record["eth_dst"] = frames::MacText(d.link->dst.data());
  record["ethertype"] = d.link->type;
  if (d.arp) {
    record["protocol"] = "arp";
    record["arp_op"] = d.arp->op;
    record["src"] = frames::Ipv4Text(d.arp->senderIp.data());
    record["dst"] = frames::Ipv4Text(d.arp->targetIp.data());
    return record;
  }
  if (!d.ipv4) return record;
  record["src"] = frames::Ipv4Text(d.ipv4->src.data());
  record["dst"] = frames::Ipv4Text(d.ipv4->dst.data());
  record["protocol"] = Protocol(d.ipv4->protocol);
  record["proto"] = d.ipv4->protocol;
  record["ttl"] = d.ipv4->ttl;
  record["ip_id"] = d.ipv4->id;
  record["ip_length"] = d.ipv4->totalLength;
  if (d.tcp) {
    record["sport"] = d.tcp->srcPort;
    record["dport"] = d.tcp->dstPort;
    std::string flags;
    for (int bit = 0; bit < 8; bit++) {
      if (d.tcp->flags & (1 << bit)) flags += "FSRPAUEC"[bit];
    }
    record["tcp_flags"] = flags;
    record["seq"] = d.tcp->seq;
    record["ack"] = d.tcp->ack;
  } else if (d.udp) {
    record["sport"] = d.udp->srcPort;
    record["dport"] = d.udp->dstPort;
  } else if (d.icmp) {
    record["icmp_type"] = d.icmp->type;
    record["icmp_code"] = d.icmp->code;
  }
  return record;
}

}  // namespace

std::string Output::Describe(const frames::Bytes& frame, bool up) const {
  const frames::Decoded d = frames::Decode(frame);
  std::string text = d.text;
  if (auto wrapped = FindWrapped(frame, agent_)) text.append(" | ").append(WrappedText(*wrapped, up));
  if (auto message = FindControlMessage(frame, agent_.controlPort)) {
    text += " | " + ControlText(*message, up ? ControlDirection::ToAgent : ControlDirection::FromAgent);
  }
  // The plug-in hands up no ARP reply but the ones it makes for the agent.
  if (up && d.arp && d.arp->op == kArpReply) {
    text.append(" | spoofed ARP reply for ").append(frames::Ipv4Text(d.arp->senderIp.data()));
  }
  if (d.ipv4 && d.tcp && (d.tcp->flags & kRst)) {
    text += " | reset " + frames::Ipv4Text(d.ipv4->src.data()) + ":" + std::to_string(d.tcp->srcPort) + " > " +
            frames::Ipv4Text(d.ipv4->dst.data()) + ":" + std::to_string(d.tcp->dstPort) + " seq " +
            std::to_string(d.tcp->seq) + " ack " + std::to_string(d.tcp->ack);
  }
  return text;
}

void Output::AddDecode(Record& record, const frames::Bytes& frame, bool up) const {
  const frames::Decoded d = frames::Decode(frame);
  if (d.ipv4 && (d.ipv4->moreFragments || d.ipv4->offset != 0)) {
    Record fragment;
    fragment["id"] = d.ipv4->id;
    fragment["offset"] = d.ipv4->offset;
    fragment["more_fragments"] = d.ipv4->moreFragments;
    record["fragment"] = fragment;
  }
  if (auto wrapped = FindWrapped(frame, agent_)) record["wrapped"] = WrappedJson(*wrapped, up);
  if (auto message = FindControlMessage(frame, agent_.controlPort)) {
    record["control"] = ControlJson(*message, up ? ControlDirection::ToAgent : ControlDirection::FromAgent);
  }
  if (up && d.arp && d.arp->op == kArpReply) {
    Record reply;
    reply["ip"] = frames::Ipv4Text(d.arp->senderIp.data());
    reply["mac"] = frames::MacText(d.arp->senderMac.data());
    reply["to_ip"] = frames::Ipv4Text(d.arp->targetIp.data());
    reply["to_mac"] = frames::MacText(d.arp->targetMac.data());
    record["spoofed_arp_reply"] = reply;
  }
  if (d.ipv4 && d.tcp && (d.tcp->flags & kRst)) {
    Record reset;
    reset["src"] = frames::Ipv4Text(d.ipv4->src.data());
    reset["sport"] = d.tcp->srcPort;
    reset["dst"] = frames::Ipv4Text(d.ipv4->dst.data());
    reset["dport"] = d.tcp->dstPort;
    reset["seq"] = d.tcp->seq;
    reset["ack"] = d.tcp->ack;
    record["reset"] = reset;
  }
}

void Output::Line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
}

void Output::Summary(int64_t time, const char* ev, const std::string& adapter, const std::string& detail) {
  char head[64];
  std::snprintf(head, sizeof head, "%14.7f  %-8s %-8s ", Seconds(time), ev, adapter.empty() ? "-" : adapter.c_str());
  std::string line = head;
  // An adapter name longer than its column pushes the rest along.
  if (adapter.size() > 8) line.pop_back();
  line += detail;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  Line(line);
}

void Output::Debug(int64_t time, const std::string& text) {
  if (keepDebug_) {
    std::string_view bare = text;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    if (!keepDebug_(std::string(bare))) return;
  }
  if (echoDebug_) {
    std::fputs(text.c_str(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  }
  if (summary_) {
    std::string shown = text;
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    for (size_t at = 0; (at = shown.find('\n', at)) != std::string::npos;) shown.replace(at, 1, "\\n");
    Summary(time, "dbg", "", shown);
    return;
  }
  Record record = Start(time, "dbg");
  record["text"] = text;
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  record["message"] = line;
  // Whatever bytes the plug-in printed, the line stays valid JSON.
  Line(record.dump(-1, ' ', false, Record::error_handler_t::replace));
}

void Output::Load(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "load", "", "status " + StatusText(status));
  Record record = Start(time, "load");
  PutStatus(record, status);
  Line(record.dump());
}

void Output::Unload(int64_t time) {
  if (summary_) return Summary(time, "unload", "", "");
  Line(Start(time, "unload").dump());
}

void Output::Open(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "open", "", "status " + StatusText(status));
  Record record = Start(time, "open");
  PutStatus(record, status);
  Line(record.dump());
}

void Output::Close(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "close", "", "status " + StatusText(status));
  Record record = Start(time, "close");
  PutStatus(record, status);
  Line(record.dump());
}

void Output::Event(int64_t time, const std::string& adapter, uint32_t code) {
  if (summary_) {
    return Summary(time, "event", adapter, Named(code, frames::StatusEventName(code)));
  }
  Record record = Start(time, "event");
  record["adapter"] = adapter;
  PutStatus(record, "code", code, frames::StatusEventName(code));
  Line(record.dump());
}

void Output::Ioctl(int64_t time, uint32_t code, uint32_t status, uint64_t info, const frames::Bytes& out) {
  if (summary_) {
    return Summary(time, "ioctl", "",
                   Code(code) + " status " + StatusText(status) + " info " + std::to_string(info) +
                       (out.empty() ? "" : " out " + frames::HexText(out)));
  }
  Record record = Start(time, "ioctl");
  record["code"] = Code(code);
  PutStatus(record, status);
  record["info"] = info;
  record["out"] = frames::HexText(out);
  Line(record.dump());
}

void Output::HandOver(int64_t time, const char* ev, const std::string& adapter, const frames::Bytes& frame) {
  // Control messages go up to the agent; the plug-in sends none out.
  const bool up = std::string_view(ev) == "up";
  if (up) {
    counts_.up++;
    if (FindControlMessage(frame, agent_.controlPort)) counts_.toAgent++;
  }
  if (summary_) return Summary(time, ev, adapter, up ? Describe(frame, true) : frames::Describe(frame.data(), frame.size()));
  Record record = Start(time, ev);
  record["adapter"] = adapter;
  record["frame"] = frames::HexText(frame);
  record["decode"] = DecodeJson(frame);
  if (up) AddDecode(record, frame, true);
  Line(record.dump());
}

void Output::Traffic(int64_t time, const char* ev, const std::string& adapter, uint64_t n, bool consumed,
                     const frames::Bytes& frame, const SendOutcome* outcome) {
  const char* result = consumed ? "consumed" : "pass";
  if (!outcome) {
    counts_.received++;
  } else {
    counts_.sent++;
    if (outcome->kind == SendOutcome::Passed) counts_.passed++;
    if (outcome->kind == SendOutcome::Rejected) counts_.rejected++;
    if (outcome->kind == SendOutcome::Tunnelled) counts_.tunnelled++;
    if (FindControlMessage(frame, agent_.controlPort)) counts_.fromAgent++;
  }
  if (summary_) {
    std::string detail = "#";
    detail.append(std::to_string(n)).append(" ").append(result);
    if (outcome && outcome->kind != SendOutcome::Passed) detail.append(", ").append(OutcomeText(*outcome));
    if (outcome && outcome->decided) detail.append(" (").append(DecidedText(*outcome->decided)).append(")");
    detail.append(": ");
    return Summary(time, ev, adapter, detail.append(outcome ? Describe(frame, false) : frames::Describe(frame.data(), frame.size())));
  }
  Record record = Start(time, ev);
  record["adapter"] = adapter;
  record["n"] = n;
  record["result"] = result;
  if (line_) record["line"] = line_;
  record["decode"] = DecodeJson(frame);
  if (outcome) {
    record["outcome"] = OutcomeName(outcome->kind);
    if (outcome->then != SendOutcome::None) record["then"] = ThenName(outcome->then);
    if (outcome->handle) record["handle"] = *outcome->handle;
    if (outcome->probe) record["probe"] = frames::Ipv4Text(outcome->probe->data());
    if (!outcome->frame.empty()) record["up"] = frames::HexText(outcome->frame);
    if (outcome->decided) record["decided"] = DecidedJson(*outcome->decided);
    AddDecode(record, frame, false);
  }
  Line(record.dump());
}

void Output::Entries(int64_t time, const std::string& adapter, const frames::Ipv4& address, uint32_t status,
                     const EntriesAnswer& answer) {
  const std::string ip = frames::Ipv4Text(address.data());
  if (summary_) {
    std::string detail = ip;
    detail.append(" status ").append(StatusText(status));
    if (!answer.answered) return Summary(time, "entries", adapter, detail + ": no answer");
    detail += " method " + std::to_string(answer.method) + ": " + std::to_string(answer.count) + " records";
    if (answer.records.size() < answer.count) detail += ", " + std::to_string(answer.records.size()) + " in the output";
    Summary(time, "entries", adapter, detail);
    for (size_t i = 0; i < answer.records.size(); i++) {
      const EntryRecord& e = answer.records[i];
      // Appended piece by piece: optimised g++ sees a false overlap in
      // a literal added to a temporary string.
      std::string line = "#";
      line.append(std::to_string(i + 1))
          .append((e.flags & 1) ? " found " : " not found ")
          .append(Protocol(e.protocol))
          .append(" ")
          .append(frames::Ipv4Text(e.src.data()))
          .append(":")
          .append(std::to_string(e.srcPort))
          .append(" > ")
          .append(frames::Ipv4Text(e.dst.data()))
          .append(":")
          .append(std::to_string(e.dstPort))
          .append(" proxy port ")
          .append(std::to_string(e.proxyPort));
      if (e.extended) {
        line.append(" sic ")
            .append(frames::Ipv4Text(e.sicIp.data()))
            .append(":")
            .append(std::to_string(e.sicPort))
            .append(" local port ")
            .append(std::to_string(e.sicLocalSvrPort))
            .append(" close ")
            .append(Flags16(e.closeState));
      }
      Summary(time, "entry", adapter, line);
    }
    return;
  }
  Record record = Start(time, "entries");
  if (!adapter.empty()) record["adapter"] = adapter;
  record["address"] = ip;
  PutStatus(record, status);
  record["answered"] = answer.answered;
  if (answer.answered) {
    record["method"] = answer.method;
    record["count"] = answer.count;
    Record records = Record::array();
    for (const EntryRecord& e : answer.records) {
      Record r;
      r["found"] = (e.flags & 1) != 0;
      r["flags"] = e.flags;
      r["proto"] = e.protocol;
      r["src"] = frames::Ipv4Text(e.src.data());
      r["src_port"] = e.srcPort;
      r["dst"] = frames::Ipv4Text(e.dst.data());
      r["dst_port"] = e.dstPort;
      r["proxy_port"] = e.proxyPort;
      if (e.extended) {
        r["sic_ip"] = frames::Ipv4Text(e.sicIp.data());
        r["sic_port"] = e.sicPort;
        r["sic_local_port"] = e.sicLocalSvrPort;
        r["close_state"] = e.closeState;
      }
      records.push_back(r);
    }
    record["records"] = records;
  }
  Line(record.dump());
}

void Output::Show(int64_t time, const ShowEvent& show) {
  if (summary_) {
    for (const auto& [adapter, text] : show.lines) Summary(time, "show", adapter, text);
    return;
  }
  Record record = Start(time, "show");
  record["what"] = show.what;
  for (const auto& [key, value] : show.fields.items()) record[key] = value;
  // Names and descriptions the plug-in gave may hold any bytes.
  Line(record.dump(-1, ' ', false, Record::error_handler_t::replace));
}

void Output::Complete(int64_t time, size_t completed) {
  if (summary_) return Summary(time, "complete", "", std::to_string(completed) + " returned");
  Record record = Start(time, "complete");
  record["n"] = completed;
  Line(record.dump());
}

void Output::Stats(int64_t time, const StatsView& s) {
  const std::pair<const char*, size_t> fields[] = {
      {"handed_over", s.handedOver},     {"held", s.held},
      {"packets_alive", s.packetsAlive}, {"buffers_alive", s.buffersAlive},
      {"host_memory_blocks", s.hostMemoryBlocks}, {"ledger_blocks", s.ledgerBlocks},
      {"timers_armed", s.timersArmed},   {"host_faults", s.hostFaults},
      {"ledger_faults", s.ledgerFaults},
  };
  if (summary_) {
    std::string detail;
    for (const auto& [name, value] : fields) {
      detail.append(detail.empty() ? "" : " ").append(name).append(" ").append(std::to_string(value));
    }
    return Summary(time, "stats", "", detail);
  }
  Record record = Start(time, "stats");
  for (const auto& [name, value] : fields) record[name] = value;
  Line(record.dump());
}

void Output::Totals(int64_t time, bool poolsWhole, bool ledgerWhole) {
  const Counts& c = counts_;
  const std::pair<const char*, size_t> fields[] = {
      {"sent", c.sent},
      {"passed", c.passed},
      {"rejected", c.rejected},
      {"tunnelled", c.tunnelled},
      {"received", c.received},
      {"up", c.up},
      {"control_to_agent", c.toAgent},
      {"control_from_agent", c.fromAgent},
  };
  if (summary_) {
    std::string detail;
    for (const auto& [name, value] : fields) {
      detail.append(detail.empty() ? "" : " ").append(name).append(" ").append(std::to_string(value));
    }
    detail.append(poolsWhole ? ", pools whole" : ", pools NOT whole");
    detail.append(ledgerWhole ? ", ledger whole" : ", ledger NOT whole");
    return Summary(time, "totals", "", detail);
  }
  Record record = Start(time, "totals");
  for (const auto& [name, value] : fields) record[name] = value;
  record["pools_whole"] = poolsWhole;
  record["ledger_whole"] = ledgerWhole;
  Line(record.dump());
}

void Output::Calls(int64_t time, const std::vector<CallCount>& counts) {
  if (summary_) {
    std::string detail;
    std::string ground;
    for (const CallCount& c : counts) {
      if (c.ground != ground) {
        detail.append(detail.empty() ? "" : "; ").append(c.ground);
        ground = c.ground;
      }
      detail.append(" ").append(c.name).append(" ").append(std::to_string(c.calls));
    }
    return Summary(time, "calls", "", detail);
  }
  Record record = Start(time, "calls");
  for (const CallCount& c : counts) record[c.ground][c.name] = c.calls;
  Line(record.dump());
}

void Output::Failure(int64_t time, const std::string& ground, const std::string& name, uint64_t call,
                     std::optional<uint32_t> status) {
  if (summary_) {
    std::string detail = ground;
    detail.append(" ").append(name).append(" call ").append(std::to_string(call)).append(" refused");
    if (status) detail.append(", status ").append(Code(*status));
    return Summary(time, "fail", "", detail);
  }
  Record record = Start(time, "fail");
  if (line_) record["line"] = line_;
  record[ground] = name;
  record["call"] = call;
  if (status) record["status"] = Code(*status);
  Line(record.dump());
}

}  // namespace sim
