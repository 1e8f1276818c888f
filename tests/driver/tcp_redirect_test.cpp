// TCP redirection on turned-around copies, as the packet copy hands them
// over: the application at 10.0.0.5 talks to tunnelled destinations, the
// agent's proxy listens on 10.0.0.5:9000 and speaks as 172.16.0.1.
//
//   application 10.0.0.5:a --SYN--> D:d        (what the stack sends)
//   proxy sees  172.16.0.1:h --> 10.0.0.5:9000 (h: the connection's handle)
//   proxy sends 10.0.0.5:9000 --> 172.16.0.1:h
//   application sees D:d --> 10.0.0.5:a
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "classify_fixture.h"
#include "connection/entry_table.h"
#include "frames/decode.h"
#include "packet_checks.h"
#include "redirect/tcp.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// A segment as a stack sends it, with right checksums.
struct Seg {
  const char* src = "10.0.0.5";
  uint16_t sport = 999;
  const char* dst = "192.168.1.10";
  uint16_t dport = 80;
  uint8_t flags = kSyn;
  Bytes payload;
  Bytes options;
  uint8_t tos = 0;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  size_t padTo = 0;
};

Bytes Build(const Seg& s) {
  frames::FrameFields f;
  f.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  f.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  f.ipv4 = frames::Ipv4Fields{};
  f.ipv4->src = frames::ParseIpv4(s.src).value_or(frames::Ipv4{});
  f.ipv4->dst = frames::ParseIpv4(s.dst).value_or(frames::Ipv4{});
  f.ipv4->tos = s.tos;
  f.ipv4->id = 0x4242;
  f.transport = frames::TcpFields{s.sport, s.dport, s.seq, s.ack, s.flags, 8192, 0, s.options, {}};
  f.payload = s.payload;
  f.padTo = s.padTo;
  EXPECT_EQ(frames::Validate(f), "");
  return frames::Build(f);
}

// What the packet copy does before the handler: MAC and IPv4 addresses
// exchanged, ports left.
Bytes TurnAround(Bytes frame) {
  for (int i = 0; i < 6; i++) std::swap(frame[i], frame[6 + i]);
  for (int i = 0; i < 4; i++) std::swap(frame[26 + i], frame[30 + i]);
  return frame;
}

Bytes CopyBytes(QZPACKET* copy) {
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(copy));
  return Bytes(descriptor->Buffer, descriptor->Buffer + BufferLength(descriptor->HostBuffer));
}

uint8_t TosOf(const Bytes& frame) { return frame.size() > 15 ? frame[15] : 0; }

struct Outcome {
  ULONG action = 0xFF;
  Bytes frame;          // the copy after the handler (indicated or held)
  bool replaced = false;  // the handler gave back another copy
};

class TcpRedirectTest : public ClassifyTest {
 protected:
  static constexpr USHORT kSpecialPort = 4433;

  void SetUp() override {
    ClassifyTest::SetUp();
    SetTable({});
  }

  void TearDown() override {
    // Held segments go back with their records, as an unbind would.
    if (adapter_ != nullptr) {
      RecursiveLockAcquire(&adapter_->Lock);
      FilterClearEntries(adapter_);
      RecursiveLockRelease(&adapter_->Lock);
    }
    ClassifyTest::TearDown();
  }

  // Runs the handler on the turned-around copy of the segment, under the
  // adapter's Lock; a copy not held is given back as the packet copy would.
  Outcome Run(const Seg& s) { return RunFrame(Build(s)); }

  // The agent's SIC record: segments to kAgent:50000 go to the local server
  // 192.168.7.7:6000 as if from 10.0.0.5:5000.
  FILTER* AddRegisteredEndpoint() {
    FILTER sic = {};
    sic.Protocol = sic.EntryProtocol = 6;
    sic.SrcIpAddr = Addr("10.0.0.5");
    sic.DstIpAddr = Addr("192.168.7.7");
    sic.SrcPort = htons(5000);
    sic.DstPort = htons(6000);
    sic.SIC_IP = Addr(kAgent);
    sic.SIC_PORT = htons(50000);
    sic.Flags = FILTER_SIC;
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* record = FilterAddEntry(adapter_, &sic);
    RecursiveLockRelease(&adapter_->Lock);
    return record;
  }

  Outcome RunFrame(const Bytes& original) {
    Outcome out;
    Bytes frame = TurnAround(original);
    QZPACKET* copy = PluginPacket(adapter_, frame);
    if (copy == nullptr) {
      ADD_FAILURE() << "no copy";
      return out;
    }
    QZPACKET* first = copy;
    // The send hook's reference: the adapter outlives an unbind meanwhile.
    ADAPTER* adapter = adapter_;
    AdapterReference(adapter);
    RecursiveLockAcquire(&adapter->Lock);
    PUCHAR slice = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer;
    out.action = FilterTcpPayload(adapter, &copy, slice, static_cast<ULONG>(frame.size()), 14, 20);
    out.replaced = copy != first;
    out.frame = CopyBytes(copy);
    if (out.action != FilterActionQueued) ReleaseOwnFrame(adapter, copy);
    RecursiveLockRelease(&adapter->Lock);
    AdapterDereference(adapter);
    hostsim::Flush();  // what the handler indicated comes back, as after a send
    return out;
  }

