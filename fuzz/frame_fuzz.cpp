// The packet path on arbitrary bytes: the input's first byte gives the
// number of 64-byte table rows that follow (low 3 bits) and the seconds the
// clock then moves, running the timer's ageing (bits 3-4), the next one how
// the frame is cut into buffers, and the rest is the frame. The agent's ports and address
// are set, so tunnelled TCP reaches redirection and the connection table,
// and datagrams from port 9001 reach the control channel. After each input
// the tables are cleared: what they held must all come back.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bringup.h"
#include "filter/filter_packet.h"
#include "kernel/control.h"
#include "base/host.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

namespace {

PDRIVER_OBJECT Driver;

// At exit the plug-in unloads and the host gives back what it keeps for a
// while after a free, so that the leak check sees only real leaks.
void ShutDown() {
  kit::UnloadPlugin(&Driver);
  kit::StopMachine();
}

ADAPTER* LoadOnce() {
  static ADAPTER* adapter = [] {
    kit::StartMachine();
    if (kit::LoadPlugin(&Driver, {0, {kit::Binding("eth0", 1, inet_addr("10.0.0.5"))}}) != STATUS_SUCCESS) {
      __builtin_trap();
    }
    std::atexit(ShutDown);
    IgnoreHeartBeats = 1;
    IPv6DnsDrop = 1;
    MacBlock.FilterPort = htons(9000);
    MacBlock.ControlPort = htons(9001);
    MacBlock.PassthruPort = htons(9002);
    MacBlock.TunnelPort = htons(9003);
    MacBlock.AgentIpAddr = inet_addr("172.16.0.1");
    return AdapterList;
  }();
  km::DebugClear();
  return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = LoadOnce();
  if (size < 2) return 0;
  size_t rows = data[0] % 8;
  const int64_t seconds = (data[0] >> 3) & 3;
  const uint8_t cuts = data[1];
  data += 2;
  size -= 2;
  if (rows * sizeof(SUBNET_FILTER) > size) rows = size / sizeof(SUBNET_FILTER);
  MacBlock.NumSubnetFilters = static_cast<ULONG>(rows);
  std::memcpy(MacBlock.SubnetFilters, data, rows * sizeof(SUBNET_FILTER));
  data += rows * sizeof(SUBNET_FILTER);
  size -= rows * sizeof(SUBNET_FILTER);

  // Buffers of their own, so that a read past one is caught.
  std::vector<std::vector<uint8_t>> buffers;
  size_t at = 0;
  unsigned step = 1 + (cuts & 0x3F);
  while (at < size) {
    size_t length = (cuts & 0x80) && buffers.size() % 3 == 1 ? 0 : std::min<size_t>(step, size - at);
    buffers.emplace_back(data + at, data + at + length);
    at += length;
    step = step * 7 % 61 + 1;
  }
  QZPACKET* packet = nullptr;
  AllocatePacket(0, &packet);
  for (size_t i = buffers.size(); i-- > 0;) {
    QZFRAGMENT* buffer = nullptr;
    AllocateBuffer(static_cast<ULONG>(buffers[i].size()), buffers[i].data(), &buffer, 1);
    QzZelAddFragToPacketHead(packet, buffer);
  }
  PacketOriginalPacket(packet) = packet;
  RecursiveLockAcquire(&adapter->Lock);
  BOOLEAN taken = FilterPacket(adapter, packet);
  RecursiveLockRelease(&adapter->Lock);
  if (!taken) FreePacket(packet, 1);
  hostsim::Flush();
  // Ageing over what the frame left held: connections, fragments, probes.
  km::ClockAdvance(seconds * km::kTicksPerSecond);
  hostsim::Flush();
  // Held packets go back with their records; nothing the run made may stay.
  RecursiveLockAcquire(&adapter->Lock);
  AdapterClearEntries(adapter);
  RecursiveLockRelease(&adapter->Lock);
  hostsim::Flush();
  if (!kit::PacketsLeft().empty()) __builtin_trap();
  RecursiveLockAcquire(&adapter->CoalesceFreeQueue.Lock);
  const ULONG free = adapter->CoalesceFreeQueue.Count;
  RecursiveLockRelease(&adapter->CoalesceFreeQueue.Lock);
  if (free != COALESCE_SLICES) __builtin_trap();
  return 0;
}
