// Verdicts: the agent's own traffic and liveness, then the table's rows.
#include "classify_fixture.h"

namespace vyraim_test {
namespace {

constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;

frames::FrameFields To(const char* dst, UCHAR protocol, uint16_t dport, uint16_t sport = 40000) {
  return Packet(protocol, dst, dport, sport);
}

const char* Name(ULONG verdict) {
  switch (verdict) {
    case FilterActionReject:
      return "reject";
    case FilterActionProcess:
      return "tunnel";
    case FilterActionPassthru:
      return "pass";
  }
  return "?";
}

struct Case {
  const char* why;
  frames::FrameFields packet;
  ULONG verdict;
};


class ClassifyVerdictTest : public ClassifyTest {
 protected:
  void Expect(const std::vector<SUBNET_FILTER>& rows, const std::vector<Case>& cases) {
    SetTable(rows);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      EXPECT_STREQ(Name(Verdict(c.packet)), Name(c.verdict));
    }
  }
};

TEST_F(ClassifyVerdictTest, SubnetPortRowTunnelsItsPortAndRejectsTheRestOfItsSubnet) {
  const SUBNET_FILTER web = Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort);
  Expect({web}, {
                    {"TCP 80 inside", To("10.1.2.3", kTcp, 80), FilterActionProcess},
                    {"TCP 443 inside: no rule admits it", To("10.1.2.3", kTcp, 443), FilterActionReject},
                    {"UDP 80 inside", To("10.1.2.3", kUdp, 80), FilterActionReject},
                    {"outside the subnet", To("11.0.0.1", kTcp, 80), FilterActionPassthru},
                });
}

TEST_F(ClassifyVerdictTest, ExcludedAddressesPassOrReject) {
  const ULONG excluded = Addr("10.1.1.1");
  const ULONG flags = SubnetFlagPort;
  Expect({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, flags | SubnetFlagExcludePassthru, {excluded})},
         {
             {"excluded, passthru", To("10.1.1.1", kTcp, 80), FilterActionPassthru},
             {"not excluded", To("10.1.1.2", kTcp, 80), FilterActionProcess},
         });
  Expect({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, flags | SubnetFlagExcludeReject, {excluded})},
         {{"excluded, reject", To("10.1.1.1", kTcp, 80), FilterActionReject}});
  // Without an exclusion flag a listed address is just another destination.
  Expect({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, flags, {excluded})},
         {{"listed, no exclusion flag", To("10.1.1.1", kTcp, 80), FilterActionProcess}});
}

TEST_F(ClassifyVerdictTest, DestinationForms) {
  Expect({Row(0, 0, kTcp, 80, SubnetFlagPort)}, {{"0/0 matches all", To("200.1.1.1", kTcp, 80), FilterActionProcess}});
  // Ranges compare in host order.
  const ULONG one = HostAddr("10.0.0.1");
  Expect({Row(one, one, kTcp, 0, SubnetFlagRange | SubnetFlagProtocol)},
         {
             {"the range's one address", To("10.0.0.1", kTcp, 22), FilterActionProcess},
             {"next address", To("10.0.0.2", kTcp, 22), FilterActionPassthru},
         });
  Expect({Row(HostAddr("10.0.0.0"), HostAddr("10.0.1.255"), kTcp, 0, SubnetFlagRange | SubnetFlagProtocol)},
         {
             {"inside a wider range", To("10.0.1.200", kTcp, 22), FilterActionProcess},
             {"past its end", To("10.0.2.0", kTcp, 22), FilterActionPassthru},
         });
  Expect({Row(Addr("10.9.9.9"), 0xFFFFFFFF, kTcp, 22, SubnetFlagHostPort)},
         {
             {"host rule", To("10.9.9.9", kTcp, 22), FilterActionProcess},
             // The host is also the row's destination: its other ports are not admitted.
             {"host rule, other port", To("10.9.9.9", kTcp, 23), FilterActionReject},
         });
  Expect({Row(0xFFFFFFFF, 0xFFFFFFFF, kUdp, 5000, SubnetFlagPort)},
         {{"wildcard row", To("1.2.3.4", kUdp, 5000), FilterActionProcess}});
  Expect({Row(0xFFFFFFFF, 0xFFFFFFFF, kUdp, 5000, SubnetFlagPortReject)},
         {{"wildcard reject", To("1.2.3.4", kUdp, 5000), FilterActionReject}});
}

