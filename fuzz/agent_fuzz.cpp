// What the agent sends the plug-in, decided by the input: control messages
// from its ControlPort (every field, the key right or wrong, the payload
// short or long), answers to ARP probes, and wrapped packets from its
// TunnelPort, between frames of local applications that make connection
// records and probes for the messages to meet, and moves of the clock. The
// plug-in is loaded once with a key and a table set through its control
// device. The input: a settings byte, then operations, each an opcode and
// its bytes (opcode % 6):
//
//   0 TCP SYN    port, host     10.0.0.5:40000+port > 10.2.3.host:80 (held)
//   1 UDP        port, host     10.0.0.5:50000+port > 10.2.3.host:53
//   2 ARP        host           who has 10.2.3.host (a probe to the agent)
//   3 message    key type protocol extra a b handle dst src(2) alt(2) optlen length
//   4 tunnel     n, n bytes     a TunnelPort datagram: tunnel header and inner packet
//   5 clock      s              s / 8 seconds on
//
// Message fields: key 0 is the right key, 1 sixteen zero bytes, any other k
// the right key with byte k % 16 changed; type indexes kTypes (past its end,
// the byte itself); protocol 0-2 is TCP, UDP, ICMP, else the byte; a and b
// pick an address by their low two bits (10.2.3.(a >> 2), the adapter, the
// agent, 0), in host order but for AddrB of a probe answer (as the agent
// sends it); handle is 8192 + handle; dst 0-2 is 80, 53, 443, else the byte;
// length 0 is the 78 bytes of a message, else the payload's length.
// Settings: 0x01 turns ARP filtering off, 0x02 lets the agent's liveness
// count; a high nibble of 0xF turns every debug bit on (the traces cost ten
// times the rest of an input, so they are asked for less often). At most 8
// operations are read, so that an input costs about a millisecond at most.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "harness.h"
#include "base/debug.h"
#include "filter/filter_packet.h"
#include "vyraim/control.h"

namespace {

constexpr uint8_t kKey[VYRAIM_DRIVER_KEY_LENGTH] = {'v', 'y', '-', 'f', 'u', 'z', 'z', '-',
                                                    'k', 'e', 'y', '-', '0', '1', '2', '3'};
constexpr uint16_t kFilterPort = 9000, kControlPort = 9001, kPassthruPort = 9002, kTunnelPort = 9003;
constexpr uint8_t kAdapterMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kAgentMac[6] = {0x02, 0, 0, 0, 0, 0xaa};
constexpr uint8_t kGatewayMac[6] = {0x02, 0, 0, 0, 0, 0xfe};
const uint32_t kAdapterIp = inet_addr("10.0.0.5");
const uint32_t kAgentIp = inet_addr("172.16.0.1");
const uint32_t kTunnelled = inet_addr("10.2.3.0");

constexpr uint16_t kTypes[] = {CONTROL_PORT_MATCHED, CONTROL_PORT_RESET, CONTROL_ADD_PORT_FILTER,
                               CONTROL_ARP_PROBE, CONTROL_ALT_PORT, CONTROL_ADD_SIC_PORT,
                               CONTROL_HEARTBEAT, CONTROL_QOS, CONTROL_NOP, CONTROL_NEW_ENTRY,
                               CONTROL_ENTRY_REMOVED, 3, 6, 12};

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t Sum(const uint8_t* data, size_t length, uint32_t start) {
  uint32_t total = start;
  for (size_t i = 0; i + 1 < length; i += 2) total += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) total += static_cast<uint32_t>(data[length - 1] << 8);
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint16_t>(~total);
}

