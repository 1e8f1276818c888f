#include "runner.h"

#include <algorithm>
#include <cstring>

#include "entries.h"
#include "frames/build.h"
#include "vyraim/control.h"
#include "vyraim/driver.h"

namespace sim {
namespace {

uint32_t Status(NTSTATUS status) { return static_cast<uint32_t>(status); }

std::vector<uint32_t> HostIps(const std::vector<frames::Ipv4>& ips) {
  std::vector<uint32_t> stored;
  for (const frames::Ipv4& ip : ips) {
    uint32_t value;
    std::memcpy(&value, ip.data(), sizeof value);  // network order: the first byte first
    stored.push_back(value);
  }
  return stored;
}

std::string Seconds(int64_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(time) / 1e7);
  return text;
}

// Filter entries one adapter holds at most.
constexpr size_t kEntryPool = 3072;
// The filter-table query's answer with every row a table may have.
constexpr size_t kWholeTable = FILTER_TABLE_HEADER_LENGTH + SUBNET_FILTER_LENGTH * MAX_SUBNET_FILTERS;

// Codes that differ only in the access bits are served alike.
bool SameRequest(uint32_t code, uint32_t request) { return (code & ~0xC000u) == request; }

}  // namespace

Runner::Runner(Output& output, Captures* captures, std::filesystem::path base)
    : output_(output), captures_(captures), base_(std::move(base)) {
  hostsim::Reset();
  km::Reset();
  hostsim::Install();
  km::DebugSetEcho([this](const std::string& text) {
    if (quiet_) return;
    if (watch_) {
      if (std::optional<Decided> decided = ParseDecided(text)) watch_->decided = decided;
    }
    seen_.debug.Add(text);
    output_.Debug(km::ClockNow(), text);
  });
  // What the scenario saw is kept in seen_; the host's own record would only
  // grow with every frame.
  hostsim::SetRecording(false);
  hostsim::SetObserver([this](const hostsim::Event& event) { HostEvent(event); });
  km::SetFailureGate([this](km::Failable what) {
    constexpr PointKey kAny{FailGround::Allocation, kAnyAllocation};
    switch (what) {
      case km::Failable::PoolAllocation: return Passes({{FailGround::Allocation, kPoolAllocation}, kAny}, nullptr);
      case km::Failable::NdisAllocation: return Passes({{FailGround::Allocation, kNdisAllocation}, kAny}, nullptr);
      case km::Failable::MdlMapping: return Passes({{FailGround::Kernel, kMdlMapping}}, nullptr);
    }
    return true;
  });
  hostsim::SetSlotGate([this](QZ_SLOT slot, QZ_STATUS* status) {
    // The host's memory is the ledger's third kind of allocation.
    if (slot == QzSlotAllocateMemory) {
      return Passes({{FailGround::Host, slot},
                     {FailGround::Allocation, kHostAllocation},
                     {FailGround::Allocation, kAnyAllocation}},
                    status);
    }
    return Passes({{FailGround::Host, slot}}, status);
  });
}

Runner::~Runner() {
  // What the scenario left loaded or open goes with the machine, unprinted.
  km::SetFailureGate({});
  hostsim::SetSlotGate({});
  km::DebugSetEcho({});
  hostsim::SetObserver({});
  hostsim::Reset();
  km::Reset();
}

PoolState Runner::Pools() const {
  const hostsim::Stats host = hostsim::GetStats();
  return {host.handedOver, host.held, host.packetsAlive, host.buffersAlive, hostsim::Faults().size()};
}

LedgerState Runner::Ledger() const { return {km::LedgerFaults().size(), km::LedgerBlocks(), driver_ != nullptr}; }

void Runner::Finish(bool calls) {
  if (calls) {
    std::vector<CallCount> counts;
    for (FailGround ground : {FailGround::Allocation, FailGround::Host, FailGround::Kernel}) {
      for (const FailPoint& point : FailPoints(ground)) {
        // "any" is the sum of the kinds, not a point of its own.
        if (ground == FailGround::Allocation && point.id == kAnyAllocation) continue;
        const auto found = calls_.find({ground, point.id});
        counts.push_back({GroundName(ground), std::string(point.name), found == calls_.end() ? 0 : found->second});
      }
    }
    output_.Calls(km::ClockNow(), counts);
  }
  output_.Totals(km::ClockNow(), PoolsWhole(Pools()), LedgerWhole(Ledger()));
}

