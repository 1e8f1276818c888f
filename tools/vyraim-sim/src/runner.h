// Maps scenario ops onto the emulated kernel and the simulated host, and
// turns what they report into output events.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/sim.h"
#include "kernel/control.h"
#include "failures.h"
#include "outcome.h"
#include "output.h"
#include "pcap_files.h"
#include "scenario.h"

namespace sim {

class Runner {
 public:
  // Captures may be none; relative capture files of send_pcap are found
  // from Base.
  Runner(Output& output, Captures* captures, std::filesystem::path base);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // Runs one op to its end. When it cannot run, nothing of it is applied
  // and the text says why.
  std::string Run(const Op& op);
  // Prints the run's totals: what was counted, and whether the host's pools
  // and the kernel's ledger are whole as the scenario leaves them; with
  // Calls, first the calls made of each point a failure can be aimed at.
  void Finish(bool calls = false);
  // Calls that an aimed failure refused so far.
  uint64_t FailuresMet() const { return failuresMet_; }
  // The expectations of the last op that did not hold, one line each.
  std::vector<std::string> TakeUnmet() { return std::move(unmet_); }

 private:
  struct Adapter {
    uint64_t sent = 0;
    uint64_t received = 0;
    frames::Mac mac{};
    std::vector<frames::Ipv4> ips;  // the host's list, as last set
  };
  // The part of the plug-in's filter table that the agent's datagrams need.
  struct AgentSide {
    uint16_t controlPort = 0;  // host order; 0: no table
    uint16_t tunnelPort = 0;   // host order
    frames::Ipv4 ip{};
    frames::Mac mac{};
  };

  std::string Bound(const std::string& adapter) const;
  void HostEvent(const hostsim::Event& event);
  void SendFrame(const std::string& adapter, const frames::Bytes& frame, const std::vector<size_t>& split);
  // Requests without a handle of their own open one as an administrator.
  void OpenHandle(Opener as);
  // A request on a handle of the runner's own, opened and closed around it,
  // printing nothing; an output the plug-in calls too small is offered again
  // larger. False when the device cannot be opened.
  bool QuietRequest(uint32_t code, const frames::Bytes& in, size_t outLength, km::IoctlResult* result,
                    frames::Bytes* out);
  // The address an entry query names: Given, or else the first the host
  // lists for Adapter, which must be bound and have one.
  std::string QueryAddress(const std::string& adapter, const std::optional<frames::Ipv4>& given,
                           frames::Ipv4* address);
  // Asks the plug-in for its filter table through a handle of the runner's
  // own, printing nothing; false when it does not answer.
  bool QueryAgentSide(AgentSide* side);
  // Every entry of the adapter with Address, as the entry query lists them,
  // asked quietly like the table.
  Seen::EntryList ListEntries(const frames::Ipv4& address);
  // The host's pools and the kernel's ledger as they are now.
  PoolState Pools() const;
  LedgerState Ledger() const;
  // Reads the agent's side of the table again, for the output and the
  // judging of sends.
  void RefreshAgentView();
  // The agent's datagram, from the adapter's address and Port to the
  // agent's address and MAC and Port.
  frames::Bytes AgentDatagram(const Adapter& adapter, const AgentSide& agent, uint16_t port, frames::Bytes payload);
  // Follows the key and the table that a request sets.
  void Track(const IoctlOp& op, NTSTATUS status);

  std::string Do(const RegistryKeyOp& op);
  std::string Do(const RegistryValueOp& op);
  std::string Do(const VersionOp& op);
  std::string Do(const HostOp& op);
  std::string Do(const ClockOp& op);
  std::string Do(const AdvanceOp& op);
  std::string Do(const BindOp& op);
  std::string Do(const UnbindOp& op);
  std::string Do(const EventOp& op);
  std::string Do(const AddressOp& op);
  std::string Do(const LoadOp& op);
  std::string Do(const UnloadOp& op);
  std::string Do(const OpenOp& op);
  std::string Do(const CloseOp& op);
  std::string Do(const IoctlOp& op);
  std::string Do(const SendOp& op);
  std::string Do(const SendPcapOp& op);
  std::string Do(const ReceiveOp& op);
  std::string Do(const HoldOp& op);
  std::string Do(const CompleteOp& op);
  std::string Do(const StatsOp& op);
  std::string Do(const AgentOp& op);
  std::string Do(const EntriesOp& op);
  std::string Do(const ExpectOp& op);
  std::string Do(const ShowOp& op);
  std::string Do(const FailOp& op);
  // Counts a call of each point in Points (the first is the call's own) and
  // asks the aims at them: false when one refuses it, with its Status, and
  // the refusal printed. The runner's own quiet requests are neither
  // counted nor refused.
  using PointKey = std::pair<FailGround, int>;
  bool Passes(std::initializer_list<PointKey> points, uint32_t* status);
  // The counters of the adapters bound (or of Adapter alone), read from the
  // plug-in's adapter records.
  std::string ShowCounters(const std::string& adapter);

  Output& output_;
  Captures* captures_;
  std::filesystem::path base_;
  PDRIVER_OBJECT driver_ = nullptr;
  bool hostPresent_ = true;
  std::vector<km::UserHandle> handles_;   // the last one open takes the requests
  std::vector<Opener> openers_;           // who opened each of handles_
  Opener lastOpener_ = Opener::Administrator;  // of the last open line
  bool openFailed_ = false;               // the last open line failed
  std::map<std::string, Adapter> adapters_;  // every adapter ever bound
  bool hold_ = false;
  ControlKey key_{};           // the last key the scenario set: the plug-in starts with zeros
  uint16_t controlPort_ = 0;   // of the table the plug-in holds, host order
  bool quiet_ = false;         // the runner's own requests print nothing
  SendWatch* watch_ = nullptr;  // what one send makes the host see
  Seen seen_;                   // for the expect op
  bool afterExpect_ = false;    // the last op run was an expect line
  std::vector<std::string> unmet_;
  struct Aim {
    uint64_t after = 0;
    uint64_t count = 0;
    uint32_t status = 0;
  };
  std::map<PointKey, Aim> aims_;        // by the fail lines, as they stand now
  std::map<PointKey, uint64_t> calls_;  // since the run began
  uint64_t failuresMet_ = 0;
};

}  // namespace sim
