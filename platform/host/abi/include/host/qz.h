// What a plug-in may see of the packet-hook host: its status codes, the
// registration blocks, the slots of its function table with their calling
// forms, the hooks a plug-in supplies, and the indices of the field offsets
// the host announces. Packets, buffers and bindings are opaque: a plug-in
// reaches their fields only through the announced offsets.
#pragma once

#include "kernel/ntos.h"

typedef ULONG QZ_STATUS;

// A status is an error when either of its two top bits is set.
#define QZ_ERROR(s) (((ULONG)(s) & 0xC0000000u) != 0)

#define QZ_STATUS_SUCCESS 0x21230000u
#define QZ_STATUS_PACKET_PASS 0x21230001u
#define QZ_STATUS_PACKET_CONSUMED 0x21230002u
#define QZ_STATUS_PARTIAL 0xA1230003u
#define QZ_STATUS_FAILURE 0xE1230001u            // host's own: a refused operation
#define QZ_STATUS_INVALID_PARAMETER 0xE1230004u  // host's own: unknown object or bad argument
#define QZ_STATUS_RESOURCES 0xE1230005u          // host's own: out of memory
#define QZ_STATUS_NOT_REGISTERED_EARLY 0xE1230008u  // slots 0 and 2 without a table
#define QZ_STATUS_NOT_REGISTERED 0xE123000Au
#define QZ_STATUS_HOST_NOT_FOUND 0xE123000Cu
#define QZ_STATUS_BUFFER_TOO_SMALL 0xE1230030u
#define QZ_STATUS_NO_ADAPTER 0xE1230031u
#define QZ_STATUS_EXCEPTION 0xE123800Du

// Status events of the status hook (besides the NDIS link events).
#define QZ_STATUS_BIND 0x1230001u
#define QZ_STATUS_UNBIND 0x1230002u
#define QZ_STATUS_ZEL_UNLOADING 0x1230005u
#define QZ_STATUS_ADDRESS_CHANGE 0x1230021u

// The registration request: internal device control 0x100 on the host
// device, input 208 bytes whose first 8 bytes are the PLUGIN address.
#define QZ_HOST_DEVICE_NAME u"\\Device\\ZEL"
#define QZ_IOCTL_REGISTER 0x100u

// PLUGIN, the block a plug-in registers with (208 bytes).
#define QZ_PLUGIN_SIZE 208
#define QZ_PLUGIN_TAG_OFFSET 0               // "PLUG"
#define QZ_PLUGIN_NAME_OFFSET 64             // UNICODE_STRING*
#define QZ_PLUGIN_CHARACTERISTICS_OFFSET 72  // the plug-in's characteristics copy
#define QZ_PLUGIN_FILE_REF_OFFSET 80         // PFILE_OBJECT* of the host device
#define QZ_PLUGIN_HOST_BLOCK_OFFSET 88       // written by the host

// The host block the host writes into PLUGIN at registration.
#define QZ_HOST_BLOCK_TAG_OFFSET 0      // "WDGE"
#define QZ_HOST_BLOCK_TABLE_OFFSET 64   // PVOID* function table
#define QZ_HOST_BLOCK_LAYOUT_OFFSET 72  // ULONG[QZ_LAYOUT_COUNT]

// The plug-in's characteristics (120 bytes): five leading values, then the
// hooks at these offsets; other pointer slots none.
#define QZ_CHARACTERISTICS_SIZE 120
#define QZ_CHAR_SEND_HOOK 16
#define QZ_CHAR_SEND_COMPLETE_HOOK 24
#define QZ_CHAR_RECEIVE_HOOK 32
#define QZ_CHAR_RECEIVE_COMPLETE_HOOK 40
#define QZ_CHAR_STATUS_HOOK 64
#define QZ_CHAR_ERROR_HOOK 72
#define QZ_CHAR_REQUEST_REPLIED_HOOK 104

// Opaque host objects.
struct QZPACKET;   // a chain of QZFRAGMENT buffers
struct QZFRAGMENT; // one buffer: next link, data address, byte count
typedef PVOID QZ_BINDING;
typedef PVOID QZ_FILTER_HANDLE;

// Indices into the announced field offsets (HostLayout), each a byte offset
// into a QZPACKET or a QZFRAGMENT.
enum QZ_LAYOUT_INDEX {
  QzLayoutFirstBuffer = 0,        // host's own: QZPACKET's first buffer
  QzLayoutNextPacket = 1,         // PVOID, plug-in field
  QzLayoutPrevPacket = 2,         // PVOID, plug-in field
  QzLayoutIpHeader = 3,           // PVOID, plug-in field
  QzLayoutIpPayloadLength = 4,    // USHORT IpPayloadLength, then USHORT FragmentOffset
  QzLayoutTotalLength = 5,        // ULONG, the host keeps it
  QzLayoutBufferNext = 6,         // host's own: QZFRAGMENT's next link
  QzLayoutBufferData = 7,         // PUCHAR of a QZFRAGMENT
  QzLayoutBufferLength = 8,       // ULONG of a QZFRAGMENT
  QzLayoutIpHeaderLength = 9,     // USHORT; the byte 2 further holds dump flags
  QzLayoutCompletionContext = 10, // PVOID, plug-in field
  QzLayoutPluginContext = 11,     // PVOID, plug-in field
  QzLayoutOriginalPacket = 12,    // PVOID, plug-in field
  QzLayoutPacketInfo = 13,        // host's own: per-packet information
  QzLayoutReserved = 14,
  QZ_LAYOUT_COUNT = 15,
};

