// The control channel: the frames that tell the agent about records, read
// byte by byte and by the independent packet checks; the agent's messages
// of every type, their key and their malformed forms.
#include <cstdio>

#include "channel_fixture.h"
#include "base/clock.h"
#include "connection/heartbeat.h"
#include "redirect/udp.h"

namespace vyraim_test {
namespace {

using ControlMessageTest = ChannelTest;
using namespace frames::check;

// A connection record as TCP redirection makes it: 10.0.0.5:50000 to
// 192.0.2.7:80 with handle 8192.
FILTER Record(uint8_t protocol = 6) {
  FILTER r;
  std::memset(&r, 0, sizeof(r));
  r.Protocol = protocol;
  r.EntryProtocol = protocol;
  r.Handle = Net16(8192);
  r.ProxyPort = Net16(8192);
  std::memcpy(r.LocalMac, kAdapterMac.data(), 6);
  std::memcpy(r.RemoteMac, kGatewayMac.data(), 6);
  r.SrcIpAddr = Ip(10, 0, 0, 5);
  r.DstIpAddr = Ip(192, 0, 2, 7);
  r.SrcPort = Net16(50000);
  r.DstPort = Net16(80);
  r.Tos = 0x28;
  return r;
}

// The 120 bytes of a message, written field by field at their offsets with
// checksums from the frames kit.
frames::Bytes ExpectedFrame(const frames::Mac& dstMac, const frames::Ipv4& src, uint16_t dstPort, uint16_t id,
                            const AgentMessage& body) {
  return ExpectedMessageFrame(dstMac, src, kAdapterIp, dstPort, id, body);
}

// What the agent reads about Record: the adapter's address and the
// destination in host order, the handle and ports in host order.
AgentMessage AboutRecord(uint16_t type, uint8_t protocol) {
  AgentMessage m;
  m.type = type;
  m.protocol = protocol;
  m.addrA = 0x0A000005;
  m.addrB = 0xC0000207;
  m.handle = 8192;
  m.dstPort = 80;
  m.srcPort = 50000;
  return m;
}

TEST_F(ControlMessageTest, FramesAboutRecordsReadByteByByte) {
  struct Case {
    const char* why;
    bool withRecord;
    uint8_t protocol;
    uint16_t type;
    uint32_t sourceForce;  // IPSourceForce as stored
    uint16_t dstPort;      // where the agent reads it
    frames::Ipv4 src;
  } cases[] = {
      {"a TCP record is announced to the agent's ControlPort", true, 6, CONTROL_NEW_ENTRY, 0, kControlPort,
       kAgentIp},
      {"a UDP record's messages go to the proxy's FilterPort", true, 17, CONTROL_ENTRY_REMOVED, 0, kFilterPort,
       kAgentIp},
      {"IPSourceForce replaces the agent's address, under both checksums", true, 6, CONTROL_NEW_ENTRY,
       Ip(192, 168, 7, 7), kControlPort, {192, 168, 7, 7}},
      {"a TOS change carries the record's TOS in Extra", true, 17, CONTROL_QOS, 0, kFilterPort, kAgentIp},
      {"without a record only the type and the key, to the adapter's own MAC", false, 0, CONTROL_ENTRY_REMOVED, 0,
       kControlPort, kAgentIp},
  };
  uint16_t id = 0;
  for (const Case& c : cases) {
    hostsim::ClearEvents();
    MacBlock.IPSourceForce = c.sourceForce;
    FILTER record = Record(c.protocol);
    Send(c.withRecord ? &record : nullptr, c.type);
    id++;
    AgentMessage body = c.withRecord ? AboutRecord(c.type, c.protocol) : AgentMessage{};
    body.type = c.type;
    if (!c.withRecord) body.protocol = 0;
    if (c.type == CONTROL_QOS) body.extra = 0x28;
    const std::vector<frames::Bytes> ups = Ups();
    ASSERT_EQ(ups.size(), 1u) << c.why;
    const std::string src = frames::Ipv4Text(c.src.data());
    EXPECT_FRAME(ups[0], SameAs(ExpectedFrame(kAdapterMac, c.src, c.dstPort, id, body)),
                 Ipv4(Src(src), Dst("10.0.0.5"), Protocol(17), Ttl(60), Id(id), Length(106)),
                 Udp(SrcPort(kControlPort), DstPort(c.dstPort), Length(86)), ChecksumsValid())
        << c.why;
  }
  MacBlock.IPSourceForce = 0;
}

// Without a record the frame goes to the adapter's own MAC even when a
// record would name another.
TEST_F(ControlMessageTest, AMessageWithoutARecordGoesToTheAdaptersMac) {
  std::memcpy(adapter_->MacAddress, "\x02\x00\x00\x00\x00\x42", 6);
  Send(nullptr, CONTROL_ENTRY_REMOVED);
  AgentMessage body;
  body.type = CONTROL_ENTRY_REMOVED;
  body.protocol = 0;
  const std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_FRAME(ups[0], SameAs(ExpectedFrame({0x02, 0, 0, 0, 0, 0x42}, kAgentIp, kControlPort, 1, body)),
               ChecksumsValid());
}

// The saved options go to the agent with the first announcement only; a
// removal message never carries them and leaves them.
TEST_F(ControlMessageTest, SavedOptionsGoWithTheFirstAnnouncementOnly) {
  FILTER record = Record();
  record.TcpOptionsLen = 12;
  for (int i = 0; i < 40; i++) record.TcpOptions[i] = static_cast<UCHAR>(i + 1);
  std::vector<uint8_t> all40(record.TcpOptions, record.TcpOptions + 40);

  Send(&record, CONTROL_ENTRY_REMOVED);
  EXPECT_EQ(record.TcpOptionsLen, 12) << "a removal message leaves the options";
  Send(&record, CONTROL_NEW_ENTRY);
  EXPECT_EQ(record.TcpOptionsLen, 0);
  EXPECT_EQ(std::vector<uint8_t>(record.TcpOptions, record.TcpOptions + 40), std::vector<uint8_t>(40, 0));
  Send(&record, CONTROL_NEW_ENTRY);

  const std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 3u);
  AgentMessage removed = AboutRecord(CONTROL_ENTRY_REMOVED, 6);
  AgentMessage first = AboutRecord(CONTROL_NEW_ENTRY, 6);
  first.optionsLen = 12;
  first.options = all40;  // all 40 bytes travel, 12 of them valid
  AgentMessage second = AboutRecord(CONTROL_NEW_ENTRY, 6);
  EXPECT_FRAME(ups[0], SameAs(ExpectedFrame(kAdapterMac, kAgentIp, kControlPort, 1, removed)));
  EXPECT_FRAME(ups[1], SameAs(ExpectedFrame(kAdapterMac, kAgentIp, kControlPort, 2, first)), ChecksumsValid());
  EXPECT_FRAME(ups[2], SameAs(ExpectedFrame(kAdapterMac, kAgentIp, kControlPort, 3, second)), ChecksumsValid());
}

// Each reason not to send: nothing goes up, the pool and the host's packets
// are whole, the failure is told by its line or its counter, and the
// record's options wait for a message that is sent.
TEST_F(ControlMessageTest, AMessageThatCannotBeSentIsLostWithNothingTaken) {
  struct Case {
    const char* why;
    std::function<void(ADAPTER*)> before;
    std::function<void(ADAPTER*)> after;
    const char* line;  // printed under 0x200, or none
    LONG packetFailures;
    LONG bufferFailures;
  } cases[] = {
      {"the medium is disconnected", [](ADAPTER* a) { a->LinkStatus = NDIS_STATUS_MEDIA_DISCONNECT; },
       [](ADAPTER* a) { a->LinkStatus = NDIS_STATUS_MEDIA_CONNECT; }, "Link is down\n", 0, 0},
      {"the WAN line is down", [](ADAPTER* a) { a->LinkStatus = NDIS_STATUS_WAN_LINE_DOWN; },
       [](ADAPTER* a) { a->LinkStatus = NDIS_STATUS_MEDIA_CONNECT; }, "Link is down\n", 0, 0},
      {"the adapter has no address yet", [](ADAPTER* a) { AdapterClearFlags(a, ADAPTER_HAS_IP); },
       [](ADAPTER* a) { AdapterSetFlags(a, ADAPTER_HAS_IP); }, "No IP address for control message\n", 0, 0},
      {"the agent has no address", [](ADAPTER*) { MacBlock.AgentIpAddr = 0; },
       [](ADAPTER*) { MacBlock.AgentIpAddr = Stored(kAgentIp); }, "No IP address for control message\n", 0, 0},
      {"no host packet", [](ADAPTER*) { hostsim::FailSlot(QzSlotAllocatePacket, QZ_STATUS_RESOURCES); },
       [](ADAPTER*) {}, nullptr, 1, 0},
      {"no host buffer", [](ADAPTER*) { hostsim::FailSlot(QzSlotAllocateBuffer, QZ_STATUS_RESOURCES); },
       [](ADAPTER*) {}, nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    hostsim::ClearEvents();
    km::DebugClear();
    adapter_->PacketAllocFailures = 0;
    adapter_->BufferAllocFailures = 0;
    FILTER record = Record();
    record.TcpOptionsLen = 4;
    c.before(adapter_);
    Send(&record, CONTROL_NEW_ENTRY);
    c.after(adapter_);
    EXPECT_TRUE(Ups().empty()) << c.why;
    if (c.line != nullptr) {
      EXPECT_TRUE(Printed(c.line)) << c.why;
      EXPECT_EQ(record.TcpOptionsLen, 4) << c.why;
    }
    EXPECT_EQ(adapter_->PacketAllocFailures, c.packetFailures) << c.why;
    EXPECT_EQ(adapter_->BufferAllocFailures, c.bufferFailures) << c.why;
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES)) << c.why;
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u) << c.why;
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u) << c.why;
  }
}

