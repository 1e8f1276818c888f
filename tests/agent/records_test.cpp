// From the plug-in's announcement to the agent's answers: the record keeps
// the application's end and the real destination, and the answers name
// them the other way round, as the plug-in reads them.
#include <gtest/gtest.h>

#include "control.h"
#include "records.h"

namespace vyagent {
namespace {

constexpr Address kClient = 0x0A4D0005;  // 10.77.0.5
constexpr Address kServer = 0x0A58000A;  // 10.88.0.10

Message Announcement(uint8_t protocol, uint16_t handle, uint16_t dstPort, uint16_t appPort = 40000) {
  Message m;
  m.type = CONTROL_NEW_ENTRY;
  m.protocol = protocol;
  m.addrA = kClient;
  m.addrB = kServer;
  m.handle = handle;
  m.dstPort = dstPort;
  m.srcPort = appPort;
  return m;
}

TEST(AgentRecords, AnAnnouncementMapsTheHandleToTheRealDestination) {
  const Record r = RecordFrom(Announcement(6, 8192, 80, 41234));
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.handle, 8192);
  EXPECT_EQ(r.appAddress, kClient);
  EXPECT_EQ(r.appPort, 41234);
  EXPECT_EQ(r.dstAddress, kServer);
  EXPECT_EQ(r.dstPort, 80);
}

TEST(AgentRecords, AnswersNameTheDestinationInAddrAAndTheSourceInAddrB) {
  DriverKey key{};
  key[0] = 0x5A;
  const Record r = RecordFrom(Announcement(6, 8200, 81));
  struct Case {
    Message message;
    uint16_t type;
  };
  for (const Case& c : {Case{PortMatched(key, r), CONTROL_PORT_MATCHED}, Case{PortReset(key, r), CONTROL_PORT_RESET}}) {
    SCOPED_TRACE(c.type);
    // Read by the runner's decoder, which names the fields as the plug-in
    // takes them from the agent.
    const MessageBytes bytes = Encode(c.message);
    const std::optional<sim::ControlFields> f = sim::DecodeControlMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->key, key);
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->protocol, 6);
    EXPECT_EQ(f->a, (frames::Ipv4{10, 88, 0, 10}));
    EXPECT_EQ(f->b, (frames::Ipv4{10, 77, 0, 5}));
    EXPECT_EQ(f->handle, 8200);
    EXPECT_EQ(f->dstPort, 81);
    EXPECT_EQ(f->srcPort, 0);  // the SIC port of a reset: none
    EXPECT_EQ(f->optionsLength, 0);
  }
}

TEST(AgentRecords, ProbeAnswersAlwaysCarryTheAnswerBit) {
  const DriverKey key{};
  for (const uint8_t flags : {uint8_t{ARP_PROBE_SPOOF}, uint8_t{ARP_PROBE_FORWARD}, uint8_t{0}}) {
    const Message m = ProbeAnswer(key, 0x0A4D004D, flags);
    EXPECT_EQ(m.type, CONTROL_ARP_PROBE);
    EXPECT_EQ(m.extra, flags | ARP_PROBE_ANSWER);
    EXPECT_EQ(m.addrB, 0x0A4D004Du);
  }
  EXPECT_EQ(Heartbeat(key).type, CONTROL_HEARTBEAT);
}

TEST(AgentRecords, TheTableKeepsProtocolsApartAndTheLatestAnnouncementOfAHandle) {
  RecordTable table;
  table.Announce(Announcement(6, 8192, 80));
  table.Announce(Announcement(17, 8192, 53));
  ASSERT_NE(table.Find(6, 8192), nullptr);
  EXPECT_EQ(table.Find(6, 8192)->dstPort, 80);
  EXPECT_EQ(table.Find(17, 8192)->dstPort, 53);
  EXPECT_EQ(table.Find(6, 8193), nullptr);

  // A reused handle is the new connection's.
  table.Announce(Announcement(6, 8192, 443));
  EXPECT_EQ(table.Find(6, 8192)->dstPort, 443);
  EXPECT_EQ(table.Size(), 2u);

  Message removed = Announcement(6, 8192, 443);
  removed.type = CONTROL_ENTRY_REMOVED;
  const std::optional<Record> gone = table.Remove(removed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->dstPort, 443);
  EXPECT_EQ(table.Find(6, 8192), nullptr);
  EXPECT_NE(table.Find(17, 8192), nullptr);
  EXPECT_FALSE(table.Remove(removed));
}

TEST(AgentRecords, AReusedRecordIsConnectedAgainAndAnUnknownHandleRefused) {
  RecordTable table;
  table.Announce(Announcement(6, 8192, 80));
  table.Announce(Announcement(17, 8193, 53));
  // The announced connection, once its upstream is made.
  EXPECT_EQ(ArrivalOf(table, 8192, Upstream::kReady), Arrival::kRelay);
  // Its upstream is being made: the plug-in still holds the SYN, so a
  // connection from the handle is no application's.
  EXPECT_EQ(ArrivalOf(table, 8192, Upstream::kConnecting), Arrival::kRefuse);
  // The first connection is over and the application reuses its port
  // while the record ages: no announcement, the record is still known.
  EXPECT_EQ(ArrivalOf(table, 8192, Upstream::kNone), Arrival::kReconnect);
  // A UDP record's handle is not a TCP one, and neither is a handle never
  // announced.
  EXPECT_EQ(ArrivalOf(table, 8193, Upstream::kNone), Arrival::kRefuse);
  EXPECT_EQ(ArrivalOf(table, 8194, Upstream::kNone), Arrival::kRefuse);

  Message removed = Announcement(6, 8192, 80);
  removed.type = CONTROL_ENTRY_REMOVED;
  table.Remove(removed);
  EXPECT_EQ(ArrivalOf(table, 8192, Upstream::kNone), Arrival::kRefuse);
}

}  // namespace
}  // namespace vyagent