bool Runner::Passes(std::initializer_list<PointKey> points, uint32_t* status) {
  if (quiet_) return true;
  bool refused = false;
  for (const PointKey& key : points) {
    ++calls_[key];
    const auto aim = aims_.find(key);
    if (aim == aims_.end() || aim->second.count == 0) continue;
    // Every aim at the call counts it, whether or not an earlier one refused it.
    if (aim->second.after > 0) {
      aim->second.after--;
      continue;
    }
    aim->second.count--;
    if (!refused && status) *status = aim->second.status;
    refused = true;
  }
  if (!refused) return true;
  failuresMet_++;
  // Named as the call itself: the host's memory by its operation, not as "any".
  const PointKey& own = *points.begin();
  for (const FailPoint& point : FailPoints(own.first)) {
    if (point.id != own.second) continue;
    output_.Failure(km::ClockNow(), GroundName(own.first), std::string(point.name), calls_[own],
                    status ? std::optional<uint32_t>(*status) : std::nullopt);
  }
  return false;
}

std::string Runner::Do(const FailOp& op) {
  const PointKey key{op.point.ground, op.point.id};
  if (op.count == 0) {
    aims_.erase(key);
  } else {
    aims_[key] = Aim{op.after, op.count, op.status};
  }
  return "";
}

void Runner::HostEvent(const hostsim::Event& event) {
  switch (event.kind) {
    case hostsim::EventKind::Status:
      output_.Event(event.time, event.adapter, event.code);
      break;
    case hostsim::EventKind::Up:
      if (watch_) watch_->up.push_back(event.frame);
      seen_.up.push_back(event.frame);
      // Read with the control port of the moment, as the plug-in sent it.
      if (auto message = FindControlMessage(event.frame, controlPort_)) seen_.control.push_back(*message);
      output_.HandOver(event.time, "up", event.adapter, event.frame);
      if (captures_) captures_->Write(event.adapter, Captures::Direction::Inbound, event.time, event.frame, "up");
      break;
    case hostsim::EventKind::Wire:
      seen_.wire.push_back(event.frame);
      output_.HandOver(event.time, "wire", event.adapter, event.frame);
      if (captures_) captures_->Write(event.adapter, Captures::Direction::Outbound, event.time, event.frame, "wire");
      break;
    case hostsim::EventKind::Passed:
      seen_.wire.push_back(event.frame);
      // The original went out unchanged: the send event tells it, the
      // capture holds it a second time as it went out.
      if (captures_) {
        captures_->Write(event.adapter, Captures::Direction::Outbound, event.time, event.frame,
                         "wire: the original");
      }
      break;
  }
}

std::string Runner::Run(const Op& op) {
  // An expect line looks at the prints since the expect lines before it.
  const bool expect = std::holds_alternative<ExpectOp>(op);
  if (!expect && afterExpect_) seen_.debug.Clear();
  afterExpect_ = expect;
  std::string error = std::visit([this](const auto& o) { return Do(o); }, op);
  // What the plug-in handed over from a timer or a control request comes
  // back when the line ends, as a send's does; left pending, an unload
  // would wait for it for ever.
  hostsim::Flush();
  output_.Flush();
  if (captures_) captures_->Flush();
  return error;
}

std::string Runner::Bound(const std::string& adapter) const {
  if (!adapters_.count(adapter)) return "adapter \"" + adapter + "\" was never bound";
  if (!hostsim::FindBinding(adapter)) return "adapter \"" + adapter + "\" is no longer bound";
  return "";
}

std::string Runner::Do(const RegistryKeyOp& op) {
  if (op.present) {
    km::RegistryCreateKey(VYRAIM_PARAMETERS_KEY);
  } else {
    km::RegistryDeleteKey(VYRAIM_PARAMETERS_KEY);
  }
  return "";
}

std::string Runner::Do(const RegistryValueOp& op) {
  km::RegistrySetValue(VYRAIM_PARAMETERS_KEY, op.name, REG_DWORD, op.data);
  return "";
}

std::string Runner::Do(const VersionOp& op) {
  km::SetVersion(op.major, op.minor, op.build);
  return "";
}