TEST_F(ControlMessageTest, AnEmptyPoolLosesTheMessage) {
  RecursiveLockAcquire(&adapter_->Lock);
  std::vector<QZPACKET*> all;
  PUCHAR frame = nullptr;
  for (QZPACKET* p; (p = AllocateOwnFrame(adapter_, 60, &frame)) != nullptr;) all.push_back(p);
  FilterSendControlMessageUDP(adapter_, nullptr, CONTROL_ENTRY_REMOVED);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, all.size());
  for (QZPACKET* p : all) ReleaseOwnFrame(adapter_, p);
  RecursiveLockRelease(&adapter_->Lock);
  EXPECT_TRUE(Ups().empty());
}

// The key is compared as four words; a difference in any of them drops the
// message before anything is done (a heartbeat here, whose effect shows).
TEST_F(ControlMessageTest, OnlyTheDriverKeyInEveryWordIsAccepted) {
  struct Case {
    const char* why;
    bool driverKeySet;
    int wrongWord;  // the word whose last byte is changed; -1 none
    bool zeroKey;   // the message carries sixteen zero bytes
    bool accepted;
  } cases[] = {
      {"the driver key", true, -1, false, true},
      {"word 0 differs", true, 0, false, false},
      {"word 1 differs", true, 1, false, false},
      {"word 2 differs", true, 2, false, false},
      {"word 3 differs", true, 3, false, false},
      {"before the agent sets a key, sixteen zero bytes match", false, -1, true, true},
      {"before the agent sets a key, any other key is wrong", false, -1, false, false},
      {"once a key is set, a zero key is wrong", true, -1, true, false},
  };
  for (const Case& c : cases) {
    km::DebugClear();
    AgentAlive = 0;
    if (c.driverKeySet) {
      std::memcpy(MacBlock.DriverKey, kKey.data(), 16);
    } else {
      std::memset(MacBlock.DriverKey, 0, 16);
    }
    AgentMessage m;
    m.type = CONTROL_HEARTBEAT;
    if (c.zeroKey) m.key.fill(0);
    if (c.wrongWord >= 0) m.key[c.wrongWord * 4 + 3] ^= 0x80;
    EXPECT_EQ(Receive(m), static_cast<ULONG>(FilterActionReject)) << c.why;
    EXPECT_EQ(AgentAlive, c.accepted ? 1 : 0) << c.why;
    EXPECT_EQ(Printed("Invalid message key in received control message: 0x0000000A\n"), !c.accepted) << c.why;
    // Neither key appears in the output, in any byte order.
    for (const std::string& line : km::DebugRecords()) {
      EXPECT_EQ(line.find("44332211"), std::string::npos) << c.why << ": " << line;
      EXPECT_EQ(line.find("11223344"), std::string::npos) << c.why << ": " << line;
    }
  }
  EXPECT_TRUE(Ups().empty());
}

