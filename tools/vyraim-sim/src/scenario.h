// A scenario line taken apart: one op with every field checked, or the
// reason it cannot run. Nothing here touches the machine, so a bad line
// is refused before any of it is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control.h"
#include "expect.h"
#include "failures.h"
#include "tunnel.h"
#include "frames/text.h"

namespace sim {

struct RegistryKeyOp {
  bool present = true;
};
struct RegistryValueOp {
  std::string name;
  frames::Bytes data;  // four bytes
};
struct VersionOp {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 0;
};
enum class HostReply { Good, NoBlock, BadTag };
struct HostOp {
  std::optional<bool> present;
  std::optional<HostReply> reply;
};
struct ClockOp {
  int64_t ticks = 0;
};
struct AdvanceOp {
  int64_t ticks = 0;
};
struct BindOp {
  std::string adapter;
  frames::Mac mac{};
  std::vector<frames::Ipv4> ips;
  std::string name;
  bool connected = true;
};
struct UnbindOp {
  std::string adapter;
};
struct EventOp {
  std::string adapter;
  uint32_t code = 0;
};
struct AddressOp {
  std::string adapter;
  std::vector<frames::Ipv4> ips;
};
struct LoadOp {};
struct UnloadOp {};
enum class Opener { System, Administrator, User };
struct OpenOp {
  Opener as = Opener::Administrator;
};
struct CloseOp {};
struct IoctlOp {
  uint32_t code = 0;
  std::optional<Opener> as;  // who opens the handle when none is open
  frames::Bytes in;
  size_t outLength = 0;
  uint8_t outFill = 0;
};
struct SendOp {
  std::string adapter;
  frames::Bytes frame;
  std::vector<size_t> split;
};
struct SendPcapOp {
  std::string adapter;
  std::string file;
};
struct ReceiveOp {
  std::string adapter;
  frames::Bytes frame;
};
struct HoldOp {
  bool on = true;
};
struct CompleteOp {};
// A control message from the agent's ControlPort socket (the key, unless
// given, is the one the scenario set last), or with Tunnel a packet from its
// TunnelPort socket behind a tunnel header.
struct AgentOp {
  std::string adapter;
  ControlFields message;
  bool keyGiven = false;
  std::optional<frames::Bytes> tunnel;  // the inner IPv4 packet
  TunnelHeader tunnelHeader{};
};
struct StatsOp {};
// The entry query of one adapter, found by its name (the first address the
// host lists for it) or by an address.
struct EntriesOp {
  std::string adapter;                  // empty when the address is given
  std::optional<frames::Ipv4> address;
  uint32_t method = 0;                  // any value, to try unknown ones
  bool extended = false;                // 40-byte records (0x80D)
  std::vector<uint16_t> handles;        // host order; a query record each
  std::optional<size_t> outLength;      // none: room for the answer expected
  uint8_t outFill = 0;
};
// The plug-in's state read back through the runner's own handle and printed
// as one event (show.h).
enum class ShowWhat { Table, Adapters, Entries, Counters };
struct ShowOp {
  ShowWhat what = ShowWhat::Table;
  std::string adapter;                  // entries: by its name; counters: this one alone
  std::optional<frames::Ipv4> address;  // entries: by an address
};

using Op = std::variant<RegistryKeyOp, RegistryValueOp, VersionOp, HostOp, ClockOp, AdvanceOp, BindOp,
                        UnbindOp, EventOp, AddressOp, LoadOp, UnloadOp, OpenOp, CloseOp, IoctlOp, SendOp,
                        SendPcapOp, ReceiveOp, HoldOp, CompleteOp, StatsOp, EntriesOp, AgentOp, ExpectOp, ShowOp,
                        FailOp>;

// The clock stays below this (about 3,000 years), so no sum of times wraps.
constexpr int64_t kMaxTicks = 1'000'000'000'000'000'000;
// How far one advance (or one gap in a capture) may move the clock: the
// adapters' one-second timers fire all the way, so a million seconds runs in
// about a second.
constexpr int64_t kMaxAdvanceTicks = 1'000'000LL * 10'000'000;
// Larger output buffers are refused rather than allocated.
constexpr size_t kMaxOutLength = 16 * 1024 * 1024;

struct ParsedLine {
  enum Kind { Skip, Run, Bad } kind = Skip;
  Op op;
  std::string error;  // for Bad
  std::vector<std::string> warnings;  // for Run: plainly wrong values it holds
};

ParsedLine ParseLine(std::string_view line);

}  // namespace sim
