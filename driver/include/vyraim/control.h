// The agent's interface to the plug-in: the control device's names and
// request codes, the layouts of what the requests carry, the control
// messages exchanged in band as UDP payloads, and the registry values read
// at load.
//
// Shared by the plug-in and by user-mode tools, so it needs nothing but the
// language's fixed-width types. Multi-byte numbers are little-endian (host
// order) unless a field says "network order"; every layout is checked here
// for its size and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// The control device. Narrow literals, so that a wide or UTF-16 name is one
// concatenation away (u"" VYRAIM_DEVICE_NAME).
#define VYRAIM_DEVICE_SHORT_NAME "Vyraim"
#define VYRAIM_DEVICE_NAME "\\Device\\" VYRAIM_DEVICE_SHORT_NAME
#define VYRAIM_DOS_DEVICE_NAME "\\DosDevices\\" VYRAIM_DEVICE_SHORT_NAME
// The DOS name as a user-mode program opens it.
#define VYRAIM_USER_DEVICE_NAME "\\\\.\\" VYRAIM_DEVICE_SHORT_NAME

// The service's registry keys, relative to the machine hive and in full.
#define VYRAIM_MACHINE_KEY "\\Registry\\Machine\\"
#define VYRAIM_SERVICE_SUBKEY "System\\CurrentControlSet\\Services\\ksv"
#define VYRAIM_PARAMETERS_SUBKEY VYRAIM_SERVICE_SUBKEY "\\Parameters"
#define VYRAIM_SERVICE_KEY VYRAIM_MACHINE_KEY VYRAIM_SERVICE_SUBKEY
#define VYRAIM_PARAMETERS_KEY VYRAIM_MACHINE_KEY VYRAIM_PARAMETERS_SUBKEY

// Values under the Parameters key, 4 bytes each, read once at load: the
// debug-flag word, and an IPv4 address (as stored, 0 for none) that replaces
// the source of the frames built towards the agent.
#define VYRAIM_DEBUG_FLAG_VALUE "MebrinDebugFlag"
#define VYRAIM_SOURCE_FORCE_VALUE "IPSourceForce"

// ---------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------

// Device type in bits 31-16, access in 15-14 (any; not examined), function
// in 13-2, transfer method in 1-0. Codes that differ only in the access bits
// are served alike; these are the ones with access 0.
#define VYRAIM_DEVICE_TYPE 0xDADA
#define VYRAIM_FIRST_FUNCTION 0x800
#define VYRAIM_LAST_FUNCTION 0x80F
#define VYRAIM_METHOD_IN_DIRECT 1   // input only, in the system buffer
#define VYRAIM_METHOD_OUT_DIRECT 2  // answer written into the output buffer

#define VYRAIM_CTL_CODE(Function, Method) \
  ((uint32_t)(VYRAIM_DEVICE_TYPE) << 16 | (uint32_t)(Function) << 2 | (uint32_t)(Method))
#define VYRAIM_DEVICE_TYPE_FROM_CODE(Code) (((uint32_t)(Code) & 0xFFFF0000u) >> 16)
#define VYRAIM_FUNCTION_FROM_CODE(Code) (((uint32_t)(Code) >> 2) & 0xFFF)
#define VYRAIM_METHOD_FROM_CODE(Code) ((uint32_t)(Code) & 3)

