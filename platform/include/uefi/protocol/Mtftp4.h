// EFI_MTFTP4_PROTOCOL and its service binding (UEFI specification 2.10,
// section 30.3). Packet headers are the wire's (multi-byte fields in network
// byte order).
#pragma once

#include "uefi/Base.h"

// Describes the TFTP client interface and the packets it exchanges. A child made through the
// service binding is set up with Configure, then a token passed to ReadFile, WriteFile or
// ReadDirectory describes one transfer: file, options, buffer and optional callbacks. The
// callbacks see the transfer while it runs and can stop it by their status. The packet structs are
// packed overlays for raw network bytes, while the other records have natural alignment.
inline constexpr EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = {
    0x2fe800be, 0x8f01, 0x4aa6, {0x94, 0x6b, 0xd7, 0x13, 0x88, 0xe1, 0x83, 0x3f}};
inline constexpr EFI_GUID gEfiMtftp4ProtocolGuid = {
    0x78247c57, 0x63db, 0x4708, {0x99, 0xc2, 0xa8, 0xb4, 0xa9, 0xa6, 0x1f, 0x6b}};

// Opcodes
inline constexpr UINT16 EFI_MTFTP4_OPCODE_RRQ = 1;
// The opcode constants are in host byte order but the packet field is not. On a little-endian
// machine the wire bytes 00 02 read as 0x0200, so swap one side before comparing.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_WRQ = 2;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DATA = 3;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ACK = 4;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ERROR = 5;
// The server's answer to a request with options, listing those it accepts. It comes in place of
// the first DATA or ACK.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_OACK = 6;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DIR = 7;
// DATA8 and ACK8 carry 64-bit block numbers in place of the 16-bit ones of DATA and ACK.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DATA8 = 8;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ACK8 = 9;

// Error codes of ERROR packets
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_NOT_DEFINED = 0;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND = 1;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION = 2;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_DISK_FULL = 3;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION = 4;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID = 5;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS = 6;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_NO_SUCH_USER = 7;
// Ends a transfer because the offered options are not acceptable.
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_REQUEST_DENIED = 8;

// StationIp starts at byte 1, right behind the flag, since IPv4 addresses have byte alignment
// here. The addresses are therefore unaligned for UINT32 access; one padding byte at 9 brings
// LocalPort to 10.
struct EFI_MTFTP4_CONFIG_DATA {
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  // Used for the request only: a TFTP server answers from a port of its own choice, and the rest
  // of the transfer goes there.
  UINT16 InitialServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;  // seconds
};
static_assert(sizeof(EFI_MTFTP4_CONFIG_DATA) == 26 && offsetof(EFI_MTFTP4_CONFIG_DATA, StationIp) == 1 &&
              offsetof(EFI_MTFTP4_CONFIG_DATA, SubnetMask) == 5 && offsetof(EFI_MTFTP4_CONFIG_DATA, LocalPort) == 10 &&
              offsetof(EFI_MTFTP4_CONFIG_DATA, GatewayIp) == 12 && offsetof(EFI_MTFTP4_CONFIG_DATA, ServerIp) == 16 &&
              offsetof(EFI_MTFTP4_CONFIG_DATA, InitialServerPort) == 20 &&
              offsetof(EFI_MTFTP4_CONFIG_DATA, TryCount) == 22 && offsetof(EFI_MTFTP4_CONFIG_DATA, TimeoutValue) == 24);

// The 26-byte ConfigData is followed directly by the first count, then padded to 32 for the
// pointer. Each count gives the number of strings in the array after it.
struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  UINT8 **SupportedOptions;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptions;
};
static_assert(sizeof(EFI_MTFTP4_MODE_DATA) == 56 && offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptionCount) == 26 &&
              offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptions) == 32 &&
              offsetof(EFI_MTFTP4_MODE_DATA, UnsupportedOptionCount) == 40 &&
              offsetof(EFI_MTFTP4_MODE_DATA, UnsupportedOptions) == 48);

// Replaces the configured gateway, server and retry settings for one request, leaving the
// instance's configuration as it is.
struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_OVERRIDE_DATA) == 14 && offsetof(EFI_MTFTP4_OVERRIDE_DATA, ServerPort) == 8 &&
              offsetof(EFI_MTFTP4_OVERRIDE_DATA, TryCount) == 10 &&
              offsetof(EFI_MTFTP4_OVERRIDE_DATA, TimeoutValue) == 12);

