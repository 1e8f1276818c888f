// Bug checks: a driver fault the real system would stop on stops the
// process, with the reason on standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace km {

void BugCheck(const char* what) {
  std::fprintf(stderr, "*** BUGCHECK: %s\n", what != nullptr ? what : "(no reason)");
  std::fflush(stderr);
  std::abort();
}

namespace detail {

void BugCheckF(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  BugCheck(text);
}

}  // namespace detail
}  // namespace km

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2, ULONG_PTR Parameter3,
                  ULONG_PTR Parameter4) {
  km::detail::BugCheckF("KeBugCheckEx 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                        static_cast<unsigned long long>(Parameter1), static_cast<unsigned long long>(Parameter2),
                        static_cast<unsigned long long>(Parameter3), static_cast<unsigned long long>(Parameter4));
}
