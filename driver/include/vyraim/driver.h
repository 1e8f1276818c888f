// The plug-in's image entry, for whoever loads it into the kernel.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"

// Starts from the image's initial data, as a freshly mapped driver does, and
// runs the plug-in's load.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// What the packet path has counted, for a harness that hosts the image: no
// control request carries these, so the agent never sees them.
struct VYRAIM_COUNTERS {
  ULONG CopiesMade;  // frames of the plug-in's own made, on every adapter, since the load
  // Of the adapter asked for: the verdicts on its sent frames, the host's
  // refusals of packets and buffers, and the coalescing slices free.
  ULONG Processed;
  ULONG Rejected;
  ULONG Passed;
  ULONG PacketAllocFailures;
  ULONG BufferAllocFailures;
  ULONG DescriptorsFree;
};

// Reads the counters and changes nothing. CopiesMade is read whatever the
// binding; the rest only for an adapter the plug-in has for Binding
// (STATUS_NOT_FOUND when there is none, STATUS_INVALID_PARAMETER for none).
NTSTATUS VyraimReadCounters(QZ_BINDING Binding, VYRAIM_COUNTERS* Counters);
