// A simple file system over in-memory files, on a handle of its own (with a
// device path) or on a handle a simulated driver made. Flat: a name is the
// whole path below the root, compared without regard to case as FAT does,
// a leading backslash ignored. Opens are read-only.
//
// Tests read what happened (files open now, names opened, reads) and set
// faults: a step that fails with a status, reads that deliver fewer bytes
// than asked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace sim {

class SimFileSystem {
 public:
  // Installs the protocol (and the device path, when given) on *handle, a
  // new handle when *handle is null.
  SimFileSystem(Firmware &firmware, const std::vector<uint8_t> &devicePath, EFI_HANDLE handle = nullptr);
  ~SimFileSystem();
  SimFileSystem(const SimFileSystem &) = delete;
  SimFileSystem &operator=(const SimFileSystem &) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &protocol_.Protocol; }
  void AddFile(const std::u16string &name, std::vector<uint8_t> data);

  // What happened.
  unsigned OpenFiles() const { return openFiles_; }  // root and files not closed yet
  const std::vector<std::u16string> &OpenedNames() const { return openedNames_; }
  unsigned Reads() const { return reads_; }

  // Faults (EFI_SUCCESS: none).
  EFI_STATUS OpenVolumeError = EFI_SUCCESS;
  EFI_STATUS OpenError = EFI_SUCCESS;
  EFI_STATUS GetInfoError = EFI_SUCCESS;
  EFI_STATUS ReadError = EFI_SUCCESS;
  // Each Read delivers at most this many bytes (a file shorter than its
  // information says); 0 for no limit.
  uint64_t ReadLimit = 0;

 private:
  struct File;
  static SimFileSystem *From(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This);
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This);
  File *NewFile(const std::u16string &name, bool isRoot);

  struct Record {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first member: This recovers the file system
    SimFileSystem *Owner;
  } protocol_;
  Firmware &firmware_;
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  bool ownsHandlePath_ = false;
  std::map<std::u16string, std::vector<uint8_t>> files_;  // by upper-cased name
  std::vector<File *> open_;
  unsigned openFiles_ = 0;
  std::vector<std::u16string> openedNames_;
  unsigned reads_ = 0;
};

}  // namespace sim
