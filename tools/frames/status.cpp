#include "frames/status.h"

#include <cstdio>

namespace frames {

const char* StatusName(uint32_t status) {
  switch (status) {
    case 0x00000000u: return "STATUS_SUCCESS";
    case 0x00000102u: return "STATUS_TIMEOUT";
    case 0x00000103u: return "STATUS_PENDING";
    case 0x80000005u: return "STATUS_BUFFER_OVERFLOW";
    case 0xC0000001u: return "STATUS_UNSUCCESSFUL";
    case 0xC0000002u: return "STATUS_NOT_IMPLEMENTED";
    case 0xC0000008u: return "STATUS_INVALID_HANDLE";
    case 0xC000000Du: return "STATUS_INVALID_PARAMETER";
    case 0xC000000Eu: return "STATUS_NO_SUCH_DEVICE";
    case 0xC0000016u: return "STATUS_MORE_PROCESSING_REQUIRED";
    case 0xC0000022u: return "STATUS_ACCESS_DENIED";
    case 0xC0000023u: return "STATUS_BUFFER_TOO_SMALL";
    case 0xC0000033u: return "STATUS_OBJECT_NAME_INVALID";
    case 0xC0000034u: return "STATUS_OBJECT_NAME_NOT_FOUND";
    case 0xC0000035u: return "STATUS_OBJECT_NAME_COLLISION";
    case 0xC0000043u: return "STATUS_SHARING_VIOLATION";
    case 0xC000009Au: return "STATUS_INSUFFICIENT_RESOURCES";
    case 0xC00000BBu: return "STATUS_INVALID_DEVICE_REQUEST";
    case 0xC0000120u: return "STATUS_CANCELLED";
    case 0xC0000225u: return "STATUS_NOT_FOUND";
    default: return nullptr;
  }
}

const char* StatusEventName(uint32_t code) {
  switch (code) {
    case 0x01230001u: return "QZ_STATUS_BIND";
    case 0x01230002u: return "QZ_STATUS_UNBIND";
    case 0x01230005u: return "QZ_STATUS_ZEL_UNLOADING";
    case 0x01230021u: return "QZ_STATUS_ADDRESS_CHANGE";
    case 0x40010008u: return "NDIS_STATUS_WAN_LINE_UP";
    case 0x40010009u: return "NDIS_STATUS_WAN_LINE_DOWN";
    case 0x4001000Bu: return "NDIS_STATUS_MEDIA_CONNECT";
    case 0x4001000Cu: return "NDIS_STATUS_MEDIA_DISCONNECT";
    default: return nullptr;
  }
}

std::string Hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string StatusText(uint32_t status) {
  const char* name = StatusName(status);
  return name ? std::string(name).append(" (").append(Hex32(status)).append(")") : Hex32(status);
}

}  // namespace frames
