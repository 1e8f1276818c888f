// The entry query on arbitrary input against a table full of records. The
// input's first three bytes give the output length (little-endian, below
// 64 KiB) and the options, the rest is the query as the agent sends it:
// bit 0 asks for 40-byte records, bit 1 puts the adapter's own address
// into the header, so that the fuzzer reaches the records quickly.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bringup.h"
#include "entry_records.h"
#include "loaded_plugin.h"
#include "host/sim.h"
#include "ioctl/ioctl.h"
#include "kernel/control.h"
#include "proto_mini/adapter.h"
#include "proto_mini/queue.h"

namespace {

const uint32_t kAddress = inet_addr("10.0.0.5");

// Every record of the pool taken by the table's own add: TCP and UDP
// connections (handles from 8192 on) and every eighth a SIC record. The
// agent's address is not known, so no announcement becomes a frame.
VOID FillTable(ADAPTER* Adapter) {
  RecursiveLockAcquire(&Adapter->Lock);
  for (uint16_t i = 0; i < FILTER_POOL_SIZE; i++) {
    const uint8_t protocol = i % 3 == 0 ? 17 : 6;
    FILTER t = kit::ConnectionRecord(protocol, 0, kAddress, static_cast<uint16_t>(40000 + i),
                                     htonl(0x5DB8D800u + i), 443);
    t.Handle = t.ProxyPort = 0;
    if (i % 8 == 7) {
      t.Flags = FILTER_SIC;
      t.SIC_IP = htonl(0xAC100001u);
      t.SIC_PORT = htons(static_cast<uint16_t>(46780 + i));
    }
    t.CloseState = static_cast<USHORT>(i % 4);
    if (FilterAddEntry(Adapter, &t) == nullptr) __builtin_trap();
  }
  RecursiveLockRelease(&Adapter->Lock);
}

ADAPTER* LoadOnce() {
  return fuzz::LoadOnce([](ADAPTER* Adapter) {
    FillTable(Adapter);
    hostsim::Flush();
    if (!kit::PacketsLeft().empty()) __builtin_trap();
  });
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = LoadOnce();
  if (size < 3) return 0;
  const size_t outLength = (data[0] | data[1] << 8) & 0xFFFF;
  const uint8_t options = data[2];
  const BOOLEAN extended = (options & 1) != 0;
  // Buffers of their exact lengths, so that a byte read or written past
  // either is caught.
  std::vector<uint8_t> in(data + 3, data + size);
  if ((options & 2) && in.size() >= 8) std::memcpy(in.data() + 4, &kAddress, 4);
  std::vector<uint8_t> out(outLength, 0xA5);
  ULONG length = static_cast<ULONG>(outLength);
  const NTSTATUS status = IoctlGetFilterEntries(in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                                out.empty() ? nullptr : out.data(), &length, extended);
  // The answer is whole: its size is the header's count of records.
  if (status == STATUS_SUCCESS) {
    const size_t record = extended ? sizeof(FILTER_ENTRY_EX) : sizeof(FILTER_ENTRY);
    if (length > outLength || length != 20 + record * Le32(out, 12)) __builtin_trap();
  } else if (length != outLength) {
    __builtin_trap();
  }
  // Nothing the query touched may stay behind: no packet, every slice back.
  if (!kit::PacketsLeft().empty()) __builtin_trap();
  if (adapter->CoalesceFreeQueue.Count != COALESCE_SLICES) __builtin_trap();
  size_t listed = 0;
  for (const FILTER* f = adapter->FilterTable.FilterList; f != nullptr; f = f->Next) listed++;
  if (listed != FILTER_POOL_SIZE) __builtin_trap();
  return 0;
}
