// EFI_SIMPLE_NETWORK_PROTOCOL (UEFI specification 2.10, section 24.1).
#pragma once

#include "uefi/Base.h"

// Declares the firmware's raw packet interface to a network adapter, below any IP stack. A driver
// calls Start, then Initialize, before it can move frames with Transmit and Receive; Shutdown and
// Stop undo these in reverse order. The adapter's state, addresses and filters are read through
// the Mode pointer, while changes go through the functions. The assertions hold both records to
// the layout the firmware uses.
inline constexpr EFI_GUID gEfiSimpleNetworkProtocolGuid = {
    0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

inline constexpr UINTN MAX_MCAST_FILTER_CNT = 16;

enum EFI_SIMPLE_NETWORK_STATE : UINT32 { EfiSimpleNetworkStopped, EfiSimpleNetworkStarted, EfiSimpleNetworkInitialized };

// Bits for ReceiveFilters and for the mode's filter mask and setting. Unicast plus broadcast is
// 0x01 | 0x04 = 0x05.
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_UNICAST = 0x01;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST = 0x02;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST = 0x04;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS = 0x08;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST = 0x10;

// A separate set of bits, reported by GetStatus. The values overlap the receive filters above, so
// the two sets must not be mixed.
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT = 0x01;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT = 0x02;

inline constexpr UINT8 NET_IFTYPE_ETHERNET = 0x01;

struct EFI_SIMPLE_NETWORK_MODE {
  // Holds an EFI_SIMPLE_NETWORK_STATE value.
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  // The mask lists the filters the adapter supports; the setting below lists those now enabled.
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  // Only the first MCastFilterCount entries are in use.
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Means something only when MediaPresentSupported is TRUE; otherwise FALSE does not prove that
  // the cable is out.
  BOOLEAN MediaPresent;
};
// Ten UINT32 take 40 bytes and sixteen 32-byte addresses 512, which puts CurrentAddress at 552.
// Three addresses later IfType is at 648, and the five single bytes are padded from 653 to 656.
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656 && offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552 &&
              offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648 &&
              offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);

struct EFI_NETWORK_STATISTICS;

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Start)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Stop)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Initialize)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN ExtraRxBufferSize OPTIONAL,
                                 IN UINTN ExtraTxBufferSize OPTIONAL);
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *Shutdown)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  // Disable wins over Enable for a bit set in both. From a setting of 0x01, Enable 0x06 with
  // Disable 0x02 leaves 0x05.
  EFI_STATUS(EFIAPI *ReceiveFilters)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINT32 Enable, IN UINT32 Disable,
                                     IN BOOLEAN ResetMCastFilter, IN UINTN MCastFilterCnt OPTIONAL,
                                     IN EFI_MAC_ADDRESS *MCastFilter OPTIONAL);
  // Reset TRUE goes back to the permanent address and ignores New.
  EFI_STATUS(EFIAPI *StationAddress)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset,
                                     IN EFI_MAC_ADDRESS *New OPTIONAL);
  EFI_STATUS(EFIAPI *Statistics)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset,
                                 IN OUT UINTN *StatisticsSize OPTIONAL,
                                 OUT EFI_NETWORK_STATISTICS *StatisticsTable OPTIONAL);
  EFI_STATUS(EFIAPI *MCastIpToMac)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN IPv6, IN EFI_IP_ADDRESS *IP,
                                   OUT EFI_MAC_ADDRESS *MAC);
  // ReadWrite TRUE means read, FALSE means write.
  EFI_STATUS(EFIAPI *NvData)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ReadWrite, IN UINTN Offset,
                             IN UINTN BufferSize, IN OUT VOID *Buffer);
  // Hands back a transmitted buffer through TxBuf, or null when none is finished. Reading the
  // interrupt status also clears it.
  EFI_STATUS(EFIAPI *GetStatus)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINT32 *InterruptStatus OPTIONAL,
                                OUT VOID **TxBuf OPTIONAL);
  // Only queues the frame: Buffer must stay untouched until GetStatus returns it. With HeaderSize
  // 0 the caller has already built the media header; otherwise HeaderSize must equal the mode's
  // MediaHeaderSize, and DestAddr and Protocol are required.
  EFI_STATUS(EFIAPI *Transmit)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN HeaderSize, IN UINTN BufferSize,
                               IN VOID *Buffer, IN EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                               IN EFI_MAC_ADDRESS *DestAddr OPTIONAL, IN UINT16 *Protocol OPTIONAL);
  // Does not wait: it returns EFI_NOT_READY when no frame has arrived. BufferSize is the capacity
  // on entry and the frame's length on return.
  EFI_STATUS(EFIAPI *Receive)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINTN *HeaderSize OPTIONAL,
                              IN OUT UINTN *BufferSize, OUT VOID *Buffer, OUT EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                              OUT EFI_MAC_ADDRESS *DestAddr OPTIONAL, OUT UINT16 *Protocol OPTIONAL);
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128 && offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Transmit) == 96 &&
              offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120);