// An Ethernet frame with an IPv4 header (addresses in network order) and
// the transport bytes after it, checksums filled in.
Bytes Ipv4Frame(const uint8_t* dstMac, uint32_t src, uint32_t dst, uint8_t protocol, const Bytes& transport) {
  Bytes f(34 + transport.size(), 0);
  std::memcpy(f.data(), dstMac, 6);
  std::memcpy(f.data() + 6, kAdapterMac, 6);
  f[12] = 0x08;
  f[14] = 0x45;
  Put16(f, 16, static_cast<uint16_t>(20 + transport.size()));
  f[22] = 64;
  f[23] = protocol;
  std::memcpy(f.data() + 26, &src, 4);
  std::memcpy(f.data() + 30, &dst, 4);
  Put16(f, 24, Sum(f.data() + 14, 20, 0));
  std::copy(transport.begin(), transport.end(), f.begin() + 34);
  if (protocol == 17 && transport.size() >= 8) {
    uint32_t pseudo = 17 + static_cast<uint32_t>(transport.size());
    pseudo += Sum(f.data() + 26, 8, 0) ^ 0xFFFFu;
    const uint16_t sum = Sum(f.data() + 34, transport.size(), pseudo);
    Put16(f, 40, sum == 0 ? 0xFFFF : sum);
  } else if (protocol == 6 && transport.size() >= 20) {
    uint32_t pseudo = 6 + static_cast<uint32_t>(transport.size());
    pseudo += Sum(f.data() + 26, 8, 0) ^ 0xFFFFu;
    Put16(f, 50, Sum(f.data() + 34, transport.size(), pseudo));
  }
  return f;
}

Bytes Udp(uint16_t srcPort, uint16_t dstPort, const uint8_t* payload, size_t length) {
  Bytes u(8 + length, 0);
  Put16(u, 0, srcPort);
  Put16(u, 2, dstPort);
  Put16(u, 4, static_cast<uint16_t>(u.size()));
  if (length) std::memcpy(u.data() + 8, payload, length);
  return u;
}

void SetUp() {
  km::UserHandle handle;
  if (km::UserOpen(VYRAIM_USER_DEVICE_NAME, &handle) != STATUS_SUCCESS) fuzzkit::Fail("no control device");
  Bytes none;
  if (km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_DRIVER_KEY, Bytes(kKey, kKey + sizeof kKey), &none).status !=
      STATUS_SUCCESS) {
    fuzzkit::Fail("the key was refused");
  }
  // TCP, UDP and ICMP to 10.2.3.0/24 are tunnelled.
  Bytes table(sizeof(FILTER_TABLE_HEADER) + 3 * sizeof(SUBNET_FILTER), 0);
  FILTER_TABLE_HEADER header = {};
  header.Length = sizeof header;
  header.FilterPort = htons(kFilterPort);
  header.ControlPort = htons(kControlPort);
  header.PassthruPort = htons(kPassthruPort);
  header.TunnelPort = htons(kTunnelPort);
  header.NumSubnetFilters = 3;
  header.SubnetFilterOffset = sizeof header;
  header.AgentIpAddr = kAgentIp;
  std::memcpy(header.AgentMacAddr, kAgentMac, 6);
  std::memcpy(table.data(), &header, sizeof header);
  const uint8_t protocols[] = {6, 17, 1};
  for (size_t i = 0; i < 3; i++) {
    SUBNET_FILTER row = {};
    row.Length = sizeof row;
    row.DestIpSubnet = kTunnelled;
    row.DestIpSubnetMask = inet_addr("255.255.255.0");
    row.Flags = SubnetFlagProtocol;
    row.Protocol = protocols[i];
    std::memcpy(table.data() + sizeof header + i * sizeof row, &row, sizeof row);
  }
  if (km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_FILTER_TABLE, table, &none).status != STATUS_SUCCESS) {
    fuzzkit::Fail("the table was refused");
  }
  km::UserClose(&handle);
}

void LoadOnce() {
  static const bool loaded = [] {
    fuzzkit::Load({kit::Binding("eth0", 1, kAdapterIp)}, SetUp);
    return true;
  }();
  (void)loaded;
}

uint32_t Address(uint8_t pick) {
  switch (pick & 3) {
    case 0: return kTunnelled | static_cast<uint32_t>(pick >> 2) << 24;
    case 1: return kAdapterIp;
    case 2: return kAgentIp;
    default: return 0;
  }
}

void Send(const Bytes& frame) { hostsim::Send("eth0", frame); }

void Syn(uint8_t port, uint8_t host) {
  Bytes tcp(20, 0);
  Put16(tcp, 0, static_cast<uint16_t>(40000 + port));
  Put16(tcp, 2, 80);
  tcp[7] = 1;
  tcp[12] = 0x50;
  tcp[13] = 0x02;
  Put16(tcp, 14, 65535);
  Send(Ipv4Frame(kGatewayMac, kAdapterIp, kTunnelled | static_cast<uint32_t>(host) << 24, 6, tcp));
}