// Out: ADAPTER_INFO_TBL and its records.
#define IOCTL_VYRAIM_GET_ADAPTER_TABLE VYRAIM_CTL_CODE(0x800, VYRAIM_METHOD_OUT_DIRECT)
// Out: FILTER_TABLE_HEADER and the rows as stored.
#define IOCTL_VYRAIM_GET_FILTER_TABLE VYRAIM_CTL_CODE(0x801, VYRAIM_METHOD_OUT_DIRECT)
// In: FILTER_TABLE_HEADER and its rows.
#define IOCTL_VYRAIM_SET_FILTER_TABLE VYRAIM_CTL_CODE(0x801, VYRAIM_METHOD_IN_DIRECT)
// Out: VYRAIM_VERSION_LENGTH bytes, the parts of the version in order.
#define IOCTL_VYRAIM_GET_DRIVER_VERSION VYRAIM_CTL_CODE(0x802, VYRAIM_METHOD_OUT_DIRECT)
// In and out: FILTER_ENTRY_TBL; 28-byte FILTER_ENTRY records.
#define IOCTL_VYRAIM_GET_FILTER_ENTRIES VYRAIM_CTL_CODE(0x803, VYRAIM_METHOD_OUT_DIRECT)
// In: the VYRAIM_DRIVER_KEY_LENGTH-byte driver key. Refused while a key is set.
#define IOCTL_VYRAIM_SET_DRIVER_KEY VYRAIM_CTL_CODE(0x804, VYRAIM_METHOD_IN_DIRECT)
// No input. Frees the key, clears the table options, turns ARP filtering on.
#define IOCTL_VYRAIM_REMOVE_DRIVER_KEY VYRAIM_CTL_CODE(0x805, VYRAIM_METHOD_IN_DIRECT)
// In: u32, non-zero to save and merge TCP options.
#define IOCTL_VYRAIM_SET_TCP_OPTIONS VYRAIM_CTL_CODE(0x807, VYRAIM_METHOD_IN_DIRECT)
// In: u32, the new debug-flag word.
#define IOCTL_VYRAIM_SET_DEBUG_FLAGS VYRAIM_CTL_CODE(0x808, VYRAIM_METHOD_IN_DIRECT)
// In: u32, non-zero for ARP filtering on.
#define IOCTL_VYRAIM_SET_ARP_FILTER_FLAG VYRAIM_CTL_CODE(0x809, VYRAIM_METHOD_IN_DIRECT)
// In: VIP_SPECIAL.
#define IOCTL_VYRAIM_SET_VIP_SPECIAL VYRAIM_CTL_CODE(0x80A, VYRAIM_METHOD_IN_DIRECT)
// In: a VYRAIM_MAC_ADDRESS_LENGTH-byte MAC address.
#define IOCTL_VYRAIM_SET_MAC_COMPARE VYRAIM_CTL_CODE(0x80C, VYRAIM_METHOD_IN_DIRECT)
// In and out: FILTER_ENTRY_TBL; 40-byte FILTER_ENTRY_EX records.
#define IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX VYRAIM_CTL_CODE(0x80D, VYRAIM_METHOD_OUT_DIRECT)
// In: u32, non-zero to count the agent alive without heartbeats.
#define IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS VYRAIM_CTL_CODE(0x80E, VYRAIM_METHOD_IN_DIRECT)
// In: u32, non-zero to drop IPv6 DNS queries.
#define IOCTL_VYRAIM_SET_IPV6_DNS_DROP VYRAIM_CTL_CODE(0x80F, VYRAIM_METHOD_IN_DIRECT)

static_assert(IOCTL_VYRAIM_GET_ADAPTER_TABLE == 0xDADA2002u);
static_assert(IOCTL_VYRAIM_GET_FILTER_TABLE == 0xDADA2006u);
static_assert(IOCTL_VYRAIM_SET_FILTER_TABLE == 0xDADA2005u);
static_assert(IOCTL_VYRAIM_GET_DRIVER_VERSION == 0xDADA200Au);
static_assert(IOCTL_VYRAIM_GET_FILTER_ENTRIES == 0xDADA200Eu);
static_assert(IOCTL_VYRAIM_SET_DRIVER_KEY == 0xDADA2011u);
static_assert(IOCTL_VYRAIM_REMOVE_DRIVER_KEY == 0xDADA2015u);
static_assert(IOCTL_VYRAIM_SET_TCP_OPTIONS == 0xDADA201Du);
static_assert(IOCTL_VYRAIM_SET_DEBUG_FLAGS == 0xDADA2021u);
static_assert(IOCTL_VYRAIM_SET_ARP_FILTER_FLAG == 0xDADA2025u);
static_assert(IOCTL_VYRAIM_SET_VIP_SPECIAL == 0xDADA2029u);
static_assert(IOCTL_VYRAIM_SET_MAC_COMPARE == 0xDADA2031u);
static_assert(IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX == 0xDADA2036u);
static_assert(IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS == 0xDADA2039u);
static_assert(IOCTL_VYRAIM_SET_IPV6_DNS_DROP == 0xDADA203Du);
// Each code decodes back to its device type, function and method.
static_assert(VYRAIM_DEVICE_TYPE_FROM_CODE(IOCTL_VYRAIM_SET_IPV6_DNS_DROP) == VYRAIM_DEVICE_TYPE);
static_assert(VYRAIM_FUNCTION_FROM_CODE(IOCTL_VYRAIM_GET_ADAPTER_TABLE) == VYRAIM_FIRST_FUNCTION);
static_assert(VYRAIM_FUNCTION_FROM_CODE(IOCTL_VYRAIM_SET_IPV6_DNS_DROP) == VYRAIM_LAST_FUNCTION);
static_assert(VYRAIM_METHOD_FROM_CODE(IOCTL_VYRAIM_GET_FILTER_TABLE) == VYRAIM_METHOD_OUT_DIRECT);
static_assert(VYRAIM_METHOD_FROM_CODE(IOCTL_VYRAIM_SET_FILTER_TABLE) == VYRAIM_METHOD_IN_DIRECT);