  // The connection record of A:a -> D:d, searched as the table does.
  FILTER* Connection(const char* a, uint16_t aport, const char* d, uint16_t dport) {
    FILTER key = {};
    key.SrcIpAddr = Addr(a);
    key.DstIpAddr = Addr(d);
    key.SrcPort = htons(aport);
    key.DstPort = htons(dport);
    key.Flags = FILTER_MATCH_TUPLE;
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* f = FilterSearch(adapter_, &key);
    RecursiveLockRelease(&adapter_->Lock);
    return f;
  }

  FILTER* Opened(uint16_t aport = 999, const char* d = "192.168.1.10", uint16_t dport = 80) {
    Seg syn;
    syn.sport = aport;
    syn.dst = d;
    syn.dport = dport;
    EXPECT_EQ(Run(syn).action, static_cast<ULONG>(FilterActionQueued));
    return Connection("10.0.0.5", aport, d, dport);
  }

  // The agent's answer as far as this handler cares: no longer pending,
  // the held segments dropped here (the control channel sends them on).
  void Answer(FILTER* f) {
    RecursiveLockAcquire(&adapter_->Lock);
    FilterRemovePackets(adapter_, f);
    f->Flags &= ~static_cast<ULONG>(FILTER_PENDING);
    RecursiveLockRelease(&adapter_->Lock);
  }

  // An answered connection of 10.0.0.5:999 to 192.168.1.10:80.
  FILTER* Answered(uint16_t aport = 999) {
    FILTER* f = Opened(aport);
    if (f != nullptr) Answer(f);
    return f;
  }

  // A segment of the proxy to connection F's handle.
  static Seg FromProxy(const FILTER* f, uint8_t flags) {
    Seg s;
    s.src = "10.0.0.5";
    s.sport = kFilterPort;
    s.dst = kAgent;
    s.dport = ntohs(f->ProxyPort);
    s.flags = flags;
    return s;
  }

  static size_t Held(const FILTER* f) {
    size_t n = 0;
    for (QZPACKET* p = f->PendingHead; p != nullptr; p = HostField<QZPACKET*>(p, QzLayoutNextPacket)) n++;
    return n;
  }
  static Bytes HeldFrame(const FILTER* f) { return CopyBytes(f->PendingHead); }

  // The types of the control messages indicated since the last call, in
  // order: UDP from ControlPort, the type at byte 16 of the body.
  std::vector<int> Messages() {
    std::vector<int> types;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) {
      const frames::Decoded d = frames::Decode(e.frame);
      if (!d.udp || d.udp->srcPort != kControlPort || e.frame.size() < 42 + 18) continue;
      types.push_back(e.frame[42 + 16] | e.frame[42 + 17] << 8);
    }
    hostsim::ClearEvents();
    return types;
  }

  // A fresh adapter eth0 (the last one unbound).
  void LoadAgain() {
    if (adapter_ == nullptr) {
      hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
      hostsim::Flush();
      adapter_ = AdapterOf("eth0");
    }
    ASSERT_NE(adapter_, nullptr);
  }
};

// The first SYN gets a record, pending with its handle, and is held already
// rewritten for the proxy.
TEST_F(TcpRedirectTest, FirstSynIsHeldOnANewPendingRecordRewrittenForTheProxy) {
  Seg syn;
  syn.options = {2, 4, 5, 0xB4};  // MSS 1460
  hostsim::ClearEvents();
  Outcome out = Run(syn);
  ASSERT_EQ(out.action, static_cast<ULONG>(FilterActionQueued));
  EXPECT_EQ(Messages(), std::vector<int>{0});
  FILTER* f = Connection("10.0.0.5", 999, "192.168.1.10", 80);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Flags & FILTER_PENDING);
  EXPECT_EQ(f->Handle, f->ProxyPort);
  EXPECT_EQ(f->SIC_IP, 0u);
  EXPECT_EQ(f->AckNumber, 0u);
  EXPECT_EQ(f->EndSeqNumber, htonl(1000));
  // LocalMac is the application's, RemoteMac the far side's.
  EXPECT_EQ(f->LocalMac[5], 0x01);
  EXPECT_EQ(f->RemoteMac[5], 0x09);
  ASSERT_EQ(Held(f), 1u);
  EXPECT_FRAME(HeldFrame(f), Ethernet(Src("02:00:00:00:00:09"), Dst("02:00:00:00:00:01")),
               Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(44)),
               Tcp(SrcPort(ntohs(f->ProxyPort)), DstPort(kFilterPort), Flags("S"), Seq(1000)), ChecksumsValid());
}