TEST_F(ClassifyVerdictTest, ForcedRulesWinWhateverFollows) {
  const SUBNET_FILTER rejectDns = Row(0, 0, kUdp, 53, SubnetFlagPortReject);
  Expect({Row(0, 0, kUdp, 53, SubnetFlagForceTunnel), rejectDns},
         {{"forced tunnel before a reject", To("8.8.8.8", kUdp, 53), FilterActionProcess}});
  Expect({Row(0, 0, kTcp, 80, SubnetFlagForcePassthru), Row(0, 0, kTcp, 80, SubnetFlagPort)},
         {{"forced pass before a tunnel", To("8.8.8.8", kTcp, 80), FilterActionPassthru}});
}

TEST_F(ClassifyVerdictTest, ExcludedRangeTurnsATunnelIntoAPass) {
  Expect({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 0, SubnetFlagProtocol),
          Row(HostAddr("10.0.0.100"), HostAddr("10.0.0.200"), kTcp, 0, SubnetFlagExcludedRange | SubnetFlagProtocol)},
         {
             {"in the excluded range", To("10.0.0.150", kTcp, 443), FilterActionPassthru},
             {"outside it", To("10.0.0.50", kTcp, 443), FilterActionProcess},
         });
}

TEST_F(ClassifyVerdictTest, AgentTrafficIsDecidedBeforeTheRows) {
  const SUBNET_FILTER all = Row(0, 0, kUdp, 0, SubnetFlagProtocol);
  const frames::FrameFields fromPassthru = To("10.1.2.3", kUdp, 53, kPassthruPort);
  const frames::FrameFields fromProxy = To("10.1.2.3", kTcp, 40000, kFilterPort);
  const frames::FrameFields fromControl = To("10.1.2.3", kUdp, 40000, kControlPort);
  const frames::FrameFields sicPort = To(kAgent, kTcp, 46780);
  const frames::FrameFields pastSic = To(kAgent, kTcp, 56781);
  Expect({all, Row(0, 0, kTcp, 0, SubnetFlagPortReject)},
         {
             {"UDP from the passthru port", fromPassthru, FilterActionPassthru},
             {"from the proxy's port", fromProxy, FilterActionProcess},
             {"UDP from the control port", fromControl, FilterActionProcess},
             {"agent's SIC port range, first", sicPort, FilterActionProcess},
             {"past the SIC range the rows decide", pastSic, FilterActionReject},
         });
}

TEST_F(ClassifyVerdictTest, LaterFragmentOfAMatchedDestinationIsTunnelled) {
  frames::FrameFields later = WithoutTransport(To("10.1.2.3", kUdp, 0));
  later.ipv4->offset = 185 * 8;
  Expect({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kUdp, 53, SubnetFlagPort)},
         {{"later fragment, ports 0", later, FilterActionProcess}});
}

// A later fragment has no ports: whatever ports it is given and whatever
// ports the agent uses (0 included), the checks by port never decide for
// it, and the rows decide with ports 0.
TEST_F(ClassifyVerdictTest, LaterFragmentsAreNeverTakenForTheAgentsTraffic) {
  const SUBNET_FILTER dns = Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kUdp, 53, SubnetFlagPort);
  frames::FrameFields inside = WithoutTransport(To("10.1.2.3", kUdp, 0));
  inside.ipv4->offset = 1480;
  frames::FrameFields outside = inside;
  outside.ipv4->dst = {11, 0, 0, 1};
  frames::FrameFields toAgent = inside;
  toAgent.ipv4->dst = {172, 16, 0, 1};
  frames::FrameFields tcpOutside = WithoutTransport(To("11.0.0.1", kTcp, 0));
  tcpOutside.ipv4->offset = 1480;
  USHORT MAC_BLOCK::*none = nullptr;
  struct PortCase {
    const char* why;
    frames::FrameFields packet;
    USHORT sport;  // host order, as a caller might hand them
    USHORT dport;
    USHORT MAC_BLOCK::*zeroed;  // this agent port is 0
    bool agentDown;
    ULONG verdict;
  } cases[] = {
      {"from the passthru port", inside, kPassthruPort, 53, none, false, FilterActionProcess},
      {"passthru port 0", inside, 0, 0, &MAC_BLOCK::PassthruPort, false, FilterActionProcess},
      {"from the proxy's port", outside, kFilterPort, 0, none, false, FilterActionPassthru},
      {"proxy's port 0", tcpOutside, 0, 0, &MAC_BLOCK::FilterPort, false, FilterActionPassthru},
      {"from the control port", outside, kControlPort, 0, none, false, FilterActionPassthru},
      {"control port 0", outside, 0, 0, &MAC_BLOCK::ControlPort, false, FilterActionPassthru},
      {"tunnel port 0", outside, 0, 0, &MAC_BLOCK::TunnelPort, false, FilterActionPassthru},
      {"SIC port to the agent", toAgent, 0, 50000, none, false, FilterActionPassthru},
      {"agent down, to the control port", inside, 0, kControlPort, none, true, FilterActionPassthru},
      {"agent down, control port 0", inside, 0, 0, &MAC_BLOCK::ControlPort, true, FilterActionPassthru},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetTable({dns});
    if (c.zeroed != nullptr) MacBlock.*c.zeroed = 0;
    StoreRelaxed(IgnoreHeartBeats, c.agentDown ? 0u : 1u);
    const Bytes frame = Frame(c.packet);
    RecursiveLockAcquire(&adapter_->Lock);
    const ULONG verdict = FilterCheckPacket(adapter_, frame.data() + 14, htons(c.sport), htons(c.dport));
    RecursiveLockRelease(&adapter_->Lock);
    EXPECT_STREQ(Name(verdict), Name(c.verdict));
  }
  StoreRelaxed(IgnoreHeartBeats, 1u);
}