// ---------------------------------------------------------------------------
// Small request bodies
// ---------------------------------------------------------------------------

#define VYRAIM_DRIVER_KEY_LENGTH 16   // opens every control message
#define VYRAIM_VERSION_LENGTH 4       // one byte per part of the version
#define VYRAIM_MAC_ADDRESS_LENGTH 6

// Input of IOCTL_VYRAIM_SET_VIP_SPECIAL; address and port in network order.
struct VIP_SPECIAL {
  uint32_t RealVpnGatewayIpAddr;
  uint16_t SpecialProxyPort;
  uint8_t Reserved[2];  // not read
};

static_assert(sizeof(VIP_SPECIAL) == 8);
static_assert(offsetof(VIP_SPECIAL, SpecialProxyPort) == 4);

// ---------------------------------------------------------------------------
// Filter table (set and get filter table)
// ---------------------------------------------------------------------------

// A 32-byte header, then up to MAX_SUBNET_FILTERS rows of 64 bytes. Every
// field sits at its natural alignment, so neither layout needs packing.
#define MAX_SUBNET_FILTERS 2055
#define MAX_EXCLUDED_ADDRESSES 10
#define FILTER_TABLE_HEADER_LENGTH 32
#define SUBNET_FILTER_LENGTH 64

// Row flags.
#define SubnetFlagProtocol 0x1         // the protocol, any port, is tunnelled
#define SubnetFlagPort 0x2             // the protocol and port are tunnelled
#define SubnetFlagPortReject 0x4       // the protocol and port are rejected
#define SubnetFlagHostPort 0x8         // DestIpSubnet alone, with the port, is tunnelled
#define SubnetFlagForceTunnel 0x40     // tunnelled whatever the destination
#define SubnetFlagForcePassthru 0x80   // passed whatever the destination
#define SubnetFlagExcludePassthru 0x10000  // an excluded destination is passed
#define SubnetFlagExcludeReject 0x20000    // an excluded destination is rejected
#define SubnetFlagRange 0x40000            // the row is an address range
#define SubnetFlagExcludedRange 0x80000    // the row is an excluded address range
// Table options, carried as bits of the rows and taken out of them when the
// table is stored: answer stray TCP segments with a reset; keep the
// per-adapter state that the previous table built.
#define SubnetFlagResetUnknown 0x10000000
#define SubnetFlagKeepState 0x20000000

// Ports and the agent's address in network order.
struct FILTER_TABLE_HEADER {
  uint32_t Length;              // 32 on output; not read on input
  uint16_t FilterPort;          // the agent proxy's port
  uint16_t ControlPort;         // the UDP port of the control messages
  uint16_t PassthruPort;        // a UDP source port whose datagrams always pass
  uint16_t TunnelPort;          // the UDP port of the encapsulation tunnel
  uint32_t NumSubnetFilters;    // at most MAX_SUBNET_FILTERS
  uint32_t SubnetFilterOffset;  // of the first row, from the start of the buffer
  uint32_t AgentIpAddr;
  uint8_t AgentMacAddr[6];
  uint8_t Reserved[2];  // neither read nor written
};

// Addresses and the port in network order, except the two ends of a range
// row (SubnetFlagRange, SubnetFlagExcludedRange), which are in host order.
struct SUBNET_FILTER {
  uint32_t Length;            // the step to the next row on input; 64 as stored
  uint32_t DestIpSubnet;      // a range row: its first address
  uint32_t DestIpSubnetMask;  // a range row: its last address, inclusive
  uint32_t Flags;             // SubnetFlag*
  uint8_t Protocol;           // IP protocol number
  uint8_t Reserved;
  uint16_t Port;              // destination port; for ICMP the ICMP type
  uint32_t NumExcluded;       // entries of ExcludedIpAddr in use; stored as at most 10
  uint32_t ExcludedIpAddr[MAX_EXCLUDED_ADDRESSES];
};