// A request whose reply the host passes to the request-replied hook.
struct QZ_REQUEST {
  ULONG RequestType;  // 0 query, 1 set
  ULONG Oid;
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
  ULONG BytesWritten;
  ULONG BytesNeeded;
};

// ---------------------------------------------------------------------------
// Function table: slot numbers and calling forms. Every operation takes the
// registered PLUGIN first.
// ---------------------------------------------------------------------------
enum QZ_SLOT {
  QzSlotUnregisterPlugin = 0,
  QzSlotDisablePlugin = 2,
  QzSlotAddFragToPacketHead = 7,
  QzSlotAttachFilter = 9,
  QzSlotCopyFragment = 11,
  QzSlotCopyPacket = 12,
  QzSlotDetachFilter = 13,
  QzSlotGetFirstBuffer = 14,
  QzSlotFreeMemory = 15,
  QzSlotQueryPacket = 19,
  QzSlotIndicateReceive = 20,
  QzSlotSendPacket = 21,
  QzSlotListFilter = 25,
  QzSlotAllocateMemory = 26,
  QzSlotAllocateBuffer = 27,
  QzSlotAllocatePacket = 28,
  QzSlotGetNextBuffer = 29,
  QzSlotFreeBuffer = 30,
  QzSlotFreePacket = 31,
  QzSlotUnchainBuffer = 32,
  QzSlotAdjustBufferLength = 34,
  QzSlotListBinding = 39,
  QzSlotCopyPacketInfo = 51,
  QzSlotGetNetworkAddr = 57,
  QzSlotGetMacAddress = 58,
  QzSlotGetMacNameEx = 59,
  QzSlotGetMediaConnectStatus = 62,
  QZ_SLOT_COUNT = 64,
};

typedef QZ_STATUS (*QZ_UNREGISTER_PLUGIN)(PVOID Plugin);
typedef QZ_STATUS (*QZ_DISABLE_PLUGIN)(PVOID Plugin);
// Buffer becomes the packet's first buffer.
typedef QZ_STATUS (*QZ_ADD_FRAG_TO_PACKET_HEAD)(PVOID Plugin, QZPACKET* Packet, QZFRAGMENT* Buffer);
typedef QZ_STATUS (*QZ_ATTACH_FILTER)(PVOID Plugin, QZ_FILTER_HANDLE* FilterHandle,
                                      QZ_FILTER_HANDLE Handle);
// A copy of one buffer, owning its bytes.
typedef QZ_STATUS (*QZ_COPY_FRAGMENT)(PVOID Plugin, QZFRAGMENT* Buffer, QZFRAGMENT** Copy,
                                      ULONG Flags);
// A copy of the packet, owning its bytes: the copy's first buffer is the
// 14-byte MAC header alone (when the source's first buffer is exactly that)
// or the whole frame.
typedef QZ_STATUS (*QZ_COPY_PACKET)(PVOID Plugin, QZPACKET* Packet, QZPACKET** Copy, ULONG Flags);
typedef QZ_STATUS (*QZ_DETACH_FILTER)(PVOID Plugin, QZ_FILTER_HANDLE Handle);
typedef QZ_STATUS (*QZ_GET_FIRST_BUFFER)(PVOID Plugin, QZPACKET* Packet, QZFRAGMENT** Buffer);
typedef QZ_STATUS (*QZ_FREE_MEMORY)(PVOID Plugin, PVOID Memory);
// No first buffer is a failure.
typedef QZ_STATUS (*QZ_QUERY_PACKET)(PVOID Plugin, QZPACKET* Packet, PULONG TotalLength,
                                     PVOID Reserved1, QZFRAGMENT** FirstBuffer, PVOID Reserved2);
// Status & 0xF0000000 == 0xE0000000: not taken. Otherwise the receive
// complete hook returns P and N.
typedef QZ_STATUS (*QZ_INDICATE_RECEIVE)(PVOID Plugin, QZ_BINDING Binding,
                                         QZ_FILTER_HANDLE FilterHandle, QZPACKET* P,
                                         QZFRAGMENT* MacBuffer, QZPACKET* N, ULONG Length,
                                         ULONG Flags);
// As IndicateReceive; the send complete hook returns P and N.
typedef QZ_STATUS (*QZ_SEND_PACKET)(PVOID Plugin, QZ_BINDING Binding, QZ_FILTER_HANDLE FilterHandle,
                                    QZPACKET* P, QZFRAGMENT* MacBuffer, QZPACKET* N, ULONG Flags);
