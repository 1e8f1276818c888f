// Control requests on the plug-in's device, as a user-mode opener sends
// them: any code (known functions, unknown ones, the wrong device type,
// every method and access), any input and output lengths, filter tables
// and entry queries. The input: a settings byte, then requests, each
//
//   function | method | output length (2, little-endian) | input length (2) | input
//
// Function: 0x800 + (byte & 0x7F) % 20, with the device type 0xDADB when
// bit 0x80 is set. Method: its low two bits are the method, the next two
// the access bits, the high nibble the input's shape: 1 makes it a filter
// table (a sound header, the input's bytes as rows), 2 an entry query with
// the adapter's own address; otherwise it goes as it is. The output length
// is taken below 32 KiB; an input length past the input takes what is left.
// Settings: 0x01 puts a table full of records (TCP, UDP and SIC) in place
// for the entry queries (searched with the debug bits off).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "entry_records.h"
#include "harness.h"
#include "base/debug.h"
#include "vyraim/control.h"

namespace {

const uint32_t kAddress = inet_addr("10.0.0.5");

km::UserHandle& Handle() {
  static km::UserHandle handle;
  return handle;
}

// As many records as the adapter's pool holds, every eighth a SIC record.
std::vector<FILTER> FullTable() {
  std::vector<FILTER> records;
  for (uint16_t i = 0; i < FILTER_POOL_SIZE; i++) {
    const uint8_t protocol = i % 3 == 0 ? 17 : 6;
    FILTER r = kit::ConnectionRecord(protocol, static_cast<uint16_t>(8192 + i), kAddress,
                                     static_cast<uint16_t>(40000 + i), htonl(0x5DB8D800u + i), 443);
    if (i % 8 == 7) {
      r.Flags = FILTER_SIC;
      r.SIC_IP = htonl(0xAC100001u);
      r.SIC_PORT = htons(static_cast<uint16_t>(46780 + i));
    }
    r.CloseState = static_cast<USHORT>(i % 4);
    records.push_back(r);
  }
  return records;
}

ADAPTER* LoadOnce() {
  static ADAPTER* adapter = [] {
    fuzzkit::Load({kit::Binding("eth0", 1, kAddress), kit::Binding("eth1", 2, inet_addr("192.168.7.9"))}, [] {
      if (km::UserOpen(VYRAIM_USER_DEVICE_NAME, &Handle()) != STATUS_SUCCESS) fuzzkit::Fail("no control device");
    });
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      if (a->IpAddr == kAddress) return a;
    }
    fuzzkit::Fail("no adapter with the address");
  }();
  return adapter;
}

// The full table, linked once by the kit and then taken off the adapter,
// whose own list stays empty (no frame makes records here): each entry query
// of a settings 0x01 input swaps it in for its length.
FILTER* FullTableHead(ADAPTER* adapter) {
  static std::unique_ptr<kit::PlacedEntries> entries;  // lives for the run
  static FILTER* head = [adapter] {
    entries = std::make_unique<kit::PlacedEntries>(adapter, FullTable());
    RecursiveLockAcquire(&adapter->Lock);
    FILTER* placed = adapter->FilterTable.FilterList;
    adapter->FilterTable.FilterList = nullptr;
    RecursiveLockRelease(&adapter->Lock);
    return placed;
  }();
  return head;
}

void SwapList(ADAPTER* adapter, FILTER** list) {
  RecursiveLockAcquire(&adapter->Lock);
  std::swap(adapter->FilterTable.FilterList, *list);
  RecursiveLockRelease(&adapter->Lock);
}

// A filter table around rows of the input: a header the plug-in takes,
// ports and the agent set, the rows' count as the bytes give.
std::vector<uint8_t> Table(const uint8_t* rows, size_t length) {
  FILTER_TABLE_HEADER header = {};
  header.Length = sizeof header;
  header.FilterPort = htons(9000);
  header.ControlPort = htons(9001);
  header.PassthruPort = htons(9002);
  header.TunnelPort = htons(9003);
  header.NumSubnetFilters = static_cast<uint32_t>(length / sizeof(SUBNET_FILTER) + (length % sizeof(SUBNET_FILTER) != 0));
  header.SubnetFilterOffset = sizeof header;
  header.AgentIpAddr = inet_addr("172.16.0.1");
  std::vector<uint8_t> table(sizeof header + length);
  std::memcpy(table.data(), &header, sizeof header);
  if (length) std::memcpy(table.data() + sizeof header, rows, length);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = LoadOnce();
  if (size < 1) return 0;
  FILTER* full = FullTableHead(adapter);
  const bool placed = (data[0] & 0x01) != 0;
  // Every input starts quiet: a request of an earlier input may have set
  // every debug bit.
  SetDebugFlags(0);
  size_t at = 1;
  while (size - at >= 6) {
    const uint8_t* h = data + at;
    const ULONG function = 0x800 + (h[0] & 0x7F) % 20;
    const ULONG deviceType = (h[0] & 0x80) ? 0xDADB : VYRAIM_DEVICE_TYPE;
    const ULONG code = deviceType << 16 | (h[1] >> 2 & 3u) << 14 | function << 2 | (h[1] & 3u);
    const uint8_t shape = h[1] >> 4;
    const size_t outLength = (h[2] | h[3] << 8) & 0x7FFF;
    const size_t inLength = std::min<size_t>(h[4] | h[5] << 8, size - at - 6);
    at += 6;
    std::vector<uint8_t> in;
    if (shape == 1) {
      in = Table(data + at, inLength);
    } else {
      in.assign(data + at, data + at + inLength);
      if (shape == 2 && in.size() >= 8) std::memcpy(in.data() + 4, &kAddress, 4);
    }
    at += inLength;
    std::vector<uint8_t> out(outLength, 0xA5);
    const bool query = function == 0x803 || function == 0x80D;
    // A traced search of the full table prints a line for every record it
    // passes: seconds for one query, so the full table is searched quietly.
    const bool swap = placed && query;
    const ULONG flags = DebugFlags();
    if (swap) {
      SwapList(adapter, &full);
      SetDebugFlags(0);
    }
    const km::IoctlResult result = km::UserDeviceIoControl(Handle(), code, in, &out);
    if (swap) {
      SetDebugFlags(flags);
      SwapList(adapter, &full);
    }
    // What a request says it wrote lies inside the buffer it was given.
    if (result.status == STATUS_SUCCESS && (h[1] & 3) == VYRAIM_METHOD_OUT_DIRECT &&
        result.information > outLength) {
      fuzzkit::Fail("a request reported more bytes than its output buffer holds");
    }
  }
  fuzzkit::EndInput();
  return 0;
}
