// EFI_DHCP4_PROTOCOL and its service binding (UEFI specification 2.10,
// section 29.2), with the RFC 2131/2132 numbers their users need.
#pragma once

#include "uefi/Base.h"

// Lays out the tables, packets and numbers a network driver shares with the firmware's DHCPv4
// client. A user creates a child through the service binding GUID, opens the DHCP protocol on it,
// then calls Configure and Start. Progress comes back through the configured callback and the
// lease through GetModeData. Build, TransmitReceive and Parse work on packets directly. The packet
// records are packed to match the wire, while the other structs keep natural alignment, and the
// assertions pin both layouts.
inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {
    0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = {
    0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};

// Declared early because the callback type below takes a pointer to the protocol, whose own
// members use types defined after that callback.
struct EFI_DHCP4_PROTOCOL;

#pragma pack(push, 1)
// One option as it lies in a packet: Data holds Length bytes.
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];
};

// The fixed part of a BOOTP/DHCP message (RFC 2131, figure 1), network order.
struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  // Carries the flags field of RFC 2131, whose top bit asks the server to answer by broadcast.
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  // Only the first HwAddrLen bytes are the address; Ethernet uses 6 of the 16.
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  // This field and ServerName hold options instead of text when the overload option (tag 52) says
  // so.
  CHAR8 BootFileName[128];
};

// Size is the bytes allocated behind the record start, Length the bytes of
// Dhcp4 in use (header, magic cookie and options).
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;
    // Options start 240 bytes into Dhcp4 (236 of header, 4 of cookie), so a packet with Length 300
    // has 60 bytes of them.
    UINT8 Option[1];
  } Dhcp4;
};
#pragma pack(pop)
static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3 && offsetof(EFI_DHCP4_PACKET_OPTION, Data) == 2);
static_assert(sizeof(EFI_DHCP4_HEADER) == 236 && offsetof(EFI_DHCP4_HEADER, Xid) == 4 &&
              offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12 && offsetof(EFI_DHCP4_HEADER, YourAddr) == 16 &&
              offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28 && offsetof(EFI_DHCP4_HEADER, ServerName) == 44 &&
              offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);
// The 249 bytes include one option byte. Packing also removes tail padding, so sizes worked out
// from offsets stay exact.
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8 && offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 244 &&
              offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 248 && sizeof(EFI_DHCP4_PACKET) == 249);

// The fixed UINT32 base keeps the size at 4 bytes, as the callback's arguments and the mode data
// need.
enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8,
};
static_assert(sizeof(EFI_DHCP4_STATE) == 4);

// Tells the callback which step is at hand. The Send events come before the packet leaves, which
// is when a replacement packet can still take effect.
enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0a,
  Dhcp4AddressLost = 0x0b,
  Dhcp4Fail = 0x0c,
};
static_assert(sizeof(EFI_DHCP4_EVENT) == 4);

// Called by the driver at each event; EFI_SUCCESS continues, EFI_ABORTED
// stops the process, EFI_NOT_READY (on Dhcp4RcvdOffer) collects more offers.
// NewPacket, when given, may replace the packet to send.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CALLBACK)(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context,
                                               IN EFI_DHCP4_STATE CurrentState, IN EFI_DHCP4_EVENT Dhcp4Event,
                                               IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                               OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  // An array with one wait in seconds for each of the DiscoverTryCount tries; RequestTimeout pairs
  // with RequestTryCount in the same way.
  UINT32 *DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  // An array of OptionCount pointers, not of records, because options differ in length.
  EFI_DHCP4_PACKET_OPTION **OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72 && offsetof(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout) == 8 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, RequestTryCount) == 16 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, RequestTimeout) == 24 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, CallbackContext) == 48 &&
              offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56 && offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET *ReplyPacket;
};
// ConfigData ends at 8 + 72 = 80. The MAC address takes 32 bytes, 84 to 116, whatever the
// hardware's address length, and 4 bytes of padding follow LeaseTime to align the pointer.
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144 && offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8 &&
              offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80 &&
              offsetof(EFI_DHCP4_MODE_DATA, ClientMacAddress) == 84 &&
              offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116 &&
              offsetof(EFI_DHCP4_MODE_DATA, RouterAddress) == 120 &&
              offsetof(EFI_DHCP4_MODE_DATA, SubnetMask) == 124 && offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128 &&
              offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
// A stride of 10 holds only while EFI_IPv4_ADDRESS needs no 4-byte alignment; otherwise the size
// would round up to 12 and arrays of listen points would be misread.
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10 && offsetof(EFI_DHCP4_LISTEN_POINT, ListenPort) == 8);

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // Lies at offset 22, straight after the port, so it is not aligned for access as a UINT32.
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  // Packets vary in length, so indexing, which steps by 249 bytes, does not walk this list.
  EFI_DHCP4_PACKET *ResponseList;
};
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, CompletionEvent) == 8 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemoteAddress) == 16 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort) == 20 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints) == 32 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue) == 40 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet) == 48 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseCount) == 56 &&
              offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList) == 64);

