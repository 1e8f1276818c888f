// ARP requests that the local stack sends through the send hook: which ones
// the driver takes, the probe messages it puts to the agent, the agent's
// answers (sent back through the hook as the agent sends them), the spoofed
// replies, and the probe table's replacement, ageing and eviction, also
// while a hand-over has the adapter's Lock out.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "channel_fixture.h"
#include "control_fixture.h"
#include "frames/checksum.h"
#include "filter/filter_packet.h"
#include "frames/decode.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

using namespace frames::check;
using frames::Bytes;

constexpr frames::Ipv4 kTarget = {10, 1, 2, 3};
constexpr frames::Mac kOtherMac = {0x02, 0, 0, 0, 0, 0x77};

// A request as the stack sends it: who has Target, tell Sender.
struct Request {
  uint16_t op = 1;
  frames::Ipv4 sender = kAdapterIp;
  frames::Ipv4 target = kTarget;
  frames::Mac senderMac = kAdapterMac;
  frames::LinkFields link;
  uint16_t protocolType = 0x0800;
  size_t cut = 0;  // the frame ends after this many bytes
};

size_t ArpOffsetOf(const frames::LinkFields& link) { return 14 + (link.snap ? 8 : 0) + 4 * link.vlans.size(); }

Bytes Build(const Request& r) {
  frames::FrameFields f;
  f.eth.src = r.senderMac;
  f.link = r.link;
  f.arp = frames::ArpFields{r.op, {}, r.sender, {}, r.target};
  Bytes frame = frames::Build(f);
  const size_t arp = ArpOffsetOf(r.link);
  frame[arp + 2] = static_cast<uint8_t>(r.protocolType >> 8);
  frame[arp + 3] = static_cast<uint8_t>(r.protocolType);
  if (r.cut != 0) frame.resize(r.cut);
  return frame;
}

// The agent's answer about Target, from its ControlPort as it sends it.
Bytes Answer(uint8_t extra, const frames::Ipv4& target = kTarget, const Bytes& ipOptions = {}) {
  AgentMessage m;
  m.type = CONTROL_ARP_PROBE;
  m.protocol = 0;
  m.extra = extra;
  m.addrB = Stored(target);  // the address's bytes in order, as sent
  frames::FrameFields f;
  f.eth.src = kAdapterMac;
  f.eth.dst = kGatewayMac;
  f.ipv4 = frames::Ipv4Fields{};
  f.ipv4->src = kAgentIp;
  f.ipv4->dst = kAdapterIp;
  f.ipv4->options = ipOptions;
  f.transport = frames::UdpFields{kControlPort, kControlPort, {}, {}};
  f.payload = Encode(m);
  return frames::Build(f);
}

// The probe message about Target to an adapter at Mac and Ip, written byte
// by byte with checksums from the frames kit.
Bytes ExpectedProbe(uint16_t id, const frames::Ipv4& target, const frames::Mac& mac = kAdapterMac,
                    const frames::Ipv4& ip = kAdapterIp) {
  AgentMessage body;
  body.type = CONTROL_ARP_PROBE;
  body.protocol = 0;
  body.extra = ARP_PROBE_QUERY;
  body.addrB = Stored(target);
  return ExpectedMessageFrame(mac, kAgentIp, ip, kControlPort, id, body);
}

bool IsProbe(const Bytes& frame) { return frame.size() == 120 && frame[58] == CONTROL_ARP_PROBE && frame[61] == 1; }

// Rows as the agent writes them: the destinations of a TCP port-443 rule,
// an excluded range around the target, and rules that exclude the target.
AgentRow Tunnel443(uint32_t flags = 0, std::vector<uint32_t> excluded = {}) {
  AgentRow row;
  row.subnet = Ip(10, 1, 0, 0);
  row.mask = Ip(255, 255, 0, 0);
  row.protocol = 6;
  row.port = 443;
  row.flags = SubnetFlagPort | flags;
  row.excluded = std::move(excluded);
  return row;
}
AgentRow RangeRow(uint32_t flags, uint32_t first, uint32_t last) {
  AgentRow row;
  row.subnet = first;  // host order
  row.mask = last;
  row.flags = flags;
  row.protocol = 6;
  return row;
}
AgentRow ElsewhereRow() {
  AgentRow row;
  row.subnet = Ip(192, 168, 0, 0);
  row.mask = Ip(255, 255, 0, 0);
  row.protocol = 17;
  row.port = 53;
  row.flags = SubnetFlagPort;
  return row;
}

class ArpTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    Open(DBG_ARP | DBG_FILTER, {Binding("eth0", 1, Stored(kAdapterIp))});
    adapter_ = AdapterOf("eth0");
    std::memcpy(MacBlock.DriverKey, kKey.data(), 16);
    StoreRelaxed(IgnoreHeartBeats, 1u);  // the agent counts as alive
    SetRows({Tunnel443()});
  }

  void TearDown() override {
    hostsim::SetObserver({});
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) ClearProbes(a);
    ControlTest::TearDown();
  }

  void SetRows(std::vector<AgentRow> rows) {
    AgentTable table;
    table.rows = std::move(rows);
    ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);
    hostsim::ClearEvents();
    km::DebugClear();
  }

  static void ClearProbes(ADAPTER* a) {
    RecursiveLockAcquire(&a->Lock);
    ArpProbeClearEntries(a);
    RecursiveLockRelease(&a->Lock);
  }

  static hostsim::SendResult SendFrame(const Bytes& frame, const std::vector<size_t>& split = {},
                                       const char* adapter = "eth0") {
    return hostsim::Send(adapter, frame, split);
  }

  static std::vector<Bytes> Frames(hostsim::EventKind kind) {
    std::vector<Bytes> out;
    for (const hostsim::Event& e : EventsOf(kind)) out.push_back(e.frame);
    return out;
  }
  static std::vector<Bytes> Ups() { return Frames(hostsim::EventKind::Up); }
  static std::vector<Bytes> Wires() { return Frames(hostsim::EventKind::Wire); }
  static std::vector<Bytes> Passed() { return Frames(hostsim::EventKind::Passed); }

  std::vector<uint32_t> OpenTargets(ADAPTER* a = nullptr) const {
    if (a == nullptr) a = adapter_;
    std::vector<uint32_t> out;
    for (ARP_PROBE* p = a->ArpProbeTable.ArpProbeList; p != nullptr; p = p->Next) out.push_back(p->TargetIpAddr);
    return out;
  }

  // Nothing held but what the open probes keep: every other descriptor of
  // every adapter back, and no host packet or buffer alive but the kept
  // requests (one of each per probe).
  static void ExpectPoolsWhole(const std::string& why) {
    hostsim::Flush();
    size_t kept = 0;
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      ULONG open = 0;
      for (ARP_PROBE* p = a->ArpProbeTable.ArpProbeList; p != nullptr; p = p->Next) open++;
      EXPECT_EQ(a->CoalesceFreeQueue.Count + open, static_cast<ULONG>(COALESCE_SLICES)) << why;
      kept += open;
    }
    if (kept == 0) {
      EXPECT_EQ(kit::PacketsLeft(), std::vector<std::string>{}) << why;
      return;
    }
    const hostsim::Stats stats = hostsim::GetStats();
    EXPECT_EQ(stats.handedOver, 0u) << why;
    EXPECT_EQ(stats.packetsAlive, kept) << why;
    EXPECT_EQ(stats.buffersAlive, kept) << why;
    EXPECT_TRUE(hostsim::Faults().empty()) << why;
  }

  // The lines printed from the first that begins with First, Count of them.
  static std::vector<std::string> LinesFrom(const std::string& first, size_t count) {
    std::vector<std::string> records = km::DebugRecords();
    auto at = std::find_if(records.begin(), records.end(),
                           [&](const std::string& line) { return line.rfind(first, 0) == 0; });
    std::vector<std::string> out;
    for (; at != records.end() && out.size() < count; ++at) out.push_back(*at);
    return out;
  }

  ADAPTER* adapter_ = nullptr;
};

// What becomes of a request: it goes out as sent, the driver takes it and
// asks the agent, or it is dropped.
enum class Fate { Passed, Probed, Dropped };

