// The live bridge's control-socket protocol on arbitrary bytes: the stream a
// client sends, served in process by the bridge's own request loop with the
// plug-in loaded and an adapter bound behind it. The input:
//
//   peer | the stream of requests (header, input; header, input; ...)
//
// Peer bit 0 makes the client a plain user (else root); bits 1-3, when not
// 0, are how many answers the client takes before it stops reading, so that
// a write fails mid-stream. The answers must mirror the requests: one each,
// in order, with the output length the request offered (none for a refused
// peer, every answer then STATUS_ACCESS_DENIED), and a bad header answered
// with the bridge's own refusal and nothing after it. After each input the
// handle is closed and the device's settings put back: the pools and the
// ledger must be as they were after the load.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bringup.h"
#include "control_session.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "loaded_plugin.h"
#include "vyraim/control.h"
#include "vyraim/ctl_protocol.h"
#include "whole_after_input.h"

namespace {

// The settings one input may leave that would change the next: the key
// (a second set is refused), the debug flags (every request would print)
// and the table (its index is a pool block of its own size).
void PutBack() {
  km::UserHandle handle;
  if (!NT_SUCCESS(km::UserOpen(VYRAIM_USER_DEVICE_NAME, &handle))) __builtin_trap();
  std::vector<uint8_t> none;
  km::UserDeviceIoControl(handle, IOCTL_VYRAIM_REMOVE_DRIVER_KEY, none, &none);
  const std::vector<uint8_t> zero(4, 0);
  km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_DEBUG_FLAGS, zero, &none);
  FILTER_TABLE_HEADER empty = {};
  empty.SubnetFilterOffset = sizeof(empty);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&empty);
  const std::vector<uint8_t> table(bytes, bytes + sizeof(empty));
  if (!NT_SUCCESS(km::UserDeviceIoControl(handle, IOCTL_VYRAIM_SET_FILTER_TABLE, table, &none).status)) __builtin_trap();
  km::UserClose(&handle);
  hostsim::Flush();
  km::DebugClear();
}

void Ready(ADAPTER*) {
  PutBack();
  fuzz::TakeAfterLoad();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadOnce(Ready);
  if (size < 1) return 0;
  const bool user = (data[0] & 1) != 0;
  const unsigned takes = (data[0] >> 1) & 7;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  size_t at = 0;
  auto read = [&](void* out, size_t n) {
    if (length - at < n) return false;
    if (n) std::memcpy(out, stream + at, n);
    at += n;
    return true;
  };
  std::vector<uint8_t> written;
  size_t headers = 0;
  auto write = [&](const void* in, size_t n) {
    // An answer header is the one write of 24 bytes the loop makes first.
    if (n == sizeof(vyraimctl::AnswerHeader) && takes != 0 && headers++ >= takes) return false;
    const auto* p = static_cast<const uint8_t*>(in);
    written.insert(written.end(), p, p + n);
    return true;
  };
  live::ServeRequests(user ? km::Caller::User : km::Caller::Administrator, read, write);

  // The requests again, as the bridge should have taken them, against the
  // answers written.
  size_t request = 0, answer = 0;
  for (;;) {
    if (length - request < sizeof(vyraimctl::RequestHeader)) break;
    vyraimctl::RequestHeader header;
    std::memcpy(&header, stream + request, sizeof(header));
    request += sizeof(header);
    const bool bad = header.magic != vyraimctl::kRequestMagic || header.inputLength > vyraimctl::kMaxInput ||
                     header.outputLength > vyraimctl::kMaxOutput;
    if (!bad && length - request < header.inputLength) break;  // the stream ended inside the input
    if (written.size() - answer < sizeof(vyraimctl::AnswerHeader)) {
      // Only a client that stopped reading goes without its answer.
      if (takes == 0 || written.size() != answer) __builtin_trap();
      break;
    }
    vyraimctl::AnswerHeader got;
    std::memcpy(&got, written.data() + answer, sizeof(got));
    answer += sizeof(got);
    if (got.magic != vyraimctl::kAnswerMagic || got.reserved != 0) __builtin_trap();
    if (bad) {
      if (got.status != vyraimctl::kStatusBadRequest || got.outputLength != 0) __builtin_trap();
      break;
    }
    request += header.inputLength;
    if (user) {
      if (got.status != static_cast<uint32_t>(STATUS_ACCESS_DENIED) || got.outputLength != 0) __builtin_trap();
    } else if (got.outputLength != header.outputLength) {
      __builtin_trap();
    }
    // A success never claims more output than the buffer offered.
    if (NT_SUCCESS(static_cast<NTSTATUS>(got.status)) && got.information > got.outputLength) __builtin_trap();
    if (written.size() - answer < got.outputLength) __builtin_trap();
    answer += got.outputLength;
  }
  if (answer != written.size()) __builtin_trap();

  PutBack();
  fuzz::CheckWhole();
  return 0;
}
