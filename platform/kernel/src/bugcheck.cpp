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
