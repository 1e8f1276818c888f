// The request table: for each function, its transfer method and its handler.
#pragma once

#include "kernel/ntos.h"

// Everything a handler may be given; each calling form passes on its part.
struct IOCTL_REQUEST_ARGS {
  PVOID InputBuffer;   // the system buffer; none when the input is empty
  ULONG InputLength;
  PVOID OutputBuffer;  // mapped for METHOD_OUT_DIRECT only
  PULONG Length;       // becomes IoStatus.Information
};

typedef NTSTATUS (*IOCTL_HANDLER)(const IOCTL_REQUEST_ARGS& Args);

struct IOCTL_REQUEST {
  ULONG Function;
  ULONG Method;
  IOCTL_HANDLER Handler;
};

enum class IoctlMatch { Found, UnknownFunction, OtherMethod };

// Found sets *Request; a function that the table lacks is unknown whatever
// the method.
IoctlMatch IoctlFindRequest(ULONG Function, ULONG Method, const IOCTL_REQUEST** Request);