static_assert(sizeof(FILTER_TABLE_HEADER) == FILTER_TABLE_HEADER_LENGTH);
static_assert(offsetof(FILTER_TABLE_HEADER, FilterPort) == 4);
static_assert(offsetof(FILTER_TABLE_HEADER, ControlPort) == 6);
static_assert(offsetof(FILTER_TABLE_HEADER, PassthruPort) == 8);
static_assert(offsetof(FILTER_TABLE_HEADER, TunnelPort) == 10);
static_assert(offsetof(FILTER_TABLE_HEADER, NumSubnetFilters) == 12);
static_assert(offsetof(FILTER_TABLE_HEADER, SubnetFilterOffset) == 16);
static_assert(offsetof(FILTER_TABLE_HEADER, AgentIpAddr) == 20);
static_assert(offsetof(FILTER_TABLE_HEADER, AgentMacAddr) == 24);
static_assert(offsetof(FILTER_TABLE_HEADER, Reserved) == 30);
static_assert(sizeof(SUBNET_FILTER) == SUBNET_FILTER_LENGTH);
static_assert(offsetof(SUBNET_FILTER, DestIpSubnet) == 4);
static_assert(offsetof(SUBNET_FILTER, DestIpSubnetMask) == 8);
static_assert(offsetof(SUBNET_FILTER, Flags) == 12);
static_assert(offsetof(SUBNET_FILTER, Protocol) == 16);
static_assert(offsetof(SUBNET_FILTER, Port) == 18);
static_assert(offsetof(SUBNET_FILTER, NumExcluded) == 20);
static_assert(offsetof(SUBNET_FILTER, ExcludedIpAddr) == 24);

// ---------------------------------------------------------------------------
// Adapter table (get adapter table)
// ---------------------------------------------------------------------------

// The header, then one record per bound adapter, each beginning where the
// previous one ends. A record is its fixed part, the adapter's name and its
// description (8-bit characters, each followed by
// ADAPTER_INFO_NAME_TERMINATOR zero bytes): with N and D characters,
// 36 + N + D bytes. The address is in network order.
struct ADAPTER_INFO_TBL {
  uint32_t Length;         // 12
  uint32_t NumAdapters;    // records that follow
  uint32_t AdapterOffset;  // 12: of the first record, from the start of the buffer
};

struct ADAPTER_INFO {
  uint32_t Length;  // of the whole record, names included: the step to the next
  uint8_t MacAddress[6];
  uint8_t Reserved[2];         // not written
  uint32_t IpAddr;
  uint32_t MacNameOffset;      // from the start of the record: sizeof(ADAPTER_INFO)
  uint32_t MacNameLength;      // N + 2, the terminator included
  uint32_t DescriptionOffset;  // MacNameOffset + MacNameLength
  uint32_t DescriptionLength;  // D + 2, the terminator included
};

#define ADAPTER_INFO_NAME_TERMINATOR 2

static_assert(sizeof(ADAPTER_INFO_TBL) == 12);
static_assert(offsetof(ADAPTER_INFO_TBL, NumAdapters) == 4);
static_assert(offsetof(ADAPTER_INFO_TBL, AdapterOffset) == 8);
static_assert(sizeof(ADAPTER_INFO) == 32);
static_assert(offsetof(ADAPTER_INFO, MacAddress) == 4);
static_assert(offsetof(ADAPTER_INFO, IpAddr) == 12);
static_assert(offsetof(ADAPTER_INFO, MacNameOffset) == 16);
static_assert(offsetof(ADAPTER_INFO, MacNameLength) == 20);
static_assert(offsetof(ADAPTER_INFO, DescriptionOffset) == 24);
static_assert(offsetof(ADAPTER_INFO, DescriptionLength) == 28);
static_assert(sizeof(ADAPTER_INFO) + 2 * ADAPTER_INFO_NAME_TERMINATOR == 36);

// ---------------------------------------------------------------------------
// Entry query (get filter entries, short and extended)
// ---------------------------------------------------------------------------