std::string Runner::Do(const HostOp& op) {
  if (op.present && *op.present != hostPresent_ && driver_) {
    return "the host can come or go only while the plug-in is not loaded";
  }
  if (op.reply) {
    switch (*op.reply) {
      case HostReply::Good: hostsim::SetReply(hostsim::Reply::Good); break;
      case HostReply::NoBlock: hostsim::SetReply(hostsim::Reply::NoBlock); break;
      case HostReply::BadTag: hostsim::SetReply(hostsim::Reply::BadTag); break;
    }
  }
  if (op.present && *op.present != hostPresent_) {
    if (*op.present) {
      hostsim::Install();
    } else {
      hostsim::Uninstall();
    }
    hostPresent_ = *op.present;
  }
  return "";
}

std::string Runner::Do(const ClockOp& op) {
  const int64_t now = km::ClockNow();
  if (op.ticks < now) return "the clock is at " + Seconds(now) + " s and never goes back";
  km::ClockChangeSystemTime(op.ticks);
  return "";
}

std::string Runner::Do(const AdvanceOp& op) {
  if (op.ticks > kMaxTicks - km::ClockNow()) return "the clock would pass 1e11 seconds";
  if (op.ticks > kMaxAdvanceTicks) return "an advance is at most 1000000 seconds (the timers fire all the way)";
  km::ClockAdvance(op.ticks);
  return "";
}

std::string Runner::Do(const BindOp& op) {
  if (hostsim::FindBinding(op.adapter)) return "adapter \"" + op.adapter + "\" is already bound";
  if (captures_) {
    if (std::string error = captures_->Add(op.adapter); !error.empty()) return error;
  }
  Adapter& adapter = adapters_[op.adapter];
  adapter.mac = op.mac;
  adapter.ips = op.ips;
  hostsim::AddBinding({op.adapter, op.mac, op.name, HostIps(op.ips), op.connected});
  return "";
}

std::string Runner::Do(const UnbindOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  hostsim::RemoveBinding(op.adapter);
  return "";
}

std::string Runner::Do(const EventOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  hostsim::RaiseStatus(op.adapter, op.code);
  return "";
}

std::string Runner::Do(const AddressOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  hostsim::SetAddresses(op.adapter, HostIps(op.ips), true);
  adapters_[op.adapter].ips = op.ips;
  return "";
}

std::string Runner::Do(const LoadOp&) {
  if (driver_) return "the plug-in is already loaded";
  const NTSTATUS status = km::LoadDriver("\\Driver\\Vyraim", DriverEntry, VYRAIM_SERVICE_KEY, &driver_);
  output_.Load(km::ClockNow(), Status(status));
  // A fresh image: no key yet (all zeros) and no table.
  key_ = {};
  RefreshAgentView();
  return "";
}

std::string Runner::Do(const UnloadOp&) {
  if (!driver_) return "the plug-in is not loaded";
  // The plug-in waits for every packet it handed over; held ones would never
  // come back, and the wait would never end.
  if (const size_t held = hostsim::GetStats().held; held > 0) {
    return std::string("unload would wait forever: the host holds ")
        .append(std::to_string(held))
        .append(held == 1 ? " packet" : " packets")
        .append(" the plug-in handed over, and nothing completes them while \"hold\" is on;"
                " a {\"op\":\"complete\"} line first returns them");
  }
  km::UnloadDriver(driver_);
  driver_ = nullptr;
  RefreshAgentView();
  output_.Unload(km::ClockNow());
  return "";
}

void Runner::OpenHandle(Opener as) {
  const km::Caller caller = as == Opener::System ? km::Caller::System
                            : as == Opener::User ? km::Caller::User
                                                 : km::Caller::Administrator;
  km::UserHandle handle;
  const NTSTATUS status = km::UserOpen(VYRAIM_USER_DEVICE_NAME, &handle, caller);
  output_.Open(km::ClockNow(), Status(status));
  if (NT_SUCCESS(status)) {
    handles_.push_back(handle);
    openers_.push_back(as);
  }
}

std::string Runner::Do(const OpenOp& op) {
  lastOpener_ = op.as;
  const size_t before = handles_.size();
  OpenHandle(op.as);
  openFailed_ = handles_.size() == before;
  return "";
}

