#include "records.h"

namespace vyagent {

Record RecordFrom(const Message& m) {
  Record r;
  r.protocol = m.protocol;
  r.handle = m.handle;
  r.appAddress = m.addrA;
  r.appPort = m.srcPort;
  r.dstAddress = m.addrB;
  r.dstPort = m.dstPort;
  return r;
}

namespace {

Message About(const DriverKey& key, uint16_t type, const Record& r) {
  Message m;
  m.key = key;
  m.type = type;
  m.protocol = r.protocol;
  m.addrA = r.dstAddress;
  m.addrB = r.appAddress;
  m.handle = r.handle;
  m.dstPort = r.dstPort;
  return m;
}

}  // namespace

Message PortMatched(const DriverKey& key, const Record& record) { return About(key, CONTROL_PORT_MATCHED, record); }

Message PortReset(const DriverKey& key, const Record& record) { return About(key, CONTROL_PORT_RESET, record); }

Message Heartbeat(const DriverKey& key) {
  Message m;
  m.key = key;
  m.type = CONTROL_HEARTBEAT;
  return m;
}

Message ProbeAnswer(const DriverKey& key, Address target, uint8_t flags) {
  Message m;
  m.key = key;
  m.type = CONTROL_ARP_PROBE;
  m.extra = static_cast<uint8_t>(flags | ARP_PROBE_ANSWER);
  m.addrB = target;
  return m;
}

const Record& RecordTable::Announce(const Message& newEntry) {
  const Record record = RecordFrom(newEntry);
  Record& kept = records_[{record.protocol, record.handle}];
  kept = record;
  return kept;
}

std::optional<Record> RecordTable::Remove(const Message& entryRemoved) {
  const auto it = records_.find({entryRemoved.protocol, entryRemoved.handle});
  if (it == records_.end()) return std::nullopt;
  Record record = it->second;
  records_.erase(it);
  return record;
}

const Record* RecordTable::Find(uint8_t protocol, uint16_t handle) const {
  const auto it = records_.find({protocol, handle});
  return it == records_.end() ? nullptr : &it->second;
}

Arrival ArrivalOf(const RecordTable& records, uint16_t handle, Upstream upstream) {
  if (upstream == Upstream::kReady) return Arrival::kRelay;
  if (upstream == Upstream::kNone && records.Find(6, handle) != nullptr) return Arrival::kReconnect;
  return Arrival::kRefuse;
}

}  // namespace vyagent
