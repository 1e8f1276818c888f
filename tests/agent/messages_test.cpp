// The agent's control message codec, checked against the runner's own
// independent one: a field in the wrong place or byte order shows up as a
// disagreement between the two.
#include <gtest/gtest.h>

#include "control.h"
#include "messages.h"
#include "vyraim/control.h"

namespace vyagent {
namespace {

// Encodes sample messages with the agent's Encode, reads them with the runner's decoder, then
// passes the runner's bytes back through Decode. Bytes4 turns an Address into the byte array the
// runner uses, highest byte first. Sample supplies the message for each test, with values chosen
// so that swapped bytes or fields do not compare equal. The remaining tests pin single byte
// offsets, the exact length and the key comparison, which agreement between two codecs alone would
// not settle.
frames::Ipv4 Bytes4(Address a) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a)};
}

Message Sample(uint16_t type) {
  Message m;
  // Counts up from A0 so that a shifted or reversed key does not compare equal.
  for (size_t i = 0; i < m.key.size(); i++) m.key[i] = static_cast<uint8_t>(0xA0 + i);
  m.type = type;
  m.protocol = 6;
  m.extra = 0x40;
  m.addrA = 0x0A58000A;  // 10.88.0.10
  m.addrB = 0x0A4D0005;  // 10.77.0.5
  // 8193 is 0x2001; with its bytes swapped it would read 0x0120, which is 288.
  m.handle = 8193;
  m.dstPort = 80;
  m.srcPort = 40000;
  m.altPort = 0x1234;
  // Must match the number of options set below, since the runner's decoder is expected to return
  // just that many.
  m.optionsLength = 3;
  m.options[0] = 2;
  m.options[1] = 4;
  m.options[2] = 5;
  return m;
}

TEST(AgentMessages, EveryTypeAgreesWithTheRunnersCodecBothWays) {
  // The type affects the layout, as a probe's addrB goes out in network order, so one sample type
  // would not be enough.
  for (const uint16_t type : {CONTROL_NEW_ENTRY, CONTROL_ENTRY_REMOVED, CONTROL_PORT_MATCHED, CONTROL_PORT_RESET,
                              CONTROL_ARP_PROBE, CONTROL_ALT_PORT, CONTROL_HEARTBEAT, CONTROL_NOP}) {
    SCOPED_TRACE(type);
    const Message m = Sample(type);
    const MessageBytes bytes = Encode(m);
    const std::optional<sim::ControlFields> theirs = sim::DecodeControlMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->key, m.key);
    EXPECT_EQ(theirs->type, m.type);
    EXPECT_EQ(theirs->protocol, m.protocol);
    EXPECT_EQ(theirs->extra, m.extra);
    EXPECT_EQ(theirs->a, Bytes4(m.addrA));
    EXPECT_EQ(theirs->b, Bytes4(m.addrB));
    EXPECT_EQ(theirs->handle, m.handle);
    EXPECT_EQ(theirs->dstPort, m.dstPort);
    EXPECT_EQ(theirs->srcPort, m.srcPort);
    EXPECT_EQ(theirs->altPort, m.altPort);
    EXPECT_EQ(theirs->optionsLength, m.optionsLength);
    EXPECT_EQ(theirs->options, frames::Bytes(m.options.begin(), m.options.begin() + 3));

    // And the runner's bytes read back into the same message.
    const frames::Bytes back = sim::EncodeControlMessage(*theirs);
    const std::optional<Message> mine = Decode(back.data(), back.size());
    ASSERT_TRUE(mine);
    // Comparing encoded bytes covers the whole message at once, including whatever the field
    // checks above leave out.
    EXPECT_EQ(Encode(*mine), bytes);
  }
}

TEST(AgentMessages, AddressesAndPortsSitInTheirOwnByteOrders) {
  Message m = Sample(CONTROL_PORT_MATCHED);
  MessageBytes b = Encode(m);
  // Host order, little-endian: 10.88.0.10 as 0A 00 58 0A.
  EXPECT_EQ(b[20], 0x0A);
  EXPECT_EQ(b[21], 0x00);
  EXPECT_EQ(b[22], 0x58);
  EXPECT_EQ(b[23], 0x0A);
  // Low byte first: 8193 is 0x2001, so 01 stands before 20.
  EXPECT_EQ(b[28], 8193 & 0xFF);
  EXPECT_EQ(b[29], 8193 >> 8);
  EXPECT_EQ(b[34], 0x12);  // AltPort in network order
  EXPECT_EQ(b[35], 0x34);

  // A probe's target stands in AddrB as in the ARP request: 10.1.2.3 is 0A 01 02 03.
  m = Sample(CONTROL_ARP_PROBE);
  m.addrB = 0x0A010203;
  b = Encode(m);
  EXPECT_EQ((std::array<uint8_t, 4>{b[24], b[25], b[26], b[27]}), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(Decode(b.data(), b.size())->addrB, 0x0A010203u);
}

TEST(AgentMessages, OnlyExactly78BytesAreAMessage) {
  const MessageBytes b = Encode(Sample(CONTROL_HEARTBEAT));
  uint8_t longer[CONTROL_MESSAGE_LENGTH + 1] = {};
  // The first 78 bytes are a valid message, so only the extra byte can cause the refusal.
  std::copy(b.begin(), b.end(), longer);
  EXPECT_FALSE(Decode(b.data(), CONTROL_MESSAGE_LENGTH - 1));
  EXPECT_FALSE(Decode(longer, sizeof longer));
  EXPECT_FALSE(Decode(b.data(), 0));
  EXPECT_TRUE(Decode(b.data(), b.size()));
}

TEST(AgentMessages, AKeyDifferingInAnyByteIsNotTheKey) {
  const DriverKey key = Sample(0).key;
  EXPECT_TRUE(SameKey(key, key));
  for (size_t i = 0; i < key.size(); i++) {
    DriverKey other = key;
    // One flipped bit in one byte at a time; a comparison that stopped early would miss the later
    // positions.
    other[i] ^= 0x01;
    EXPECT_FALSE(SameKey(key, other)) << "byte " << i;
  }
  EXPECT_FALSE(SameKey(key, DriverKey{}));
}

}  // namespace
}  // namespace vyagent
