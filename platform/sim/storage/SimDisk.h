// Disks, their partitions and USB devices for the connection tests.
//
// A SimDisk is a controller handle with a device path and a disk I/O
// protocol. Its partitions appear only when the SimPartitionDriver is
// connected to it: then each becomes a child handle whose path is the disk's
// path and a hard-drive node, carrying disk I/O, block I/O over the
// partition's raw blocks and a file system with the partition's files. A
// SimUsbDevice is a handle with USB I/O, its device path and a file system,
// present from the start. Disk I/O and USB I/O are markers here: their
// services answer EFI_UNSUPPORTED; block I/O reads for real.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "sim/storage/SimFileSystem.h"
#include "uefi/protocol/BlockIo.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/DiskIo.h"
#include "uefi/protocol/DriverBinding.h"

namespace sim {

struct SimPartition {
  UINT32 Number;
  UINT64 Start;
  UINT64 Size;
  std::vector<uint8_t> Signature;  // up to 16 bytes
  UINT8 MbrType = MBR_TYPE_PCAT;
  UINT8 SignatureType = SIGNATURE_TYPE_MBR;
  std::map<std::u16string, std::vector<uint8_t>> Files;
  // Block I/O: Size blocks of BlockSize bytes; the first Blocks.size()
  // bytes are these, the rest read as zeros. ReadStatus, when not
  // EFI_SUCCESS, is what every read answers.
  std::vector<uint8_t> Blocks;
  UINT64 MediaBlocks = 0;  // what block I/O reports, when not Size
  UINT32 BlockSize = 512;
  UINT32 MediaId = 1;
  EFI_STATUS ReadStatus = EFI_SUCCESS;
};

// What the block I/O of partitions was asked, over all of them.
struct SimBlockIoLog {
  unsigned Reads = 0;
  UINT64 LastLba = 0;
  UINTN LastBytes = 0;
};
SimBlockIoLog &BlockIoLog();

class SimDisk {
 public:
  SimDisk(Firmware &firmware, const std::vector<uint8_t> &devicePath, std::vector<SimPartition> partitions);
  ~SimDisk();
  SimDisk(const SimDisk &) = delete;
  SimDisk &operator=(const SimDisk &) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t> &DevicePath() const { return devicePath_; }
  const std::vector<SimPartition> &Partitions() const { return partitions_; }
  static SimDisk *FromDiskIo(EFI_DISK_IO_PROTOCOL *diskIo);

 private:
  EFI_DISK_IO_PROTOCOL diskIo_;  // first member: the driver finds the disk from it
  Firmware &firmware_;
  std::vector<uint8_t> devicePath_;
  std::vector<SimPartition> partitions_;
  EFI_HANDLE handle_ = nullptr;
};

// The partition driver. Install() puts its binding on a handle of its own;
// Started() counts Start calls that made partitions.
class SimPartitionDriver {
 public:
  explicit SimPartitionDriver(Firmware &firmware);
  ~SimPartitionDriver();
  SimPartitionDriver(const SimPartitionDriver &) = delete;
  SimPartitionDriver &operator=(const SimPartitionDriver &) = delete;

  EFI_HANDLE Handle() const { return binding_.DriverBindingHandle; }
  unsigned Started() const { return started_; }
  // The child handle of a partition, once started; null before.
  EFI_HANDLE PartitionHandle(const SimDisk &disk, UINT32 number) const;

 private:
  struct Child {
    EFI_BLOCK_IO_PROTOCOL BlockIo;  // first member: ReadBlocks finds the child from it
    EFI_BLOCK_IO_MEDIA Media;
    const SimPartition *Partition;
    EFI_DISK_IO_PROTOCOL DiskIo;
    std::vector<uint8_t> Path;
    std::unique_ptr<SimFileSystem> FileSystem;
    UINT32 Number;
  };
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                EFI_HANDLE *ChildHandles);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  void DestroyChildren(EFI_HANDLE controller);

  EFI_DRIVER_BINDING_PROTOCOL binding_;  // first member: This recovers the driver
  Firmware &firmware_;
  std::map<EFI_HANDLE, std::vector<std::unique_ptr<Child>>> children_;
  unsigned started_ = 0;
};

class SimUsbDevice {
 public:
  SimUsbDevice(Firmware &firmware, const std::vector<uint8_t> &devicePath);
  ~SimUsbDevice();
  SimUsbDevice(const SimUsbDevice &) = delete;
  SimUsbDevice &operator=(const SimUsbDevice &) = delete;

  EFI_HANDLE Handle() const { return fileSystem_.Handle(); }
  SimFileSystem &FileSystem() { return fileSystem_; }

 private:
  Firmware &firmware_;
  SimFileSystem fileSystem_;
  int usbIo_ = 0;  // the marker interface
};

}  // namespace sim