// Each segment of an answered connection, and what reaches the stack.
TEST_F(TcpRedirectTest, SegmentsOfAnAnsweredConnectionAreRewrittenBothWays) {
  FILTER* f = Answered();
  ASSERT_NE(f, nullptr);
  f->ReturnTos = 0x28;
  const uint16_t h = ntohs(f->ProxyPort);
  struct Row {
    const char* why;
    Seg seg;
    Check addresses;
    Check ports;
    uint8_t tos;
  };
  Seg appData;
  appData.flags = kAck | kPsh;
  appData.payload = Bytes(101, 'x');  // odd: the last byte pads the sum
  appData.ack = 5555;
  Seg padded = appData;
  padded.payload = {'h', 'i'};
  padded.padTo = 60;  // link padding after the IPv4 total length
  Seg synAck = FromProxy(f, kSyn | kAck);
  synAck.tos = 0x10;  // the proxy's TOS gives way to ReturnTos
  Seg proxyData = FromProxy(f, kAck | kPsh);
  proxyData.payload = Bytes(1400, 'y');
  Seg proxyPadded = FromProxy(f, kAck);
  proxyPadded.padTo = 60;
  const std::vector<Row> rows = {
      {"data from the application goes to the proxy", appData, Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(141)),
       Tcp(SrcPort(h), DstPort(kFilterPort), Flags("AP"), Ack(5555)), 0},
      {"a padded frame is summed over its IPv4 length only", padded, Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(42)),
       Tcp(SrcPort(h), DstPort(kFilterPort)), 0},
      {"the proxy's SYN-ACK reaches the application from D:d with ReturnTos", synAck,
       Ipv4(Src("192.168.1.10"), Dst("10.0.0.5"), Length(40)), Tcp(SrcPort(80), DstPort(999), Flags("SA")), 0x28},
      {"the proxy's data likewise", proxyData, Ipv4(Src("192.168.1.10"), Dst("10.0.0.5"), Length(1440)),
       Tcp(SrcPort(80), DstPort(999), Flags("AP")), 0x28},
      {"the proxy's padded ACK", proxyPadded, Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")),
       Tcp(SrcPort(80), DstPort(999), Flags("A")), 0x28},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Outcome out = Run(row.seg);
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_FALSE(out.replaced);
    EXPECT_FRAME(out.frame, row.addresses, row.ports, ChecksumsValid(), Payload(row.seg.payload));
    EXPECT_EQ(TosOf(out.frame), row.tos);
  }
}

// The application's TOS is remembered on the record and kept towards the
// proxy; the agent's gateway on its special port keeps its own address.
TEST_F(TcpRedirectTest, SourceTowardsTheProxyIsTheAgentUnlessTheGatewaysSpecialPort) {
  MacBlock.RealVpnGatewayIpAddr = Addr("192.168.1.1");
  MacBlock.SpecialProxyPort = htons(kSpecialPort);
  struct Row {
    const char* why;
    const char* dst;
    uint16_t dport;
    uint8_t tos;
    const char* source;
  } rows[] = {
      {"an ordinary destination", "192.168.1.10", 80, 0, kAgent},
      {"the gateway on its special port keeps its address", "192.168.1.1", kSpecialPort, 0, "192.168.1.1"},
      {"the gateway on another port does not", "192.168.1.1", 80, 0, kAgent},
      {"another address on the special port does not", "192.168.1.10", kSpecialPort, 0, kAgent},
      {"a TOS byte is kept and remembered", "192.168.1.20", 80, 0xB8, kAgent},
  };
  uint16_t aport = 2000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Seg syn;
    syn.sport = ++aport;
    syn.dst = row.dst;
    syn.dport = row.dport;
    syn.tos = row.tos;
    hostsim::ClearEvents();
    ASSERT_EQ(Run(syn).action, static_cast<ULONG>(FilterActionQueued));
    // A new TOS byte is told to the agent after the announcement.
    EXPECT_EQ(Messages(), (row.tos != 0 ? std::vector<int>{0, 11} : std::vector<int>{0}));
    FILTER* f = Connection("10.0.0.5", aport, row.dst, row.dport);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Tos, row.tos);
    EXPECT_FRAME(HeldFrame(f), Ipv4(Src(row.source), Dst("10.0.0.5")), Tcp(DstPort(kFilterPort)), ChecksumsValid());
    EXPECT_EQ(TosOf(HeldFrame(f)), row.tos);
  }
}

// A SYN repeated before the agent answers is dropped; the first stays held.
// Once answered, a SYN of the connection goes through.
TEST_F(TcpRedirectTest, RepeatedSynOfAPendingRecordIsDropped) {
  FILTER* f = Opened();
  ASSERT_NE(f, nullptr);
  const Bytes first = HeldFrame(f);
  Seg again;
  again.seq = 7777;
  EXPECT_EQ(Run(again).action, static_cast<ULONG>(FilterActionReject));
  EXPECT_EQ(Held(f), 1u);
  EXPECT_EQ(HeldFrame(f), first);
  Answer(f);
  EXPECT_EQ(Run(again).action, static_cast<ULONG>(FilterActionIndicate));
}

