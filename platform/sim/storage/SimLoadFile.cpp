/*
 * Simulates a network device whose LoadFile hands over contents_, usually in two calls: one for
 * the size, one for the data. LoadFile and the PXE Stop share BaseCodeStarted, which blocks
 * loading while set; this code only ever clears it, so a test has to set it.
 */
#include "sim/storage/SimLoadFile.h"

#include <cstring>

#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {

SimLoadFile::SimLoadFile(Firmware &firmware, const std::vector<uint8_t> &devicePath, std::vector<uint8_t> contents)
    : loadFile_{{LoadFile}, this}, pxe_{}, firmware_(firmware), devicePath_(devicePath), contents_(std::move(contents)) {
  // Stop is the only base code function filled in; the other pointers stay null and must not be
  // called.
  pxe_.Pxe.Stop = Stop;
  pxe_.Owner = this;
  if (EFI_ERROR(firmware_.Protocols().InstallMultipleProtocolInterfaces(
          &handle_, {{&gEfiLoadFileProtocolGuid, &loadFile_},
                     {&gEfiPxeBaseCodeProtocolGuid, &pxe_},
                     {&gEfiDevicePathProtocolGuid, devicePath_.data()}})))
    firmware_.Violation("SimLoadFile: could not install the device");
}

SimLoadFile::~SimLoadFile() {
  // The interfaces are removed only while both the Firmware and the handle still exist.
  if (!Firmware::Exists() || !firmware_.Protocols().IsHandle(handle_)) return;
  firmware_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiLoadFileProtocolGuid, &loadFile_},
                {&gEfiPxeBaseCodeProtocolGuid, &pxe_},
                {&gEfiDevicePathProtocolGuid, devicePath_.data()}});
}

EFI_STATUS EFIAPI SimLoadFile::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                        BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  SimLoadFile *self = reinterpret_cast<Record *>(This)->Owner;
  if (!self->firmware_.CheckBootServices("LoadFile.LoadFile")) return EFI_UNSUPPORTED;
  if (FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  ++self->LoadFileCalls;
  // Recorded before the started check, so a refused call updates it too. Any nonzero BOOLEAN
  // becomes true.
  self->LastBootPolicy = BootPolicy != FALSE;
  if (self->BaseCodeStarted) return EFI_ALREADY_STARTED;
  // With 300 bytes of contents and a 200-byte buffer, BufferSize becomes 300 and nothing is
  // copied.
  if (Buffer == nullptr || *BufferSize < self->contents_.size()) {
    *BufferSize = self->contents_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, self->contents_.data(), self->contents_.size());
  *BufferSize = self->contents_.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimLoadFile::Stop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  SimLoadFile *self = reinterpret_cast<PxeRecord *>(This)->Owner;
  ++self->StopCalls;
  if (!self->BaseCodeStarted) return EFI_NOT_STARTED;
  // With StopKeepsRunning set, the caller sees success but the next LoadFile is still refused, so
  // a caller must limit its retries.
  if (!self->StopKeepsRunning) self->BaseCodeStarted = false;
  return EFI_SUCCESS;
}

}  // namespace sim