// The query: a header, then for search methods 1 and 2 NumEntries query
// records, the first EntryOffset bytes into the input, each next one Length
// bytes after the previous. The answer: the header, then NumEntries records
// of 28 bytes (FILTER_ENTRY) or 40 (FILTER_ENTRY_EX). Addresses, ports and
// handles are in network order, as the plug-in keeps them.
#define FILTER_ENTRY_SEARCH_ALL 0         // every entry of the adapter
#define FILTER_ENTRY_SEARCH_DST_PORT 1    // each record's handle is in DstPort
#define FILTER_ENTRY_SEARCH_PROXY_PORT 2  // each record's handle is in ProxyPort

#define FILTER_ENTRY_FOUND 0x1  // Flags: the entry's fields are filled in

struct FILTER_ENTRY_TBL {
  uint32_t Length;         // in: of this header, at most 20; out: 20
  uint32_t AdapterIpAddr;  // the adapter to query
  uint32_t SearchMethod;   // FILTER_ENTRY_SEARCH_*
  uint32_t NumEntries;     // in: query records; out: records that follow
  uint32_t EntryOffset;    // of the first record, from the start of the header; 20 out
};

// Query records take this form for both queries, and are at most its 28
// bytes long.
struct FILTER_ENTRY {
  uint32_t Length;  // in: of this query record, at most 28; out: the record size
  uint32_t Flags;   // out: FILTER_ENTRY_FOUND
  uint8_t Protocol;
  uint8_t Reserved1[3];
  uint32_t SrcIpAddr;
  uint32_t DstIpAddr;
  uint16_t ProxyPort;  // the handle looked for by FILTER_ENTRY_SEARCH_PROXY_PORT
  uint16_t DstPort;    // the handle looked for by FILTER_ENTRY_SEARCH_DST_PORT
  uint16_t SrcPort;
  uint8_t Reserved2[2];
};

// FILTER_ENTRY with the fields of a SIC entry and its close state, filled in
// only when every entry is listed; zero otherwise.
struct FILTER_ENTRY_EX {
  uint32_t Length;
  uint32_t Flags;
  uint8_t Protocol;
  uint8_t Reserved1[3];
  uint32_t SrcIpAddr;
  uint32_t DstIpAddr;
  uint16_t ProxyPort;
  uint16_t DstPort;
  uint16_t SrcPort;
  uint8_t Reserved2[2];
  uint32_t SIC_IP;
  uint16_t SIC_PORT;
  uint16_t SIC_LocalSvrPort;
  uint16_t CloseState;
  uint8_t Reserved3[2];
};

static_assert(sizeof(FILTER_ENTRY_TBL) == 20);
static_assert(offsetof(FILTER_ENTRY_TBL, AdapterIpAddr) == 4);
static_assert(offsetof(FILTER_ENTRY_TBL, SearchMethod) == 8);
static_assert(offsetof(FILTER_ENTRY_TBL, NumEntries) == 12);
static_assert(offsetof(FILTER_ENTRY_TBL, EntryOffset) == 16);
static_assert(sizeof(FILTER_ENTRY) == 28);
static_assert(offsetof(FILTER_ENTRY, Flags) == 4);
static_assert(offsetof(FILTER_ENTRY, Protocol) == 8);
static_assert(offsetof(FILTER_ENTRY, SrcIpAddr) == 12);
static_assert(offsetof(FILTER_ENTRY, DstIpAddr) == 16);
static_assert(offsetof(FILTER_ENTRY, ProxyPort) == 20);
static_assert(offsetof(FILTER_ENTRY, DstPort) == 22);
static_assert(offsetof(FILTER_ENTRY, SrcPort) == 24);
static_assert(sizeof(FILTER_ENTRY_EX) == 40);
static_assert(offsetof(FILTER_ENTRY_EX, Protocol) == offsetof(FILTER_ENTRY, Protocol));
static_assert(offsetof(FILTER_ENTRY_EX, SrcIpAddr) == offsetof(FILTER_ENTRY, SrcIpAddr));
static_assert(offsetof(FILTER_ENTRY_EX, DstIpAddr) == offsetof(FILTER_ENTRY, DstIpAddr));
static_assert(offsetof(FILTER_ENTRY_EX, ProxyPort) == offsetof(FILTER_ENTRY, ProxyPort));
static_assert(offsetof(FILTER_ENTRY_EX, DstPort) == offsetof(FILTER_ENTRY, DstPort));
static_assert(offsetof(FILTER_ENTRY_EX, SrcPort) == offsetof(FILTER_ENTRY, SrcPort));
static_assert(offsetof(FILTER_ENTRY_EX, SIC_IP) == sizeof(FILTER_ENTRY));
static_assert(offsetof(FILTER_ENTRY_EX, SIC_PORT) == 32);
static_assert(offsetof(FILTER_ENTRY_EX, SIC_LocalSvrPort) == 34);
static_assert(offsetof(FILTER_ENTRY_EX, CloseState) == 36);

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