std::string Runner::Do(const CloseOp&) {
  if (handles_.empty()) return "no handle is open";
  km::UserHandle handle = handles_.back();
  handles_.pop_back();
  openers_.pop_back();
  const NTSTATUS status = km::UserClose(&handle);
  output_.Close(km::ClockNow(), Status(status));
  return "";
}

std::string Runner::Do(const IoctlOp& op) {
  if (!handles_.empty() && op.as && *op.as != openers_.back()) {
    return "the open handle is not one of the account of \"as\"; close it or open one as that account";
  }
  // As a program's would: after a failed open, its requests fail too.
  if (handles_.empty() && !(openFailed_ && !op.as)) OpenHandle(op.as.value_or(lastOpener_));
  frames::Bytes out(op.outLength, op.outFill);
  km::IoctlResult result;
  if (handles_.empty()) {
    // The open failed: a program's request on the handle it never got.
    result.status = STATUS_INVALID_HANDLE;
  } else {
    result = km::UserDeviceIoControl(handles_.back(), op.code, op.in, &out);
  }
  output_.Ioctl(km::ClockNow(), op.code, Status(result.status), result.information, out);
  seen_.status = Status(result.status);
  if (!handles_.empty()) Track(op, result.status);
  return "";
}

void Runner::Track(const IoctlOp& op, NTSTATUS status) {
  if (!NT_SUCCESS(status)) return;
  if (SameRequest(op.code, IOCTL_VYRAIM_SET_DRIVER_KEY) && op.in.size() >= key_.size()) {
    std::copy(op.in.begin(), op.in.begin() + static_cast<std::ptrdiff_t>(key_.size()), key_.begin());
  }
  if (SameRequest(op.code, IOCTL_VYRAIM_SET_FILTER_TABLE)) RefreshAgentView();
}

bool Runner::QuietRequest(uint32_t code, const frames::Bytes& in, size_t outLength, km::IoctlResult* result,
                          frames::Bytes* out) {
  quiet_ = true;
  km::UserHandle handle;
  const bool opened = NT_SUCCESS(km::UserOpen(VYRAIM_USER_DEVICE_NAME, &handle, km::Caller::Administrator));
  if (opened) {
    for (;;) {
      out->assign(outLength, 0);
      *result = km::UserDeviceIoControl(handle, code, in, out);
      if (result->status != STATUS_BUFFER_TOO_SMALL || outLength >= kMaxOutLength) break;
      // Some answers say what they need; the others only that it was too little.
      outLength = std::min(std::max<size_t>(result->information, 2 * outLength), kMaxOutLength);
    }
    km::UserClose(&handle);
  }
  quiet_ = false;
  return opened;
}

bool Runner::QueryAgentSide(AgentSide* side) {
  if (!driver_) return false;
  km::IoctlResult result;
  frames::Bytes out;
  if (!QuietRequest(IOCTL_VYRAIM_GET_FILTER_TABLE, {}, kWholeTable, &result, &out) ||
      !NT_SUCCESS(result.status) || result.information < FILTER_TABLE_HEADER_LENGTH) {
    return false;
  }
  const uint8_t* port = &out[offsetof(FILTER_TABLE_HEADER, ControlPort)];
  side->controlPort = static_cast<uint16_t>(port[0] << 8 | port[1]);  // network order
  const uint8_t* tunnel = &out[offsetof(FILTER_TABLE_HEADER, TunnelPort)];
  side->tunnelPort = static_cast<uint16_t>(tunnel[0] << 8 | tunnel[1]);
  std::memcpy(side->ip.data(), &out[offsetof(FILTER_TABLE_HEADER, AgentIpAddr)], 4);
  std::memcpy(side->mac.data(), &out[offsetof(FILTER_TABLE_HEADER, AgentMacAddr)], 6);
  return true;
}

Seen::EntryList Runner::ListEntries(const frames::Ipv4& address) {
  Seen::EntryList list;
  if (!driver_) {
    list.why = "the plug-in is not loaded";
    return list;
  }
  // Listing every entry changes none (a search by handle would keep the
  // ones it finds from ageing). The answer does not say how much room it
  // needs, so the room grows until everything fits.
  EntriesOp query;
  query.method = FILTER_ENTRY_SEARCH_ALL;
  query.extended = true;
  query.outLength = sizeof(FILTER_ENTRY_TBL) + 64 * sizeof(FILTER_ENTRY_EX);
  km::IoctlResult result;
  frames::Bytes out;
  if (!QuietRequest(EntriesCode(query), EncodeEntryQuery(query, address), *query.outLength, &result, &out)) {
    list.why = "the device cannot be opened";
    return list;
  }
  if (!NT_SUCCESS(result.status)) {
    list.status = Status(result.status);
    return list;
  }
  EntriesAnswer answer = DecodeEntryAnswer(out, true);
  list.answered = answer.answered;
  if (!answer.answered) list.why = "no answer in the output";
  list.records = std::move(answer.records);
  return list;
}

