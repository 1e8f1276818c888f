// The plug-in loaded with adapters and an agent's handle on the control
// device. Requests go through the dispatcher as the agent sends them; the
// filter tables are encoded byte by byte at the offsets the agent uses, so
// a layout fault in the plug-in cannot hide behind a shared structure.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "filter/filter_table.h"
#include "base/debug.h"

namespace vyraim_test {

// A row as the agent writes it. Addresses as stored (network order for a
// subnet, host order for a range); the port in host order.
struct AgentRow {
  uint32_t length = 64;  // the step to the next row
  uint32_t subnet = 0;
  uint32_t mask = 0;
  uint32_t flags = 0;
  uint8_t protocol = 0;
  uint16_t port = 0;
  std::vector<uint32_t> excluded;  // at most 10 are written
  int64_t numExcluded = -1;        // the count sent; -1: excluded.size()
};

// A table as the agent writes it; ports in host order, addresses as stored.
struct AgentTable {
  uint16_t filterPort = 9000;
  uint16_t controlPort = 9001;
  uint16_t passthruPort = 9002;
  uint16_t tunnelPort = 9003;
  uint32_t agentIp = 0x010010AC;  // 172.16.0.1
  std::array<uint8_t, 6> agentMac = {0x02, 0xAA, 0, 0, 0, 0x01};
  uint32_t offset = 32;            // where the first row begins
  std::vector<AgentRow> rows;
  int64_t count = -1;              // NumSubnetFilters sent; -1: rows.size()
  size_t size = 0;                 // the input length; 0: just what the rows take
};

struct Reply {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  std::vector<uint8_t> out;
  std::vector<std::string> lines;  // everything printed while it was served
};

class ControlTest : public AdapterTest {
 protected:
  static constexpr ULONG kGetAdapterTable = 0xDADA2002;
  static constexpr ULONG kGetFilterTable = 0xDADA2006;
  static constexpr ULONG kSetFilterTable = 0xDADA2005;
  static constexpr ULONG kGetDriverVersion = 0xDADA200A;
  static constexpr ULONG kSetDriverKey = 0xDADA2011;
  static constexpr ULONG kRemoveDriverKey = 0xDADA2015;
  static constexpr ULONG kEnTcpOpts = 0xDADA201D;
  static constexpr ULONG kSetArpFilterFlag = 0xDADA2025;
  static constexpr ULONG kSetVipSpecial = 0xDADA2029;
  static constexpr ULONG kSetMacCompare = 0xDADA2031;
  static constexpr ULONG kSetIgnoreHeartBeats = 0xDADA2039;
  static constexpr ULONG kSetIPv6DnsDrop = 0xDADA203D;
  static constexpr uint8_t kFill = 0xA5;  // what an output holds before the answer

  void TearDown() override {
    if (handle_.file != nullptr) km::UserClose(&handle_);
    AdapterTest::TearDown();
  }

