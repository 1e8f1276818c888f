#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "answers/show.h"
#include "frames/text.h"
#include "vyraim/control.h"
#include "vyraim/ctl_table.h"

namespace vyraimctl {
namespace {

using Json = nlohmann::json;
using answers::AdapterJson;
using answers::AdapterText;
using answers::EntryJson;
using answers::EntryText;
using answers::Printable;

constexpr const char* kUsage =
    "usage: vyraim-ctl [--run-dir DIR | --socket PATH] [--json] [--timeout SECONDS] COMMAND\n"
    "commands:\n"
    "  table set FILE       set the filter table from its JSON form (- reads stdin)\n"
    "  table show           the filter table as stored\n"
    "  adapters             the bound adapters: name, MAC, address\n"
    "  entries ADAPTER      the connection records of an adapter (its name or address)\n"
    "  version              the plug-in's version\n"
    "  key [HEX|-|remove]   set the 16-byte driver key from 32 hex digits, from stdin (-),\n"
    "                       or at random; or remove it\n"
    "  heartbeat [ignore|require]\n"
    "                       count the agent alive without heartbeats (the default), or not\n"
    "  debug FLAGS          set the debug-flag word (decimal or 0x hex)\n"
    "  ipv6-dns-drop on|off drop IPv6 DNS queries, or not\n"
    "  stats                what the device tells: version, table rows, adapters and entries\n";


std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

std::string Address(const Ipv4& ip) { return frames::Ipv4Text(ip.data()); }

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

struct Options {
  std::string socket;
  bool json = false;
  int timeoutMs = 10000;
};

class Command {
 public:
  Command(const Options& options, std::ostream& out, std::ostream& err) : options_(options), out_(out), err_(err) {}

  int Usage(const std::string& what) {
    err_ << "vyraim-ctl: " << what << " (vyraim-ctl --help lists the commands)\n";
    return kExitUsage;
  }
  int BadInput(const std::string& what) {
    err_ << "vyraim-ctl: " << what << "\n";
    return kExitUsage;
  }

  bool Connect() {
    client_.SetTimeout(options_.timeoutMs);
    std::string error;
    if (client_.Connect(options_.socket, &error)) return true;
    err_ << "vyraim-ctl: " << error << " (is vyraim-live running?)\n";
    return false;
  }

  // The exit status of a request's outcome, and its error said.
  int Check(const char* request, const Outcome& outcome) {
    if (!outcome.reached) {
      err_ << "vyraim-ctl: " << request << ": " << outcome.error << "\n";
      return kExitUnreachable;
    }
    if (!StatusOk(outcome.status)) {
      err_ << "vyraim-ctl: " << request << ": the device refused: " << StatusText(outcome.status) << "\n";
      return kExitRefused;
    }
    if (!outcome.error.empty()) {
      err_ << "vyraim-ctl: " << request << ": " << outcome.error << "\n";
      return kExitRefused;
    }
    return kExitOk;
  }

  int Print(const Json& json, const std::string& text) {
    if (options_.json) {
      // Names from the device may hold any bytes; JSON needs UTF-8.
      out_ << json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      out_ << text;
    }
    return kExitOk;
  }

  int TableSet(const std::string& file);
  int TableShow();
  int Adapters();
  int Entries(const std::string& adapter);
  int Version();
  int Key(const std::optional<std::string>& argument);
  int Heartbeat(const std::optional<std::string>& argument);
  int Debug(const std::string& flags);
  int Ipv6DnsDrop(const std::string& setting);
  int Stats();

 private:
  int AdapterList(std::vector<AdapterInfo>* adapters) {
    if (!Connect()) return kExitUnreachable;
    return Check("adapters", GetAdapters(client_, adapters));
  }