TEST_F(ArpTest, WhichRequestsTheDriverTakes) {
  const uint32_t rangeFirst = 0x0A010200, rangeLast = 0x0A0102FF;  // 10.1.2.0 - 10.1.2.255, host order
  Request reply;
  reply.op = 2;
  Request otherType;
  otherType.protocolType = 0x86DD;
  Request gratuitous;
  gratuitous.sender = gratuitous.target = {10, 1, 2, 3};
  Request fromNowhere;
  fromNowhere.sender = {0, 0, 0, 0};
  Request cut;
  cut.cut = 14 + 20;
  Request tagged;
  tagged.link.vlans = {100};
  Request snap;
  snap.link.snap = true;
  struct Case {
    const char* why;
    std::vector<AgentRow> rows;
    Request request;
    Fate fate;
    const char* line;   // printed for it; none for none
    frames::Ipv4 learnt;  // the adapter's address afterwards
    bool filterOff = false;
    bool agentDown = false;
  } cases[] = {
      {"a TCP port-443 row makes the driver answer ARP for its destinations", {Tunnel443()}, {}, Fate::Probed,
       "Creating ARP response for pkt 0x", kAdapterIp},
      {"a range row answers for its addresses too", {RangeRow(SubnetFlagRange, rangeFirst, rangeLast)}, {},
       Fate::Probed, nullptr, kAdapterIp},
      {"a VLAN-tagged request is taken", {Tunnel443()}, tagged, Fate::Probed, nullptr, kAdapterIp},
      {"an 802.3 request with LLC/SNAP is taken", {Tunnel443()}, snap, Fate::Probed, nullptr, kAdapterIp},
      {"a reply goes out", {Tunnel443()}, reply, Fate::Passed, "== FilterArpPacket wrong protocol!\n", kAdapterIp},
      {"another protocol type goes out", {Tunnel443()}, otherType, Fate::Passed,
       "== FilterArpPacket wrong protocol!\n", kAdapterIp},
      {"a gratuitous request goes out and teaches the adapter its address", {Tunnel443()}, gratuitous, Fate::Passed,
       "== FilterArpPacket Reject our own IP!\n", {10, 1, 2, 3}},
      {"sender 0.0.0.0 is learnt, and the request handled like any other", {Tunnel443()}, fromNowhere, Fate::Probed,
       nullptr, {0, 0, 0, 0}},
      {"an empty table lets every frame out unexamined", {}, {}, Fate::Passed, nullptr, kAdapterIp},
      {"a table whose rows miss the target", {ElsewhereRow()}, {}, Fate::Passed,
       "== FilterArpPacket Doesn't need response\n", kAdapterIp},
      {"an excluded range holds the target after the matching row", {Tunnel443(), RangeRow(SubnetFlagExcludedRange,
       rangeFirst, rangeLast)}, {}, Fate::Passed, "== FilterArpPacket Doesn't need response\n", kAdapterIp},
      {"an excluded range holds the target before the matching row", {RangeRow(SubnetFlagExcludedRange, rangeFirst,
       rangeLast), Tunnel443()}, {}, Fate::Passed, "== FilterArpPacket Doesn't need response\n", kAdapterIp},
      {"an excluded address with reject drops the request, an excluded range before it or not",
       {RangeRow(SubnetFlagExcludedRange, rangeFirst, rangeLast), Tunnel443(SubnetFlagExcludeReject,
       {Stored(kTarget)})}, {}, Fate::Dropped, "== FilterArpPacket FilterActionReject\n", kAdapterIp},
      {"an excluded address with passthru lets it out", {Tunnel443(SubnetFlagExcludePassthru, {Stored(kTarget)})}, {},
       Fate::Passed, "Excluding IP address: 0A010203\n", kAdapterIp},
      {"an excluded address without a verdict bit decides nothing", {Tunnel443(0, {Stored(kTarget)})}, {},
       Fate::Probed, nullptr, kAdapterIp},
      {"an ARP header cut short goes out", {Tunnel443()}, cut, Fate::Passed,
       "== FilterArpPacket Got a bogus packet!\n", kAdapterIp},
      {"with ARP filtering off a tunnelled target goes out", {Tunnel443()}, {}, Fate::Passed,
       "==> FilterArpPacket disabled <==\n", kAdapterIp, true},
      {"with the agent down a tunnelled target goes out", {Tunnel443()}, {}, Fate::Passed,
       "== FilterArpPacket FilterCheckProxyStatus() == FALSE\n", kAdapterIp, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetRows(c.rows);
    SetArpFilterFlag(c.filterOff ? 0 : 1);
    StoreRelaxed(IgnoreHeartBeats, c.agentDown ? 0u : 1u);
    adapter_->IpAddr = Stored(kAdapterIp);
    const Bytes frame = Build(c.request);
    const hostsim::SendResult sent = SendFrame(frame);

    EXPECT_EQ(sent.consumed, c.fate != Fate::Passed);
    EXPECT_EQ(Passed(), c.fate == Fate::Passed ? std::vector<Bytes>{frame} : std::vector<Bytes>{});
    EXPECT_TRUE(Wires().empty());
    const std::vector<Bytes> ups = Ups();
    EXPECT_EQ(ups.size(), c.fate == Fate::Probed ? 1u : 0u);
    if (c.fate == Fate::Probed && ups.size() == 1) {
      EXPECT_TRUE(IsProbe(ups[0]));
    }
    EXPECT_EQ(OpenTargets(), c.fate == Fate::Probed ? std::vector<uint32_t>{Stored(kTarget)} : std::vector<uint32_t>{});
    if (c.line != nullptr) {
      EXPECT_EQ(LinesFrom(c.line, 1).size(), 1u) << c.line;
    }
    EXPECT_EQ(adapter_->IpAddr, Stored(c.learnt));
    ClearProbes(adapter_);
    ExpectPoolsWhole(c.why);
    hostsim::ClearEvents();
    km::DebugClear();
  }
  SetArpFilterFlag(1);
}

// A packet whose buffers are cut inside the ARP header has the header read
// from the start of a later buffer, past the bytes skipped. Where that
// reads as a request for a tunnelled target, the copy (the frame's bytes in
// order) holds other bytes: the probe would speak of what was not decided
// on, so the request goes out. The send hook's packets hold the frame after
// the MAC header in one buffer; frame parsing takes any chain.
TEST_F(ArpTest, AHeaderReadPastSkippedBytesIsNotProbed) {
  const Bytes request = Build({});
  const std::vector<Bytes> buffers = {Bytes(request.begin(), request.begin() + 14), Bytes(8, 0xEE),
                                      Bytes(request.begin() + 14, request.end())};
  QZPACKET* packet = nullptr;
  ASSERT_EQ(AllocatePacket(0, &packet), QZ_STATUS_SUCCESS);
  for (size_t i = buffers.size(); i-- > 0;) {
    QZFRAGMENT* buffer = nullptr;
    ASSERT_EQ(AllocateBuffer(static_cast<ULONG>(buffers[i].size()), const_cast<uint8_t*>(buffers[i].data()),
                             &buffer, 1),
              QZ_STATUS_SUCCESS);
    QzZelAddFragToPacketHead(packet, buffer);
  }
  PacketOriginalPacket(packet) = packet;
  RecursiveLockAcquire(&adapter_->Lock);
  const BOOLEAN taken = FilterPacket(adapter_, packet);
  RecursiveLockRelease(&adapter_->Lock);
  EXPECT_FALSE(taken);
  if (!taken) FreePacket(packet, 1);
  EXPECT_TRUE(Printed("== FilterArpPacket ARP header split across buffers\n"));
  EXPECT_TRUE(Ups().empty());
  EXPECT_TRUE(OpenTargets().empty());
  ExpectPoolsWhole("the copy given back");
}

// The message for target 10.1.2.3, byte by byte, with each identification
// the next; and the request it keeps is the one that was sent.
TEST_F(ArpTest, TheProbeMessageIsTheControlMessageOfType7) {
  ASSERT_TRUE(SendFrame(Build({})).consumed);
  Request second;
  second.target = {10, 1, 9, 9};
  ASSERT_TRUE(SendFrame(Build(second)).consumed);
  const std::vector<Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_FRAME(ups[0], SameAs(ExpectedProbe(1, kTarget)), Ipv4(Src("172.16.0.1"), Dst("10.0.0.5"), Id(1)),
               Udp(SrcPort(kControlPort), DstPort(kControlPort), Length(86)), ChecksumsValid());
  EXPECT_EQ(Bytes(ups[0].begin() + 66, ups[0].begin() + 70), (Bytes{0x0A, 0x01, 0x02, 0x03}));
  EXPECT_FRAME(ups[1], SameAs(ExpectedProbe(2, second.target)), ChecksumsValid());
  // IPSourceForce is not for probes.
  MacBlock.IPSourceForce = Ip(192, 168, 7, 7);
  Request third;
  third.target = {10, 1, 7, 7};
  hostsim::ClearEvents();
  ASSERT_TRUE(SendFrame(Build(third)).consumed);
  ASSERT_EQ(Ups().size(), 1u);
  EXPECT_FRAME(Ups()[0], SameAs(ExpectedProbe(3, third.target)));
  MacBlock.IPSourceForce = 0;

  ARP_PROBE* probe = adapter_->ArpProbeTable.ArpProbeList;
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->TargetIpAddr, Stored(kTarget));  // the list is in address order
  EXPECT_EQ(probe->ArpOffset, 14u);
  EXPECT_EQ(probe->FrameLength, Build({}).size());
  EXPECT_EQ(Bytes(probe->ArpHeader - 14, probe->ArpHeader + 28), Build({}));
  EXPECT_EQ(OpenTargets(), (std::vector<uint32_t>{Stored(kTarget), Stored({10, 1, 7, 7}), Stored({10, 1, 9, 9})}));
  ClearProbes(adapter_);
  ExpectPoolsWhole("after the clear");
}

