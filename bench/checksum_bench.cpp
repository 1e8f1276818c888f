// The Internet checksum of a full TCP segment's 1460 data bytes, beside the
// loop that adds one big-endian 16-bit word at a time into 32 bits.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/checksum.h"

namespace {

constexpr ULONG kSegmentData = 1460;

std::vector<UCHAR> Bytes() {
  std::vector<UCHAR> bytes(kSegmentData + 2);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<UCHAR>(i * 7 + 3);
  return bytes;
}

USHORT WordAtATime(PUCHAR Data, PUCHAR ChecksumField, ULONG Length) {
  ChecksumField[0] = 0;
  ChecksumField[1] = 0;
  ULONG sum = 0;
  ULONG i = 0;
  for (; i + 1 < Length; i += 2) sum += static_cast<ULONG>(Data[i] << 8 | Data[i + 1]);
  if (i < Length) sum += static_cast<ULONG>(Data[i] << 8);
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  const USHORT checksum = static_cast<USHORT>(~sum);
  ChecksumField[0] = static_cast<UCHAR>(checksum >> 8);
  ChecksumField[1] = static_cast<UCHAR>(checksum);
  return checksum;
}

// The field outside the summed bytes, as for a TCP header checksummed
// apart from its data.
void BM_ChecksumOf1460Bytes(benchmark::State& state) {
  std::vector<UCHAR> bytes = Bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(ComputeChecksum(bytes.data(), bytes.data() + kSegmentData, nullptr, kSegmentData));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentData));
}

void BM_WordAtATimeChecksumOf1460Bytes(benchmark::State& state) {
  std::vector<UCHAR> bytes = Bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(WordAtATime(bytes.data(), bytes.data() + kSegmentData, kSegmentData));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentData));
}

BENCHMARK(BM_ChecksumOf1460Bytes);
BENCHMARK(BM_WordAtATimeChecksumOf1460Bytes);

}  // namespace

BENCHMARK_MAIN();
