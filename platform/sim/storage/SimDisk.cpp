/*
 * Publishes simulated disks and splits them into partition handles when the driver is started on
 * them. Start opens the disk's disk I/O, casts it back to the SimDisk, and builds one Child per
 * partition with its path, file system and block I/O. A block read goes from the Child to the raw
 * bytes in the disk's own partition list, so the disk must outlive such reads. Stop and the
 * driver's destructor undo Start: children first, then the open on the disk. Destructors check
 * that the firmware still exists before they touch its database.
 */
#include "sim/storage/SimDisk.h"

#include "sim/SimProtocolDb.h"
#include "sim/storage/SimDevicePathBuilder.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, const VOID *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ResetBlocks(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// Agrees with the media, which Start marks read-only.
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, const VOID *) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace

// One log for the whole process, shared by all disks. It is not reset here, so counts carry over
// unless the caller clears it through the reference.
SimBlockIoLog &BlockIoLog() {
  static SimBlockIoLog log;
  return log;
}

// Whole blocks inside the medium, as real block I/O insists on.
EFI_STATUS EFIAPI SimPartitionDriver::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                                 UINTN BufferSize, VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA &media = *This->Media;
  const SimPartition &partition = *reinterpret_cast<const Child *>(This)->Partition;
  // Logged before any check, so refused reads count too.
  ++BlockIoLog().Reads;
  BlockIoLog().LastLba = Lba;
  BlockIoLog().LastBytes = BufferSize;
  if (MediaId != media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const UINT64 blocks = BufferSize / media.BlockSize;
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in Lba
  // + blocks. With LastBlock 99 and Lba 98, two blocks pass and three are refused.
  if (Lba > media.LastBlock || blocks > media.LastBlock + 1 - Lba) return EFI_INVALID_PARAMETER;
  // The configured failure comes after the argument checks, so a malformed request still gets its
  // own error.
  if (EFI_ERROR(partition.ReadStatus)) return partition.ReadStatus;
  const UINT64 offset = Lba * media.BlockSize;
  auto *out = static_cast<uint8_t *>(Buffer);
  // Bytes past the end of Blocks read as zero. With 512-byte blocks and 700 bytes of data, reading
  // block 1 copies 188 bytes and zeroes the other 324.
  for (UINTN i = 0; i < BufferSize; ++i)
    out[i] = offset + i < partition.Blocks.size() ? partition.Blocks[offset + i] : 0;
  return EFI_SUCCESS;
}

SimDisk::SimDisk(Firmware &firmware, const std::vector<uint8_t> &devicePath, std::vector<SimPartition> partitions)
    : diskIo_{EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk},
      firmware_(firmware),
      devicePath_(devicePath),
      partitions_(std::move(partitions)) {
  // The database keeps the address of devicePath_'s bytes, and the destructor passes the same
  // address to uninstall, so the vector must not change in between.
  if (EFI_ERROR(firmware_.Protocols().InstallMultipleProtocolInterfaces(
          &handle_, {{&gEfiDiskIoProtocolGuid, &diskIo_}, {&gEfiDevicePathProtocolGuid, devicePath_.data()}})))
    firmware_.Violation("SimDisk: could not install the disk");
}

SimDisk::~SimDisk() {
  // The existence test has to come first: firmware_ is a reference and cannot be used once the
  // firmware is gone.
  if (!Firmware::Exists() || !firmware_.Protocols().IsHandle(handle_)) return;
  firmware_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiDiskIoProtocolGuid, &diskIo_}, {&gEfiDevicePathProtocolGuid, devicePath_.data()}});
}

// Valid just for the interface embedded in a SimDisk. A partition's disk I/O sits inside a Child,
// which is why Supported turns partition handles away.
SimDisk *SimDisk::FromDiskIo(EFI_DISK_IO_PROTOCOL *diskIo) { return reinterpret_cast<SimDisk *>(diskIo); }

SimPartitionDriver::SimPartitionDriver(Firmware &firmware)
    : binding_{Supported, Start, Stop, 0x10, nullptr, nullptr}, firmware_(firmware) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(&handle, &gEfiDriverBindingProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &binding_)))
    firmware_.Violation("SimPartitionDriver: could not install the binding");
  // The handle is known only after the install, so the binding, which Handle() reads, is completed
  // here.
  binding_.ImageHandle = handle;
  binding_.DriverBindingHandle = handle;
}

SimPartitionDriver::~SimPartitionDriver() {
  if (!Firmware::Exists()) return;
  while (!children_.empty()) {
    // Copied out because DestroyChildren erases this map entry, and the close below still needs
    // the handle. Erasing is also what ends the loop.
    EFI_HANDLE controller = children_.begin()->first;
    DestroyChildren(controller);
    firmware_.Protocols().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, Handle(), controller);
  }
  if (firmware_.Protocols().IsHandle(Handle()))
    firmware_.Protocols().UninstallProtocolInterface(Handle(), &gEfiDriverBindingProtocolGuid, &binding_);
}

// Null covers both a disk that is not started and a number that no child has.
EFI_HANDLE SimPartitionDriver::PartitionHandle(const SimDisk &disk, UINT32 number) const {
  auto it = children_.find(disk.Handle());
  if (it == children_.end()) return nullptr;
  for (const auto &child : it->second)
    if (child->Number == number) return child->FileSystem->Handle();
  return nullptr;
}

