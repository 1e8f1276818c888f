// The verdict index against the walk on tables and packets drawn from the
// input: the first byte gives the number of rows (1 to 32, or 64 to 1024
// in steps of 64 from 0xF0 on), the rest feeds the table maker of the test
// kit, row after row, then packet after packet: 64 packets at least, more
// while bytes are left, up to 256 (16 to 64 for the large tables, where
// each walk costs hundreds of rows); an exhausted input draws zeros. Every packet's verdict from the
// index must be the walk's, with the index set aside; a difference traps
// after printing both.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bringup.h"
#include "loaded_plugin.h"
#include "filter/classify.h"
#include "filter/verdict_index.h"
#include "kernel/control.h"
#include "proto_mini/adapter.h"
#include "random_tables.h"

namespace {

// The agent alive, its ports and address set, so that its own traffic is
// decided before the rows as it would be.
ADAPTER* LoadOnce() {
  return fuzz::LoadOnce([](ADAPTER*) {
    IgnoreHeartBeats = 1;
    fuzz::SetAgent();
  });
}

// Numbers below a bound from the input's bytes, as few as the bound needs.
struct InputDraw {
  const uint8_t** data;
  size_t* size;
  uint32_t operator()(uint32_t bound) const {
    uint32_t value = 0;
    for (uint32_t span = 1; span < bound && span != 0; span <<= 8) {
      value = value << 8 | (*size > 0 ? **data : 0);
      if (*size > 0) {
        ++*data;
        --*size;
      }
    }
    return value % bound;
  }
};

ULONG Classify(ADAPTER* Adapter, const kit::ClassifierPacket& Packet) {
  return FilterCheckPacket(Adapter, Packet.ip.data(), Packet.sport, Packet.dport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = LoadOnce();
  if (size < 1) return 0;
  const size_t rows = data[0] >= 0xF0 ? 64 * static_cast<size_t>(data[0] - 0xEF) : 1 + data[0] % 32;
  data++;
  size--;
  kit::TableMaker<InputDraw> maker(InputDraw{&data, &size});
  maker.AgentUses({MacBlock.FilterPort, MacBlock.ControlPort, MacBlock.PassthruPort, MacBlock.TunnelPort},
                  MacBlock.AgentIpAddr);
  const std::vector<SUBNET_FILTER> table = maker.Table(rows);

  RecursiveLockAcquire(&GlobalLock);
  MacBlock.NumSubnetFilters = static_cast<ULONG>(table.size());
  for (size_t i = 0; i < table.size(); i++) MacBlock.SubnetFilters[i] = table[i];
  VerdictIndexBuild();
  VERDICT_INDEX* index = VerdictIndex;
  RecursiveLockRelease(&GlobalLock);
  if (index == nullptr) __builtin_trap();

  RecursiveLockAcquire(&adapter->Lock);
  const bool large = rows > 32;
  const int least = large ? 16 : 64;
  const int most = large ? 64 : 256;
  for (int k = 0; k < least || (k < most && size > 0); k++) {
    const kit::ClassifierPacket packet = maker.Packet();
    const ULONG indexed = Classify(adapter, packet);
    VerdictIndex = nullptr;
    const ULONG walked = Classify(adapter, packet);
    VerdictIndex = index;
    if (indexed != walked) {
      std::fprintf(stderr, "packet %d of %zu rows: index %u, walk %u\n", k, table.size(), indexed, walked);
      __builtin_trap();
    }
  }
  RecursiveLockRelease(&adapter->Lock);
  fuzzkit::Audit();
  return 0;
}