// Types that need no record: what each prints, and that none of them
// builds a frame.
TEST_F(ControlMessageTest, TypesWithoutRecordsAndInvalidTypes) {
  char received[160];
  struct Case {
    const char* why;
    uint16_t type;
    uint8_t protocol;
    const char* line;  // the one line besides the traces; none for none
    bool exitTrace;
  } cases[] = {
      {"a no-op is ignored", CONTROL_NOP, 6, nullptr, true},
      {"an ARP probe answer without an open probe is ignored", CONTROL_ARP_PROBE, 6,
       "Unable to find ARP probe for DADDR: 070200C0\n", true},
      {"a new-entry type is the plug-in's own, never the agent's", CONTROL_NEW_ENTRY, 6,
       "Invalid message type in received control message: 0x00000000\n", true},
      {"a removal is the plug-in's own", CONTROL_ENTRY_REMOVED, 6,
       "Invalid message type in received control message: 0x00000001\n", true},
      {"3 was never a type", 3, 6, "Invalid message type in received control message: 0x00000003\n", true},
      {"6 was never a type", 6, 6, "Invalid message type in received control message: 0x00000006\n", true},
      {"12 is past the last type", 12, 6, "Invalid message type in received control message: 0x0000000C\n", true},
      {"0xFFFE is just below the no-op", 0xFFFE, 6,
       "Invalid message type in received control message: 0x0000FFFE\n", true},
      {"a port reset is for TCP only", CONTROL_PORT_RESET, 17, "PortReset made on non-TCP port\n", false},
  };
  for (const Case& c : cases) {
    AgentMessage m;
    m.type = c.type;
    m.protocol = c.protocol;
    m.addrA = 0x0A000005;
    m.addrB = 0xC0000207;
    m.handle = 8192;
    m.dstPort = 80;
    EXPECT_EQ(Receive(m), static_cast<ULONG>(FilterActionReject)) << c.why;
    std::snprintf(received, sizeof(received),
                  "Received control msg on adapter %016llX: Type=%d, %08x:%d --> %08x:%d Protocol=%d\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adapter_)), c.type, 0x0A000005u, 8192, 0xC0000207u, 80, c.protocol);
    std::vector<std::string> want = {"==>FilterReceiveControlMessage\n", received};
    if (c.line != nullptr) want.push_back(c.line);
    if (c.exitTrace) want.push_back("<==FilterReceiveControlMessage\n");
    EXPECT_EQ(km::DebugRecords(), want) << c.why;
    km::DebugClear();
  }
  EXPECT_TRUE(Ups().empty());
}

// A datagram from ControlPort that is not a whole message is dropped with
// its line; nothing past the frame is read (the frame is a heap block of
// its exact size) and nothing changes (its heartbeat does not count).
TEST_F(ControlMessageTest, MalformedDatagramsAreDroppedUnread) {
  AgentMessage heartbeat;
  heartbeat.type = CONTROL_HEARTBEAT;
  const std::vector<uint8_t> body = Encode(heartbeat);
  auto withLengths = [&](std::vector<uint8_t> payload, std::optional<uint16_t> ipLength,
                         std::optional<uint16_t> udpLength) {
    frames::Bytes f = AgentDatagram(payload);
    if (ipLength) {
      f[16] = static_cast<uint8_t>(*ipLength >> 8);
      f[17] = static_cast<uint8_t>(*ipLength);
    }
    if (udpLength) {
      f[38] = static_cast<uint8_t>(*udpLength >> 8);
      f[39] = static_cast<uint8_t>(*udpLength);
    }
    return f;
  };
  std::vector<uint8_t> short77(body.begin(), body.begin() + 77);
  std::vector<uint8_t> long90 = body;
  long90.resize(90, 0);
  frames::Bytes padded = AgentDatagram(body);
  padded.resize(padded.size() + 6, 0);
  frames::Bytes cutInUdp = AgentDatagram(body);
  cutInUdp.resize(14 + 20 + 4);
  const char* tooShort = "Control message too short";
  const char* disagree = "Control message lengths disagree";
  struct Case {
    const char* why;
    frames::Bytes frame;
    ULONG ipOffset;
    ULONG ipHeaderLength;
    const char* line;  // the start of the line printed; none: accepted
  } cases[] = {
      {"a whole message", AgentDatagram(body), 14, 20, nullptr},
      {"a longer payload is read for its first 78 bytes", AgentDatagram(long90), 14, 20, nullptr},
      {"link-layer padding after the datagram", padded, 14, 20, nullptr},
      {"a 77-byte payload", AgentDatagram(short77), 14, 20, tooShort},
      {"cut inside the UDP header", cutInUdp, 14, 20, tooShort},
      {"an IPv4 header said to be longer than the frame", AgentDatagram(body), 14, 120, tooShort},
      {"an IPv4 header shorter than 20 bytes", AgentDatagram(body), 14, 16, tooShort},
      {"the IPv4 header said to begin past the frame", AgentDatagram(body), 200, 20, tooShort},
      {"no room for a link header", AgentDatagram(body), 0, 20, tooShort},
      {"an IPv4 length past the frame", withLengths(body, 107, 87), 14, 20, disagree},
      {"an IPv4 length too short for a message", withLengths(body, 105, 85), 14, 20, disagree},
      {"a UDP length shorter than the IPv4 length says", withLengths(body, {}, 85), 14, 20, disagree},
      {"a UDP length longer than the IPv4 length says", withLengths(body, {}, 87), 14, 20, disagree},
  };
  for (const Case& c : cases) {
    km::DebugClear();
    AgentAlive = 0;
    EXPECT_EQ(Receive(c.frame, c.ipOffset, c.ipHeaderLength), static_cast<ULONG>(FilterActionReject)) << c.why;
    EXPECT_EQ(AgentAlive, c.line == nullptr ? 1 : 0) << c.why;
    bool printed = false;
    for (const std::string& line : km::DebugRecords()) {
      if (c.line != nullptr && line.rfind(c.line, 0) == 0) printed = true;
    }
    EXPECT_EQ(printed, c.line != nullptr) << c.why;
  }
}

// The UDP handler's first step: a datagram from ControlPort is a message,
// used up whatever it says; every other datagram passes as it is until UDP
// redirection exists.
TEST_F(ControlMessageTest, TheUdpHandlerTakesDatagramsFromControlPortOnly) {
  AgentMessage heartbeat;
  heartbeat.type = CONTROL_HEARTBEAT;
  frames::Bytes fromControl = AgentDatagram(Encode(heartbeat));
  frames::Bytes toControl = fromControl;
  toControl[34] = 0x30;  // source port 12345, destination still ControlPort
  toControl[35] = 0x39;
  frames::Bytes cut(fromControl.begin(), fromControl.begin() + 14 + 20 + 6);
  struct Case {
    const char* why;
    frames::Bytes frame;
    ULONG action;
    bool heartbeat;
  } cases[] = {
      {"from ControlPort: a control message, dropped after use", fromControl, FilterActionReject, true},
      {"to ControlPort from another port: not a message, redirected", toControl, FilterActionIndicate, false},
      {"too short for its ports: dropped unread", cut, FilterActionReject, false},
  };
  for (const Case& c : cases) {
    AgentAlive = 0;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size()]);
    std::memcpy(exact.get(), c.frame.data(), c.frame.size());
    RecursiveLockAcquire(&adapter_->Lock);
    QZPACKET* copy = nullptr;
    EXPECT_EQ(FilterUdpPayload(adapter_, &copy, exact.get(), static_cast<ULONG>(c.frame.size()), 14, 20), c.action)
        << c.why;
    RecursiveLockRelease(&adapter_->Lock);
    EXPECT_EQ(AgentAlive, c.heartbeat ? 1 : 0) << c.why;
  }
}

