// Names of the kernel statuses and of the status events the host raises,
// one table for every tool that prints them.
#pragma once

#include <cstdint>
#include <string>

namespace frames {

// "STATUS_BUFFER_TOO_SMALL" for the statuses the plug-in and the kernel
// answer with; nullptr for any other value.
const char* StatusName(uint32_t status);
// "NDIS_STATUS_MEDIA_DISCONNECT", "QZ_STATUS_BIND", ... for the codes the
// status hook is given; nullptr for any other value.
const char* StatusEventName(uint32_t code);
// "0xC0000023": a status or code as every tool prints its number.
std::string Hex32(uint32_t value);
// "STATUS_BUFFER_TOO_SMALL (0xC0000023)", or the number alone.
std::string StatusText(uint32_t status);

}  // namespace frames