// The UDP payload exchanged between the agent's ControlPort and the
// adapter's address, in both directions. Its fields are in host order,
// addresses included, except AltPort (network order) and the AddrB of an
// ARP probe message (network order, the target address as in the ARP
// request).
#define CONTROL_NEW_ENTRY 0          // to the agent: a connection was added or is announced again
#define CONTROL_ENTRY_REMOVED 1      // to the agent: a connection was removed
#define CONTROL_PORT_MATCHED 2       // from the agent: stop holding the connection's packets
#define CONTROL_PORT_RESET 4         // from the agent: reset and remove a TCP connection
#define CONTROL_ADD_PORT_FILTER 5    // from the agent: announce a connection again, or create it
#define CONTROL_ARP_PROBE 7          // both ways: ARP probe and its answer
#define CONTROL_ALT_PORT 8           // from the agent: set a connection's alternate port
#define CONTROL_ADD_SIC_PORT 9       // from the agent: create a SIC entry for a port
#define CONTROL_HEARTBEAT 10         // from the agent: it is alive
#define CONTROL_QOS 11               // to the agent: a TOS byte changed; from it: set one
#define CONTROL_NOP 0xFFFF           // from the agent: ignored

#define CONTROL_MESSAGE_LENGTH 78
#define CONTROL_OPTIONS_LENGTH 40

// Extra of a CONTROL_PORT_MATCHED message: take Options into the entry.
#define CONTROL_EXTRA_TCP_OPTIONS 0x40

// Extra of a CONTROL_ARP_PROBE message.
#define ARP_PROBE_QUERY 0x01    // to the agent: set in every probe
#define ARP_PROBE_ANSWER 0x02   // from the agent: set in every answer
#define ARP_PROBE_SPOOF 0x10    // from the agent: answer the request with a spoofed reply
#define ARP_PROBE_FORWARD 0x20  // from the agent: send the request on; read only without SPOOF

// 78 bytes with the 32-bit addresses at their natural offsets; packed only
// so that the size has no tail padding.
#pragma pack(push, 1)
struct CONTROL_MESSAGE {
  uint8_t Key[VYRAIM_DRIVER_KEY_LENGTH];  // the driver key, both ways
  uint16_t Type;                          // CONTROL_*
  uint8_t Protocol;                       // IP protocol of the connection
  uint8_t Extra;     // CONTROL_QOS: the TOS byte; CONTROL_EXTRA_TCP_OPTIONS; ARP_PROBE_*
  uint32_t AddrA;    // to the agent: the adapter's address; from it: the destination
  uint32_t AddrB;    // to the agent: the destination; from it: the source
  uint16_t Handle;   // the connection's handle (its proxy port)
  uint16_t DstPort;
  uint16_t SrcPort;  // from the agent, CONTROL_PORT_RESET and CONTROL_ADD_SIC_PORT: the SIC port
  uint16_t AltPort;  // network order; CONTROL_ALT_PORT
  uint16_t OptionsLen;
  uint8_t Options[CONTROL_OPTIONS_LENGTH];  // TCP option bytes
};
#pragma pack(pop)

static_assert(sizeof(CONTROL_MESSAGE) == CONTROL_MESSAGE_LENGTH);
static_assert(offsetof(CONTROL_MESSAGE, Type) == 16);
static_assert(offsetof(CONTROL_MESSAGE, Protocol) == 18);
static_assert(offsetof(CONTROL_MESSAGE, Extra) == 19);
static_assert(offsetof(CONTROL_MESSAGE, AddrA) == 20);
static_assert(offsetof(CONTROL_MESSAGE, AddrB) == 24);
static_assert(offsetof(CONTROL_MESSAGE, Handle) == 28);
static_assert(offsetof(CONTROL_MESSAGE, DstPort) == 30);
static_assert(offsetof(CONTROL_MESSAGE, SrcPort) == 32);
static_assert(offsetof(CONTROL_MESSAGE, AltPort) == 34);
static_assert(offsetof(CONTROL_MESSAGE, OptionsLen) == 36);
static_assert(offsetof(CONTROL_MESSAGE, Options) == 38);