TEST_F(ControlMessageTest, AHeartbeatMarksTheAgentAlive) {
  AgentAlive = 0;
  LastHeartbeat = 0;
  km::ClockAdvance(123 * 10'000'000LL);
  AgentMessage m;
  m.type = CONTROL_HEARTBEAT;
  Receive(m);
  EXPECT_EQ(AgentAlive, 1);
  EXPECT_EQ(LastHeartbeat, SecondsClock());
  EXPECT_NE(LastHeartbeat, 0u);
}

// The option listing: the label and the length, then the bytes in fours
// and the last one to three alone; only under 0x200, at most 200 bytes.
TEST_F(ControlMessageTest, DumpOptionsListsTheBytesInFours) {
  std::vector<uint8_t> bytes(250);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* why;
    ULONG flags;
    ULONG length;
    std::vector<std::string> want;
  } cases[] = {
      {"four, then the two left alone", DBG_FILTER, 6, {"L: Length=6:", " 01 02 03 04", " 05", " 06"}},
      {"nothing to list", DBG_FILTER, 0, {"L: Length=0:"}},
      {"only under 0x200", DBG_WARN, 6, {}},
  };
  for (const Case& c : cases) {
    SetDebugFlags(c.flags);
    km::DebugClear();
    DumpOptions("L", bytes.data(), c.length);
    EXPECT_EQ(km::DebugRecords(), c.want) << c.why;
  }
  SetDebugFlags(DBG_FILTER);
  km::DebugClear();
  DumpOptions("L", bytes.data(), 250);
  const std::vector<std::string> lines = km::DebugRecords();
  ASSERT_EQ(lines.size(), 51u) << "the label and 50 groups of four: 200 bytes";
  EXPECT_EQ(lines[0], "L: Length=250:");
  EXPECT_EQ(lines[50], " C5 C6 C7 C8");
}

