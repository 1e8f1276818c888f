// The control device's requests.
#pragma once

#include "kernel/ntos.h"

// Create, close and device control on the control device.
NTSTATUS IoctlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