  // Loads with DbgFlags and the adapters given, and opens the agent's handle.
  void Open(ULONG flags, std::initializer_list<hostsim::BindingSetup> bindings = {}) {
    LoadWith(flags, bindings);
    ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle_), STATUS_SUCCESS);
    km::DebugClear();
  }

  // Sends a request with an output of OutSize bytes, each kFill.
  Reply Send(ULONG code, const std::vector<uint8_t>& in, size_t outSize = 0) const {
    km::DebugClear();
    Reply reply;
    reply.out.assign(outSize, kFill);
    km::IoctlResult result = km::UserDeviceIoControl(handle_, code, in, &reply.out);
    reply.status = result.status;
    reply.information = result.information;
    reply.lines = km::DebugRecords();
    return reply;
  }

  Reply SetTable(const AgentTable& table) const { return Send(kSetFilterTable, Encode(table)); }

  // The dispatcher's own lines around a device-control request (bit 0x100).
  static std::vector<std::string> Dispatched(std::vector<std::string> lines) {
    lines.insert(lines.begin(), {"==>IoctlDispatch\n", "==>IoctlDispatch: MajorFunction: 0x000e\n"});
    lines.push_back("<== IoctlDispatch\n");
    return lines;
  }

  static void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  static uint32_t GetLe32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
  }
  static std::vector<uint8_t> Le32(uint32_t v) {
    std::vector<uint8_t> b(4);
    PutLe32(b, 0, v);
    return b;
  }

  static AgentRow Rule(uint32_t subnet, uint32_t mask, uint8_t protocol, uint16_t port, uint32_t flags,
                       std::vector<uint32_t> excluded = {}) {
    AgentRow row;
    row.subnet = subnet;
    row.mask = mask;
    row.protocol = protocol;
    row.port = port;
    row.flags = flags;
    row.excluded = std::move(excluded);
    return row;
  }

  // The 64 bytes of a row: as sent, or (stored) in the form the plug-in
  // keeps and returns it.
  static std::vector<uint8_t> RowBytes(const AgentRow& row, bool stored = false) {
    std::vector<uint8_t> b(64, 0);
    uint32_t count = row.numExcluded < 0 ? static_cast<uint32_t>(row.excluded.size())
                                         : static_cast<uint32_t>(row.numExcluded);
    uint32_t flags = row.flags;
    uint32_t length = row.length;
    if (stored) {
      flags &= ~0x30000000u;
      length = 64;
      if (count > 10) count = 10;
    }
    PutLe32(b, 0, length);
    PutLe32(b, 4, row.subnet);
    PutLe32(b, 8, row.mask);
    PutLe32(b, 12, flags);
    b[16] = row.protocol;
    PutBe16(b, 18, row.port);
    PutLe32(b, 20, count);
    for (size_t i = 0; i < row.excluded.size() && i < 10; i++) PutLe32(b, 24 + 4 * i, row.excluded[i]);
    return b;
  }

  // Where each row begins in the encoded table.
  static std::vector<size_t> RowOffsets(const AgentTable& table) {
    std::vector<size_t> at;
    size_t p = table.offset;
    for (const AgentRow& row : table.rows) {
      at.push_back(p);
      p += row.length;
    }
    return at;
  }

  // Header, then each row at the step its predecessor gives; overlapping
  // rows are written in order, so a later row wins the shared bytes.
  static std::vector<uint8_t> Encode(const AgentTable& table) {
    std::vector<size_t> at = RowOffsets(table);
    size_t size = 32;
    for (size_t p : at) size = std::max(size, p + 64);
    if (table.size != 0) size = table.size;
    std::vector<uint8_t> b(std::max<size_t>(size, 32), 0);
    PutLe32(b, 0, 32);
    PutBe16(b, 4, table.filterPort);
    PutBe16(b, 6, table.controlPort);
    PutBe16(b, 8, table.passthruPort);
    PutBe16(b, 10, table.tunnelPort);
    PutLe32(b, 12, table.count < 0 ? static_cast<uint32_t>(table.rows.size()) : static_cast<uint32_t>(table.count));
    PutLe32(b, 16, table.offset);
    PutLe32(b, 20, table.agentIp);
    std::memcpy(b.data() + 24, table.agentMac.data(), 6);
    b[30] = 0x5A;  // reserved bytes are neither read nor written back
    b[31] = 0x5A;
    for (size_t i = 0; i < table.rows.size(); i++) {
      std::vector<uint8_t> row = RowBytes(table.rows[i]);
      for (size_t k = 0; k < 64 && at[i] + k < b.size(); k++) b[at[i] + k] = row[k];
    }
    b.resize(size);
    return b;
  }

  // The stored row I as bytes.
  static std::vector<uint8_t> StoredRow(size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(&MacBlock.SubnetFilters[i]);
    return std::vector<uint8_t>(p, p + 64);
  }

  km::UserHandle handle_;
};

}  // namespace vyraim_test
