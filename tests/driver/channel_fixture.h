// The plug-in loaded with one adapter and an agent's filter table in place
// (ports, address, MAC and key), for the control channel and the reset.
// The agent's messages are encoded here byte by byte at the offsets the
// agent writes them, so that a layout fault in the plug-in cannot hide
// behind a shared structure.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "adapter_fixture.h"
#include "base/actions.h"
#include "connection/control_message.h"
#include "connection/entry_table.h"
#include "frames/build.h"
#include "frames/checksum.h"
#include "packet_checks.h"

namespace vyraim_test {

// Ports in host order, addresses dotted.
inline constexpr uint16_t kFilterPort = 9000;
inline constexpr uint16_t kControlPort = 9001;
inline constexpr uint16_t kTunnelPort = 9003;
inline constexpr frames::Mac kAdapterMac = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr frames::Mac kAgentMac = {0x02, 0xAA, 0, 0, 0, 0x01};
inline constexpr frames::Mac kGatewayMac = {0x02, 0, 0, 0, 0, 0xFE};
inline constexpr frames::Ipv4 kAdapterIp = {10, 0, 0, 5};
inline constexpr frames::Ipv4 kAgentIp = {172, 16, 0, 1};
inline constexpr std::array<uint8_t, 16> kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

inline uint32_t Stored(const frames::Ipv4& ip) { return Ip(ip[0], ip[1], ip[2], ip[3]); }
inline uint16_t Net16(uint16_t v) { return static_cast<uint16_t>(v >> 8 | v << 8); }

// A message as the agent writes it; numbers in host order, AltPort as it is
// to be stored.
struct AgentMessage {
  std::array<uint8_t, 16> key = kKey;
  uint16_t type = 0;
  uint8_t protocol = 6;
  uint8_t extra = 0;
  uint32_t addrA = 0;  // host order
  uint32_t addrB = 0;
  uint16_t handle = 0;
  uint16_t dstPort = 0;
  uint16_t srcPort = 0;
  uint16_t altPort = 0;  // stored little-endian as the two bytes it sends
  uint16_t optionsLen = 0;
  std::vector<uint8_t> options;  // at most 40 are written
};

inline std::vector<uint8_t> Encode(const AgentMessage& m) {
  std::vector<uint8_t> b(78, 0);
  auto le16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::copy(m.key.begin(), m.key.end(), b.begin());
  le16(16, m.type);
  b[18] = m.protocol;
  b[19] = m.extra;
  le32(20, m.addrA);
  le32(24, m.addrB);
  le16(28, m.handle);
  le16(30, m.dstPort);
  le16(32, m.srcPort);
  le16(34, m.altPort);
  le16(36, m.optionsLen);
  for (size_t i = 0; i < m.options.size() && i < 40; i++) b[38 + i] = m.options[i];
  return b;
}

// A message frame as the stack gets it from the agent's ControlPort: to
// DstMac and Dst:DstPort from Src, with identification Id, byte by byte,
// with checksums from the frames kit.
inline frames::Bytes ExpectedMessageFrame(const frames::Mac& dstMac, const frames::Ipv4& src, const frames::Ipv4& dst,
                                          uint16_t dstPort, uint16_t id, const AgentMessage& body) {
  frames::Bytes f(120, 0);
  std::copy(dstMac.begin(), dstMac.end(), f.begin());
  std::copy(kAgentMac.begin(), kAgentMac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[17] = 106;
  f[18] = static_cast<uint8_t>(id >> 8);
  f[19] = static_cast<uint8_t>(id);
  f[22] = 60;
  f[23] = 17;
  std::copy(src.begin(), src.end(), f.begin() + 26);
  std::copy(dst.begin(), dst.end(), f.begin() + 30);
  f[34] = kControlPort >> 8;
  f[35] = kControlPort & 0xFF;
  f[36] = static_cast<uint8_t>(dstPort >> 8);
  f[37] = static_cast<uint8_t>(dstPort);
  f[39] = 86;
  const std::vector<uint8_t> payload = Encode(body);
  std::copy(payload.begin(), payload.end(), f.begin() + 42);
  const uint16_t ipSum = frames::InternetChecksum(f.data() + 14, 20);
  f[24] = static_cast<uint8_t>(ipSum >> 8);
  f[25] = static_cast<uint8_t>(ipSum);
  uint16_t udpSum = frames::TransportChecksum(src, dst, 17, f.data() + 34, 86);
  if (udpSum == 0) udpSum = 0xFFFF;
  f[40] = static_cast<uint8_t>(udpSum >> 8);
  f[41] = static_cast<uint8_t>(udpSum);
  return f;
}

class ChannelTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    LoadWith(DBG_FILTER | DBG_WARN, {Binding("eth0", 1, Stored(kAdapterIp))});
    adapter_ = AdapterOf("eth0");
    MacBlock.FilterPort = Net16(kFilterPort);
    MacBlock.ControlPort = Net16(kControlPort);
    MacBlock.TunnelPort = Net16(kTunnelPort);
    MacBlock.AgentIpAddr = Stored(kAgentIp);
    std::memcpy(MacBlock.AgentMacAddr, kAgentMac.data(), 6);
    std::memcpy(MacBlock.DriverKey, kKey.data(), 16);
    hostsim::ClearEvents();
    km::DebugClear();
  }

  // The datagram the agent sends from ControlPort, as the send hook sees it.
  static frames::Bytes SentDatagram(const std::vector<uint8_t>& payload) {
    frames::FrameFields f;
    f.eth.src = kAdapterMac;
    f.eth.dst = kGatewayMac;
    f.ipv4 = frames::Ipv4Fields{};
    f.ipv4->src = kAgentIp;
    f.ipv4->dst = kAdapterIp;
    f.transport = frames::UdpFields{kControlPort, kControlPort, {}, {}};
    f.payload = payload;
    return frames::Build(f);
  }
  // The same turned around as redirection hands it on: Ethernet and IPv4
  // addresses exchanged, ports as sent.
  static frames::Bytes AgentDatagram(const std::vector<uint8_t>& payload) {
    frames::Bytes frame = SentDatagram(payload);
    for (int i = 0; i < 6; i++) std::swap(frame[i], frame[6 + i]);
    for (int i = 0; i < 4; i++) std::swap(frame[26 + i], frame[30 + i]);
    return frame;
  }

  // FilterReceiveControlMessage on a frame of exactly the bytes given (a
  // heap block of that size, so that a read past it shows under ASan), as
  // the UDP handler calls it: under the adapter's Lock.
  ULONG Receive(const frames::Bytes& frame, ULONG ipOffset = 14, ULONG ipHeaderLength = 20) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
    std::memcpy(exact.get(), frame.data(), frame.size());
    RecursiveLockAcquire(&adapter_->Lock);
    ULONG action = FilterReceiveControlMessage(adapter_, exact.get(), static_cast<ULONG>(frame.size()), ipOffset,
                                               ipHeaderLength);
    RecursiveLockRelease(&adapter_->Lock);
    return action;
  }
  ULONG Receive(const AgentMessage& m) { return Receive(AgentDatagram(Encode(m))); }

  void Send(FILTER* record, USHORT type) {
    RecursiveLockAcquire(&adapter_->Lock);
    FilterSendControlMessageUDP(adapter_, record, type);
    RecursiveLockRelease(&adapter_->Lock);
  }

  // What went up the stack, in order.
  static std::vector<frames::Bytes> Ups() {
    std::vector<frames::Bytes> out;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) out.push_back(e.frame);
    return out;
  }

  ADAPTER* adapter_ = nullptr;
};

}  // namespace vyraim_test
