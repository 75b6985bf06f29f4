// A firmware volume (EFI_FIRMWARE_VOLUME2_PROTOCOL) holding files by GUID,
// each either with a PE32 section (ReadSection answers it in pool the
// caller frees) or raw (ReadFile only). On a handle of its own.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/FirmwareVolume2.h"

namespace sim {

class SimFirmwareVolume {
 public:
  SimFirmwareVolume(Firmware &firmware, const std::vector<uint8_t> &devicePath);
  ~SimFirmwareVolume();
  SimFirmwareVolume(const SimFirmwareVolume &) = delete;
  SimFirmwareVolume &operator=(const SimFirmwareVolume &) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  void AddPe32File(const EFI_GUID &name, std::vector<uint8_t> section);
  void AddRawFile(const EFI_GUID &name, std::vector<uint8_t> data);

  // Faults: the second ReadFile (the one that reads the data) fails.
  EFI_STATUS ReadFileDataError = EFI_SUCCESS;
  unsigned ReadSectionCalls = 0;
  unsigned ReadFileCalls = 0;

 private:
  struct Entry {
    std::vector<uint8_t> Data;
    bool Pe32;
  };
  static SimFirmwareVolume *From(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                                    UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus);
  const Entry *Find(const EFI_GUID *name) const;

  struct Record {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first member: This recovers the volume
    SimFirmwareVolume *Owner;
  } protocol_;
  Firmware &firmware_;
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<EFI_GUID, Entry>> files_;
};

}  // namespace sim