// Segments of connections the driver does not know.
TEST_F(TcpRedirectTest, UnknownConnectionsPassOrAreResetWithTheResetOption) {
  struct Row {
    const char* why;
    uint8_t flags;
    bool resetOption;
    ULONG action;
    uint32_t resetAck;  // the reset acknowledges the byte and a FIN
  } rows[] = {
      {"data of an unknown connection passes", kAck | kPsh, false, FilterActionPassthru, 0},
      {"a FIN of an unknown connection passes", kAck | kFin, false, FilterActionPassthru, 0},
      {"with the reset option data is dropped", kAck | kPsh, true, FilterActionReject, 1001},
      {"with the reset option a FIN is dropped, its FIN counted", kAck | kFin, true, FilterActionReject, 1002},
      {"a SYN-ACK of an unknown connection passes", kSyn | kAck, false, FilterActionPassthru, 0},
      {"even with the reset option", kSyn | kAck, true, FilterActionPassthru, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    MacBlock.FilterOptions = row.resetOption ? SubnetFlagResetUnknown : 0;
    Seg s;
    s.sport = 3000;
    s.flags = row.flags;
    s.payload = {'z'};
    s.ack = 4242;
    hostsim::ClearEvents();
    EXPECT_EQ(Run(s).action, row.action);
    EXPECT_EQ(Connection("10.0.0.5", 3000, "192.168.1.10", 80), nullptr);
    // The reset answers as D:d, where the segment left off.
    const std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
    if (row.action == FilterActionReject) {
      ASSERT_EQ(up.size(), 1u);
      EXPECT_FRAME(up[0].frame, Ethernet(Src("02:00:00:00:00:09"), Dst("02:00:00:00:00:01")),
                   Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")),
                   Tcp(SrcPort(80), DstPort(3000), Flags("RA"), Seq(4242), Ack(row.resetAck)), ChecksumsValid());
    } else {
      EXPECT_TRUE(up.empty());
    }
  }
  MacBlock.FilterOptions = 0;
}

// A segment from the proxy to a handle that names no record is dropped.
TEST_F(TcpRedirectTest, ProxySegmentToAnUnknownHandleIsDropped) {
  Seg s;
  s.sport = kFilterPort;
  s.dst = kAgent;
  s.dport = 12345;
  s.flags = kAck;
  km::DebugClear();
  EXPECT_EQ(Run(s).action, static_cast<ULONG>(FilterActionReject));
  bool said = false;
  for (const std::string& line : km::DebugRecords()) {
    said |= line.rfind("FilterTcpPayload:", 0) == 0 &&
            line.find(": No match on filtered port: SPORT=9000, DPORT=12345, Protocol=6\n") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

// A FIN from each side closes the connection; the record stays for ageing
// unless it was still pending, when it leaves at once.
TEST_F(TcpRedirectTest, FinFromEachSideClosesTheRecord) {
  struct Row {
    const char* why;
    bool answered;
    bool proxyFirst;
  } rows[] = {
      {"application first", true, false},
      {"proxy first", true, true},
      {"still pending: removed", false, false},
  };
  uint16_t aport = 4000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FILTER* f = Opened(++aport);
    ASSERT_NE(f, nullptr);
    if (row.answered) Answer(f);
    Seg appFin;
    appFin.sport = aport;
    appFin.flags = kFin | kAck;
    const Seg proxyFin = FromProxy(f, kFin | kAck);
    const Seg firstFin = row.proxyFirst ? proxyFin : appFin;
    const Seg secondFin = row.proxyFirst ? appFin : proxyFin;

    Outcome first = Run(firstFin);
    if (row.answered) {
      EXPECT_EQ(first.action, static_cast<ULONG>(FilterActionIndicate));
      EXPECT_EQ(f->CloseState, row.proxyFirst ? FILTER_CLOSE_PROXY : FILTER_CLOSE_APPLICATION);
      EXPECT_FALSE(f->Flags & FILTER_CLOSED);
    } else {
      // Pending, the FIN is held behind the SYN.
      EXPECT_EQ(first.action, static_cast<ULONG>(FilterActionQueued));
      EXPECT_EQ(Held(f), 2u);
    }
    Outcome second = Run(secondFin);
    EXPECT_EQ(second.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_FRAME(second.frame, Tcp(Flags("FA")), ChecksumsValid());
    FILTER* after = Connection("10.0.0.5", aport, "192.168.1.10", 80);
    if (row.answered) {
      ASSERT_EQ(after, f);
      EXPECT_EQ(f->CloseState, FILTER_CLOSE_APPLICATION | FILTER_CLOSE_PROXY);
      EXPECT_TRUE(f->Flags & FILTER_CLOSED);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
}

// An RST from either side closes the record at once.
TEST_F(TcpRedirectTest, RstFromEitherSideClosesTheRecord) {
  for (bool fromProxy : {false, true}) {
    SCOPED_TRACE(fromProxy ? "from the proxy" : "from the application");
    const uint16_t aport = fromProxy ? 5001 : 5002;
    FILTER* f = Answered(aport);
    ASSERT_NE(f, nullptr);
    Seg rst;
    rst.sport = aport;
    rst.flags = kRst | kAck;
    Outcome out = Run(fromProxy ? FromProxy(f, kRst | kAck) : rst);
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_FRAME(out.frame, Tcp(Flags("RA")), ChecksumsValid());
    EXPECT_TRUE(f->Flags & FILTER_CLOSED);
    EXPECT_EQ(f->CloseState, 0);
  }
}

// The proxy opens a closed connection again with a SYN: the record is
// pending once more (closed still set) and holds that SYN.
TEST_F(TcpRedirectTest, ClosedRecordIsAnnouncedAgainOnTheProxysNewSyn) {
  FILTER* f = Answered();
  ASSERT_NE(f, nullptr);
  f->Flags |= FILTER_CLOSED;
  MacBlock.EnTcpOpts = 1;
  Seg syn = FromProxy(f, kSyn);
  syn.options = {2, 4, 5, 0x78, 1, 3, 3, 7};  // MSS 1400, NOP, window scale 7
  hostsim::ClearEvents();
  Outcome out = Run(syn);
  MacBlock.EnTcpOpts = 0;
  EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionQueued));
  // Removed and new again, as the agent hears it.
  EXPECT_EQ(Messages(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(f->Flags & FILTER_PENDING);
  EXPECT_TRUE(f->Flags & FILTER_CLOSED);
  ASSERT_EQ(Held(f), 1u);
  EXPECT_FRAME(HeldFrame(f), Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")), Tcp(SrcPort(80), DstPort(999), Flags("S")),
               ChecksumsValid());
}

// With EnTcpOpts and options saved on the record, the proxy's SYN-ACK is
// replaced by a copy with those options merged in, whose lengths and sums
// hold; without either, or on other segments, it goes as it came.
TEST_F(TcpRedirectTest, ProxysSynAckTakesTheSavedOptions) {
  // MSS 1460, NOP, window scale 2, NOP, NOP, SACK permitted.
  const Bytes proxyOptions = {2, 4, 5, 0xB4, 1, 3, 3, 2, 1, 1, 4, 2};
  struct Row {
    const char* why;
    bool enabled;
    bool saved;
    uint8_t flags;
    bool merged;
  } rows[] = {
      {"merged: MSS and window scale overwritten", true, true, kSyn | kAck, true},
      {"not enabled", false, true, kSyn | kAck, false},
      {"nothing saved on the record", true, false, kSyn | kAck, false},
      {"only a SYN-ACK is merged", true, true, kAck, false},
  };
  uint16_t aport = 7000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FILTER* f = Answered(++aport);
    ASSERT_NE(f, nullptr);
    const Bytes saved = {2, 4, 5, 0x78, 3, 3, 7};  // MSS 1400, window scale 7
    if (row.saved) {
      std::memcpy(f->TcpOptions, saved.data(), saved.size());
      f->TcpOptionsLen = static_cast<USHORT>(saved.size());
    }
    MacBlock.EnTcpOpts = row.enabled ? 1 : 0;
    Seg synAck = FromProxy(f, row.flags);
    synAck.options = proxyOptions;
    synAck.payload = row.flags & kSyn ? Bytes{} : Bytes{'d', 'a', 't', 'a'};
    Outcome out = Run(synAck);
    MacBlock.EnTcpOpts = 0;
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_EQ(out.replaced, row.merged);
    EXPECT_FRAME(out.frame, Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")), Tcp(SrcPort(80), DstPort(aport)),
                 ChecksumsValid(), Payload(synAck.payload));
    const frames::Decoded d = frames::Decode(out.frame);
    ASSERT_TRUE(d.tcp.has_value());
    const Bytes options(out.frame.begin() + 54, out.frame.begin() + 34 + static_cast<long>(d.tcp->headerSize));
    // Compacted (NOPs gone), then each saved option over its kind, padded.
    const Bytes want = row.merged ? Bytes{2, 4, 5, 0x78, 3, 3, 7, 4, 2, 1, 1, 0} : proxyOptions;
    EXPECT_EQ(options, want);
    EXPECT_EQ(d.ipv4->totalLength, 20 + d.tcp->headerSize + synAck.payload.size());
    EXPECT_EQ(out.frame.size(), 14 + d.ipv4->totalLength);
  }
}

// When the merged copy cannot be made (no descriptor left), the SYN-ACK
// goes up as it came, and says so under bit 0x200.
TEST_F(TcpRedirectTest, SynAckGoesUnmergedWhenNoCopyCanBeMade) {
  FILTER* f = Answered();
  ASSERT_NE(f, nullptr);
  f->TcpOptions[0] = 2;
  f->TcpOptions[1] = 4;
  f->TcpOptions[2] = 5;
  f->TcpOptions[3] = 0x78;
  f->TcpOptionsLen = 4;
  Seg synAck = FromProxy(f, kSyn | kAck);
  synAck.options = {2, 4, 5, 0xB4};
  const Bytes frame = TurnAround(Build(synAck));
  QZPACKET* copy = PluginPacket(adapter_, frame);
  ASSERT_NE(copy, nullptr);
  QZPACKET* first = copy;
  std::vector<COALESCE_DESC*> taken;
  RecursiveLockAcquire(&adapter_->Lock);
  while (COALESCE_DESC* d = AdapterTakeDescriptor(adapter_)) taken.push_back(d);
  MacBlock.EnTcpOpts = 1;
  SetDebugFlags(DBG_FILTER);
  km::DebugClear();
  PUCHAR slice = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer;
  const ULONG action = FilterTcpPayload(adapter_, &copy, slice, static_cast<ULONG>(frame.size()), 14, 20);
  SetDebugFlags(0);
  MacBlock.EnTcpOpts = 0;
  for (COALESCE_DESC* d : taken) PushQueueAtTail(&adapter_->CoalesceFreeQueue, d);
  EXPECT_EQ(action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_EQ(copy, first);
  const Bytes out = CopyBytes(copy);
  ReleaseOwnFrame(adapter_, copy);
  RecursiveLockRelease(&adapter_->Lock);
  EXPECT_TRUE(Printed("FilterCopyPacket failed"));
  EXPECT_FRAME(out, Ipv4(Src("192.168.1.10"), Length(44)), Tcp(SrcPort(80), DstPort(999), Flags("SA")),
               ChecksumsValid());
  EXPECT_EQ(out[54 + 3], 0xB4);  // the proxy's own MSS
}

// The handler's lines, each under its bit and only then.
TEST_F(TcpRedirectTest, TracesComeUnderTheirDebugBits) {
  FILTER* f = Answered();
  ASSERT_NE(f, nullptr);
  Seg data;
  data.flags = kAck;
  data.seq = 0x01020304;
  Seg rst = data;
  rst.flags = kRst | kAck;
  struct Row {
    const char* why;
    Seg seg;
    ULONG bits;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"the sequence number as stored, read little-endian", data, DBG_TCPSEQ, "KSV sn=0x04030201"},
      {"the source towards the proxy", data, DBG_FILTER, "Using 0x010010AC as SrcIPAddr.\n"},  // 172.16.0.1 as stored
      {"an RST closing", rst, DBG_FILTER, "TCP connection closing: SPORT=999, DPORT=80, Flags=0x14\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    for (ULONG bits : {row.bits, static_cast<ULONG>(0)}) {
      SetDebugFlags(bits);
      km::DebugClear();
      Run(row.seg);
      SetDebugFlags(0);
      bool found = false;
      for (const std::string& line : km::DebugRecords()) {
        found |= line == row.line || line.ends_with(row.line);
      }
      EXPECT_EQ(found, bits != 0) << row.line;
    }
  }
}

// A record the agent registered (SIC): a bare SYN to it is forwarded where
// the record says and leaves a reverse record, by which the answer comes
// back; a FIN from each side closes both.
TEST_F(TcpRedirectTest, RegisteredEndpointForwardsAndMapsTheAnswersBack) {
  FILTER* s = AddRegisteredEndpoint();
  ASSERT_NE(s, nullptr);

  Seg syn;
  syn.sport = 40000;
  syn.dst = kAgent;
  syn.dport = 50000;
  Outcome out = Run(syn);
  EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_FRAME(out.frame, Ipv4(Src("192.168.7.7"), Dst("10.0.0.5")), Tcp(SrcPort(5000), DstPort(6000), Flags("S")),
               ChecksumsValid());

  FILTER key = {};
  key.SIC_IP = Addr("192.168.7.7");
  key.SIC_PORT = htons(5000);
  key.SIC_LocalSvrPort = htons(6000);
  key.Flags = FILTER_SIC;
  RecursiveLockAcquire(&adapter_->Lock);
  FILTER* r = FilterSearch(adapter_, &key);
  RecursiveLockRelease(&adapter_->Lock);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r, s);
  EXPECT_FALSE(r->Flags & FILTER_PENDING);
  EXPECT_EQ(r->ProxyPort, 0);
  EXPECT_EQ(r->SrcPort, htons(50000));
  EXPECT_EQ(r->DstPort, htons(40000));

  // The local server at 6000 answers 192.168.7.7:5000.
  Seg answer;
  answer.sport = 6000;
  answer.dst = "192.168.7.7";
  answer.dport = 5000;
  answer.flags = kSyn | kAck;
  out = Run(answer);
  EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_FRAME(out.frame, Ipv4(Src(kAgent), Dst("10.0.0.5")), Tcp(SrcPort(50000), DstPort(40000), Flags("SA")),
               ChecksumsValid());

  // Only a bare SYN makes a reverse record: data to the endpoint does not.
  Seg data = syn;
  data.flags = kAck | kPsh;
  data.payload = {'q'};
  EXPECT_EQ(Run(data).action, static_cast<ULONG>(FilterActionIndicate));

  Seg appFin = syn;
  appFin.flags = kFin | kAck;
  EXPECT_EQ(Run(appFin).action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_FALSE(s->Flags & FILTER_CLOSED);
  EXPECT_FALSE(r->Flags & FILTER_CLOSED);
  Seg serverFin = answer;
  serverFin.flags = kFin | kAck;
  EXPECT_EQ(Run(serverFin).action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_TRUE(s->Flags & FILTER_CLOSED);
  EXPECT_TRUE(r->Flags & FILTER_CLOSED);
}

// An RST through a registered endpoint closes the record and its partner
// at once, and says so under bit 0x200.
TEST_F(TcpRedirectTest, RstThroughARegisteredEndpointClosesBothRecords) {
  FILTER* s = AddRegisteredEndpoint();
  ASSERT_NE(s, nullptr);
  Seg syn;
  syn.sport = 40000;
  syn.dst = kAgent;
  syn.dport = 50000;
  ASSERT_EQ(Run(syn).action, static_cast<ULONG>(FilterActionIndicate));
  Seg rst = syn;
  rst.flags = kRst | kAck;
  SetDebugFlags(DBG_FILTER);
  km::DebugClear();
  Outcome out = Run(rst);
  SetDebugFlags(0);
  EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_FRAME(out.frame, Tcp(SrcPort(5000), DstPort(6000), Flags("RA")), ChecksumsValid());
  EXPECT_TRUE(s->Flags & FILTER_CLOSED);
  // The reverse record made by the SYN: 10.0.0.5:50000 -> 172.16.0.1:40000.
  EXPECT_TRUE(Printed("Filter RST 0a000005:50000 --> ac100001:40000  SIC_IP c0a80707,SIC_PORT 5000,"
                      "SIC_LocalSvrPort 6000,Handle 0 Close state 0"));
  FILTER key = {};
  key.SIC_IP = Addr("192.168.7.7");
  key.SIC_PORT = htons(5000);
  key.Flags = FILTER_SIC;
  RecursiveLockAcquire(&adapter_->Lock);
  FILTER* r = FilterSearch(adapter_, &key);
  RecursiveLockRelease(&adapter_->Lock);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Flags & FILTER_CLOSED);
}

// Segments whose lengths do not hold together are dropped and leave no
// record; nothing is read past the frame.
TEST_F(TcpRedirectTest, MalformedSegmentsAreDroppedWithoutARecord) {
  const Bytes good = Build(Seg{});
  struct Row {
    const char* why;
    size_t at;
    uint8_t value;
    size_t cut;  // bytes taken off the end
  } rows[] = {
      {"a data offset past the segment", 46, 0xF0, 0},
      {"a data offset below 20 bytes", 46, 0x40, 0},
      {"a total length past the frame", 17, 0xFF, 0},
      {"a total length shorter than the headers", 17, 30, 0},
      {"a frame cut inside the TCP header", 0, 0, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Bytes bad = good;
    if (row.cut == 0) bad[row.at] = row.value;
    bad.resize(bad.size() - row.cut);
    km::DebugClear();
    EXPECT_EQ(RunFrame(bad).action, static_cast<ULONG>(FilterActionReject));
    EXPECT_EQ(Connection("10.0.0.5", 999, "192.168.1.10", 80), nullptr);
  }
}

// The adapter unbinds while the stack takes a message the handler sends
// about the record: the tables are cleared under it, so the segment is
// neither held on the gone record nor sent, and its descriptor comes back.
TEST_F(TcpRedirectTest, UnbindDuringAMessageLeavesNothingHeld) {
  enum class Message { Announcement, TosChange, Reannouncement };
  struct Row {
    const char* why;
    Message message;
  } rows[] = {
      {"unbound while the new record is announced", Message::Announcement},
      {"unbound while a TOS change is told", Message::TosChange},
      {"unbound while a closed record is told removed, before it is new again", Message::Reannouncement},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    LoadAgain();
    Seg s;
    s.tos = 0x20;
    s.flags = kSyn;
    if (row.message != Message::Announcement) {
      FILTER* f = Answered();
      ASSERT_NE(f, nullptr);
      s.flags = kAck;
      if (row.message == Message::Reannouncement) {
        f->Flags |= FILTER_CLOSED;
        s = FromProxy(f, kSyn);
      }
    }
    Outcome out = RunUnbindingAtFirstUp([&] { return Run(s); });
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionReject));
    // The table gives no record for an add whose record went meanwhile.
    EXPECT_EQ(Printed("failed to add port filter\n"), row.message == Message::Announcement);
    // Once the record has gone nothing more is said about it.
    EXPECT_EQ(Messages().size(), 1u);
    ExpectUnbound();
  }
}

// Unbinding and unloading with SYNs held on pending records: the records go,
// and with them every held descriptor (the fixtures count all 2000 back).
TEST_F(TcpRedirectTest, UnbindWithHeldSynsGivesEveryDescriptorBack) {
  for (uint16_t aport = 6000; aport < 6010; aport++) ASSERT_NE(Opened(aport), nullptr);
  hostsim::Flush();  // the announcements come back
  EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES - 10));
  EXPECT_TRUE(hostsim::RemoveBinding("eth0"));
  hostsim::Flush();
  EXPECT_EQ(AdapterOf("eth0"), nullptr);
  adapter_ = nullptr;
}

TEST_F(TcpRedirectTest, UnloadWithHeldSynsGivesEveryDescriptorBack) {
  for (uint16_t aport = 6000; aport < 6010; aport++) ASSERT_NE(Opened(aport), nullptr);
  hostsim::Flush();
  SetTable({});
  Unload();
  adapter_ = nullptr;
}

// Through the send hook: a row tunnels TCP to 192.168.1.0/24 port 80.
class TcpEndToEndTest : public TcpRedirectTest {
 protected:
  void SetUp() override {
    TcpRedirectTest::SetUp();
    SetTable({Row(Addr("192.168.1.0"), Addr("255.255.255.0"), 6, 80, SubnetFlagPort)});
  }

  // The agent's answer for handle H: a datagram from its ControlPort.
  static Bytes AgentAnswer(uint16_t handle) {
    CONTROL_MESSAGE m = {};
    m.Type = CONTROL_PORT_MATCHED;
    m.Protocol = 6;
    m.Handle = handle;
    frames::FrameFields f;
    f.eth.src = {0x02, 0, 0, 0, 0, 0x01};
    f.eth.dst = {0x02, 0xAA, 0, 0, 0, 0x01};
    f.ipv4 = frames::Ipv4Fields{};
    f.ipv4->src = {10, 0, 0, 5};
    f.ipv4->dst = {172, 16, 0, 1};
    f.transport = frames::UdpFields{kControlPort, kControlPort, {}, {}};
    const auto* body = reinterpret_cast<const uint8_t*>(&m);
    f.payload.assign(body, body + sizeof(m));
    return frames::Build(f);
  }

  // Sends a frame from the local stack; returns the TCP frames that went
  // up the stack because of it.
  static std::vector<Bytes> SendUp(const Bytes& frame, bool* consumed = nullptr) {
    hostsim::ClearEvents();
    const hostsim::SendResult r = hostsim::Send("eth0", frame);
    if (consumed != nullptr) *consumed = r.consumed;
    std::vector<Bytes> up;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) {
      if (frames::Decode(e.frame).tcp) up.push_back(e.frame);
    }
    return up;
  }
};