// Count: in, the room in Handles; out, the number written.
// QZ_STATUS_PARTIAL when more than fit.
typedef QZ_STATUS (*QZ_LIST_FILTER)(PVOID Plugin, QZ_FILTER_HANDLE* Handles, PULONG Count);
typedef QZ_STATUS (*QZ_ALLOCATE_MEMORY)(PVOID Plugin, ULONG Size, PVOID* Memory);
// A buffer over Memory, which the caller keeps.
typedef QZ_STATUS (*QZ_ALLOCATE_BUFFER)(PVOID Plugin, ULONG Length, PVOID Memory,
                                        QZFRAGMENT** Buffer, ULONG Flags);
typedef QZ_STATUS (*QZ_ALLOCATE_PACKET)(PVOID Plugin, ULONG Flags, QZPACKET** Packet);
// *Buffer becomes the next buffer of its chain, none after the last.
typedef QZ_STATUS (*QZ_GET_NEXT_BUFFER)(PVOID Plugin, QZFRAGMENT** Buffer);
typedef QZ_STATUS (*QZ_FREE_BUFFER)(PVOID Plugin, QZFRAGMENT* Buffer, ULONG Flags);
// Frees the packet's buffers too.
typedef QZ_STATUS (*QZ_FREE_PACKET)(PVOID Plugin, QZPACKET* Packet, ULONG Flags);
typedef QZ_STATUS (*QZ_UNCHAIN_BUFFER)(PVOID Plugin, QZFRAGMENT* Buffer, QZPACKET* Packet);
typedef QZ_STATUS (*QZ_ADJUST_BUFFER_LENGTH)(PVOID Plugin, QZFRAGMENT* Buffer, ULONG Length,
                                             QZPACKET* Packet);
// Count as for ListFilter.
typedef QZ_STATUS (*QZ_LIST_BINDING)(PVOID Plugin, QZ_BINDING* Bindings, PULONG Count);
typedef QZ_STATUS (*QZ_COPY_PACKET_INFO)(PVOID Plugin, ULONG What, QZPACKET* From, QZPACKET* To);
// Buffer none asks for the size. QZ_STATUS_BUFFER_TOO_SMALL sets *Size to
// what is needed. The list: u32 count, u32 entry size (8), then per
// address the IPv4 address (network order) and its mask; the first address
// is the u32 at byte 8. An empty list has size 0.
typedef QZ_STATUS (*QZ_GET_NETWORK_ADDR)(PVOID Plugin, QZ_BINDING Binding, PVOID Buffer,
                                         PULONG Size);
typedef QZ_STATUS (*QZ_GET_MAC_ADDRESS)(PVOID Plugin, QZ_BINDING Binding, PUCHAR Mac,
                                        PULONG Length);
// Length: in, the room (100); out, the bytes written with the terminator.
typedef QZ_STATUS (*QZ_GET_MAC_NAME_EX)(PVOID Plugin, QZ_BINDING Binding, PCHAR Name,
                                        PULONG Length);
// State 0 or 2: connected.
typedef QZ_STATUS (*QZ_GET_MEDIA_CONNECT_STATUS)(PVOID Plugin, QZ_BINDING Binding, PULONG State);

#define QZ_MEDIA_CONNECTED 0u
#define QZ_MEDIA_DISCONNECTED 1u

// ---------------------------------------------------------------------------
// Hooks a plug-in supplies in its characteristics
// ---------------------------------------------------------------------------
// BindingRef: its first word is the binding handle. HeaderBuffer: the
// frame's MAC header. The hook sets *Replacement.
typedef QZ_STATUS (*QZ_SEND_HOOK)(PVOID HostContext, PVOID BindingRef, PVOID Reserved,
                                  PVOID* Replacement, QZFRAGMENT** HeaderBuffer,
                                  QZPACKET** Packet);
typedef QZ_STATUS (*QZ_SEND_COMPLETE_HOOK)(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved,
                                           QZPACKET* P, QZPACKET* N);
typedef QZ_STATUS (*QZ_RECEIVE_HOOK)(PVOID HostContext, PVOID Reserved1, PVOID Reserved2,
                                     PVOID* Replacement);
typedef QZ_STATUS (*QZ_RECEIVE_COMPLETE_HOOK)(PVOID HostContext, QZ_BINDING Binding,
                                              PVOID Reserved, QZPACKET* P, QZPACKET* N);
typedef QZ_STATUS (*QZ_STATUS_HOOK)(QZ_BINDING Binding, ULONG Code);
typedef VOID (*QZ_ERROR_HOOK)(QZ_STATUS Status, PCSTR Text);
typedef VOID (*QZ_REQUEST_REPLIED_HOOK)(QZ_BINDING Binding, QZ_REQUEST* Request, LONG* Status);
