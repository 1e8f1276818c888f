#include "output.h"

#include <nlohmann/json.hpp>

#include "frames/decode.h"

namespace sim {
namespace {

using Record = nlohmann::ordered_json;

std::string Code(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

double Seconds(int64_t time) { return static_cast<double>(time) / 1e7; }

Record Start(int64_t time, const char* ev) {
  Record record;
  record["t"] = Seconds(time);
  record["ev"] = ev;
  return record;
}

// Names of the status events a reader meets most.
const char* EventName(uint32_t code) {
  switch (code) {
    case 0x01230001: return "bind";
    case 0x01230002: return "unbind";
    case 0x01230005: return "host unloading";
    case 0x01230021: return "address change";
    case 0x4001000B: return "media connect";
    case 0x4001000C: return "media disconnect";
    default: return nullptr;
  }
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

}  // namespace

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
  // Whatever bytes the plug-in printed, the line stays valid JSON.
  Line(record.dump(-1, ' ', false, Record::error_handler_t::replace));
}

void Output::Load(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "load", "", "status " + Code(status));
  Record record = Start(time, "load");
  record["status"] = Code(status);
  Line(record.dump());
}

void Output::Unload(int64_t time) {
  if (summary_) return Summary(time, "unload", "", "");
  Line(Start(time, "unload").dump());
}

void Output::Open(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "open", "", "status " + Code(status));
  Record record = Start(time, "open");
  record["status"] = Code(status);
  Line(record.dump());
}

void Output::Close(int64_t time, uint32_t status) {
  if (summary_) return Summary(time, "close", "", "status " + Code(status));
  Record record = Start(time, "close");
  record["status"] = Code(status);
  Line(record.dump());
}

void Output::Event(int64_t time, const std::string& adapter, uint32_t code) {
  if (summary_) {
    const char* name = EventName(code);
    return Summary(time, "event", adapter, Code(code) + (name ? std::string(" ") + name : ""));
  }
  Record record = Start(time, "event");
  record["adapter"] = adapter;
  record["code"] = Code(code);
  Line(record.dump());
}

void Output::Ioctl(int64_t time, uint32_t code, uint32_t status, uint64_t info, const frames::Bytes& out) {
  if (summary_) {
    return Summary(time, "ioctl", "",
                   Code(code) + " status " + Code(status) + " info " + std::to_string(info) +
                       (out.empty() ? "" : " out " + frames::HexText(out)));
  }
  Record record = Start(time, "ioctl");
  record["code"] = Code(code);
  record["status"] = Code(status);
  record["info"] = info;
  record["out"] = frames::HexText(out);
  Line(record.dump());
}

void Output::HandOver(int64_t time, const char* ev, const std::string& adapter, const frames::Bytes& frame) {
  if (summary_) return Summary(time, ev, adapter, frames::Describe(frame.data(), frame.size()));
  Record record = Start(time, ev);
  record["adapter"] = adapter;
  record["frame"] = frames::HexText(frame);
  Line(record.dump());
}

void Output::Traffic(int64_t time, const char* ev, const std::string& adapter, uint64_t n, bool consumed,
                     const frames::Bytes& frame) {
  const char* result = consumed ? "consumed" : "pass";
  if (summary_) {
    std::string detail = "#";
    detail.append(std::to_string(n)).append(" ").append(result).append(": ");
    return Summary(time, ev, adapter, detail.append(frames::Describe(frame.data(), frame.size())));
  }
  Record record = Start(time, ev);
  record["adapter"] = adapter;
  record["n"] = n;
  record["result"] = result;
  Line(record.dump());
}

void Output::Entries(int64_t time, const std::string& adapter, const frames::Ipv4& address, uint32_t status,
                     const EntriesAnswer& answer) {
  const std::string ip = frames::Ipv4Text(address.data());
  if (summary_) {
    std::string detail = ip + " status " + Code(status);
    if (!answer.answered) return Summary(time, "entries", adapter, detail + ": no answer");
    detail += " method " + std::to_string(answer.method) + ": " + std::to_string(answer.count) + " records";
    if (answer.records.size() < answer.count) detail += ", " + std::to_string(answer.records.size()) + " in the output";
    Summary(time, "entries", adapter, detail);
    for (size_t i = 0; i < answer.records.size(); i++) {
      const EntryRecord& e = answer.records[i];
      std::string line = "#" + std::to_string(i + 1) + ((e.flags & 1) ? " found " : " not found ") +
                         Protocol(e.protocol) + " " + frames::Ipv4Text(e.src.data()) + ":" +
                         std::to_string(e.srcPort) + " > " + frames::Ipv4Text(e.dst.data()) + ":" +
                         std::to_string(e.dstPort) + " proxy port " + std::to_string(e.proxyPort);
      if (e.extended) {
        line += " sic " + frames::Ipv4Text(e.sicIp.data()) + ":" + std::to_string(e.sicPort) + " local port " +
                std::to_string(e.sicLocalSvrPort) + " close " + Flags16(e.closeState);
      }
      Summary(time, "entry", adapter, line);
    }
    return;
  }
  Record record = Start(time, "entries");
  if (!adapter.empty()) record["adapter"] = adapter;
  record["address"] = ip;
  record["status"] = Code(status);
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

}  // namespace sim