// One connection from its SYN to its FINs: held until the agent answers,
// then each segment reaches the other side rewritten, with right sums.
TEST_F(TcpEndToEndTest, AConnectionReachesTheProxyAndItsAnswersTheApplication) {
  bool consumed = false;
  Seg syn;
  EXPECT_TRUE(SendUp(Build(syn), &consumed).empty());
  EXPECT_TRUE(consumed);
  FILTER* f = Connection("10.0.0.5", 999, "192.168.1.10", 80);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Flags & FILTER_PENDING);
  const uint16_t h = ntohs(f->ProxyPort);

  std::vector<Bytes> up = SendUp(AgentAnswer(h), &consumed);
  EXPECT_TRUE(consumed);
  EXPECT_FALSE(f->Flags & FILTER_PENDING);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FRAME(up[0], Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(40)),
               Tcp(SrcPort(h), DstPort(kFilterPort), Flags("S"), Seq(1000)), ChecksumsValid());

  Seg appAck;
  appAck.flags = kAck;
  Seg appData = appAck;
  appData.flags = kAck | kPsh;
  appData.payload = Bytes(300, 'a');
  Seg appFin = appAck;
  appFin.flags = kFin | kAck;
  struct Row {
    const char* why;
    Seg seg;
    Check addresses;
    Check ports;
    const char* flags;
  };
  const std::vector<Row> rows = {
      {"the proxy's SYN-ACK", FromProxy(f, kSyn | kAck), Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")),
       Tcp(SrcPort(80), DstPort(999)), "SA"},
      {"the application's ACK", appAck, Ipv4(Src(kAgent), Dst("10.0.0.5")), Tcp(SrcPort(h), DstPort(kFilterPort)),
       "A"},
      {"the application's data", appData, Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(340)),
       Tcp(SrcPort(h), DstPort(kFilterPort)), "AP"},
      {"the proxy's data", [&] {
         Seg s = FromProxy(f, kAck | kPsh);
         s.payload = Bytes(500, 'p');
         return s;
       }(),
       Ipv4(Src("192.168.1.10"), Dst("10.0.0.5"), Length(540)), Tcp(SrcPort(80), DstPort(999)), "AP"},
      {"the application's FIN", appFin, Ipv4(Src(kAgent)), Tcp(SrcPort(h), DstPort(kFilterPort)), "FA"},
      {"the proxy's FIN", FromProxy(f, kFin | kAck), Ipv4(Src("192.168.1.10")), Tcp(SrcPort(80), DstPort(999)),
       "FA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    up = SendUp(Build(row.seg), &consumed);
    EXPECT_TRUE(consumed);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FRAME(up[0], row.addresses, row.ports, Tcp(Flags(row.flags)), ChecksumsValid(), Payload(row.seg.payload));
  }
  EXPECT_TRUE(f->Flags & FILTER_CLOSED);
  EXPECT_EQ(f->CloseState, FILTER_CLOSE_APPLICATION | FILTER_CLOSE_PROXY);
}

