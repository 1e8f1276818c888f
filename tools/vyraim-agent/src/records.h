// The connection records the plug-in announces, as the agent keeps them:
// each handle (the connection's proxy port) maps to the application's end
// and to the destination it really asked for, and to the answers the agent
// gives about that connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "messages.h"

namespace vyagent {

struct Record {
  uint8_t protocol = 0;  // 6 or 17
  uint16_t handle = 0;   // the port the proxy sees the connection come from
  Address appAddress = 0;
  uint16_t appPort = 0;
  Address dstAddress = 0;
  uint16_t dstPort = 0;
};

// The record a new-entry message announces. The plug-in writes the
// adapter's address in AddrA and the destination in AddrB.
Record RecordFrom(const Message& newEntry);

// The answers about a record, from the agent's side: AddrA names the
// destination and AddrB the source, the other way round from the
// announcement, and the handle picks the record.
Message PortMatched(const DriverKey& key, const Record& record);
Message PortReset(const DriverKey& key, const Record& record);
Message Heartbeat(const DriverKey& key);
// Flags are ARP_PROBE_* (ARP_PROBE_ANSWER is always added).
Message ProbeAnswer(const DriverKey& key, Address target, uint8_t flags);

// The announced records by protocol and handle. A handle announced again
// replaces what was kept (the plug-in reuses handles once a record is
// gone, and announces a reopened connection anew).
class RecordTable {
 public:
  // Keeps the record of a new-entry message and returns it.
  const Record& Announce(const Message& newEntry);
  // Forgets the record an entry-removed message names; the record it was,
  // if any.
  std::optional<Record> Remove(const Message& entryRemoved);
  const Record* Find(uint8_t protocol, uint16_t handle) const;
  size_t Size() const { return records_.size(); }

 private:
  std::map<std::pair<uint8_t, uint16_t>, Record> records_;
};

// Where the upstream side of a TCP handle stands when the proxy accepts a
// connection from that handle.
enum class Upstream { kNone, kConnecting, kReady };

enum class Arrival {
  kRelay,      // the announced connection: its upstream is ready
  kReconnect,  // a record already served, reused by the application
  kRefuse,
};

// A closed record lives on in the plug-in for a few seconds, and an
// application that reuses its source port then comes back on it with no new
// announcement: the agent connects upstream again for it. A handle the
// agent never heard of, or one whose upstream is still being made, is
// refused.
Arrival ArrivalOf(const RecordTable& records, uint16_t handle, Upstream upstream);

}  // namespace vyagent
