// EFI_IP4_PROTOCOL family (UEFI specification 2.10, section 28.3). The
// records of the protocol join here as the IPv4 driver needs them; the
// fragment descriptor comes first because the packet buffer mirrors it.
#pragma once

#include "uefi/Base.h"

// Describes the binary interface of the IPv4 protocol. A caller fills EFI_IP4_CONFIG_DATA, passes
// it to Configure, then queues completion tokens through Transmit and Receive. A token points to a
// transmit or receive descriptor, and that descriptor ends in a table of these fragment records,
// which gives the payload as scattered pieces. The static_asserts pin 64-bit layouts, because the
// two sides of a call may be separately built binaries that share nothing but these offsets.
struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16 && offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// The service binding creates and destroys child instances; a child handle then carries
// gEfiIp4ProtocolGuid, whose interface is EFI_IP4_PROTOCOL.
inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = {
    0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}};
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = {
    0x41d94cd2, 0x35b6, 0x455a, {0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd}};

// Six one-byte fields put StationAddress at offset 6 and SubnetMask at 10, so neither lies on a
// 4-byte boundary. Copy them bytewise rather than through a UINT32 pointer.
struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, the station address and mask come from the interface's default configuration, and
  // the two fields below are ignored.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;   // microseconds
  UINT32 TransmitTimeout;  // microseconds
};
// RawData ends at byte 18; two padding bytes bring ReceiveTimeout to 20, and 24 + 4 gives the size
// of 28.
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28 && offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6 &&
              offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10 && offsetof(EFI_IP4_CONFIG_DATA, TypeOfService) == 14 &&
              offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17 && offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20 &&
              offsetof(EFI_IP4_CONFIG_DATA, TransmitTimeout) == 24);

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// Each table pointer is paired with the count declared just before it. ConfigData takes bytes 8 to
// 35, so a change to its size would move the fields behind it.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88 && offsetof(EFI_IP4_MODE_DATA, MaxPacketSize) == 4 &&
              offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8 && offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36 &&
              offsetof(EFI_IP4_MODE_DATA, GroupCount) == 40 && offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48 &&
              offsetof(EFI_IP4_MODE_DATA, RouteCount) == 56 && offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64 &&
              offsetof(EFI_IP4_MODE_DATA, IcmpTypeCount) == 72 && offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// The IPv4 header as the wire carries it (multi-byte fields in network
// byte order).
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  // Declared first so that it lands in the low four bits of the byte. A first byte of 0x45 reads
  // as Version 4 and HeaderLength 5, counted in 32-bit words: 5 * 4 = 20 bytes, a header without
  // options.
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  // After the byte swap, the top three bits are flags and the low 13 bits the offset in 8-byte
  // units. A piece at byte 1480 with more to follow holds 0x2000 | 185 = 0x20B9.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  // Covers the header and its options but not the payload, so a change to a header field such as
  // TimeToLive needs a new checksum.
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP4_HEADER) == 20 && offsetof(EFI_IP4_HEADER, TotalLength) == 2 &&
              offsetof(EFI_IP4_HEADER, TimeToLive) == 8 && offsetof(EFI_IP4_HEADER, SourceAddress) == 12);

// The header, options and fragments stay the driver's until the receiver signals RecycleSignal;
// they must not be touched after that.
struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one element but holds FragmentCount of them. A record with three fragments takes
  // 64 + 3 * 16 = 112 bytes, not sizeof plus three entries.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, RecycleSignal) == 16 && offsetof(EFI_IP4_RECEIVE_DATA, Header) == 32 &&
              offsetof(EFI_IP4_RECEIVE_DATA, Options) == 48 && offsetof(EFI_IP4_RECEIVE_DATA, DataLength) == 56 &&
              offsetof(EFI_IP4_RECEIVE_DATA, FragmentCount) == 60 &&
              offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64 && sizeof(EFI_IP4_RECEIVE_DATA) == 80);

// Replaces the configured values for a single transmit; a null OverrideData in the transmit record
// keeps the configuration.
struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};
static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12);

struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  // The sum of the FragmentLength values in the table, options not included.
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  // Variable length as in the receive record, but starting at 40: two fragments need 40 + 2 * 16 =
  // 72 bytes.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OverrideData) == 8 &&
              offsetof(EFI_IP4_TRANSMIT_DATA, OptionsLength) == 16 &&
              offsetof(EFI_IP4_TRANSMIT_DATA, OptionsBuffer) == 24 &&
              offsetof(EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32 &&
              offsetof(EFI_IP4_TRANSMIT_DATA, FragmentCount) == 36 &&
              offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40 && sizeof(EFI_IP4_TRANSMIT_DATA) == 56);

// The token and what it points to must stay valid until Event is signalled; Status holds the
// result from then on.
struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The call decides the member: the caller sets TxData before Transmit, while the driver fills in
  // RxData for Receive.
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24 && offsetof(EFI_IP4_COMPLETION_TOKEN, Packet) == 16);

// Incomplete types are enough here because GetModeData takes pointers to them, which spares this
// header the includes.
struct EFI_MANAGED_NETWORK_CONFIG_DATA;
struct EFI_SIMPLE_NETWORK_MODE;

struct EFI_IP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                  OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
  // A null IpConfigData resets the instance.
  EFI_STATUS(EFIAPI *Configure)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
  EFI_STATUS(EFIAPI *Groups)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                             IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
  EFI_STATUS(EFIAPI *Routes)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                             IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress);
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
  // A null Token cancels the instance's pending transmits and receives.
  EFI_STATUS(EFIAPI *Cancel)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
  EFI_STATUS(EFIAPI *Poll)(IN EFI_IP4_PROTOCOL *This);
};
// Eight pointers of 8 bytes. Callers reach a function by its slot, so the order of the members is
// part of the interface.
static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);