// An RST of an answered connection reaches the other side and closes it.
TEST_F(TcpEndToEndTest, AnRstReachesTheProxyAndClosesTheConnection) {
  Seg syn;
  syn.sport = 1234;
  SendUp(Build(syn));
  FILTER* f = Connection("10.0.0.5", 1234, "192.168.1.10", 80);
  ASSERT_NE(f, nullptr);
  const uint16_t h = ntohs(f->ProxyPort);
  ASSERT_EQ(SendUp(AgentAnswer(h)).size(), 1u);
  Seg rst = syn;
  rst.flags = kRst | kAck;
  std::vector<Bytes> up = SendUp(Build(rst));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FRAME(up[0], Ipv4(Src(kAgent), Dst("10.0.0.5")), Tcp(SrcPort(h), DstPort(kFilterPort), Flags("RA")),
               ChecksumsValid());
  EXPECT_TRUE(f->Flags & FILTER_CLOSED);
}

// Connections on two threads while a third takes the link down and up,
// which clears the table under them (during their announcements, answers
// and indications too). Whatever each connection comes to, nothing is
// lost: the fixtures find every descriptor, packet and block back. Run
// under ThreadSanitizer by the test script.
TEST_F(TcpEndToEndTest, ConnectionsWhileTheLinkClearsTheTable) {
  constexpr int kConnections = 40;
  std::atomic<int> running{2};
  auto handleOf = [&](uint16_t aport) {
    FILTER key = {};
    key.SrcIpAddr = Addr("10.0.0.5");
    key.DstIpAddr = Addr("192.168.1.10");
    key.SrcPort = htons(aport);
    key.DstPort = htons(80);
    key.Flags = FILTER_MATCH_TUPLE;
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* f = FilterSearch(adapter_, &key);
    const uint16_t h = f != nullptr ? ntohs(f->ProxyPort) : 0;
    RecursiveLockRelease(&adapter_->Lock);
    return h;
  };
  auto connections = [&](uint16_t first) {
    for (uint16_t aport = first; aport < first + kConnections; aport++) {
      Seg syn;
      syn.sport = aport;
      hostsim::Send("eth0", Build(syn));
      const uint16_t h = handleOf(aport);
      if (h != 0) hostsim::Send("eth0", AgentAnswer(h));
      Seg data = syn;
      data.flags = kAck | kPsh;
      data.payload = {'d'};
      hostsim::Send("eth0", Build(data));
      Seg proxy;
      proxy.src = "10.0.0.5";
      proxy.sport = kFilterPort;
      proxy.dst = kAgent;
      proxy.dport = h;
      proxy.flags = kSyn | kAck;
      if (h != 0) hostsim::Send("eth0", Build(proxy));
      Seg fin = syn;
      fin.flags = kFin | kAck;
      hostsim::Send("eth0", Build(fin));
    }
    running--;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(connections, static_cast<uint16_t>(10000));
  threads.emplace_back(connections, static_cast<uint16_t>(20000));
  threads.emplace_back([&] {
    while (running > 0) {
      hostsim::RaiseStatus("eth0", static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
      hostsim::RaiseStatus("eth0", static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT));
    }
  });
  for (std::thread& t : threads) t.join();
  hostsim::Flush();
}

}  // namespace
}  // namespace vyraim_test