// A name and its value, both as NUL-terminated ASCII text, numbers included: "blksize" and "1428".
struct EFI_MTFTP4_OPTION {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
};
static_assert(sizeof(EFI_MTFTP4_OPTION) == 16 && offsetof(EFI_MTFTP4_OPTION, ValueStr) == 8);

#pragma pack(push, 1)
// Filename starts a run of NUL-terminated strings: name, mode, then option and value pairs. A
// request for "a" in mode "octet" takes 2 + 2 + 6 = 10 bytes.
struct EFI_MTFTP4_REQ_HEADER {
  UINT16 OpCode;
  UINT8 Filename[1];
};
struct EFI_MTFTP4_OACK_HEADER {
  UINT16 OpCode;
  UINT8 Data[1];
};
// The payload length is not stored; it is the packet length minus the 4 header bytes. A block
// shorter than the block size ends the transfer, so with 512-byte blocks a 1024-byte file needs a
// third, empty one.
struct EFI_MTFTP4_DATA_HEADER {
  UINT16 OpCode;
  // Sixteen bits run out after 65535 blocks, which is 33,553,920 bytes at 512 bytes a block;
  // longer transfers depend on wrapping or larger blocks.
  UINT16 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK_HEADER {
  UINT16 OpCode;
  UINT16 Block[1];
};
// Packing matters most here: Block sits at offset 2, where natural alignment would move it to 8
// and no longer match the wire.
struct EFI_MTFTP4_DATA8_HEADER {
  UINT16 OpCode;
  UINT64 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK8_HEADER {
  UINT16 OpCode;
  UINT64 Block[1];
};
struct EFI_MTFTP4_ERROR_HEADER {
  UINT16 OpCode;
  UINT16 ErrorCode;
  // Text for people, terminated by NUL; ErrorCode is what code should test.
  UINT8 ErrorMessage[1];
};
// A view over a packet buffer: read OpCode first, as it lies at offset 0 in each member, then use
// the member it selects. The size of 11 comes from the largest member, 2 + 8 + 1, and says nothing
// about a packet's real length.
union EFI_MTFTP4_PACKET {
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
};
#pragma pack(pop)
// Alignment 1 lets the union be laid over a buffer at any address, such as a payload behind other
// headers.
static_assert(sizeof(EFI_MTFTP4_REQ_HEADER) == 3 && sizeof(EFI_MTFTP4_DATA_HEADER) == 5 &&
              offsetof(EFI_MTFTP4_DATA_HEADER, Data) == 4 && sizeof(EFI_MTFTP4_ACK_HEADER) == 4 &&
              offsetof(EFI_MTFTP4_DATA8_HEADER, Data) == 10 && sizeof(EFI_MTFTP4_ACK8_HEADER) == 10 &&
              offsetof(EFI_MTFTP4_ERROR_HEADER, ErrorMessage) == 4 && sizeof(EFI_MTFTP4_PACKET) == 11 &&
              alignof(EFI_MTFTP4_PACKET) == 1);

// Declared ahead because the callback types take a token, while the token in turn holds the
// callbacks.
struct EFI_MTFTP4_PROTOCOL;
struct EFI_MTFTP4_TOKEN;

// Called for every packet received for the token; a status other than
// EFI_SUCCESS aborts the transfer with that status.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CHECK_PACKET)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                    IN UINT16 PacketLen, IN EFI_MTFTP4_PACKET *Paket);
// Called when a wait for a packet times out; a status other than EFI_SUCCESS aborts the transfer.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_TIMEOUT_CALLBACK)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
// Supplies data for an upload without a Buffer: *Length holds the amount wanted on entry and the
// amount provided on return, with *Buffer pointing to it.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PACKET_NEEDED)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                     IN OUT UINT16 *Length, OUT VOID **Buffer);

// With an Event the call returns before the transfer is over, so the token, its strings, options
// and buffer must stay valid until the event is signalled. Status is final from then on.
struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT Event;                         // OPTIONAL: none makes the call synchronous
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;  // OPTIONAL
  UINT8 *Filename;
  UINT8 *ModeStr;  // OPTIONAL: "octet" when none
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  UINT64 BufferSize;  // in: the buffer's size; out: the bytes transferred (or needed)
  // A download with no Buffer hands its data to CheckPacket instead, and an upload takes it from
  // PacketNeeded.
  VOID *Buffer;       // OPTIONAL
  // Not interpreted by the driver; callbacks receive the token and can find their own state
  // through it.
  VOID *Context;      // OPTIONAL
  EFI_MTFTP4_CHECK_PACKET CheckPacket;          // OPTIONAL
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;  // OPTIONAL
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;        // OPTIONAL
};
// OptionCount ends at byte 44, so four padding bytes precede OptionList at 48; the 13 fields end
// at 104.
static_assert(sizeof(EFI_MTFTP4_TOKEN) == 104 && offsetof(EFI_MTFTP4_TOKEN, Event) == 8 &&
              offsetof(EFI_MTFTP4_TOKEN, OverrideData) == 16 && offsetof(EFI_MTFTP4_TOKEN, Filename) == 24 &&
              offsetof(EFI_MTFTP4_TOKEN, ModeStr) == 32 && offsetof(EFI_MTFTP4_TOKEN, OptionCount) == 40 &&
              offsetof(EFI_MTFTP4_TOKEN, OptionList) == 48 && offsetof(EFI_MTFTP4_TOKEN, BufferSize) == 56 &&
              offsetof(EFI_MTFTP4_TOKEN, Buffer) == 64 && offsetof(EFI_MTFTP4_TOKEN, Context) == 72 &&
              offsetof(EFI_MTFTP4_TOKEN, CheckPacket) == 80 && offsetof(EFI_MTFTP4_TOKEN, TimeoutCallback) == 88 &&
              offsetof(EFI_MTFTP4_TOKEN, PacketNeeded) == 96);

typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_MODE_DATA)(IN EFI_MTFTP4_PROTOCOL *This,
                                                     OUT EFI_MTFTP4_MODE_DATA *ModeData);