EFI_STATUS EFIAPI SimPartitionDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                EFI_DEVICE_PATH_PROTOCOL *) {
  auto *self = reinterpret_cast<SimPartitionDriver *>(This);
  // Partitions carry disk I/O too; only whole disks are ours to start.
  for (const auto &[controller, children] : self->children_)
    for (const auto &child : children)
      if (child->FileSystem->Handle() == Controller) return EFI_UNSUPPORTED;
  void *diskIo = nullptr;
  // Opening by driver is the test itself: it fails if the handle has no disk I/O or a driver
  // already holds it. It is closed again at once so that Start can make the same open.
  EFI_STATUS status = self->firmware_.Protocols().OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &diskIo,
                                                               self->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  self->firmware_.Protocols().CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, self->Handle(), Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimPartitionDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                            EFI_DEVICE_PATH_PROTOCOL *) {
  auto *self = reinterpret_cast<SimPartitionDriver *>(This);
  void *diskIo = nullptr;
  // This open stays in place while the driver manages the disk; Stop or the destructor closes it.
  EFI_STATUS status = self->firmware_.Protocols().OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &diskIo,
                                                               self->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  SimDisk *disk = SimDisk::FromDiskIo(static_cast<EFI_DISK_IO_PROTOCOL *>(diskIo));
  // Makes an entry even for a disk without partitions, so the destructor still finds the
  // controller and closes its open.
  auto &children = self->children_[Controller];
  for (const SimPartition &partition : disk->Partitions()) {
    auto child = std::make_unique<Child>();
    child->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
    child->Media = {};
    child->Media.MediaId = partition.MediaId;
    child->Media.MediaPresent = TRUE;
    child->Media.LogicalPartition = TRUE;
    child->Media.ReadOnly = TRUE;
    child->Media.BlockSize = partition.BlockSize;
    child->Media.IoAlign = 0;
    // The index of the last block, hence the minus one: a Size of 2048 with MediaBlocks 0 gives
    // 2047. A nonzero MediaBlocks lets the reported medium differ from the size in the path.
    child->Media.LastBlock = (partition.MediaBlocks != 0 ? partition.MediaBlocks : partition.Size) - 1;
    child->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &child->Media, ResetBlocks, ReadBlocks, WriteBlocks, FlushBlocks};
    // Points into the disk's vector and copies nothing.
    child->Partition = &partition;
    child->Number = partition.Number;
    child->Path = DevicePathBuilder()
                      .Append(disk->DevicePath())
                      .Hd(partition.Number, partition.Start, partition.Size, partition.Signature, partition.MbrType,
                          partition.SignatureType)
                      .End();
    child->FileSystem = std::make_unique<SimFileSystem>(self->firmware_, child->Path);
    for (const auto &[name, data] : partition.Files) child->FileSystem->AddFile(name, data);
    // The file system already made the handle, so the two I/O protocols join it there.
    EFI_HANDLE handle = child->FileSystem->Handle();
    self->firmware_.Protocols().InstallMultipleProtocolInterfaces(
        &handle, {{&gEfiDiskIoProtocolGuid, &child->DiskIo}, {&gEfiBlockIoProtocolGuid, &child->BlockIo}});
    // The Child lives on the heap, so moving the pointer, or growing the vector later, leaves the
    // installed interface addresses unchanged.
    children.push_back(std::move(child));
  }
  ++self->started_;
  return EFI_SUCCESS;
}

void SimPartitionDriver::DestroyChildren(EFI_HANDLE controller) {
  auto it = children_.find(controller);
  if (it == children_.end()) return;
  for (auto &child : it->second) {
    if (firmware_.Protocols().IsHandle(child->FileSystem->Handle()))
      firmware_.Protocols().UninstallMultipleProtocolInterfaces(
          child->FileSystem->Handle(),
          {{&gEfiDiskIoProtocolGuid, &child->DiskIo}, {&gEfiBlockIoProtocolGuid, &child->BlockIo}});
    // Follows the uninstall, which needs the file system to name the handle. The Child structures
    // themselves are freed by the erase below.
    child->FileSystem.reset();
  }
  children_.erase(it);
}

// The child count and list are ignored: any call takes down all partitions of the controller.
EFI_STATUS EFIAPI SimPartitionDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                                           EFI_HANDLE *) {
  auto *self = reinterpret_cast<SimPartitionDriver *>(This);
  self->DestroyChildren(Controller);
  self->firmware_.Protocols().CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, self->Handle(), Controller);
  return EFI_SUCCESS;
}

SimUsbDevice::SimUsbDevice(Firmware &firmware, const std::vector<uint8_t> &devicePath)
    : firmware_(firmware), fileSystem_(firmware, devicePath) {
  // The file system is built first and supplies the handle that the USB marker joins.
  EFI_HANDLE handle = fileSystem_.Handle();
  if (EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(&handle, &gEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                               &usbIo_)))
    firmware_.Violation("SimUsbDevice: could not install USB I/O");
}

// This body runs before fileSystem_ is destroyed, so the marker comes off while the handle can
// still be asked for.
SimUsbDevice::~SimUsbDevice() {
  if (Firmware::Exists() && firmware_.Protocols().IsHandle(fileSystem_.Handle()))
    firmware_.Protocols().UninstallProtocolInterface(fileSystem_.Handle(), &gEfiUsbIoProtocolGuid, &usbIo_);
}

}  // namespace sim