// ---------------------------------------------------------------------------
// Messages about records of the table
// ---------------------------------------------------------------------------

// A record made as TCP redirection makes it from the application's SYN;
// announced (type 0) on the way in.
class ControlRecordTest : public ChannelTest {
 protected:
  FILTER* Add(uint8_t protocol = 6, uint16_t srcPort = 50000) {
    FILTER t;
    std::memset(&t, 0, sizeof(t));
    t.Protocol = protocol;
    t.EntryProtocol = protocol;
    std::memcpy(t.LocalMac, kAdapterMac.data(), 6);
    std::memcpy(t.RemoteMac, kGatewayMac.data(), 6);
    t.SrcIpAddr = Ip(10, 0, 0, 5);
    t.DstIpAddr = Ip(192, 0, 2, 7);
    t.SrcPort = Net16(srcPort);
    t.DstPort = Net16(80);
    t.EndSeqNumber = __builtin_bswap32(1000);
    t.Flags = FILTER_MATCH_TUPLE;
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* r = FilterAddEntry(adapter_, &t);
    RecursiveLockRelease(&adapter_->Lock);
    return r;
  }

  // The record with Handle (host order), searched as the agent's messages
  // search.
  FILTER* ByHandle(uint16_t handle) {
    FILTER key;
    std::memset(&key, 0, sizeof(key));
    key.Handle = Net16(handle);
    key.Flags = FILTER_MATCH_HANDLE;
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* r = FilterSearch(adapter_, &key);
    RecursiveLockRelease(&adapter_->Lock);
    return r;
  }

  size_t ActiveRecords() {
    size_t n = 0;
    for (FILTER* f = adapter_->FilterTable.FilterList; f != nullptr; f = f->Next) n++;
    return n;
  }

  // Holds a tagged UDP frame on Record as TCP redirection holds its copies.
  frames::Bytes Hold(FILTER* record, uint8_t tag) {
    frames::FrameFields f;
    f.eth.src = kGatewayMac;
    f.eth.dst = kAdapterMac;
    f.ipv4 = frames::Ipv4Fields{};
    f.ipv4->src = kAgentIp;
    f.ipv4->dst = kAdapterIp;
    f.transport = frames::UdpFields{8192, kFilterPort, {}, {}};
    f.payload = {tag};
    frames::Bytes frame = frames::Build(f);
    QZPACKET* p = PluginPacket(adapter_, frame);
    EXPECT_NE(p, nullptr);
    RecursiveLockAcquire(&adapter_->Lock);
    FilterHoldPacket(record, p);
    RecursiveLockRelease(&adapter_->Lock);
    return frame;
  }

  static AgentMessage About(uint16_t type, uint16_t handle, uint8_t protocol = 6) {
    AgentMessage m;
    m.type = type;
    m.protocol = protocol;
    m.addrA = 0xC0000207;  // the destination
    m.addrB = 0x0A000005;  // the source
    m.handle = handle;
    m.dstPort = 80;
    return m;
  }

  // The type field of a control message that went up, or -1 for another
  // frame.
  static int TypeOf(const frames::Bytes& frame) {
    if (frame.size() != 120 || frame[23] != 17) return -1;
    return frame[42 + 16] | frame[42 + 17] << 8;
  }
};

