// EFI_BLOCK_IO_PROTOCOL (UEFI specification 2.10, section 13.9): a device or
// a partition read and written in whole blocks.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2u << 16) | 31u;

// The fields after LastBlock exist from revision 2 (LowestAlignedLba,
// LogicalBlocksPerPhysicalBlock) and 3 (OptimalTransferLengthGranularity);
// readers of an older protocol use only the first nine.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8 && offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12 &&
              offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16 && offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24 &&
              offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32 &&
              offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40 &&
              offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44 &&
              sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  // BufferSize is a multiple of the block size; Buffer meets IoAlign.
  EFI_STATUS(EFIAPI *ReadBlocks)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                 IN UINTN BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                  IN UINTN BufferSize, IN const VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(IN EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8 && offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24 &&
              offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40 && sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