void Runner::RefreshAgentView() {
  AgentSide side;
  if (!QueryAgentSide(&side)) side = {};
  controlPort_ = side.controlPort;
  output_.SetAgentView({side.controlPort, side.tunnelPort, side.ip});
}

std::string Runner::QueryAddress(const std::string& adapter, const std::optional<frames::Ipv4>& given,
                                 frames::Ipv4* address) {
  if (given) {
    *address = *given;
    return "";
  }
  if (std::string error = Bound(adapter); !error.empty()) return error;
  const std::vector<frames::Ipv4>& ips = adapters_[adapter].ips;
  if (ips.empty()) return "adapter \"" + adapter + "\" has no address to query by";
  // The plug-in keeps the first address the host lists.
  *address = ips.front();
  return "";
}

std::string Runner::Do(const EntriesOp& op) {
  frames::Ipv4 address{};
  if (std::string error = QueryAddress(op.adapter, op.address, &address); !error.empty()) return error;
  if (handles_.empty() && !openFailed_) OpenHandle(lastOpener_);
  const uint32_t code = EntriesCode(op);
  frames::Bytes out(EntriesOutLength(op), op.outFill);
  km::IoctlResult result;
  if (handles_.empty()) {
    result.status = STATUS_INVALID_HANDLE;
  } else {
    result = km::UserDeviceIoControl(handles_.back(), code, EncodeEntryQuery(op, address), &out);
  }
  output_.Ioctl(km::ClockNow(), code, Status(result.status), result.information, out);
  seen_.status = Status(result.status);
  output_.Entries(km::ClockNow(), op.adapter, address, Status(result.status),
                  DecodeEntryAnswer(out, op.extended));
  return "";
}

void Runner::SendFrame(const std::string& adapter, const frames::Bytes& frame, const std::vector<size_t>& split) {
  const uint64_t n = ++adapters_[adapter].sent;
  const int64_t time = km::ClockNow();
  if (captures_) captures_->Begin();
  seen_.up.clear();
  seen_.wire.clear();
  seen_.control.clear();
  SendWatch watch;
  watch_ = &watch;
  // The packets the plug-in owns: every packet alive but the two (its own
  // and the host's) of each hand-over not yet returned. Hand-overs of an
  // earlier op may come back during this send.
  auto owned = [](const hostsim::Stats& stats) {
    return static_cast<long>(stats.packetsAlive) - 2 * static_cast<long>(stats.handedOver);
  };
  const long before = owned(hostsim::GetStats());
  const hostsim::SendResult result = hostsim::Send(adapter, frame, split);
  watch_ = nullptr;
  watch.kept = owned(hostsim::GetStats()) - before;
  // With hold on, the host keeps a passed original until it is completed.
  if (hold_ && result.called && !result.consumed) watch.kept--;
  const SendOutcome outcome = JudgeSend(frame, result.consumed, watch, controlPort_);
  seen_.send = outcome;
  if (captures_) {
    captures_->Lead(adapter, Captures::Direction::Outbound, time, frame,
                    std::string("send #").append(std::to_string(n)).append(": ").append(OutcomeText(outcome)));
  }
  output_.Traffic(km::ClockNow(), "send", adapter, n, result.consumed, frame, &outcome);
}

std::string Runner::Do(const SendOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  SendFrame(op.adapter, op.frame, op.split);
  return "";
}

