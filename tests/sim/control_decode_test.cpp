// Control messages read back for people and for jq, in both directions,
// from bytes written at the layout's offsets.
#include <gtest/gtest.h>

#include "control.h"
#include "frames/build.h"

namespace sim_test {
namespace {

frames::Bytes FromHex(const std::string& text) { return *frames::ParseHex(text, nullptr); }

// A message as the plug-in announces a connection 10.0.0.5:40000 -> 10.2.3.4:80
// with handle 8192 and 12 option bytes.
const std::string kNewEntry =
    "00112233445566778899aabbccddeeff" "0000" "06" "00" "0500000a" "0403020a" "0020" "5000" "409c" "0000" "0c00"
    "020405b40402080a00000001" + std::string(56, '0');

// An ARP probe message with its Extra byte and AddrB as hex.
std::string Probe(const std::string& extra, const std::string& addrB) {
  return std::string(32, '0') + "0700" "00" + extra + "00000000" + addrB + std::string(100, '0');
}

TEST(ControlDecode, ReadsEachDirectionAsItMeansItsFields) {
  struct Case {
    const char* why;
    std::string bytes;
    sim::ControlDirection direction;
    std::string text;
  };
  const Case cases[] = {
      {"to the agent AddrA and SrcPort are the local end", kNewEntry, sim::ControlDirection::ToAgent,
       "control to agent: new_entry handle 8192 tcp 10.0.0.5:40000 > 10.2.3.4:80 options 12"},
      {"from the agent AddrB is the source and AddrA the destination; SrcPort the SIC port",
       std::string(32, '0') + "0400" "06" "00" "070200c0" "0500000a" "0120" "bb01" "50c3" "0000" "0000" +
           std::string(80, '0'),
       sim::ControlDirection::FromAgent, "control from agent: port_reset handle 8193 tcp 10.0.0.5 > 192.0.2.7:443 src-port 50000"},
      {"an ARP probe names its target in network order", Probe("01", "0a00004d"), sim::ControlDirection::ToAgent,
       "control to agent: arp_probe target 10.0.0.77 flags query"},
      {"an answer names its flags and what the plug-in does with them", Probe("12", "0a010203"),
       sim::ControlDirection::FromAgent, "control from agent: arp_probe target 10.1.2.3 flags answer|spoof => spoof"},
      {"forward", Probe("22", "0a010203"), sim::ControlDirection::FromAgent,
       "control from agent: arp_probe target 10.1.2.3 flags answer|forward => forward"},
      {"spoof wins over forward", Probe("32", "0a010203"), sim::ControlDirection::FromAgent,
       "control from agent: arp_probe target 10.1.2.3 flags answer|spoof|forward => spoof"},
      {"the answer bit alone drops the request", Probe("02", "0a010203"), sim::ControlDirection::FromAgent,
       "control from agent: arp_probe target 10.1.2.3 flags answer => drop"},
      {"without the answer bit it is refused; unnamed bits in hex", Probe("50", "0a010203"),
       sim::ControlDirection::FromAgent, "control from agent: arp_probe target 10.1.2.3 flags spoof|0x40 => refused"},
      {"no flags at all", Probe("00", "0a010203"), sim::ControlDirection::FromAgent,
       "control from agent: arp_probe target 10.1.2.3 flags none => refused"},
      {"a type without a name by its number", std::string(32, '0') + "0300" + std::string(120, '0'),
       sim::ControlDirection::FromAgent, "control from agent: 3 handle 0 proto 0 0.0.0.0 > 0.0.0.0:0"},
      {"qos carries the TOS byte", std::string(32, '0') + "0b00" "11" "2e" + std::string(16, '0') + "0120" +
           std::string(96, '0'),
       sim::ControlDirection::ToAgent, "control to agent: qos handle 8193 udp 0.0.0.0:0 > 0.0.0.0:0 tos 46"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const frames::Bytes bytes = FromHex(c.bytes);
    ASSERT_EQ(bytes.size(), 78u);
    const std::optional<sim::ControlFields> message = sim::DecodeControlMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(sim::ControlText(*message, c.direction), c.text);
  }
}

TEST(ControlDecode, TheJsonObjectHoldsEveryField) {
  const frames::Bytes bytes = FromHex(kNewEntry);
  const auto message = sim::DecodeControlMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(message);
  const nlohmann::ordered_json j = sim::ControlJson(*message, sim::ControlDirection::ToAgent);
  EXPECT_EQ(j.dump(),
            R"({"direction":"to_agent","type":"new_entry","type_number":0,"protocol":6,"extra":0,"a":"10.0.0.5",)"
            R"("b":"10.2.3.4","handle":8192,"dst_port":80,"src_port":40000,"alt_port":0,"options_len":12,)"
            R"("options":"020405b40402080a00000001","key":"00112233445566778899aabbccddeeff"})");
}

TEST(ControlDecode, AProbeAnswerSaysItsTargetFlagsAndWhatTheyAskFor) {
  const frames::Bytes bytes = FromHex(Probe("22", "0a010203"));
  const auto message = sim::DecodeControlMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(message);
  const nlohmann::ordered_json j = sim::ControlJson(*message, sim::ControlDirection::FromAgent);
  EXPECT_EQ(j["target"], "10.1.2.3");
  EXPECT_EQ(j["flags"], nlohmann::ordered_json::parse(R"(["answer","forward"])"));
  EXPECT_EQ(j["answer"], "forward");
  // A probe to the agent asks; it answers nothing.
  EXPECT_FALSE(sim::ControlJson(*message, sim::ControlDirection::ToAgent).contains("answer"));
}

TEST(ControlDecode, NeverReadsPastTheMessage) {
  // A length of 60 names more than the 40 option bytes there are.
  frames::Bytes bytes = FromHex(kNewEntry);
  bytes[36] = 60;
  const auto message = sim::DecodeControlMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->optionsLength, 60);
  EXPECT_EQ(message->options.size(), 40u);
  // Anything but 78 bytes is no control message.
  for (size_t size : {0u, 77u, 79u}) {
    frames::Bytes other(size, 0);
    EXPECT_FALSE(sim::DecodeControlMessage(other.data(), other.size())) << size;
  }
}

frames::Bytes Datagram(uint16_t sport, uint16_t dport, size_t payload) {
  frames::FrameFields fields;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {172, 16, 0, 1};
  fields.ipv4->dst = {10, 0, 0, 5};
  fields.transport = frames::UdpFields{sport, dport, {}, {}};
  fields.payload.assign(payload, 0);
  return frames::Build(fields);
}

TEST(ControlDecode, AFrameCarriesOneWhenItIsUdpOfControlPortWithSeventyEightBytes) {
  struct Case {
    const char* why;
    frames::Bytes frame;
    uint16_t controlPort;
    bool found;
  };
  frames::Bytes cut = Datagram(9001, 9001, 78);
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"from ControlPort, as the agent sends", Datagram(9001, 9001, 78), 9001, true},
      {"to ControlPort only, as a UDP record's message goes to FilterPort", Datagram(9001, 9000, 78), 9000, true},
      {"neither port is ControlPort", Datagram(5000, 5001, 78), 9001, false},
      {"no table known", Datagram(9001, 9001, 78), 0, false},
      {"a payload of another length", Datagram(9001, 9001, 77), 9001, false},
      {"the capture ends inside the payload", cut, 9001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::FindControlMessage(c.frame, c.controlPort).has_value(), c.found) << c.why;
  }
}

}  // namespace
}  // namespace sim_test