TEST_F(ClassifyVerdictTest, AgentDownPassesAllButItsOwnTraffic) {
  StoreRelaxed(IgnoreHeartBeats, 0u);
  ASSERT_FALSE(FilterCheckProxyStatus());
  Expect({Row(0, 0, kTcp, 0, SubnetFlagProtocol), Row(0, 0, kUdp, 0, SubnetFlagProtocol)},
         {
             {"tunnelled subnet, agent down", To("10.1.2.3", kTcp, 80), FilterActionPassthru},
             {"UDP to the control port", To("10.1.2.3", kUdp, kControlPort), FilterActionProcess},
             {"to the agent's address", To(kAgent, kTcp, 80), FilterActionProcess},
         });
}

TEST_F(ClassifyVerdictTest, HeartbeatKeepsTheAgentAliveForFortySeconds) {
  StoreRelaxed(IgnoreHeartBeats, 0u);
  km::ClockSet(1000 * km::kTicksPerSecond);
  FilterProxyHeartbeat();
  km::ClockAdvance(40 * km::kTicksPerSecond);
  EXPECT_TRUE(FilterCheckProxyStatus());
  km::ClockAdvance(km::kTicksPerSecond);
  km::DebugClear();
  SetDebugFlags(0x10000);
  EXPECT_FALSE(FilterCheckProxyStatus());
  EXPECT_TRUE(Printed("FilterCheckProxyStatus: 1041 - 1000 > 40\n"));
  SetDebugFlags(0);
  // Down until the next heartbeat, whatever the clock does.
  EXPECT_FALSE(FilterCheckProxyStatus());
  FilterProxyHeartbeat();
  EXPECT_TRUE(FilterCheckProxyStatus());
  // The override keeps it alive without heartbeats.
  km::ClockAdvance(100 * km::kTicksPerSecond);
  StoreRelaxed(IgnoreHeartBeats, 1u);
  EXPECT_TRUE(FilterCheckProxyStatus());
}

TEST_F(ClassifyVerdictTest, TraceNamesTheDecidingRoutineAndRow) {
  SetTable({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort)});
  SetDebugFlags(0x10000);
  km::DebugClear();
  Verdict(To("10.1.2.3", kTcp, 80));
  SetDebugFlags(0);
  std::vector<std::string> lines = km::DebugRecords();
  ASSERT_GE(lines.size(), 3u);
  char first[160];
  std::snprintf(first, sizeof(first), "FilterCheckPacket: [%016llX] Src: 0x0a000005:40000, Dst: 0x0a010203:80, Proto: 6, count: 1\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adapter_)));
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1], "[0] Checking subnet 0x0000000a/0x000000ff for 0x0302010a\n");
  EXPECT_TRUE(lines[2].starts_with("[0] FilterCheckProtocolPortAction:")) << lines[2];
  EXPECT_TRUE(lines.back().ends_with(" => 1\n")) << lines.back();
}

}  // namespace
}  // namespace vyraim_test