  const Options& options_;
  std::ostream& out_;
  std::ostream& err_;
  Client client_;
};

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    *text = all.str();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot read ").append(path).append(": ").append(std::strerror(errno));
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

int Command::TableSet(const std::string& file) {
  std::string text;
  std::string error;
  if (!ReadFile(file, &text, &error)) return BadInput(error);
  const std::optional<Bytes> request = TableRequestFromJson(text, &error);
  if (!request) return BadInput(file + ": " + error);
  if (!Connect()) return kExitUnreachable;
  if (const int status = Check("table set", SetTable(client_, *request)); status != kExitOk) return status;
  const size_t rows = (request->size() - sizeof(FILTER_TABLE_HEADER)) / sizeof(SUBNET_FILTER);
  return Print(Json{{"table", "set"}, {"rows", rows}}, std::string("table set: ").append(std::to_string(rows)).append(
                                                            rows == 1 ? " row\n" : " rows\n"));
}

int Command::TableShow() {
  if (!Connect()) return kExitUnreachable;
  FilterTable table;
  if (const int status = Check("table show", GetTable(client_, &table)); status != kExitOk) return status;
  return Print(TableJson(table), TableText(table));
}

int Command::Adapters() {
  std::vector<AdapterInfo> adapters;
  if (const int status = AdapterList(&adapters); status != kExitOk) return status;
  Json list = Json::array();
  std::string text;
  for (const AdapterInfo& a : adapters) {
    list.push_back(AdapterJson(a));
    text.append(AdapterText(a)).append("\n");
  }
  if (adapters.empty()) text = "no adapters bound\n";
  return Print(Json{{"adapters", list}}, text);
}

int Command::Entries(const std::string& name) {
  std::vector<AdapterInfo> adapters;
  if (const int status = AdapterList(&adapters); status != kExitOk) return status;
  // By the adapter's name; an address names the adapter that has it.
  const AdapterInfo* adapter = nullptr;
  for (const AdapterInfo& a : adapters) {
    if (adapter == nullptr && a.name == name) adapter = &a;
  }
  const std::optional<frames::Ipv4> ip = frames::ParseIpv4(name);
  for (const AdapterInfo& a : adapters) {
    if (adapter == nullptr && ip && a.ip == *ip) adapter = &a;
  }
  if (adapter == nullptr) {
    err_ << "vyraim-ctl: entries: no adapter named " << Printable(name) << " (see vyraim-ctl adapters)\n";
    return kExitRefused;
  }
  EntryAnswer answer;
  if (const int status = Check("entries", GetEntries(client_, adapter->ip, true, &answer)); status != kExitOk) {
    return status;
  }
  Json list = Json::array();
  std::string text = Printable(adapter->name).append(" inet ").append(Address(adapter->ip)).append(": ");
  text.append(std::to_string(answer.records.size())).append(answer.records.size() == 1 ? " entry\n" : " entries\n");
  for (const EntryRecord& e : answer.records) {
    list.push_back(EntryJson(e));
    text.append("  ").append(EntryText(e)).append("\n");
  }
  return Print(Json{{"adapter", adapter->name}, {"ip", Address(adapter->ip)}, {"entries", list}}, text);
}

int Command::Version() {
  if (!Connect()) return kExitUnreachable;
  std::string version;
  if (const int status = Check("version", GetVersion(client_, &version)); status != kExitOk) return status;
  return Print(Json{{"version", version}}, std::string("vyraim ").append(version).append("\n"));
}

// 32 hex digits; the text is never repeated back, it is the key.
std::optional<DriverKey> ParseKey(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    digits.push_back(c);
  }
  if (digits.size() != 2 * VYRAIM_DRIVER_KEY_LENGTH) return std::nullopt;
  DriverKey key{};
  for (size_t i = 0; i < key.size(); i++) {
    uint8_t byte = 0;
    for (size_t j = 0; j < 2; j++) {
      const char c = digits[2 * i + j];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return std::nullopt;
      byte = static_cast<uint8_t>(byte << 4 | v);
    }
    key[i] = byte;
  }
  return key;
}

bool RandomKey(DriverKey* key, std::string* error) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/urandom: ").append(std::strerror(errno));
    return false;
  }
  size_t got = 0;
  while (got < key->size()) {
    const ssize_t n = read(fd, key->data() + got, key->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot read /dev/urandom";
      close(fd);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

int Command::Key(const std::optional<std::string>& argument) {
  if (argument == "remove") {
    if (!Connect()) return kExitUnreachable;
    if (const int status = Check("key remove", RemoveKey(client_)); status != kExitOk) return status;
    return Print(Json{{"key", "removed"}}, "key removed\n");
  }
  DriverKey key{};
  std::string source = "random";
  if (!argument) {
    std::string error;
    if (!RandomKey(&key, &error)) {
      err_ << "vyraim-ctl: key: " << error << "\n";
      return kExitRefused;
    }
  } else {
    std::string text = *argument;
    std::string error;
    if (text == "-" && !ReadFile("-", &text, &error)) return BadInput(error);
    const std::optional<DriverKey> parsed = ParseKey(text);
    if (!parsed) return Usage("key: the key must be 32 hex digits (16 bytes)");
    key = *parsed;
    source = "given";
  }
  if (!Connect()) return kExitUnreachable;
  const Outcome outcome = SetKey(client_, key);
  key.fill(0);
  if (outcome.reached && outcome.status == kStatusSharingViolation) {
    err_ << "vyraim-ctl: key: the device refused: " << StatusText(outcome.status)
         << ": a key is already set (vyraim-ctl key remove frees it)\n";
    return kExitRefused;
  }
  if (const int status = Check("key", outcome); status != kExitOk) return status;
  return Print(Json{{"key", "set"}, {"source", source}}, std::string("key set (").append(source).append(")\n"));
}

int Command::Heartbeat(const std::optional<std::string>& argument) {
  bool ignore = true;
  if (argument == "require") {
    ignore = false;
  } else if (argument && argument != "ignore") {
    return Usage("heartbeat: say ignore or require");
  }
  if (!Connect()) return kExitUnreachable;
  if (const int status = Check("heartbeat", SetIgnoreHeartbeats(client_, ignore)); status != kExitOk) return status;
  return Print(Json{{"heartbeats", ignore ? "ignored" : "required"}},
               ignore ? "heartbeats ignored: the agent counts as alive\n"
                      : "heartbeats required: the agent counts as alive while they come\n");
}

int Command::Debug(const std::string& text) {
  // Decimal, or 0x and hex digits.
  uint64_t value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t begin = hex ? 2 : 0;
  bool good = text.size() > begin && text.size() - begin <= (hex ? 8 : 10);
  for (size_t i = begin; good && i < text.size(); i++) {
    const char c = text[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) good = false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(v < 0 ? 0 : v);
  }
  if (!good || value > UINT32_MAX) return Usage("debug: FLAGS must be a 32-bit number, decimal or 0x hex");
  if (!Connect()) return kExitUnreachable;
  const auto flags = static_cast<uint32_t>(value);
  if (const int status = Check("debug", SetDebugFlags(client_, flags)); status != kExitOk) return status;
  return Print(Json{{"debug_flags", flags}}, std::string("debug flags ").append(Hex32(flags)).append("\n"));
}

int Command::Ipv6DnsDrop(const std::string& setting) {
  if (setting != "on" && setting != "off") return Usage("ipv6-dns-drop: say on or off");
  const bool drop = setting == "on";
  if (!Connect()) return kExitUnreachable;
  if (const int status = Check("ipv6-dns-drop", SetIpv6DnsDrop(client_, drop)); status != kExitOk) return status;
  return Print(Json{{"ipv6_dns_drop", drop}}, drop ? "IPv6 DNS queries dropped\n" : "IPv6 DNS queries passed\n");
}

int Command::Stats() {
  // The device keeps no counters it can be asked for; this is what it tells.
  if (!Connect()) return kExitUnreachable;
  std::string version;
  if (const int status = Check("version", GetVersion(client_, &version)); status != kExitOk) return status;
  FilterTable table;
  if (const int status = Check("table", GetTable(client_, &table)); status != kExitOk) return status;
  std::vector<AdapterInfo> adapters;
  if (const int status = Check("adapters", GetAdapters(client_, &adapters)); status != kExitOk) return status;
  Json list = Json::array();
  std::string text = std::string("version ").append(version).append("\n");
  text.append("table rows ").append(std::to_string(table.rows.size())).append("\n");
  text.append("adapters ").append(std::to_string(adapters.size())).append("\n");
  size_t total = 0;
  for (const AdapterInfo& a : adapters) {
    EntryAnswer answer;
    if (const int status = Check("entries", GetEntries(client_, a.ip, false, &answer)); status != kExitOk) {
      return status;
    }
    total += answer.records.size();
    list.push_back({{"name", a.name}, {"ip", Address(a.ip)}, {"entries", answer.records.size()}});
    text.append("  ").append(Printable(a.name)).append(" inet ").append(Address(a.ip)).append(" entries ");
    text.append(std::to_string(answer.records.size())).append("\n");
  }
  text.append("entries ").append(std::to_string(total)).append("\n");
  return Print(Json{{"version", version}, {"table_rows", table.rows.size()}, {"adapters", list}, {"entries", total}},
               text);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string runDirectory = kDefaultRunDirectory;
  bool socketGiven = false;
  bool runDirectoryGiven = false;
  size_t i = 0;
  const auto usage = [&](const std::string& what) {
    err << "vyraim-ctl: " << what << " (vyraim-ctl --help lists the commands)\n";
    return kExitUsage;
  };
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; i++) {
    const std::string& option = args[i];
    if (option == "-h" || option == "--help") {
      out << kUsage;
      return kExitOk;
    }
    if (option == "--json" || option == "-j") {
      options.json = true;
      continue;
    }
    if (option == "--run-dir" || option == "--socket" || option == "--timeout") {
      if (i + 1 >= args.size()) return usage(option + " needs a value");
      const std::string& value = args[++i];
      if (value.empty()) return usage(option + " needs a value");
      if (option == "--run-dir") {
        runDirectory = value;
        runDirectoryGiven = true;
      } else if (option == "--socket") {
        options.socket = value;
        socketGiven = true;
      } else {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 3600) {
          return usage("--timeout takes seconds, more than 0 and at most 3600");
        }
        options.timeoutMs = static_cast<int>(seconds * 1000 + 0.5);
        if (options.timeoutMs == 0) options.timeoutMs = 1;
      }
      continue;
    }
    return usage(std::string("unknown option ").append(Printable(option)));
  }
  if (socketGiven && runDirectoryGiven) return usage("--run-dir and --socket name the same thing: give one");
  if (!socketGiven) options.socket = SocketPath(runDirectory);
  if (i >= args.size()) {
    err << kUsage;
    return kExitUsage;
  }

  Command command(options, out, err);
  const std::string& name = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  const auto arity = [&](size_t least, size_t most) { return rest.size() >= least && rest.size() <= most; };
  const auto optional = [&]() { return rest.empty() ? std::nullopt : std::optional<std::string>(rest[0]); };
  if (name == "table") {
    if (!rest.empty() && rest[0] == "set") {
      if (rest.size() != 2) return command.Usage("table set takes one FILE");
      return command.TableSet(rest[1]);
    }
    if (!rest.empty() && rest[0] == "show") {
      if (rest.size() != 1) return command.Usage("table show takes nothing more");
      return command.TableShow();
    }
    return command.Usage("table: say set FILE or show");
  }
  if (name == "adapters") {
    if (!arity(0, 0)) return command.Usage("adapters takes nothing more");
    return command.Adapters();
  }
  if (name == "entries") {
    if (!arity(1, 1)) return command.Usage("entries takes one ADAPTER");
    return command.Entries(rest[0]);
  }
  if (name == "version") {
    if (!arity(0, 0)) return command.Usage("version takes nothing more");
    return command.Version();
  }
  if (name == "key") {
    if (!arity(0, 1)) return command.Usage("key takes at most one HEX");
    return command.Key(optional());
  }
  if (name == "heartbeat") {
    if (!arity(0, 1)) return command.Usage("heartbeat takes ignore or require");
    return command.Heartbeat(optional());
  }
  if (name == "debug") {
    if (!arity(1, 1)) return command.Usage("debug takes one FLAGS");
    return command.Debug(rest[0]);
  }
  if (name == "ipv6-dns-drop") {
    if (!arity(1, 1)) return command.Usage("ipv6-dns-drop takes on or off");
    return command.Ipv6DnsDrop(rest[0]);
  }
  if (name == "stats") {
    if (!arity(0, 0)) return command.Usage("stats takes nothing more");
    return command.Stats();
  }
  return command.Usage(std::string("unknown command ").append(Printable(name)));
}

}  // namespace vyraimctl
