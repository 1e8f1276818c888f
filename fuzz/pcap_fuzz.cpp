// The runner's capture input on arbitrary bytes: a pcap or pcapng file read
// from memory as send_pcap reads one from disk, and every frame it yields
// sent through the plug-in as send_pcap sends it, the clock moved on by the
// gap between stamps (at most 8 s a frame, so that an input stays quick).
// The plug-in is loaded with eth0 (10.0.0.5) bound and a table that tunnels
// 10.2.0.0/16 to an agent at 172.16.0.1, so that the frames reach
// redirection, the connection, fragment and probe tables and the control
// channel. After each input the table is set again, which clears what the
// frames left; the pools and the ledger must then be as after the load.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bringup.h"
#include "frames/text.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "loaded_plugin.h"
#include "pcap_files.h"
#include "vyraim/control.h"
#include "whole_after_input.h"

namespace {

constexpr int64_t kMostAdvance = 8 * km::kTicksPerSecond;

// The agent's table as it would push it: TCP, UDP and ICMP to 10.2.0.0/16
// tunnelled, resets for strays.
std::vector<uint8_t> Table() {
  FILTER_TABLE_HEADER header = {};
  header.FilterPort = htons(9000);
  header.ControlPort = htons(9001);
  header.TunnelPort = htons(9003);
  header.NumSubnetFilters = 3;
  header.SubnetFilterOffset = sizeof(header);
  header.AgentIpAddr = inet_addr("172.16.0.1");
  const uint8_t agentMac[6] = {0x02, 0, 0, 0, 0, 0xaa};
  std::memcpy(header.AgentMacAddr, agentMac, sizeof agentMac);
  std::vector<uint8_t> bytes(sizeof(header) + 3 * sizeof(SUBNET_FILTER));
  std::memcpy(bytes.data(), &header, sizeof(header));
  const uint8_t protocols[3] = {6, 17, 1};
  for (int i = 0; i < 3; i++) {
    SUBNET_FILTER row = {};
    row.Length = sizeof(row);
    row.DestIpSubnet = inet_addr("10.2.0.0");
    row.DestIpSubnetMask = inet_addr("255.255.0.0");
    row.Flags = SubnetFlagProtocol | (i == 0 ? SubnetFlagResetUnknown : 0);
    row.Protocol = protocols[i];
    std::memcpy(bytes.data() + sizeof(header) + i * sizeof(row), &row, sizeof(row));
  }
  return bytes;
}

// Sets the table (which clears every adapter's records), with the agent
// counted alive and the debug prints off.
void SetUp() {
  km::UserHandle handle;
  if (!NT_SUCCESS(km::UserOpen(VYRAIM_USER_DEVICE_NAME, &handle))) __builtin_trap();
  std::vector<uint8_t> none;
  static const std::vector<uint8_t> table = Table();
  const std::vector<uint8_t> one = {1, 0, 0, 0}, zero = {0, 0, 0, 0};
  if (!NT_SUCCESS(km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_FILTER_TABLE, table, &none).status) ||
      !NT_SUCCESS(km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, one, &none).status) ||
      !NT_SUCCESS(km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_DEBUG_FLAGS, zero, &none).status)) {
    __builtin_trap();
  }
  km::UserClose(&handle);
  hostsim::Flush();
  // Nobody reads the host's record of events or the debug output here.
  hostsim::ClearEvents();
  km::DebugClear();
}

void Ready(ADAPTER*) {
  SetUp();
  fuzz::TakeAfterLoad();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadOnce(Ready);
  // A memory file of no bytes is refused by older C libraries.
  if (size == 0) return 0;
  std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!stream) return 0;
  std::string why;
  const auto captured = sim::ReadCapture(stream, &why);
  if (!captured) {
    // A refusal says why.
    if (why.empty()) __builtin_trap();
    return 0;
  }
  for (size_t i = 0; i < captured->size(); i++) {
    const sim::CapturedFrame& frame = (*captured)[i];
    // The runner refuses such a frame before any is sent.
    if (frame.data.size() < 14 || frame.data.size() > frames::kMaxFrame) return 0;
  }
  for (size_t i = 0; i < captured->size(); i++) {
    const sim::CapturedFrame& frame = (*captured)[i];
    const int64_t gap = i == 0 ? 0 : sim::TicksBetween((*captured)[i - 1], frame);
    if (gap > 0) {
      km::ClockAdvance(std::min(gap, kMostAdvance));
      hostsim::Flush();
    }
    hostsim::Send("eth0", frame.data);
    hostsim::Flush();
  }

  // Setting the table again costs more than the rest of a short input.
  if (!captured->empty()) SetUp();
  fuzz::CheckWhole();
  return 0;
}
