// The system version that RtlGetVersion reports.
#include <mutex>

#include "internal.h"

namespace {

// Holds one process-wide version triple, which SetVersion replaces and RtlGetVersion copies out.
// Both take the same mutex around all three numbers, so a reader gets the old set or the new one,
// not a mix. ResetVersion goes through SetVersion with the same values the members start with.
struct Version {
  std::mutex mutex;
  ULONG major = 10;
  ULONG minor = 0;
  ULONG build = 19041;
};

Version& V() {
  // Allocated once and not deleted, so calls during static destruction still find a live mutex.
  static Version* version = new Version;
  return *version;
}

}  // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
  // The caller fills in dwOSVersionInfoSize first; a larger structure is refused too, with nothing
  // written.
  if (VersionInformation == nullptr ||
      VersionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) {
    return STATUS_INVALID_PARAMETER;
  }
  Version& v = V();
  std::lock_guard lock(v.mutex);
  VersionInformation->dwMajorVersion = v.major;
  VersionInformation->dwMinorVersion = v.minor;
  VersionInformation->dwBuildNumber = v.build;
  VersionInformation->dwPlatformId = 2;  // the NT family
  for (WCHAR& c : VersionInformation->szCSDVersion) c = 0;
  return STATUS_SUCCESS;
}

namespace km {

void SetVersion(ULONG major, ULONG minor, ULONG build) {
  Version& v = V();
  std::lock_guard lock(v.mutex);
  v.major = major;
  v.minor = minor;
  v.build = build;
}

namespace detail {

void ResetVersion() { SetVersion(10, 0, 19041); }

}  // namespace detail
}  // namespace km