TEST_F(ControlRecordTest, RecordsAreAnnouncedWhenAddedAndRemoved) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  RecursiveLockAcquire(&adapter_->Lock);
  FilterRemoveEntry(adapter_, r);
  RecursiveLockRelease(&adapter_->Lock);
  const std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 2u);
  AgentMessage added = About(CONTROL_NEW_ENTRY, 8192);
  added.addrA = 0x0A000005;  // to the agent: the adapter's address, then the destination
  added.addrB = 0xC0000207;
  added.srcPort = 50000;
  AgentMessage removed = added;
  removed.type = CONTROL_ENTRY_REMOVED;
  EXPECT_FRAME(ups[0], Payload(Encode(added)), Udp(SrcPort(kControlPort), DstPort(kControlPort)),
               ChecksumsValid());
  EXPECT_FRAME(ups[1], Payload(Encode(removed)), ChecksumsValid());
}

// The agent's answer releases the held packets up the stack in the order
// they were held and leaves the record answered with none held.
TEST_F(ControlRecordTest, PortMatchedReleasesHeldPacketsInOrder) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  std::vector<frames::Bytes> held = {Hold(r, 1), Hold(r, 2), Hold(r, 3)};
  hostsim::ClearEvents();
  EXPECT_EQ(Receive(About(CONTROL_PORT_MATCHED, 8192)), static_cast<ULONG>(FilterActionReject));
  EXPECT_EQ(Ups(), held);
  EXPECT_EQ(r->Flags & FILTER_PENDING, 0u);
  EXPECT_EQ(r->PendingHead, nullptr);
  EXPECT_EQ(r->PendingTail, nullptr);
}

// While the held packets go up the Lock is released; a record removed in
// the middle loses none of the packets already taken off it.
TEST_F(ControlRecordTest, PacketsReleasedByTheAnswerSurviveTheRecordsRemoval) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  std::vector<frames::Bytes> held = {Hold(r, 1), Hold(r, 2)};
  hostsim::ClearEvents();
  bool removed = false;
  hostsim::SetObserver([&](const hostsim::Event& e) {
    if (e.kind != hostsim::EventKind::Up || removed) return;
    removed = true;
    // Another processor removes the record while the first packet is up.
    RecursiveLockAcquire(&adapter_->Lock);
    FilterRemoveEntry(adapter_, r);
    RecursiveLockRelease(&adapter_->Lock);
  });
  Receive(About(CONTROL_PORT_MATCHED, 8192));
  hostsim::SetObserver({});
  std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0], held[0]);
  EXPECT_EQ(TypeOf(ups[1]), CONTROL_ENTRY_REMOVED);
  EXPECT_EQ(ups[2], held[1]);
}

TEST_F(ControlRecordTest, PortMatchedTakesOptionsOnlyWhenAsked) {
  std::vector<uint8_t> options(40);
  for (size_t i = 0; i < options.size(); i++) options[i] = static_cast<uint8_t>(0x80 + i);
  struct Case {
    const char* why;
    uint8_t extra;
    uint16_t optionsLen;
    USHORT wantLen;
  } cases[] = {
      {"bit 0x40 with 12 bytes: 12 stored", CONTROL_EXTRA_TCP_OPTIONS, 12, 12},
      {"bit 0x40 with 60 said: the 40 the message holds", CONTROL_EXTRA_TCP_OPTIONS, 60, 40},
      {"without the bit the record is left without options", 0, 12, 0},
      {"the bit with no bytes: none", CONTROL_EXTRA_TCP_OPTIONS, 0, 0},
  };
  for (const Case& c : cases) {
    FILTER* r = Add();
    ASSERT_NE(r, nullptr) << c.why;
    r->TcpOptionsLen = 4;
    std::memset(r->TcpOptions, 0x01, sizeof(r->TcpOptions));
    AgentMessage m = About(CONTROL_PORT_MATCHED, static_cast<uint16_t>(__builtin_bswap16(r->Handle)));
    m.extra = c.extra;
    m.optionsLen = c.optionsLen;
    m.options = options;
    km::DebugClear();
    Receive(m);
    EXPECT_EQ(r->TcpOptionsLen, c.wantLen) << c.why;
    // The listing says what the agent claimed and shows what it sent.
    size_t groups = 0;
    for (const std::string& line : km::DebugRecords()) groups += line.size() == 12 && line[0] == ' ';
    const bool listed = (c.extra & CONTROL_EXTRA_TCP_OPTIONS) && c.optionsLen > 0;
    const std::string label = "Options added:: Length=" + std::to_string(c.optionsLen) + ":";
    EXPECT_EQ(Printed(label), listed) << c.why;
    EXPECT_EQ(groups, listed ? std::min<size_t>(c.optionsLen, 40) / 4 : 0u) << c.why;
    std::vector<uint8_t> want(options.begin(), options.begin() + c.wantLen);
    want.resize(40, 0);
    EXPECT_EQ(std::vector<uint8_t>(r->TcpOptions, r->TcpOptions + 40), want) << c.why;
  }
}

