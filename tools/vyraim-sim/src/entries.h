// The "entries" op: the entry query of one adapter (0x803, or 0x80D for
// 40-byte records) encoded into the exact request bytes, and its answer
// read back field by field for printing.
#pragma once

#include <cstdint>
#include <vector>

#include "answers/decode.h"
#include "frames/text.h"
#include "reader.h"

namespace sim {

struct EntriesOp;  // in scenario.h, whose expect op uses the records below

EntriesOp ParseEntries(Reader& r);

// The control code and the output length the op asks for.
uint32_t EntriesCode(const EntriesOp& op);
size_t EntriesOutLength(const EntriesOp& op);
// The query: a 20-byte header, then a 28-byte record per handle, the
// handle in DstPort (method 1) or ProxyPort (any other method).
frames::Bytes EncodeEntryQuery(const EntriesOp& op, const frames::Ipv4& adapterIp);

// One record of the answer, as the control client reads it (ports in host
// order), with its flags as written.
struct EntryRecord : answers::EntryRecord {
  uint32_t flags = 0;
  bool extended = false;  // the 40-byte form's fields were read
};

struct EntriesAnswer {
  bool answered = false;  // the output holds the answer's header
  frames::Ipv4 adapterIp{};
  uint32_t method = 0;
  uint32_t count = 0;     // NumEntries as written
  std::vector<EntryRecord> records;  // those of them that lie in the output
};

EntriesAnswer DecodeEntryAnswer(const frames::Bytes& out, bool extended);

}  // namespace sim