void Datagram(uint8_t port, uint8_t host) {
  const uint8_t query[12] = {0x12, 0x34, 1, 0, 0, 1};
  Send(Ipv4Frame(kGatewayMac, kAdapterIp, kTunnelled | static_cast<uint32_t>(host) << 24, 17,
                 Udp(static_cast<uint16_t>(50000 + port), 53, query, sizeof query)));
}

void ArpRequest(uint8_t host) {
  Bytes f(42, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, kAdapterMac, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  const uint8_t fixed[8] = {0, 1, 0x08, 0, 6, 4, 0, 1};
  std::memcpy(f.data() + 14, fixed, sizeof fixed);
  std::memcpy(f.data() + 22, kAdapterMac, 6);
  std::memcpy(f.data() + 28, &kAdapterIp, 4);
  const uint32_t target = kTunnelled | static_cast<uint32_t>(host) << 24;
  std::memcpy(f.data() + 38, &target, 4);
  Send(f);
}

// Fourteen bytes of fields.
void Message(const uint8_t* in) {
  CONTROL_MESSAGE m = {};
  std::memcpy(m.Key, kKey, sizeof kKey);
  if (in[0] == 1) {
    std::memset(m.Key, 0, sizeof m.Key);
  } else if (in[0] != 0) {
    m.Key[in[0] % 16] ^= in[0];
  }
  m.Type = in[1] < std::size(kTypes) ? kTypes[in[1]] : in[1];
  const uint8_t protocols[] = {6, 17, 1};
  m.Protocol = in[2] < 3 ? protocols[in[2]] : in[2];
  m.Extra = in[3];
  m.AddrA = ntohl(Address(in[4]));
  m.AddrB = m.Type == CONTROL_ARP_PROBE ? Address(in[5]) : ntohl(Address(in[5]));
  m.Handle = static_cast<uint16_t>(8192 + in[6]);
  const uint16_t ports[] = {80, 53, 443};
  m.DstPort = in[7] < 3 ? ports[in[7]] : in[7];
  m.SrcPort = static_cast<uint16_t>(in[8] | in[9] << 8);
  m.AltPort = static_cast<uint16_t>(in[10] | in[11] << 8);
  m.OptionsLen = in[12];
  for (size_t i = 0; i < sizeof m.Options; i++) m.Options[i] = i % 4 == 3 ? 0 : 1;
  // A long payload carries bytes past the message; a short one is cut.
  Bytes payload(in[13] == 0 ? sizeof m : in[13], 0x5A);
  std::memcpy(payload.data(), &m, std::min(payload.size(), sizeof m));
  Send(Ipv4Frame(kAgentMac, kAdapterIp, kAgentIp, 17, Udp(kControlPort, kControlPort, payload.data(), payload.size())));
}

void Tunnel(const uint8_t* in, size_t length) {
  Send(Ipv4Frame(kAgentMac, kAdapterIp, kAgentIp, 17, Udp(kTunnelPort, kTunnelPort, in, length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadOnce();
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  SetArpFilterFlag((settings & 0x01) ? 0 : 1);
  IgnoreHeartBeats = (settings & 0x02) ? 0 : 1;
  SetDebugFlags((settings & 0xF0) == 0xF0 ? ~0u : 0);
  // Each operation needs its opcode and all its bytes; a cut one ends the input.
  constexpr size_t kNeeds[6] = {2, 2, 1, 14, 1, 1};
  size_t at = 1;
  for (int ops = 0; ops < 8 && at < size && size - at - 1 >= kNeeds[data[at] % 6]; ops++) {
    const uint8_t* in = data + at + 1;
    size_t used = kNeeds[data[at] % 6];
    switch (data[at] % 6) {
      case 0: Syn(in[0], in[1]); break;
      case 1: Datagram(in[0], in[1]); break;
      case 2: ArpRequest(in[0]); break;
      case 3: Message(in); break;
      case 4:
        used += std::min<size_t>(in[0], size - at - 2);
        Tunnel(in + 1, used - 1);
        break;
      default:
        km::ClockAdvance(in[0] * km::kTicksPerSecond / 8);
        hostsim::Flush();
        break;
    }
    at += 1 + used;
  }
  fuzzkit::EndInput();
  return 0;
}
