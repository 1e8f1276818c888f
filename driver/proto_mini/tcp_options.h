// TCP options saved for a connection, merged into a copy's options.
#pragma once

#include "kernel/ntos.h"

#define TCP_OPTIONS_MAX 40

// Merges Source's options into Target's (TargetLength bytes): Target's
// options compacted, each of Source's written over the option of its kind
// or appended, padded to a multiple of 4. With Copy the result replaces
// Target (which must have room for 40 bytes); without it nothing outside a
// work area is written. Returns the padded length.
ULONG ReplaceOptions(PUCHAR Target, ULONG TargetLength, const UCHAR* Source, ULONG SourceLength, BOOLEAN Copy);
