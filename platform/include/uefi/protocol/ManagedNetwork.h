// EFI_MANAGED_NETWORK_PROTOCOL and its service binding (UEFI specification
// 2.10, section 24.4).
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/SimpleNetwork.h"

// Describes the interface for sending and receiving link-layer frames that lets several users
// share one network device. The service binding creates a child, Configure sets its receive
// filters, and Transmit and Receive then queue tokens that complete through events. Received
// frames arrive as pointers into one driver-owned buffer, whereas frames to send are gathered from
// a fragment table.
inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xf36ff770, 0xa7e1, 0x42cf, {0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7ab33a91, 0xace5, 0x4326, {0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16}};

// ProtocolTypeFilter ends at byte 10 and seven one-byte flags follow, up to 17; the alignment of
// the UINT32 fields rounds the size up to 20.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // The protocol type to accept, in host byte order; zero accepts any type.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20 &&
              offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10);

// The pointers at the end lead into the received frame and are valid until the receiver signals
// RecycleEvent. PacketLength is HeaderLength plus DataLength.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DataLength) == 36 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44 &&
              offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);

// A null DestinationAddress means the media header is already in the fragments, with its size in
// HeaderLength. Otherwise the driver builds the header from the addresses and ProtocolType.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  UINT16 HeaderLength;
  // Only 16 bits wide, unlike the UINT32 count of the IPv4 records, so a count carried over from
  // there is narrowed.
  UINT16 FragmentCount;
  // Holds FragmentCount entries from offset 32 on: three fragments need 32 + 3 * 16 = 80 bytes.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26 &&
              offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// Must stay valid until Event is signalled. Transmit uses TxData, which the caller supplies;
// Receive delivers RxData.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                  OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
  // A null MnpConfigData resets the instance.
  EFI_STATUS(EFIAPI *Configure)(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                                IN EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL);
  // Ipv6Flag tells which member of the IpAddress union is to be read.
  EFI_STATUS(EFIAPI *McastIpToMac)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag,
                                   IN EFI_IP_ADDRESS *IpAddress, OUT EFI_MAC_ADDRESS *MacAddress);
  // Leaving with JoinFlag FALSE and a null MacAddress drops all joined groups.
  EFI_STATUS(EFIAPI *Groups)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag,
                             IN EFI_MAC_ADDRESS *MacAddress OPTIONAL);
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                               IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Cancel)(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                             IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL);
  EFI_STATUS(EFIAPI *Poll)(IN EFI_MANAGED_NETWORK_PROTOCOL *This);
};
// Eight 8-byte slots; reordering them would send callers to the wrong function.
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
