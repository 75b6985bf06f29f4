// A network-boot device: EFI_LOAD_FILE_PROTOCOL with a PXE base code on a
// handle of its own. While the base code is started (someone else's boot
// attempt), LoadFile answers EFI_ALREADY_STARTED; Stop stops it, unless the
// test makes it stay started.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/LoadFile.h"

namespace sim {

class SimLoadFile {
 public:
  SimLoadFile(Firmware &firmware, const std::vector<uint8_t> &devicePath, std::vector<uint8_t> contents);
  ~SimLoadFile();
  SimLoadFile(const SimLoadFile &) = delete;
  SimLoadFile &operator=(const SimLoadFile &) = delete;

  EFI_HANDLE Handle() const { return handle_; }

  bool BaseCodeStarted = false;
  bool StopKeepsRunning = false;  // Stop succeeds but the base code stays started
  unsigned LoadFileCalls = 0;
  unsigned StopCalls = 0;
  bool LastBootPolicy = false;

 private:
  struct Record {
    EFI_LOAD_FILE_PROTOCOL LoadFile;  // first member: This recovers the device
    SimLoadFile *Owner;
  };
  struct PxeRecord {
    EFI_PXE_BASE_CODE_PROTOCOL Pxe;
    SimLoadFile *Owner;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Stop(EFI_PXE_BASE_CODE_PROTOCOL *This);

  Record loadFile_;
  PxeRecord pxe_;
  Firmware &firmware_;
  std::vector<uint8_t> devicePath_;
  std::vector<uint8_t> contents_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