std::string Runner::Do(const SendPcapOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  std::filesystem::path path = op.file;
  if (path.is_relative()) path = base_ / path;
  std::string why;
  const auto captured = ReadCapture(path.string(), &why);
  if (!captured) return "cannot read " + op.file + ": " + why;
  const int64_t start = km::ClockNow();
  std::vector<int64_t> due;
  for (size_t i = 0; i < captured->size(); i++) {
    const CapturedFrame& frame = (*captured)[i];
    const std::string which = "frame " + std::to_string(i + 1) + " of " + op.file;
    if (frame.data.size() < 14) return which + " is shorter than an Ethernet header (14 bytes)";
    if (frame.data.size() > frames::kMaxFrame) return which + " is longer than 262144 bytes";
    const int64_t offset = TicksBetween(captured->front(), frame);
    if (offset > kMaxTicks - start) return which + " would take the clock past 1e11 seconds";
    // The clock never goes back, so a gap is measured from the latest frame yet.
    const int64_t latest = due.empty() ? start : due.back();
    if (start + offset - latest > kMaxAdvanceTicks) {
      return which + " comes more than 1000000 seconds after the frames before it (the timers fire all the way)";
    }
    due.push_back(std::max(start + offset, latest));
  }
  for (size_t i = 0; i < captured->size(); i++) {
    // A frame stamped before the one ahead of it goes out at once.
    if (due[i] > km::ClockNow()) km::ClockSet(due[i]);
    SendFrame(op.adapter, (*captured)[i].data, {});
  }
  return "";
}

std::string Runner::Do(const ReceiveOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  const uint64_t n = ++adapters_[op.adapter].received;
  const int64_t time = km::ClockNow();
  if (captures_) captures_->Begin();
  const hostsim::SendResult result = hostsim::Receive(op.adapter, op.frame);
  if (captures_) {
    captures_->Lead(op.adapter, Captures::Direction::Inbound, time, op.frame,
                    std::string("receive #").append(std::to_string(n)).append(result.consumed ? ": consumed" : ": passed"));
    // As a passed send's original is captured going out, a passed receive's
    // is captured going up.
    if (!result.consumed) captures_->Write(op.adapter, Captures::Direction::Inbound, time, op.frame, "up: the original");
  }
  output_.Traffic(km::ClockNow(), "receive", op.adapter, n, result.consumed, op.frame);
  return "";
}

std::string Runner::Do(const HoldOp& op) {
  hostsim::SetHold(op.on);
  hold_ = op.on;
  return "";
}

std::string Runner::Do(const CompleteOp&) {
  const size_t completed = hostsim::CompleteHeld();
  output_.Complete(km::ClockNow(), completed);
  return "";
}

std::string Runner::Do(const StatsOp&) {
  const hostsim::Stats host = hostsim::GetStats();
  StatsView view;
  view.handedOver = host.handedOver;
  view.held = host.held;
  view.packetsAlive = host.packetsAlive;
  view.buffersAlive = host.buffersAlive;
  view.hostMemoryBlocks = host.memoryBlocks;
  view.ledgerBlocks = km::LedgerBlocks();
  view.timersArmed = km::TimersArmed();
  view.hostFaults = hostsim::Faults().size();
  view.ledgerFaults = km::LedgerFaults().size();
  output_.Stats(km::ClockNow(), view);
  return "";
}

std::string Runner::Do(const ExpectOp& op) {
  seen_.pools = Pools();
  seen_.ledger = Ledger();
  seen_.entries.clear();
  for (const EntryExpectation& entry : op.entries) {
    if (std::string error = Bound(entry.adapter); !error.empty()) return error;
    const std::vector<frames::Ipv4>& ips = adapters_[entry.adapter].ips;
    if (ips.empty()) return "adapter \"" + entry.adapter + "\" has no address to query its entries by";
    // The plug-in keeps the first address the host lists.
    seen_.entries[entry.adapter] = ListEntries(ips.front());
  }
  unmet_ = Unmet(op, seen_);
  return "";
}

