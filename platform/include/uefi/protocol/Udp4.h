// EFI_UDP4_PROTOCOL and its service binding (UEFI specification 2.10,
// section 30.1).
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"

// Declares UDP over IPv4 as the firmware offers it. A caller finds the service binding by the
// first GUID, creates a child, opens EFI_UDP4_PROTOCOL on it by the second and calls Configure
// before sending or receiving. Transmit and Receive are asynchronous: each takes a completion
// token whose event is signalled when Status and the packet pointer are ready. Packet data is
// described by fragment tables that run on past the declared end of their records. The assertions
// fix every record's layout for 8-byte pointers.
inline constexpr EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = {
    0x83f01464, 0x99bd, 0x45e5, {0xb3, 0x83, 0xaf, 0x63, 0x05, 0xd8, 0xe9, 0xe6}};
inline constexpr EFI_GUID gEfiUdp4ProtocolGuid = {
    0x3ad9df29, 0x4501, 0x478d, {0xb1, 0xf8, 0x7f, 0x7f, 0xe7, 0x0e, 0x50, 0xf3}};

// What a driver may publish about its open ports (the UDP4 variable).
struct EFI_UDP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
// The addresses are byte arrays without alignment needs, so RemoteAddress follows the port
// directly at 14. The fields end at 20 and the handle's alignment pads the record to 24.
static_assert(sizeof(EFI_UDP4_SERVICE_POINT) == 24 && offsetof(EFI_UDP4_SERVICE_POINT, LocalAddress) == 8 &&
              offsetof(EFI_UDP4_SERVICE_POINT, LocalPort) == 12 &&
              offsetof(EFI_UDP4_SERVICE_POINT, RemoteAddress) == 14 &&
              offsetof(EFI_UDP4_SERVICE_POINT, RemotePort) == 18);

struct EFI_UDP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  // First of ServiceCount entries; the rest follow in the same allocation.
  EFI_UDP4_SERVICE_POINT Services[1];
};
static_assert(offsetof(EFI_UDP4_VARIABLE_DATA, ServiceCount) == 8 &&
              offsetof(EFI_UDP4_VARIABLE_DATA, Services) == 16 && sizeof(EFI_UDP4_VARIABLE_DATA) == 40);

struct EFI_UDP4_FRAGMENT_DATA {
  // Four bytes of padding follow, because the pointer must start at offset 8.
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == 16 && offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// The two ends of one datagram. When sending, it overrides the configured addresses; when
// receiving, it tells who sent the datagram and where it was addressed.
struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};
static_assert(sizeof(EFI_UDP4_SESSION_DATA) == 12 && offsetof(EFI_UDP4_SESSION_DATA, SourcePort) == 4 &&
              offsetof(EFI_UDP4_SESSION_DATA, DestinationAddress) == 6 &&
              offsetof(EFI_UDP4_SESSION_DATA, DestinationPort) == 10);

struct EFI_UDP4_CONFIG_DATA {
  // Receiving parameters
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // TRUE accepts datagrams for any destination port, not just StationPort.
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  // I/O parameters
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;   // microseconds
  UINT32 TransmitTimeout;  // microseconds
  // Access point
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  // All zero leaves the instance unconnected: it accepts datagrams from any sender, and each
  // transmit must name its destination in the session data.
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
// UseDefaultAddress is one byte at 16, so StationAddress begins at the odd offset 17 and
// SubnetMask at 21. One padding byte at 25 aligns StationPort to 26. The last field ends at 34,
// padded to 36.
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36 && offsetof(EFI_UDP4_CONFIG_DATA, DoNotFragment) == 6 &&
              offsetof(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8 &&
              offsetof(EFI_UDP4_CONFIG_DATA, TransmitTimeout) == 12 &&
              offsetof(EFI_UDP4_CONFIG_DATA, UseDefaultAddress) == 16 &&
              offsetof(EFI_UDP4_CONFIG_DATA, StationAddress) == 17 &&
              offsetof(EFI_UDP4_CONFIG_DATA, SubnetMask) == 21 && offsetof(EFI_UDP4_CONFIG_DATA, StationPort) == 26 &&
              offsetof(EFI_UDP4_CONFIG_DATA, RemoteAddress) == 28 &&
              offsetof(EFI_UDP4_CONFIG_DATA, RemotePort) == 32);

struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;  // OPTIONAL
  EFI_IPv4_ADDRESS *GatewayAddress;       // OPTIONAL
  // Must equal the sum of the fragment lengths: fragments of 8 and 512 bytes need 520.
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Room for one fragment is included. A record with n fragments needs 24 + 16 * n bytes, so three
  // take 72.
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, GatewayAddress) == 8 &&
              offsetof(EFI_UDP4_TRANSMIT_DATA, DataLength) == 16 &&
              offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentCount) == 20 &&
              offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24 && sizeof(EFI_UDP4_TRANSMIT_DATA) == 40);

struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  // The driver owns this record and its buffers. The receiver signals this event once it has
  // finished with them and must not touch them afterwards; until then the driver can't reuse them.
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
// DataLength follows the 12-byte session at 36. FragmentCount ends at 44, and four padding bytes
// align the table's pointers at 48.
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, RecycleSignal) == 16 &&
              offsetof(EFI_UDP4_RECEIVE_DATA, UdpSession) == 24 && offsetof(EFI_UDP4_RECEIVE_DATA, DataLength) == 36 &&
              offsetof(EFI_UDP4_RECEIVE_DATA, FragmentCount) == 40 &&
              offsetof(EFI_UDP4_RECEIVE_DATA, FragmentTable) == 48 && sizeof(EFI_UDP4_RECEIVE_DATA) == 64);

// The token, and whatever Packet points to, must stay in place until Event is signalled. Only then
// is Status final.
struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Transmit reads TxData, which the caller fills in; Receive stores RxData on completion. The
  // token does not record which member is in use, so the caller must know.
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24 && offsetof(EFI_UDP4_COMPLETION_TOKEN, Packet) == 16);

// Used only as pointers by GetModeData, which spares including their headers.
struct EFI_MANAGED_NETWORK_CONFIG_DATA;
struct EFI_SIMPLE_NETWORK_MODE;

struct EFI_UDP4_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GET_MODE_DATA)(IN EFI_UDP4_PROTOCOL *This,
                                                   OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
                                                   OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                                   OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                                   OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// A null UdpConfigData resets the instance, which drops its settings and aborts its outstanding
// tokens.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CONFIGURE)(IN EFI_UDP4_PROTOCOL *This,
                                               IN EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL);
// JoinFlag FALSE with a null address leaves every joined group.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GROUPS)(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                                            IN EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_ROUTES)(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute,
                                            IN EFI_IPv4_ADDRESS *SubnetAddress, IN EFI_IPv4_ADDRESS *SubnetMask,
                                            IN EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_TRANSMIT)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_RECEIVE)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
// A null Token cancels all outstanding tokens of the instance. A cancelled token still has its
// event signalled, with EFI_ABORTED as its status.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CANCEL)(IN EFI_UDP4_PROTOCOL *This,
                                            IN EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL);
// Lets the driver move packets at once instead of at its next timer tick; callers that busy-wait
// on a token call it in their loop.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_POLL)(IN EFI_UDP4_PROTOCOL *This);

struct EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
// Eight pointers and no revision field: Transmit is the fifth, at 4 * 8 = 32.
static_assert(sizeof(EFI_UDP4_PROTOCOL) == 64 && offsetof(EFI_UDP4_PROTOCOL, Transmit) == 32 &&
              offsetof(EFI_UDP4_PROTOCOL, Poll) == 56);
