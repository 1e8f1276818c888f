// The plug-in's image entry, for whoever loads it into the kernel.
#pragma once

#include "kernel/ntos.h"

// Starts from the image's initial data, as a freshly mapped driver does, and
// runs the plug-in's load.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