// The spoofed address is the adapter's with bit 0x02 of its first byte
// turned over; the reply goes to the asker with every other byte, tags
// included, as the request had it.
TEST_F(ArpTest, TheSpoofedReplyAnswersTheAskerFromTheSpoofedAddress) {
  struct Case {
    const char* why;
    frames::Mac adapterMac;
    frames::Mac spoofed;
    frames::LinkFields link;
  } cases[] = {
      {"a locally administered address loses the bit", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {}},
      {"a universal address gains it", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {}},
      {"a VLAN tag stays", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
       {false, {100}, {}}},
      {"an LLC/SNAP header and a tag stay", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {true, {7}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::memcpy(adapter_->MacAddress, c.adapterMac.data(), 6);
    Request request;
    request.senderMac = kOtherMac;  // the asker's own address, not the adapter's
    request.link = c.link;
    const Bytes sent = Build(request);
    ASSERT_TRUE(SendFrame(sent).consumed);
    ASSERT_TRUE(SendFrame(Answer(ARP_PROBE_ANSWER | ARP_PROBE_SPOOF)).consumed);

    frames::FrameFields f;
    f.eth.dst = kOtherMac;
    f.eth.src = c.spoofed;
    f.link = c.link;
    f.arp = frames::ArpFields{2, c.spoofed, kTarget, kOtherMac, kAdapterIp};
    const std::vector<Bytes> ups = Ups();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_FRAME(ups[0], SameAs(ExpectedProbe(static_cast<uint16_t>(frames::Decode(ups[0]).ipv4->id), kTarget,
                                              c.adapterMac)));
    EXPECT_FRAME(ups[1], SameAs(frames::Build(f)), Arp(Op(2), SenderIp("10.1.2.3"), TargetIp("10.0.0.5")));
    EXPECT_TRUE(OpenTargets().empty());
    ExpectPoolsWhole(c.why);
    hostsim::ClearEvents();
  }
}

// Each answer by its flags. The message is read after the answer's IPv4
// header as it really is, options included.
TEST_F(ArpTest, TheAnswerFlagsSpoofForwardOrDrop) {
  struct Case {
    const char* why;
    uint8_t extra;
    bool spoofed;
    bool forwarded;
    bool staysOpen;
    const char* line;
    Bytes ipOptions;
  } cases[] = {
      {"answer and spoof", 0x12, true, false, false, nullptr, {}},
      {"answer and forward: the request goes out as sent", 0x22, false, true, false, nullptr, {}},
      {"spoof wins over forward", 0x32, true, false, false, nullptr, {}},
      {"an answer alone drops the request", 0x02, false, false, false, nullptr, {}},
      {"without the answer bit the answer is refused and the probe stays", 0x10, false, false, true,
       "Invalid flags in ARP probe: 10\n", {}},
      {"a query's own flag is no answer", 0x01, false, false, true, "Invalid flags in ARP probe: 01\n", {}},
      {"after an IPv4 header with options", 0x12, true, false, false, nullptr, {1, 1, 1, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes request = Build({});
    ASSERT_TRUE(SendFrame(request).consumed);
    hostsim::ClearEvents();
    km::DebugClear();
    const hostsim::SendResult answered = SendFrame(Answer(c.extra, kTarget, c.ipOptions));
    EXPECT_TRUE(answered.consumed);
    EXPECT_TRUE(Passed().empty());
    const std::vector<Bytes> ups = Ups();
    EXPECT_EQ(ups.size(), c.spoofed ? 1u : 0u);
    if (c.spoofed && !ups.empty()) {
      EXPECT_FRAME(ups[0], Arp(Op(2), SenderIp("10.1.2.3"), TargetIp("10.0.0.5")));
    }
    EXPECT_EQ(Wires(), c.forwarded ? std::vector<Bytes>{request} : std::vector<Bytes>{});
    EXPECT_EQ(OpenTargets().size(), c.staysOpen ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_TRUE(Printed(c.line)) << c.line;
    }
    EXPECT_EQ(Printed("<==ArpProbeReceiveMessage\n"), !c.staysOpen);
    if (c.staysOpen) {
      // The probe still answers to a proper answer.
      hostsim::ClearEvents();
      SendFrame(Answer(ARP_PROBE_ANSWER | ARP_PROBE_SPOOF));
      EXPECT_EQ(Ups().size(), 1u);
      EXPECT_TRUE(OpenTargets().empty());
    }
    ExpectPoolsWhole(c.why);
    hostsim::ClearEvents();
  }
}

// A second request while the probe is open replaces the kept one and asks
// nothing more; the probe still ends two seconds after the first request,
// and an answer after that finds nothing.
TEST_F(ArpTest, ALaterRequestReplacesTheKeptOneAndTheProbeAgesFromTheFirst) {
  for (bool answerInTime : {true, false}) {
    SCOPED_TRACE(answerInTime ? "answered in time" : "answered late");
    const uint32_t start = SecondsClock();
    ASSERT_TRUE(SendFrame(Build({})).consumed);
    km::ClockAdvance(km::kTicksPerSecond);
    Request again;
    again.senderMac = kOtherMac;
    ASSERT_TRUE(SendFrame(Build(again)).consumed);
    EXPECT_EQ(Ups().size(), 1u) << "one message for both";
    ExpectPoolsWhole("the first request released");
    ASSERT_EQ(OpenTargets().size(), 1u);
    EXPECT_EQ(adapter_->ArpProbeTable.ArpProbeList->Created, start);
    if (!answerInTime) km::ClockAdvance(km::kTicksPerSecond);
    EXPECT_EQ(OpenTargets().size(), answerInTime ? 1u : 0u);
    hostsim::ClearEvents();
    km::DebugClear();
    ASSERT_TRUE(SendFrame(Answer(ARP_PROBE_ANSWER | ARP_PROBE_SPOOF)).consumed);
    const std::vector<Bytes> ups = Ups();
    if (answerInTime) {
      // The reply answers the later request's sender.
      ASSERT_EQ(ups.size(), 1u);
      EXPECT_EQ(frames::Decode(ups[0]).arp->targetMac, kOtherMac);
    } else {
      EXPECT_TRUE(ups.empty());
      EXPECT_TRUE(Printed("Unable to find ARP probe for DADDR: 0A010203\n"));
    }
    EXPECT_TRUE(OpenTargets().empty());
    ExpectPoolsWhole("after the answer");
    hostsim::ClearEvents();
  }
}

// With every record open a new target evicts the oldest probe (of equally
// old ones the last in the list) and releases its request.
TEST_F(ArpTest, ANewTargetEvictsTheOldestProbeWhenAllAreOpen) {
  auto target = [](int i) {
    return frames::Ipv4{10, 1, static_cast<uint8_t>(i / 250 + 1), static_cast<uint8_t>(i % 250 + 1)};
  };
  Request first;
  first.target = target(0);
  ASSERT_TRUE(SendFrame(Build(first)).consumed);
  km::ClockAdvance(km::kTicksPerSecond);
  for (int i = 1; i < ARP_PROBE_POOL_SIZE; i++) {
    Request r;
    r.target = target(i);
    ASSERT_TRUE(SendFrame(Build(r)).consumed);
  }
  ExpectPoolsWhole("256 open");
  ASSERT_EQ(OpenTargets().size(), static_cast<size_t>(ARP_PROBE_POOL_SIZE));
  for (int round = 0; round < 2; round++) {
    Request r;
    r.target = target(ARP_PROBE_POOL_SIZE + round);
    const std::vector<uint32_t> before = OpenTargets();
    hostsim::ClearEvents();
    ASSERT_TRUE(SendFrame(Build(r)).consumed);
    EXPECT_EQ(Ups().size(), 1u);
    ExpectPoolsWhole("the evicted request released");
    const std::vector<uint32_t> open = OpenTargets();
    EXPECT_EQ(open.size(), static_cast<size_t>(ARP_PROBE_POOL_SIZE));
    EXPECT_NE(std::find(open.begin(), open.end(), Stored(r.target)), open.end());
    // First the older probe; then, all equally old, the last in the list,
    // whose address read little-endian is the greatest: 10.1.1.250.
    const uint32_t gone = round == 0 ? Stored(target(0)) : Stored({10, 1, 1, 250});
    if (round == 1) {
      EXPECT_EQ(before.back(), gone);
    }
    EXPECT_EQ(std::find(open.begin(), open.end(), gone), open.end());
  }
}

// Replacing the table without keeping state closes every probe and gives
// its request back; with the keep-state option they stay.
TEST_F(ArpTest, ANewTableWithoutKeepStateClosesEveryProbe) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep state" : "fresh state");
    Request other;
    other.target = {10, 1, 4, 4};
    ASSERT_TRUE(SendFrame(Build({})).consumed);
    ASSERT_TRUE(SendFrame(Build(other)).consumed);
    SetRows({Tunnel443(keep ? SubnetFlagKeepState : 0)});
    EXPECT_EQ(OpenTargets().size(), keep ? 2u : 0u);
    ExpectPoolsWhole("after the table");
    ClearProbes(adapter_);
  }
}

// An unbind clears the probes of its adapter with the rest of its tables:
// the kept requests give their descriptors back and the unbind completes.
TEST_F(ArpTest, AnUnbindGivesTheKeptRequestsBack) {
  Request other;
  other.target = {10, 1, 4, 4};
  ASSERT_TRUE(SendFrame(Build({})).consumed);
  ASSERT_TRUE(SendFrame(Build(other)).consumed);
  ASSERT_EQ(OpenTargets().size(), 2u);
  ASSERT_TRUE(hostsim::RemoveBinding("eth0"));
  hostsim::Flush();
  EXPECT_EQ(AdapterOf("eth0"), nullptr);
  adapter_ = nullptr;
  EXPECT_EQ(kit::PacketsLeft(), std::vector<std::string>{});
}

// On an adapter that does not know its address no probe is opened and the
// request, already taken, is lost.
TEST_F(ArpTest, WithoutAnAddressTheRequestIsLost) {
  hostsim::AddBinding({"eth1", {0x02, 0, 0, 0, 0, 0x02}, "Adapter eth1", {}, true});
  ADAPTER* bare = AdapterOf("eth1");
  ASSERT_NE(bare, nullptr);
  ASSERT_FALSE(AdapterFlagSet(bare, ADAPTER_HAS_IP));
  hostsim::ClearEvents();
  km::DebugClear();
  Request request;
  request.sender = {0, 0, 0, 0};  // nothing to learn from
  EXPECT_TRUE(SendFrame(Build(request), {}, "eth1").consumed);
  EXPECT_TRUE(Printed("No IP address for control message\n"));
  EXPECT_TRUE(hostsim::Events().empty());
  EXPECT_TRUE(OpenTargets(bare).empty());
  ExpectPoolsWhole("nothing kept");
}

// What cannot be had for the copy lets the request out; what cannot be
// had for the message closes the probe with its request. Nothing is lost.
TEST_F(ArpTest, AllocationFailuresLoseNothing) {
  enum class Short { CopyPacket, MessagePacket, MessageBuffer, CopyDescriptor, MessageDescriptor };
  struct Case {
    const char* why;
    Short what;
    bool consumed;
    LONG packetFailures;
    LONG bufferFailures;
  } cases[] = {
      {"no host packet for the copy", Short::CopyPacket, false, 1, 0},
      {"no descriptor for the copy", Short::CopyDescriptor, false, 0, 0},
      {"no host packet for the message", Short::MessagePacket, true, 1, 0},
      {"no host buffer for the message", Short::MessageBuffer, true, 0, 1},
      {"no descriptor for the message", Short::MessageDescriptor, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const LONG packetFailures = adapter_->PacketAllocFailures;
    const LONG bufferFailures = adapter_->BufferAllocFailures;
    std::vector<PVOID> taken;
    switch (c.what) {
      case Short::CopyPacket:
        hostsim::FailSlot(QzSlotAllocatePacket, QZ_STATUS_RESOURCES);
        break;
      case Short::MessagePacket:
        hostsim::FailSlot(QzSlotAllocatePacket, QZ_STATUS_RESOURCES, 1, 1);
        break;
      case Short::MessageBuffer:
        hostsim::FailSlot(QzSlotAllocateBuffer, QZ_STATUS_RESOURCES, 1, 1);
        break;
      case Short::CopyDescriptor:
      case Short::MessageDescriptor: {
        const ULONG leave = c.what == Short::CopyDescriptor ? 0 : 1;
        while (adapter_->CoalesceFreeQueue.Count > leave) taken.push_back(PopQueue(&adapter_->CoalesceFreeQueue));
        break;
      }
    }
    const Bytes request = Build({});
    EXPECT_EQ(SendFrame(request).consumed, c.consumed);
    for (PVOID d : taken) PushQueueAtTail(&adapter_->CoalesceFreeQueue, d);
    EXPECT_EQ(Passed(), c.consumed ? std::vector<Bytes>{} : std::vector<Bytes>{request});
    EXPECT_TRUE(Ups().empty());
    EXPECT_TRUE(OpenTargets().empty());
    EXPECT_EQ(adapter_->PacketAllocFailures - packetFailures, c.packetFailures);
    EXPECT_EQ(adapter_->BufferAllocFailures - bufferFailures, c.bufferFailures);
    ExpectPoolsWhole(c.why);
    hostsim::ClearEvents();
  }
}

// While a hand-over has the Lock out, the timer, a clear or a new request
// for the same target may run. The probe message's sender touches its
// probe no more, and an answer's request belongs to the answer alone: it
// is released or sent once, and a probe opened meanwhile is left alone.
TEST_F(ArpTest, ProbesStaySoundWhileAHandOverHasTheLockOut) {
  enum class When { ProbeMessage, SpoofedReply, Forward };
  enum class What { Ageing, Clear, NewRequest };
  struct Case {
    const char* why;
    When when;
    What what;
    size_t openAfter;
  } cases[] = {
      {"the probe ages out while its message is taken", When::ProbeMessage, What::Ageing, 0},
      {"the probes are cleared while the message is taken", When::ProbeMessage, What::Clear, 0},
      {"the same target is asked again while the message is taken", When::ProbeMessage, What::NewRequest, 1},
      {"the probes are cleared while the spoofed reply is taken", When::SpoofedReply, What::Clear, 0},
      {"the timer runs while the spoofed reply is taken", When::SpoofedReply, What::Ageing, 0},
      {"the same target is asked again while the spoofed reply is taken", When::SpoofedReply, What::NewRequest, 1},
      {"the probes are cleared while the request is forwarded", When::Forward, What::Clear, 0},
      {"the same target is asked again while the request is forwarded", When::Forward, What::NewRequest, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.when != When::ProbeMessage) {
      ASSERT_TRUE(SendFrame(Build({})).consumed);
    }
    bool fired = false;
    hostsim::SetObserver([&](const hostsim::Event& e) {
      const hostsim::EventKind kind = c.when == When::Forward ? hostsim::EventKind::Wire : hostsim::EventKind::Up;
      if (e.kind != kind || fired) return;
      fired = true;
      EXPECT_FALSE(RecursiveLockHeld(&adapter_->Lock));
      switch (c.what) {
        case What::Ageing:
          km::ClockAdvance(3 * km::kTicksPerSecond);
          break;
        case What::Clear:
          ClearProbes(adapter_);
          break;
        case What::NewRequest: {
          Request again;
          again.senderMac = kOtherMac;
          EXPECT_TRUE(SendFrame(Build(again)).consumed);
          break;
        }
      }
    });
    if (c.when == When::ProbeMessage) {
      EXPECT_TRUE(SendFrame(Build({})).consumed);
    } else {
      const uint8_t flags = c.when == When::Forward ? ARP_PROBE_FORWARD : ARP_PROBE_SPOOF;
      EXPECT_TRUE(SendFrame(Answer(ARP_PROBE_ANSWER | flags)).consumed);
    }
    hostsim::SetObserver({});
    EXPECT_TRUE(fired);
    EXPECT_EQ(OpenTargets().size(), c.openAfter);
    if (c.openAfter == 1) {
      // The probe opened meanwhile keeps the later request.
      EXPECT_EQ(Bytes(adapter_->ArpProbeTable.ArpProbeList->ArpHeader + 8,
                      adapter_->ArpProbeTable.ArpProbeList->ArpHeader + 14),
                Bytes(kOtherMac.begin(), kOtherMac.end()));
    }
    ExpectPoolsWhole(c.why);
    ClearProbes(adapter_);
    ExpectPoolsWhole(c.why);
    EXPECT_TRUE(hostsim::Faults().empty());
    hostsim::ClearEvents();
  }
}

// The traces of a probe and of its spoofed reply, with the ARP dumps, as
// debug bit 0x800 prints them; the send hook dumps the sent ARP frame.
TEST_F(ArpTest, TheTracesOfAProbeAndOfItsReply) {
  const std::vector<std::string> dump = {"  SrcMac 02:00:00:00:00:01\n", "  SrcIp 10.00.00.05\n",
                                         "  DstMac 00:00:00:00:00:00\n", "  DstIp 10.01.02.03\n"};
  auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  ASSERT_TRUE(SendFrame(Build({})).consumed);
  // The send hook's dump: the MAC header buffer, then the packet's first.
  const std::vector<std::string> hook = LinesFrom("VyraSend\n", 3);
  ASSERT_EQ(hook.size(), 3u);
  EXPECT_TRUE(hook[1].ends_with(": ff ff ff ff ff ff 02 00 00 00 00 01 08 06 \n")) << hook[1];
  EXPECT_TRUE(hook[2].ends_with(": 00 01 08 00 06 04 00 01 02 00 00 00 00 01 0a 00 \n")) << hook[2];
  std::vector<std::string> want = with({"==> ArpProbeSendMessage 02:00:00:00:00:01\n"}, dump);
  want = with(want, {"==>ArpProbeSearch\n", "TargetIp 10.01.02.03\n", "<==ArpProbeSearch\n", "==>ArpProbeAddEntry\n",
                     "TargetIp 10.01.02.03\n", "<==ArpProbeAddEntry\n"});
  want = with(want, dump);
  want = with(want, {"<== ArpProbeSendMessage\n", "<== FilterArpPacket\n"});
  EXPECT_EQ(LinesFrom("==> ArpProbeSendMessage", want.size()), want);
  const std::vector<std::string> entry = LinesFrom("==> FilterArpPacket\n", 2);
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[1].rfind("Creating ARP response for pkt 0x", 0), 0u) << entry[1];

  km::DebugClear();
  ASSERT_TRUE(SendFrame(Answer(ARP_PROBE_ANSWER | ARP_PROBE_SPOOF)).consumed);
  want = with({"==> ArpProbeReceiveMessage  02:00:00:00:00:01\n", "==>ArpProbeSearch\n", "TargetIp 10.01.02.03\n"},
              dump);
  want = with(want, {"<==ArpProbeSearch\n", "==>ArpProbeRemoveEntry\n"});
  want = with(want, dump);
  want = with(want, {"<==ArpProbeRemoveEntry\n", "==>ArpProbeSpoofResponse\n", "Spoofing on 0302010A\n"});
  want = with(want, dump);
  want = with(want, {"SpoofArp DstMac 02:00:00:00:00:01\n", "SpoofArp SrcMac 00:00:00:00:00:01\n",
                     "SpoofArp DstIp 10.00.00.05\n", "SpoofArp SrcIp 10.01.02.03\n",
                     "SpoofMac DstMac 02:00:00:00:00:01\n", "SpoofMac SrcMac 00:00:00:00:00:01\n",
                     "<==ArpProbeSpoofResponse\n", "==>ArpProbeRemovePackets\n", "<==ArpProbeRemovePackets\n",
                     "<==ArpProbeReceiveMessage\n"});
  EXPECT_EQ(LinesFrom("==> ArpProbeReceiveMessage", want.size()), want);

  // Ageing and clearing trace the removal of each probe.
  km::DebugClear();
  ASSERT_TRUE(SendFrame(Build({})).consumed);
  km::DebugClear();
  ClearProbes(adapter_);
  want = with({"==>ArpProbeClearEntries\n", "==>ArpProbeRemoveEntry\n"}, dump);
  want = with(want, {"==>ArpProbeRemovePackets\n", "<==ArpProbeRemovePackets\n", "<==ArpProbeRemoveEntry\n",
                     "<==ArpProbeClearEntries\n"});
  EXPECT_EQ(km::DebugRecords(), want);
  ExpectPoolsWhole("after the clear");
}

// Two stacks ask for the same few targets while the agent answers with
// every kind of flag, the timer ages the probes on its own thread and the
// agent replaces the table: every request is kept, sent, answered or
// released exactly once.
TEST_F(ArpTest, ProbesUnderRequestsAnswersAgeingAndNewTablesAtOnce) {
  SetDebugFlags(0);
  constexpr int kRounds = 300;
  const uint8_t answers[] = {0x12, 0x22, 0x32, 0x02, 0x10};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; s++) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kRounds; i++) {
        Request r;
        r.target = {10, 1, 2, static_cast<uint8_t>(1 + (i + s) % 6)};
        hostsim::Send("eth0", Build(r));
        if (i % 2 == s) hostsim::Send("eth0", Answer(answers[static_cast<size_t>(i) % 5], r.target));
      }
    });
  }
  threads.emplace_back([&] {
    // A pause between the steps lets answers meet open probes; nothing
    // here waits on time.
    while (!done) {
      km::ClockAdvance(km::kTicksPerSecond);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  threads.emplace_back([&] {
    AgentTable table;
    table.rows = {Tunnel443()};
    for (int i = 0; !done; i++) {
      table.rows[0].flags = SubnetFlagPort | (i % 2 != 0 ? SubnetFlagKeepState : 0);
      EXPECT_EQ(SetTable(table).status, STATUS_SUCCESS);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  threads[0].join();
  threads[1].join();
  done = true;
  threads[2].join();
  threads[3].join();
  hostsim::Flush();
  ExpectPoolsWhole("with the probes still open");
  ClearProbes(adapter_);
  ExpectPoolsWhole("after the clear");
  EXPECT_GT(Ups().size(), 0u);
}

}  // namespace
}  // namespace vyraim_test
