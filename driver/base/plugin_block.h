// The blocks shared with the host: PLUGIN, which the host reads and writes
// during registration, and the plug-in's characteristics. Their layouts are
// the host's and fixed.
#pragma once

#include <cstddef>

#include "host/qz.h"
#include "kernel/ntos.h"

struct PLUGIN {
  UCHAR Tag[4];  // "PLUG"
  UCHAR Reserved0[60];
  PUNICODE_STRING Name;        // the control device's short name
  PVOID Characteristics;       // the plug-in's copy of PluginCharacteristics
  PFILE_OBJECT* HostFileRef;   // where the host device's file object is held
  PVOID volatile HostBlock;    // written by the host at registration
  UCHAR Reserved1[112];
};
static_assert(sizeof(PLUGIN) == QZ_PLUGIN_SIZE);
static_assert(offsetof(PLUGIN, Tag) == QZ_PLUGIN_TAG_OFFSET);
static_assert(offsetof(PLUGIN, Name) == QZ_PLUGIN_NAME_OFFSET);
static_assert(offsetof(PLUGIN, Characteristics) == QZ_PLUGIN_CHARACTERISTICS_OFFSET);
static_assert(offsetof(PLUGIN, HostFileRef) == QZ_PLUGIN_FILE_REF_OFFSET);
static_assert(offsetof(PLUGIN, HostBlock) == QZ_PLUGIN_HOST_BLOCK_OFFSET);

struct PLUGIN_CHARACTERISTICS {
  // The five leading values mean something to the host only.
  ULONG Value0;
  USHORT Value1;
  USHORT Value2;
  ULONG Value3;
  ULONG Value4;
  QZ_SEND_HOOK SendHook;
  QZ_SEND_COMPLETE_HOOK SendCompleteHook;
  QZ_RECEIVE_HOOK ReceiveHook;
  QZ_RECEIVE_COMPLETE_HOOK ReceiveCompleteHook;
  PVOID Reserved48;
  PVOID Reserved56;
  QZ_STATUS_HOOK StatusHook;
  QZ_ERROR_HOOK ErrorHook;
  PVOID Reserved80;
  PVOID Reserved88;
  PVOID Reserved96;
  QZ_REQUEST_REPLIED_HOOK RequestRepliedHook;
  PVOID Reserved112;
};
static_assert(sizeof(PLUGIN_CHARACTERISTICS) == QZ_CHARACTERISTICS_SIZE);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, Value1) == 4);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, Value2) == 6);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, Value3) == 8);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, Value4) == 12);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, SendHook) == QZ_CHAR_SEND_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, SendCompleteHook) == QZ_CHAR_SEND_COMPLETE_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, ReceiveHook) == QZ_CHAR_RECEIVE_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, ReceiveCompleteHook) == QZ_CHAR_RECEIVE_COMPLETE_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, StatusHook) == QZ_CHAR_STATUS_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, ErrorHook) == QZ_CHAR_ERROR_HOOK);
static_assert(offsetof(PLUGIN_CHARACTERISTICS, RequestRepliedHook) == QZ_CHAR_REQUEST_REPLIED_HOOK);

extern const PLUGIN_CHARACTERISTICS PluginCharacteristics;

// The control device's extension: the PLUGIN reference in its second word
// and a dispatch routine per major function 0 to 26 from byte 320.
#define PLUGIN_DISPATCH_ENTRIES 27
struct CONTROL_EXTENSION {
  PVOID Reserved0;
  PLUGIN* Plugin;
  UCHAR Reserved16[304];
  PDRIVER_DISPATCH DispatchTable[PLUGIN_DISPATCH_ENTRIES];
};
static_assert(sizeof(CONTROL_EXTENSION) == 536);
static_assert(offsetof(CONTROL_EXTENSION, Plugin) == 8);
static_assert(offsetof(CONTROL_EXTENSION, DispatchTable) == 320);
