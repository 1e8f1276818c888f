// The control device on a Unix socket: what vyraim-live serves and its
// clients send. One request, one answer, each a fixed header in
// little-endian order followed by bytes; a connection may carry any number
// of requests, one after the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyraimctl {

// The socket's name inside the bridge's run directory.
inline constexpr const char* kSocketName = "control.sock";

inline constexpr uint32_t kRequestMagic = 0x51525956;  // "VYRQ"
inline constexpr uint32_t kAnswerMagic = 0x41525956;   // "VYRA"

// The most a request may carry in and ask for out: a filter table of every
// row with every exclusion fits with room to spare.
inline constexpr uint32_t kMaxInput = 1u << 20;
inline constexpr uint32_t kMaxOutput = 1u << 20;

struct RequestHeader {
  uint32_t magic;         // kRequestMagic
  uint32_t code;          // the device-control code
  uint32_t inputLength;   // bytes that follow this header
  uint32_t outputLength;  // the output buffer the caller offers
};
static_assert(sizeof(RequestHeader) == 16);

struct AnswerHeader {
  uint32_t magic;         // kAnswerMagic
  uint32_t status;        // the request's NTSTATUS
  uint64_t information;   // the request's information value
  uint32_t outputLength;  // bytes that follow this header
  uint32_t reserved;      // 0
};
static_assert(sizeof(AnswerHeader) == 24);

// Statuses of the bridge itself, for requests it refuses before the
// device sees them (the device's own use the NTSTATUS values).
inline constexpr uint32_t kStatusBadRequest = 0xC000000Du;  // STATUS_INVALID_PARAMETER

}  // namespace vyraimctl