// A port reset sends a reset to the application only while the record
// waits for the agent; the record goes in both cases.
TEST_F(ControlRecordTest, PortResetResetsPendingRecordsAndRemovesEvery) {
  struct Case {
    const char* why;
    bool answered;
    bool reset;
  } cases[] = {
      {"a pending record: reset, its held SYN discarded, removed", false, true},
      {"an answered record: removed without a reset", true, false},
  };
  for (const Case& c : cases) {
    FILTER* r = Add();
    ASSERT_NE(r, nullptr) << c.why;
    const uint16_t handle = __builtin_bswap16(r->Handle);
    if (c.answered) {
      Receive(About(CONTROL_PORT_MATCHED, handle));
    } else {
      Hold(r, 9);
    }
    hostsim::ClearEvents();
    Receive(About(CONTROL_PORT_RESET, handle));
    EXPECT_EQ(ByHandle(handle), nullptr) << c.why;
    std::vector<frames::Bytes> ups = Ups();
    size_t resets = 0;
    size_t removals = 0;
    for (const frames::Bytes& f : ups) {
      if (TypeOf(f) == CONTROL_ENTRY_REMOVED) removals++;
      if (f.size() == 54) {
        resets++;
        EXPECT_FRAME(f, Tcp(SrcPort(80), DstPort(50000), Flags("RA"), Ack(1001)), ChecksumsValid()) << c.why;
      }
    }
    EXPECT_EQ(ups.size(), removals + resets) << c.why << ": the held packet never goes up";
    EXPECT_EQ(removals, 1u) << c.why;
    EXPECT_EQ(resets, c.reset ? 1u : 0u) << c.why;
  }
}

// Without a record of the handle the reset looks for the agent's SIC
// record of the port, and its partner record made from it.
TEST_F(ControlRecordTest, PortResetBySicPortRemovesTheSicRecordAndItsPartner) {
  AgentMessage sic = About(CONTROL_ADD_SIC_PORT, 7000);
  sic.srcPort = 47000;
  Receive(sic);
  ASSERT_EQ(ActiveRecords(), 1u);
  FILTER* p = adapter_->FilterTable.FilterList;
  EXPECT_EQ(p->Flags & FILTER_SIC, static_cast<ULONG>(FILTER_SIC));
  // The partner, as TCP redirection makes it from the SIC record.
  FILTER q;
  std::memset(&q, 0, sizeof(q));
  q.Protocol = 6;
  q.EntryProtocol = 6;
  q.Flags = FILTER_SIC;
  q.SIC_IP = p->DstIpAddr;
  q.SIC_PORT = p->SrcPort;
  q.SIC_LocalSvrPort = p->DstPort;
  RecursiveLockAcquire(&adapter_->Lock);
  ASSERT_NE(FilterAddEntry(adapter_, &q), nullptr);
  RecursiveLockRelease(&adapter_->Lock);
  ASSERT_EQ(ActiveRecords(), 2u);
  hostsim::ClearEvents();
  AgentMessage reset = About(CONTROL_PORT_RESET, 7001);
  reset.srcPort = 47000;
  Receive(reset);
  EXPECT_EQ(ActiveRecords(), 0u);
  size_t removals = 0;
  for (const frames::Bytes& f : Ups()) removals += TypeOf(f) == CONTROL_ENTRY_REMOVED;
  EXPECT_EQ(removals, 2u);
}

TEST_F(ControlRecordTest, MessagesThatFindNoRecordSayNoMatch) {
  for (uint16_t type : {CONTROL_PORT_MATCHED, CONTROL_PORT_RESET, CONTROL_ALT_PORT, CONTROL_QOS}) {
    km::DebugClear();
    Receive(About(type, 8500));
    bool said = false;
    for (const std::string& line : km::DebugRecords()) {
      said = said || (line.rfind("FilterReceiveControlMessage:", 0) == 0 &&
                      line.find(": No match on filtered port: SPORT=8500, DPORT=80, Protocol=6\n") !=
                          std::string::npos);
    }
    EXPECT_TRUE(said) << "type " << type;
    EXPECT_FALSE(Printed("<==FilterReceiveControlMessage\n")) << "type " << type;
  }
  EXPECT_EQ(ActiveRecords(), 0u);
}

// Type 5: a known record is announced again and waits once more; an
// unknown one is made, with a handle of its own and the message's handle
// as its source port.
TEST_F(ControlRecordTest, AddPortFilterAnnouncesAgainOrCreates) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  Receive(About(CONTROL_PORT_MATCHED, 8192));
  hostsim::ClearEvents();
  Receive(About(CONTROL_ADD_PORT_FILTER, 8192));
  EXPECT_NE(r->Flags & FILTER_PENDING, 0u);
  std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(TypeOf(ups[0]), CONTROL_NEW_ENTRY);

  hostsim::ClearEvents();
  Receive(About(CONTROL_ADD_PORT_FILTER, 4000));
  FILTER* made = ByHandle(8193);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->SrcPort, Net16(4000));
  EXPECT_EQ(made->DstPort, Net16(80));
  EXPECT_EQ(made->SrcIpAddr, Ip(10, 0, 0, 5));
  EXPECT_EQ(made->DstIpAddr, Ip(192, 0, 2, 7));
  // The agent's datagram was turned around: its source is the local side.
  EXPECT_EQ(std::memcmp(made->LocalMac, kAdapterMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(made->RemoteMac, kGatewayMac.data(), 6), 0);
  EXPECT_NE(made->Flags & FILTER_PENDING, 0u);
  ups = Ups();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(TypeOf(ups[0]), CONTROL_NEW_ENTRY);
}

