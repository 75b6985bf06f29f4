/*
 * Offers in-memory files through the firmware volume protocol, looked up by GUID. ReadFile serves
 * both kinds of entry and answers a size query when Buffer is null; ReadSection serves PE32
 * entries only and requires Buffer. Either one fills the buffer the caller supplies or, when
 * *Buffer is null, allocates one from the simulated pool. Both reach the volume by casting This to
 * the Record around it.
 */
#include "sim/storage/SimFirmwareVolume.h"

#include <cstring>

#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {

SimFirmwareVolume::SimFirmwareVolume(Firmware &firmware, const std::vector<uint8_t> &devicePath)
    : protocol_{}, firmware_(firmware), devicePath_(devicePath) {
  protocol_.Protocol.ReadFile = ReadFile;
  protocol_.Protocol.ReadSection = ReadSection;
  protocol_.Protocol.KeySize = 16;
  protocol_.Owner = this;
  // The handle keeps pointers to protocol_ and into devicePath_, so both must stay in place until
  // the destructor uninstalls them.
  if (EFI_ERROR(firmware_.Protocols().InstallMultipleProtocolInterfaces(
          &handle_, {{&gEfiFirmwareVolume2ProtocolGuid, &protocol_.Protocol}, {&gEfiDevicePathProtocolGuid, devicePath_.data()}})))
    firmware_.Violation("SimFirmwareVolume: could not install the volume");
}

SimFirmwareVolume::~SimFirmwareVolume() {
  // A volume may outlive its Firmware or its handle; in either case there is nothing left to
  // uninstall.
  if (!Firmware::Exists() || !firmware_.Protocols().IsHandle(handle_)) return;
  firmware_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiFirmwareVolume2ProtocolGuid, &protocol_.Protocol}, {&gEfiDevicePathProtocolGuid, devicePath_.data()}});
}

// The bytes are the section's contents and are handed out as given, with no header added and no
// format check.
void SimFirmwareVolume::AddPe32File(const EFI_GUID &name, std::vector<uint8_t> section) {
  files_.push_back({name, {std::move(section), true}});
}
void SimFirmwareVolume::AddRawFile(const EFI_GUID &name, std::vector<uint8_t> data) {
  files_.push_back({name, {std::move(data), false}});
}

SimFirmwareVolume *SimFirmwareVolume::From(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return reinterpret_cast<const Record *>(This)->Owner;
}

// Scans in the order of adding, so with a duplicate GUID the first entry wins. The pointer refers
// into files_ and is good only until another file is added.
const SimFirmwareVolume::Entry *SimFirmwareVolume::Find(const EFI_GUID *name) const {
  for (const auto &[guid, entry] : files_)
    if (EfiGuidEqual(guid, *name)) return &entry;
  return nullptr;
}

EFI_STATUS EFIAPI SimFirmwareVolume::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                              VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                              EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  SimFirmwareVolume *self = From(This);
  if (!self->firmware_.CheckBootServices("FirmwareVolume2.ReadFile")) return EFI_UNSUPPORTED;
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  // Counted before the lookup, so a size query, a data read and a miss each add one.
  ++self->ReadFileCalls;
  const Entry *entry = self->Find(NameGuid);
  if (entry == nullptr) return EFI_NOT_FOUND;
  *FoundType = entry->Pe32 ? EFI_FV_FILETYPE_APPLICATION : EFI_FV_FILETYPE_RAW;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  // The size query is answered ahead of ReadFileDataError, so that fault strikes only the call
  // that wants the data. The type and attributes are already filled in by then.
  if (Buffer == nullptr) {
    *BufferSize = entry->Data.size();
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(self->ReadFileDataError)) return self->ReadFileDataError;
  // Here the incoming BufferSize is ignored, since the allocation is made to fit the file.
  if (*Buffer == nullptr) {
    if (EFI_ERROR(self->firmware_.Memory().AllocatePool(EfiBootServicesData, entry->Data.size(), Buffer)))
      return EFI_OUT_OF_RESOURCES;
  } else if (*BufferSize < entry->Data.size()) {
    // Fills what the caller has room for: a 100-byte file with a 40-byte buffer copies the first
    // 40 bytes and leaves BufferSize at 40. The status is a warning, which EFI_ERROR does not
    // catch, so a caller must test for it separately.
    std::memcpy(*Buffer, entry->Data.data(), *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*Buffer, entry->Data.data(), entry->Data.size());
  *BufferSize = entry->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                 EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                                 UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  SimFirmwareVolume *self = From(This);
  if (!self->firmware_.CheckBootServices("FirmwareVolume2.ReadSection")) return EFI_UNSUPPORTED;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  ++self->ReadSectionCalls;
  const Entry *entry = self->Find(NameGuid);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // A PE32 entry has exactly one section, instance 0. Raw files, other section types and higher
  // instances get the same answer as an unknown GUID.
  if (!entry->Pe32 || SectionType != EFI_SECTION_PE32 || SectionInstance != 0) return EFI_NOT_FOUND;
  if (*Buffer != nullptr) {
    if (*BufferSize < entry->Data.size()) return EFI_WARN_BUFFER_TOO_SMALL;
  } else if (EFI_ERROR(self->firmware_.Memory().AllocatePool(EfiBootServicesData, entry->Data.size(), Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(*Buffer, entry->Data.data(), entry->Data.size());
  *BufferSize = entry->Data.size();
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

}  // namespace sim
