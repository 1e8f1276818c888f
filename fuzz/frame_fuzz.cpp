// The packet path on arbitrary bytes, several frames to an input with the
// clock moved on between them, so that what one frame opens (a held SYN, a
// datagram in collection, an ARP probe) meets the frames after it and the
// ageing of the one-second timer. The input:
//
//   rows (mod 8) | settings | rows x 64-byte table rows |
//   then per frame: cuts | advance | length (2 bytes, big-endian) | frame
//
// Settings: 0x01 turns ARP filtering off, 0x02 lets the agent's liveness
// count (else it is always alive), 0x04 sets IPSourceForce, 0x08 turns
// every debug bit on, so that the traces and packet dumps run. Cuts says how
// the frame is cut into buffers; advance moves the clock on by advance / 8
// seconds before the frame, firing the timers due; a length past the input
// takes what is left, and a length of 0 only moves the clock (so that
// ageing can run over what the last frame left held). The agent's ports, address and MAC are set, so that
// tunnelled traffic reaches redirection, the connection, fragment and probe
// tables, and datagrams from ports 9001 and 9003 the control channel and
// the unwrapping. After each input the tables are cleared: what they held
// must all come back.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loaded_plugin.h"
#include "filter/filter_packet.h"
#include "kernel/control.h"
#include "base/host.h"
#include "base/debug.h"
#include "filter/verdict_index.h"
#include "proto_mini/adapter.h"

namespace {

// The agent's ports, address and MAC set, so that tunnelled traffic
// reaches redirection and the control channel.
ADAPTER* LoadOnce() {
  return fuzz::LoadOnce([](ADAPTER*) {
    IPv6DnsDrop = 1;
    fuzz::SetAgent();
  });
}

constexpr uint8_t kArpFilterOff = 0x01;
constexpr uint8_t kLivenessCounts = 0x02;
constexpr uint8_t kSourceForce = 0x04;
constexpr uint8_t kEveryDebugBit = 0x08;

// One frame through the send path, in buffers of its own so that a read
// past one is caught.
void SendFrame(ADAPTER* adapter, const uint8_t* data, size_t size, uint8_t cuts) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = LoadOnce();
  if (size < 2) return 0;
  size_t rows = data[0] % 8;
  const uint8_t settings = data[1];
  data += 2;
  size -= 2;
  SetArpFilterFlag((settings & kArpFilterOff) ? 0 : 1);
  IgnoreHeartBeats = (settings & kLivenessCounts) ? 0 : 1;
  MacBlock.IPSourceForce = (settings & kSourceForce) ? inet_addr("192.0.2.1") : 0;
  SetDebugFlags((settings & kEveryDebugBit) ? ~0u : 0);
  if (rows * sizeof(SUBNET_FILTER) > size) rows = size / sizeof(SUBNET_FILTER);
  RecursiveLockAcquire(&GlobalLock);
  MacBlock.NumSubnetFilters = static_cast<ULONG>(rows);
  std::memcpy(MacBlock.SubnetFilters, data, rows * sizeof(SUBNET_FILTER));
  VerdictIndexBuild();  // as storing a table does
  RecursiveLockRelease(&GlobalLock);
  data += rows * sizeof(SUBNET_FILTER);
  size -= rows * sizeof(SUBNET_FILTER);

  while (size >= 4) {
    const uint8_t cuts = data[0];
    const int64_t advance = data[1] * km::kTicksPerSecond / 8;
    const size_t length = std::min<size_t>(static_cast<size_t>(data[2] << 8 | data[3]), size - 4);
    data += 4;
    size -= 4;
    if (advance) {
      km::ClockAdvance(advance);
      hostsim::Flush();
    }
    if (length) SendFrame(adapter, data, length, cuts);
    data += length;
    size -= length;
  }

  // Held packets go back with their records; nothing the run made may stay.
  fuzzkit::EndInput();
  return 0;
}