TEST_F(ControlRecordTest, AltPortQosAndSicPort) {
  FILTER* r = Add(17);
  ASSERT_NE(r, nullptr);
  AgentMessage alt = About(CONTROL_ALT_PORT, 8192, 17);
  alt.altPort = 0x3412;  // the bytes 12 34 as they stand
  Receive(alt);
  EXPECT_NE(r->Flags & FILTER_ALT_PORT, 0u);
  EXPECT_EQ(r->AltPort, 0x3412);

  AgentMessage qos = About(CONTROL_QOS, 8192, 17);
  qos.extra = 0xB8;
  Receive(qos);
  EXPECT_EQ(r->ReturnTos, 0xB8);
  EXPECT_TRUE(Printed("Control Message changing QOS to 184 \n"));

  AgentMessage sic = About(CONTROL_ADD_SIC_PORT, 7000);
  sic.srcPort = 47000;
  hostsim::ClearEvents();
  Receive(sic);
  Receive(sic);
  EXPECT_EQ(ActiveRecords(), 2u) << "a second SIC message for the port adds nothing";
  EXPECT_TRUE(Ups().empty()) << "SIC records are not announced";
}

// A wrong key changes nothing, even for a record that exists.
TEST_F(ControlRecordTest, AWrongKeyLeavesTheRecordAsItWas) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  Hold(r, 1);
  const FILTER before = *r;
  hostsim::ClearEvents();
  for (int word = 0; word < 4; word++) {
    for (uint16_t type : {CONTROL_PORT_MATCHED, CONTROL_PORT_RESET, CONTROL_ALT_PORT, CONTROL_QOS}) {
      AgentMessage m = About(type, 8192);
      m.key[word * 4] ^= 1;
      m.extra = 0x55;
      Receive(m);
    }
  }
  EXPECT_EQ(std::memcmp(&before, r, sizeof(FILTER)), 0);
  EXPECT_TRUE(Ups().empty());
  RecursiveLockAcquire(&adapter_->Lock);
  FilterRemoveEntry(adapter_, r);
  RecursiveLockRelease(&adapter_->Lock);
}

// ---------------------------------------------------------------------------
// The agent's datagrams through the send hook
// ---------------------------------------------------------------------------

// The agent sends from its ControlPort socket; the send hook classifies the
// datagram for redirection, which copies it, turns it around and hands it
// to the channel. It never reaches the wire, whatever it says.
class ControlPathTest : public ControlRecordTest {
 protected:
  void SetUp() override {
    ControlRecordTest::SetUp();
    // Frames are examined once the table has rows; this one tunnels nothing
    // the tests send.
    MacBlock.NumSubnetFilters = 1;
    MacBlock.SubnetFilters[0] = SUBNET_FILTER{64, Ip(198, 51, 100, 0), Ip(255, 255, 255, 0), SubnetFlagProtocol, 6,
                                              0, 0, 0, {}};
  }
  void TearDown() override {
    MacBlock.NumSubnetFilters = 0;
    ControlRecordTest::TearDown();
  }

  hostsim::SendResult AgentSends(const AgentMessage& m, const std::vector<size_t>& split = {}) {
    return hostsim::Send("eth0", SentDatagram(Encode(m)), split);
  }
};

TEST_F(ControlPathTest, TheAgentsAnswerReleasesTheHeldPacketsAndIsDropped) {
  FILTER* r = Add();
  ASSERT_NE(r, nullptr);
  std::vector<frames::Bytes> held = {Hold(r, 1), Hold(r, 2)};
  hostsim::ClearEvents();
  // Cut into buffers as a stack may hand it over.
  hostsim::SendResult sent = AgentSends(About(CONTROL_PORT_MATCHED, 8192), {20, 30});
  EXPECT_TRUE(sent.consumed);
  EXPECT_EQ(Ups(), held);
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Wire).empty());
  EXPECT_EQ(r->Flags & FILTER_PENDING, 0u);
}

TEST_F(ControlPathTest, EveryDatagramFromControlPortIsUsedUp) {
  struct Case {
    const char* why;
    AgentMessage message;
    bool alive;
  } cases[] = {
      {"a heartbeat marks the agent alive", About(CONTROL_HEARTBEAT, 0), true},
      {"a heartbeat with a wrong key changes nothing", About(CONTROL_HEARTBEAT, 0), false},
      {"an invalid type changes nothing", About(3, 0), false},
  };
  cases[1].message.key[15] ^= 0xFF;
  for (const Case& c : cases) {
    AgentAlive = 0;
    hostsim::ClearEvents();
    EXPECT_TRUE(AgentSends(c.message).consumed) << c.why;
    EXPECT_EQ(AgentAlive, c.alive ? 1 : 0) << c.why;
    EXPECT_TRUE(hostsim::Events().empty()) << c.why;
  }
  // A short one is dropped as well.
  std::vector<uint8_t> body = Encode(About(CONTROL_HEARTBEAT, 0));
  body.resize(40);
  AgentAlive = 0;
  EXPECT_TRUE(hostsim::Send("eth0", SentDatagram(body)).consumed);
  EXPECT_EQ(AgentAlive, 0);
}

}  // namespace
}  // namespace vyraim_test