std::string Runner::Do(const ShowOp& op) {
  if (!driver_) return "show reads the plug-in's state: load it first";
  if (op.what == ShowWhat::Counters) return ShowCounters(op.adapter);
  frames::Ipv4 address{};
  uint32_t code = IOCTL_VYRAIM_GET_FILTER_TABLE;
  frames::Bytes in;
  size_t length = kWholeTable;
  if (op.what == ShowWhat::Adapters) {
    code = IOCTL_VYRAIM_GET_ADAPTER_TABLE;
    length = 4096;  // offered again larger when the plug-in needs more
  }
  if (op.what == ShowWhat::Entries) {
    if (std::string error = QueryAddress(op.adapter, op.address, &address); !error.empty()) return error;
    // Every entry, in the 40-byte records (method 0 leaves the entries'
    // ages alone), with room for the most an adapter holds.
    EntriesOp query;
    query.extended = true;
    code = IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX;
    in = EncodeEntryQuery(query, address);
    length = sizeof(FILTER_ENTRY_TBL) + kEntryPool * sizeof(FILTER_ENTRY_EX);
  }
  km::IoctlResult result;
  frames::Bytes out;
  if (!QuietRequest(code, in, length, &result, &out)) return "the plug-in's device cannot be opened";
  const uint32_t status = Status(result.status);
  switch (op.what) {
    case ShowWhat::Table: output_.Show(km::ClockNow(), ShowTable(status, out)); break;
    case ShowWhat::Adapters: output_.Show(km::ClockNow(), ShowAdapters(status, result.information, out)); break;
    default: output_.Show(km::ClockNow(), ShowEntries(op.adapter, address, status, out)); break;
  }
  return "";
}

std::string Runner::ShowCounters(const std::string& only) {
  if (!only.empty()) {
    if (std::string error = Bound(only); !error.empty()) return error;
  }
  std::vector<AdapterCounters> list;
  VYRAIM_COUNTERS counters{};
  quiet_ = true;
  // The copies are counted for the whole plug-in, read even without an adapter.
  VyraimReadCounters(nullptr, &counters);
  const ULONG copies = counters.CopiesMade;
  for (const auto& [name, adapter] : adapters_) {
    if (!only.empty() && name != only) continue;
    const QZ_BINDING binding = hostsim::FindBinding(name);
    // A binding the plug-in has no adapter for has nothing to show.
    if (binding == nullptr || !NT_SUCCESS(VyraimReadCounters(binding, &counters))) continue;
    AdapterCounters c;
    c.adapter = name;
    c.processed = counters.Processed;
    c.rejected = counters.Rejected;
    c.passed = counters.Passed;
    c.packetAllocFailures = counters.PacketAllocFailures;
    c.bufferAllocFailures = counters.BufferAllocFailures;
    c.descriptorsFree = counters.DescriptorsFree;
    list.push_back(c);
  }
  quiet_ = false;
  output_.Show(km::ClockNow(), sim::ShowCounters(copies, list));
  return "";
}

frames::Bytes Runner::AgentDatagram(const Adapter& adapter, const AgentSide& agent, uint16_t port,
                                    frames::Bytes payload) {
  frames::FrameFields fields;
  fields.eth.src = adapter.mac;
  fields.eth.dst = agent.mac;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = adapter.ips.front();
  fields.ipv4->dst = agent.ip;
  fields.transport = frames::UdpFields{port, port, {}, {}};
  fields.payload = std::move(payload);
  return frames::Build(fields);
}

std::string Runner::Do(const AgentOp& op) {
  if (std::string error = Bound(op.adapter); !error.empty()) return error;
  AgentSide agent;
  if (!QueryAgentSide(&agent)) return "the plug-in is not loaded";
  const Adapter& adapter = adapters_[op.adapter];
  // The agent's sockets answer where the plug-in's datagrams come from: the
  // local stack sends from the adapter's address towards the agent's
  // address and MAC. (From the agent's own address, the plug-in would take
  // that for the adapter's, as it follows the source of every sent frame.)
  if (op.tunnel) {
    if (agent.tunnelPort == 0) return "the plug-in's filter table has no tunnel port: set one with a table line first";
    if (adapter.ips.empty()) return "adapter \"" + op.adapter + "\" has no IPv4 address to send the datagram from";
    frames::Bytes payload(op.tunnelHeader.begin(), op.tunnelHeader.end());
    payload.insert(payload.end(), op.tunnel->begin(), op.tunnel->end());
    SendFrame(op.adapter, AgentDatagram(adapter, agent, agent.tunnelPort, std::move(payload)), {});
    return "";
  }
  if (agent.controlPort == 0) return "the plug-in's filter table has no control port: set one with a table line first";
  if (adapter.ips.empty()) return "adapter \"" + op.adapter + "\" has no IPv4 address to send the message from";
  ControlFields message = op.message;
  if (!op.keyGiven) message.key = key_;
  SendFrame(op.adapter, AgentDatagram(adapter, agent, agent.controlPort, EncodeControlMessage(message)), {});
  return "";
}

}  // namespace sim