struct EFI_DHCP4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
  EFI_STATUS(EFIAPI *Configure)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData OPTIONAL);
  // With a null CompletionEvent the call blocks until the process ends; otherwise it returns early
  // and the event is signaled later.
  EFI_STATUS(EFIAPI *Start)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL);
  EFI_STATUS(EFIAPI *RenewRebind)(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest,
                                  IN EFI_EVENT CompletionEvent OPTIONAL);
  EFI_STATUS(EFIAPI *Release)(IN EFI_DHCP4_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Stop)(IN EFI_DHCP4_PROTOCOL *This);
  // Makes a new packet from SeedPacket, leaving out the tags in DeleteList and adding the options
  // in AppendList. The caller frees *NewPacket.
  EFI_STATUS(EFIAPI *Build)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *SeedPacket, IN UINT32 DeleteCount,
                            IN UINT8 *DeleteList OPTIONAL, IN UINT32 AppendCount,
                            IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL, OUT EFI_DHCP4_PACKET **NewPacket);
  EFI_STATUS(EFIAPI *TransmitReceive)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
  // Usually called twice: with *OptionCount too small it returns EFI_BUFFER_TOO_SMALL and sets the
  // count needed. The list then receives pointers into Packet, which must outlive them.
  EFI_STATUS(EFIAPI *Parse)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount,
                            OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL);
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);

// Wire numbers (RFC 2131, RFC 2132).
inline constexpr UINT16 DHCP4_SERVER_PORT = 67;
inline constexpr UINT16 DHCP4_CLIENT_PORT = 68;
inline constexpr UINT8 DHCP4_OPCODE_REQUEST = 1;
inline constexpr UINT8 DHCP4_OPCODE_REPLY = 2;
// 99.130.83.99 as it lies in memory, read as a little-endian UINT32.
inline constexpr UINT32 DHCP4_MAGIC_COOKIE_LE = 0x63538263;

inline constexpr UINT8 DHCP4_TAG_PAD = 0;
inline constexpr UINT8 DHCP4_TAG_NETMASK = 1;
inline constexpr UINT8 DHCP4_TAG_ROUTER = 3;
inline constexpr UINT8 DHCP4_TAG_DNS_SERVER = 6;
inline constexpr UINT8 DHCP4_TAG_HOSTNAME = 12;
inline constexpr UINT8 DHCP4_TAG_DOMAIN_NAME = 15;
inline constexpr UINT8 DHCP4_TAG_BROADCAST = 28;
inline constexpr UINT8 DHCP4_TAG_REQUEST_IP = 50;
inline constexpr UINT8 DHCP4_TAG_LEASE = 51;
inline constexpr UINT8 DHCP4_TAG_OVERLOAD = 52;
inline constexpr UINT8 DHCP4_TAG_MSG_TYPE = 53;
inline constexpr UINT8 DHCP4_TAG_SERVER_ID = 54;
inline constexpr UINT8 DHCP4_TAG_PARA_LIST = 55;
inline constexpr UINT8 DHCP4_TAG_MESSAGE = 56;
inline constexpr UINT8 DHCP4_TAG_MAXMSG = 57;
// T1 and T2 are the seconds until renewing and rebinding begin. Where a server omits them, RFC
// 2131 takes 0.5 and 0.875 of the lease: 43200 and 75600 for a lease of 86400.
inline constexpr UINT8 DHCP4_TAG_T1 = 58;
inline constexpr UINT8 DHCP4_TAG_T2 = 59;
inline constexpr UINT8 DHCP4_TAG_VENDOR_CLASS_ID = 60;
inline constexpr UINT8 DHCP4_TAG_CLIENT_ID = 61;
inline constexpr UINT8 DHCP4_TAG_TFTP = 66;
inline constexpr UINT8 DHCP4_TAG_BOOTFILE = 67;
inline constexpr UINT8 DHCP4_TAG_EOP = 255;

// These are values of option 53, not of the header's OpCode, which tells only request from reply:
// an offer has OpCode 2 and message type 2, an ACK has OpCode 2 and type 5.
inline constexpr UINT8 DHCP4_MSG_DISCOVER = 1;
inline constexpr UINT8 DHCP4_MSG_OFFER = 2;
inline constexpr UINT8 DHCP4_MSG_REQUEST = 3;
inline constexpr UINT8 DHCP4_MSG_DECLINE = 4;
inline constexpr UINT8 DHCP4_MSG_ACK = 5;
inline constexpr UINT8 DHCP4_MSG_NAK = 6;
inline constexpr UINT8 DHCP4_MSG_RELEASE = 7;
inline constexpr UINT8 DHCP4_MSG_INFORM = 8;

// A lease time of all ones never expires.
inline constexpr UINT32 DHCP4_INFINITE_LEASE = 0xffffffff;
