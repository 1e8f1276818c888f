// The filter table as the agent sends it and as it is stored: a 32-byte
// header and up to 2055 rows of 64 bytes. Addresses and ports are in
// network order, except the two addresses of a range row (host order).
#pragma once

#include <cstddef>

#include "kernel/ntos.h"

#define MAX_SUBNET_FILTERS 2055
#define MAX_EXCLUDED_ADDRESSES 10
#define FILTER_TABLE_HEADER_LENGTH 32
#define SUBNET_FILTER_LENGTH 64

// Row flags.
#define SubnetFlagProtocol 0x1
#define SubnetFlagPort 0x2
#define SubnetFlagPortReject 0x4
#define SubnetFlagHostPort 0x8
#define SubnetFlagForceTunnel 0x40
#define SubnetFlagForcePassthru 0x80
#define SubnetFlagExcludePassthru 0x10000
#define SubnetFlagExcludeReject 0x20000
#define SubnetFlagRange 0x40000
#define SubnetFlagExcludedRange 0x80000
// Table options carried in the rows; taken out of the stored rows.
#define SubnetFlagResetUnknown 0x10000000
#define SubnetFlagKeepState 0x20000000

// FilterOptions bit 28: stray TCP segments are answered with a reset.
#define FILTER_OPTION_RESET_UNKNOWN 0x10000000

// Every field sits at its natural alignment, so neither layout needs
// packing; the agent's bytes are copied in, never cast.
struct FILTER_TABLE_HEADER {
  ULONG Length;
  USHORT FilterPort;
  USHORT ControlPort;
  USHORT PassthruPort;
  USHORT TunnelPort;
  ULONG NumSubnetFilters;
  ULONG SubnetFilterOffset;
  ULONG AgentIpAddr;
  UCHAR AgentMacAddr[6];
  UCHAR Reserved[2];
};

struct SUBNET_FILTER {
  ULONG Length;
  ULONG DestIpSubnet;
  ULONG DestIpSubnetMask;
  ULONG Flags;
  UCHAR Protocol;
  UCHAR Reserved;
  USHORT Port;
  ULONG NumExcluded;
  ULONG ExcludedIpAddr[MAX_EXCLUDED_ADDRESSES];
};

static_assert(sizeof(FILTER_TABLE_HEADER) == FILTER_TABLE_HEADER_LENGTH);
static_assert(offsetof(FILTER_TABLE_HEADER, NumSubnetFilters) == 12);
static_assert(offsetof(FILTER_TABLE_HEADER, AgentIpAddr) == 20);
static_assert(offsetof(FILTER_TABLE_HEADER, AgentMacAddr) == 24);
static_assert(offsetof(FILTER_TABLE_HEADER, Reserved) == 30);
static_assert(sizeof(SUBNET_FILTER) == SUBNET_FILTER_LENGTH);
static_assert(offsetof(SUBNET_FILTER, Protocol) == 16);
static_assert(offsetof(SUBNET_FILTER, Port) == 18);
static_assert(offsetof(SUBNET_FILTER, ExcludedIpAddr) == 24);