// A null MtftpConfigData resets the instance, which needs a new configuration before the next
// transfer.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CONFIGURE)(IN EFI_MTFTP4_PROTOCOL *This,
                                                 IN EFI_MTFTP4_CONFIG_DATA *MtftpConfigData OPTIONAL);
// *Packet is pool memory the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_INFO)(IN EFI_MTFTP4_PROTOCOL *This,
                                                IN EFI_MTFTP4_OVERRIDE_DATA *OverrideData OPTIONAL,
                                                IN UINT8 *Filename, IN UINT8 *ModeStr OPTIONAL, IN UINT8 OptionCount,
                                                IN EFI_MTFTP4_OPTION *OptionList OPTIONAL,
                                                OUT UINT32 *PacketLength, OUT EFI_MTFTP4_PACKET **Packet OPTIONAL);
// *OptionList is pool memory the caller frees; its strings point into Packet.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PARSE_OPTIONS)(IN EFI_MTFTP4_PROTOCOL *This, IN UINT32 PacketLen,
                                                     IN EFI_MTFTP4_PACKET *Packet, OUT UINT32 *OptionCount,
                                                     OUT EFI_MTFTP4_OPTION **OptionList OPTIONAL);
// If the file is larger than Buffer, the status is EFI_BUFFER_TOO_SMALL and the token's BufferSize
// tells how much is needed.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_FILE)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_WRITE_FILE)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_DIRECTORY)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
// Drives the network by hand, for callers that wait in a loop for a token's event.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_POLL)(IN EFI_MTFTP4_PROTOCOL *This);

struct EFI_MTFTP4_PROTOCOL {
  EFI_MTFTP4_GET_MODE_DATA GetModeData;
  EFI_MTFTP4_CONFIGURE Configure;
  EFI_MTFTP4_GET_INFO GetInfo;
  EFI_MTFTP4_PARSE_OPTIONS ParseOptions;
  EFI_MTFTP4_READ_FILE ReadFile;
  EFI_MTFTP4_WRITE_FILE WriteFile;
  EFI_MTFTP4_READ_DIRECTORY ReadDirectory;
  EFI_MTFTP4_POLL Poll;
};
// ReadFile is the fifth slot, 4 * 8 = 32, and Poll the eighth, 7 * 8 = 56. The checks catch a slot
// added or removed before them.
static_assert(sizeof(EFI_MTFTP4_PROTOCOL) == 64 && offsetof(EFI_MTFTP4_PROTOCOL, ReadFile) == 32 &&
              offsetof(EFI_MTFTP4_PROTOCOL, Poll) == 56);
