// The request table and the calling forms that adapt each handler to it.
#include "ioctl/request_table.h"

#include "ioctl/flag_requests.h"
#include "ioctl/ioctl.h"

namespace {

template <NTSTATUS (*Handler)()>
NTSTATUS NoInput(const IOCTL_REQUEST_ARGS&) {
  return Handler();
}

template <NTSTATUS (*Handler)(PVOID, ULONG)>
NTSTATUS InDirect(const IOCTL_REQUEST_ARGS& Args) {
  return Handler(Args.InputBuffer, Args.InputLength);
}

template <NTSTATUS (*Handler)(PVOID, PULONG)>
NTSTATUS OutDirect(const IOCTL_REQUEST_ARGS& Args) {
  return Handler(Args.OutputBuffer, Args.Length);
}

template <NTSTATUS (*Handler)(PVOID, ULONG, PVOID, PULONG)>
NTSTATUS InOutDirect(const IOCTL_REQUEST_ARGS& Args) {
  return Handler(Args.InputBuffer, Args.InputLength, Args.OutputBuffer, Args.Length);
}

template <BOOLEAN Extended>
NTSTATUS FilterEntries(const IOCTL_REQUEST_ARGS& Args) {
  return IoctlGetFilterEntries(Args.InputBuffer, Args.InputLength, Args.OutputBuffer, Args.Length, Extended);
}

// Function 0x801 is the only one with two methods: OUT_DIRECT reads the
// filter table, IN_DIRECT sets it. 0x806 and 0x80B are not served.
constexpr IOCTL_REQUEST RequestTable[] = {
    {0x800, METHOD_OUT_DIRECT, OutDirect<IoctlGetAdapterTable>},
    {0x801, METHOD_OUT_DIRECT, InOutDirect<IoctlGetFilterTable>},
    {0x801, METHOD_IN_DIRECT, InDirect<IoctlSetFilterTable>},
    {0x802, METHOD_OUT_DIRECT, OutDirect<IoctlGetDriverVersion>},
    {0x803, METHOD_OUT_DIRECT, FilterEntries<FALSE>},
    {0x804, METHOD_IN_DIRECT, InDirect<IoctlSetDriverKey>},
    {0x805, METHOD_IN_DIRECT, NoInput<IoctlRemoveDriverKeyRequest>},
    {0x807, METHOD_IN_DIRECT, InDirect<IoctlEnTcpOpts>},
    {0x808, METHOD_IN_DIRECT, InDirect<IoctlDebugFlagsRequest>},
    {0x809, METHOD_IN_DIRECT, InDirect<IoctlArpFilterFlagRequest>},
    {0x80A, METHOD_IN_DIRECT, InDirect<IoctlSetVipSpecial>},
    {0x80C, METHOD_IN_DIRECT, InDirect<IoctlSetMACCompareFlag>},
    {0x80D, METHOD_OUT_DIRECT, FilterEntries<TRUE>},
    {0x80E, METHOD_IN_DIRECT, InDirect<IoctlSetIgnoreHeartBeats>},
    {0x80F, METHOD_IN_DIRECT, InDirect<IoctlSetIPv6DnsDrop>},
};

}  // namespace

IoctlMatch IoctlFindRequest(ULONG Function, ULONG Method, const IOCTL_REQUEST** Request) {
  IoctlMatch match = IoctlMatch::UnknownFunction;
  for (const IOCTL_REQUEST& entry : RequestTable) {
    if (entry.Function != Function) continue;
    if (entry.Method == Method) {
      *Request = &entry;
      return IoctlMatch::Found;
    }
    match = IoctlMatch::OtherMethod;
  }
  return match;
}
