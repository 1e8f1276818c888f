#include "show.h"


#include "answers/decode.h"
#include "answers/show.h"
#include "frames/status.h"
#include "vyraim/control.h"

namespace sim {
namespace {

using Record = nlohmann::ordered_json;

constexpr uint32_t kStatusUnsuccessful = 0xC0000001;

std::string Indented(const std::string& text) { return std::string("  ").append(text); }

// "status 0xC000000D STATUS_INVALID_PARAMETER", or the number alone.
std::string StatusText(uint32_t status) {
  std::string text = std::string("status ").append(frames::Hex32(status));
  if (const char* name = frames::StatusName(status)) text.append(" ").append(name);
  return text;
}

ShowEvent Start(const char* what, uint32_t status) {
  ShowEvent event;
  event.what = what;
  event.fields["status"] = frames::Hex32(status);
  if (const char* name = frames::StatusName(status)) event.fields["status_name"] = name;
  return event;
}

// A query that failed or an answer that cannot be read: the title says so.
bool Failed(ShowEvent& event, const std::string& adapter, const std::string& title, uint32_t status,
            const std::string& why) {
  if (static_cast<int32_t>(status) < 0) {
    event.lines.push_back({adapter, std::string(title).append(": refused, ").append(StatusText(status))});
    return true;
  }
  if (!why.empty()) {
    event.fields["error"] = why;
    event.lines.push_back({adapter, std::string(title).append(": cannot read the answer: ").append(why)});
    return true;
  }
  return false;
}

// Each line of Text under the title.
void AddBlock(ShowEvent& event, const std::string& adapter, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    event.lines.push_back({adapter, Indented(text.substr(at, end - at))});
    at = end + 1;
  }
}

}  // namespace

ShowOp ParseShow(Reader& r) {
  ShowOp op;
  const std::string what = r.String("what");
  if (what == "table") {
    op.what = ShowWhat::Table;
  } else if (what == "adapters") {
    op.what = ShowWhat::Adapters;
  } else if (what == "entries") {
    op.what = ShowWhat::Entries;
    // Found as the entries op finds it.
    if (r.Has("adapter") == r.Has("address")) throw InputError("show entries needs \"adapter\" or \"address\", not both");
  } else if (what == "counters") {
    op.what = ShowWhat::Counters;
  } else {
    r.Fail("what", "must be \"table\", \"adapters\", \"entries\" or \"counters\"");
  }
  if (op.what == ShowWhat::Entries || op.what == ShowWhat::Counters) {
    if (auto adapter = r.OptString("adapter")) {
      if (adapter->empty()) r.Fail("adapter", "must not be empty");
      op.adapter = *adapter;
    }
  }
  if (op.what == ShowWhat::Entries && r.Has("address")) {
    op.address = frames::ParseIpv4(r.String("address"));
    if (!op.address) r.Fail("address", "must be an IPv4 address such as \"10.0.0.5\"");
  }
  return op;
}

ShowEvent ShowTable(uint32_t status, const frames::Bytes& out) {
  ShowEvent event = Start("table", status);
  std::string why;
  std::optional<answers::FilterTable> table;
  if (static_cast<int32_t>(status) >= 0) table = answers::DecodeFilterTable(out, &why);
  if (Failed(event, "", "table", status, why)) return event;
  // In the table op's own form, so that a table shown can be set again.
  const nlohmann::json form = answers::TableJson(*table);
  for (const auto& [key, value] : form.items()) event.fields[key] = value;
  event.lines.push_back({"", "table"});
  AddBlock(event, "", answers::TableText(*table));
  return event;
}

ShowEvent ShowAdapters(uint32_t status, uint64_t information, const frames::Bytes& out) {
  ShowEvent event = Start("adapters", status);
  std::vector<answers::AdapterInfo> adapters;
  std::string why;
  // With no adapter bound the plug-in fails the request after writing the
  // bare header: an empty list.
  const bool none = status == kStatusUnsuccessful && information == sizeof(ADAPTER_INFO_TBL);
  if (!none && static_cast<int32_t>(status) >= 0) {
    if (auto decoded = answers::DecodeAdapterTable(out, &why)) adapters = std::move(*decoded);
  }
  if (!none && Failed(event, "", "adapters", status, why)) return event;
  Record list = Record::array();
  for (const answers::AdapterInfo& a : adapters) list.push_back(Record(answers::AdapterJson(a)));
  event.fields["adapters"] = list;
  event.lines.push_back({"", std::string("adapters: ").append(std::to_string(adapters.size()))});
  for (const answers::AdapterInfo& a : adapters) event.lines.push_back({"", Indented(answers::AdapterText(a))});
  return event;
}

ShowEvent ShowEntries(const std::string& adapter, const frames::Ipv4& address, uint32_t status,
                      const frames::Bytes& out) {
  ShowEvent event = Start("entries", status);
  if (!adapter.empty()) event.fields["adapter"] = adapter;
  const std::string ip = frames::Ipv4Text(address.data());
  event.fields["address"] = ip;
  std::string why;
  std::optional<answers::EntryAnswer> answer;
  if (static_cast<int32_t>(status) >= 0) answer = answers::DecodeEntryAnswer(out, true, &why);
  const std::string title = std::string("entries of ").append(ip);
  if (Failed(event, adapter, title, status, why)) return event;
  Record list = Record::array();
  for (const answers::EntryRecord& e : answer->records) list.push_back(Record(answers::EntryJson(e)));
  event.fields["entries"] = list;
  const size_t n = answer->records.size();
  event.lines.push_back({adapter, std::string(title).append(": ").append(std::to_string(n)).append(
                                      n == 1 ? " entry" : " entries")});
  for (const answers::EntryRecord& e : answer->records) event.lines.push_back({adapter, Indented(answers::EntryText(e))});
  return event;
}

ShowEvent ShowCounters(uint32_t copiesMade, const std::vector<AdapterCounters>& adapters) {
  ShowEvent event;
  event.what = "counters";
  event.fields["copies_made"] = copiesMade;
  Record list = Record::array();
  event.lines.push_back({"", std::string("counters: copies made ").append(std::to_string(copiesMade))});
  for (const AdapterCounters& a : adapters) {
    const std::pair<const char*, uint32_t> fields[] = {
        {"processed", a.processed},
        {"rejected", a.rejected},
        {"passed", a.passed},
        {"packet_alloc_failures", a.packetAllocFailures},
        {"buffer_alloc_failures", a.bufferAllocFailures},
        {"descriptors_free", a.descriptorsFree},
    };
    Record record;
    record["adapter"] = a.adapter;
    std::string text;
    for (const auto& [name, value] : fields) {
      record[name] = value;
      text.append(text.empty() ? "" : " ").append(name).append(" ").append(std::to_string(value));
    }
    list.push_back(record);
    event.lines.push_back({a.adapter, Indented(text)});
  }
  event.fields["adapters"] = list;
  return event;
}

}  // namespace sim
