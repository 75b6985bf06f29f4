/*
 * Serves EFI file protocol calls from a map of byte vectors. OpenVolume makes a root File, Open on
 * that root makes the others, and the entry points that need state cast This back to the record
 * around it. A File carries a name and a position but no contents; Read and GetInfo look the bytes
 * up in files_ when called. A File lives in open_ until Close deletes it or the destructor frees
 * what is left.
 */
#include "sim/storage/SimFileSystem.h"

#include <algorithm>
#include <cstring>

#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {

// One open handle rather than one stored file: opening the same name twice gives two Files with
// separate positions over the same bytes.
struct SimFileSystem::File {
  EFI_FILE_PROTOCOL Protocol;  // first member: This recovers the file
  SimFileSystem *Owner;
  std::u16string Name;  // as opened, without the leading backslash
  bool IsRoot;
  uint64_t Position = 0;
};

namespace {

// Makes the map key that AddFile and Open share, so \efi\a.txt becomes EFI\A.TXT. Leading
// backslashes go, inner ones stay, and only a to z change case; other letters must match exactly.
std::u16string Key(std::u16string name) {
  while (!name.empty() && name.front() == u'\\') name.erase(name.begin());
  for (char16_t &c : name)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return name;
}

}  // namespace

SimFileSystem::SimFileSystem(Firmware &firmware, const std::vector<uint8_t> &devicePath, EFI_HANDLE handle)
    : protocol_{{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume}, this}, firmware_(firmware), devicePath_(devicePath) {
  std::vector<std::pair<const EFI_GUID *, void *>> pairs = {{&gEfiSimpleFileSystemProtocolGuid, &protocol_.Protocol}};
  if (!devicePath_.empty()) {
    // The interface points into devicePath_, so that vector must not be resized while the protocol
    // is installed.
    pairs.push_back({&gEfiDevicePathProtocolGuid, devicePath_.data()});
    ownsHandlePath_ = true;
  }
  handle_ = handle;
  if (EFI_ERROR(firmware_.Protocols().InstallMultipleProtocolInterfaces(&handle_, pairs)))
    firmware_.Violation("SimFileSystem: could not install the file system");
}

SimFileSystem::~SimFileSystem() {
  for (File *file : open_) delete file;
  // The protocol database may be used only while a Firmware exists, and there is nothing to
  // uninstall once the handle is gone.
  if (!Firmware::Exists() || !firmware_.Protocols().IsHandle(handle_)) return;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs = {{&gEfiSimpleFileSystemProtocolGuid, &protocol_.Protocol}};
  // The list must match what the constructor installed. On a handle given without a path, the
  // device path its maker put there is left alone.
  if (ownsHandlePath_) pairs.push_back({&gEfiDevicePathProtocolGuid, devicePath_.data()});
  firmware_.Protocols().UninstallMultipleProtocolInterfaces(handle_, pairs);
}

void SimFileSystem::AddFile(const std::u16string &name, std::vector<uint8_t> data) {
  files_[Key(name)] = std::move(data);
}

SimFileSystem *SimFileSystem::From(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This) {
  return reinterpret_cast<Record *>(This)->Owner;
}

// open_ owns the new File and openFiles_ counts it; Close has to undo both. Callers hand out the
// address of Protocol, which equals the address of the File.
SimFileSystem::File *SimFileSystem::NewFile(const std::u16string &name, bool isRoot) {
  auto *file = new File{{EFI_FILE_PROTOCOL_REVISION, Open, Close, Delete, Read, Write, GetPosition, SetPosition,
                         GetInfo, SetInfo, Flush},
                        this,
                        name,
                        isRoot};
  open_.push_back(file);
  ++openFiles_;
  return file;
}

EFI_STATUS EFIAPI SimFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  SimFileSystem *self = From(This);
  if (!self->firmware_.CheckBootServices("SimpleFileSystem.OpenVolume")) return EFI_UNSUPPORTED;
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  // EFI_ERROR is true only for codes with the high bit set, so a warning status placed here does
  // not stop the open.
  if (EFI_ERROR(self->OpenVolumeError)) return self->OpenVolumeError;
  *Root = &self->NewFile(u"", true)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                      UINT64 OpenMode, UINT64 Attributes) {
  auto *dir = reinterpret_cast<File *>(This);
  SimFileSystem *self = dir->Owner;
  if (!self->firmware_.CheckBootServices("File.Open")) return EFI_UNSUPPORTED;
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (reinterpret_cast<uintptr_t>(FileName) % alignof(CHAR16) != 0)
    self->firmware_.Violation("File.Open: file name at an odd address");
  const std::u16string name(FileName);
  // Recorded before the checks below, in the caller's own spelling, so refused and missing names
  // are listed too.
  self->openedNames_.push_back(name);
  // Names resolve from the root only; an Open through a file's handle finds nothing.
  if (!dir->IsRoot) return EFI_NOT_FOUND;
  // The comparison is exact, so read combined with write or create is refused as well.
  if (OpenMode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  if (EFI_ERROR(self->OpenError)) return self->OpenError;
  // The new File stores the key rather than the caller's spelling, because later lookups use it
  // directly. GetInfo therefore reports the name in upper case.
  if (self->files_.count(Key(name)) == 0) return EFI_NOT_FOUND;
  *NewHandle = &self->NewFile(Key(name), false)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::Close(EFI_FILE_PROTOCOL *This) {
  auto *file = reinterpret_cast<File *>(This);
  SimFileSystem *self = file->Owner;
  auto it = std::find(self->open_.begin(), self->open_.end(), file);
  if (it == self->open_.end()) {
    self->firmware_.Violation("File.Close: not an open file");
    return EFI_INVALID_PARAMETER;
  }
  self->open_.erase(it);
  --self->openFiles_;
  delete file;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::Delete(EFI_FILE_PROTOCOL *This) {
  // The handle is released even though the file stays in files_, so This must not be used after
  // the call.
  Close(This);
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI SimFileSystem::Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto *file = reinterpret_cast<File *>(This);
  SimFileSystem *self = file->Owner;
  if (!self->firmware_.CheckBootServices("File.Read")) return EFI_UNSUPPORTED;
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  // Counts reads on the root and reads that fail through ReadError, but not calls with bad
  // arguments.
  ++self->reads_;
  if (file->IsRoot) return EFI_UNSUPPORTED;
  if (EFI_ERROR(self->ReadError)) return self->ReadError;
  // Open admitted this name and nothing erases from files_, so the lookup succeeds.
  const std::vector<uint8_t> &data = self->files_.at(file->Name);
  // A position at or past the end gives 0 here instead of wrapping below zero, and Read then
  // succeeds with no bytes. With 1000 bytes, position 900, a 512-byte buffer and a ReadLimit of
  // 64, available is 100, count falls from 100 to 64, and the position becomes 964.
  uint64_t available = file->Position < data.size() ? data.size() - file->Position : 0;
  uint64_t count = std::min<uint64_t>(*BufferSize, available);
  if (self->ReadLimit != 0) count = std::min(count, self->ReadLimit);
  // Buffer may be null when zero bytes were asked for, so the copy is skipped then.
  if (count != 0) std::memcpy(Buffer, data.data() + file->Position, count);
  file->Position += count;
  *BufferSize = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::Write(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI SimFileSystem::GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = reinterpret_cast<File *>(This)->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  reinterpret_cast<File *>(This)->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize,
                                         VOID *Buffer) {
  auto *file = reinterpret_cast<File *>(This);
  SimFileSystem *self = file->Owner;
  if (!self->firmware_.CheckBootServices("File.GetInfo")) return EFI_UNSUPPORTED;
  if (Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!EfiGuidEqual(*Type, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  if (EFI_ERROR(self->GetInfoError)) return self->GetInfoError;
  // The name's terminating null is included: A.TXT takes 12 bytes beyond the fixed part, and the
  // root's empty name takes 2.
  const size_t needed = SIZE_OF_EFI_FILE_INFO + (file->Name.size() + 1) * sizeof(CHAR16);
  // A null Buffer counts as a size query whatever BufferSize says. Nothing is written except the
  // needed size, which the caller uses for its second call.
  if (*BufferSize < needed || Buffer == nullptr) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(Buffer);
  // Fields not set below, such as the times, read as zero.
  std::memset(info, 0, needed);
  info->Size = needed;
  if (file->IsRoot) {
    info->Attribute = EFI_FILE_DIRECTORY;
  } else {
    info->FileSize = self->files_.at(file->Name).size();
    // Rounds up to whole 512-byte blocks: 513 becomes 1024, 512 stays 512 and 0 stays 0.
    info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
    info->Attribute = EFI_FILE_READ_ONLY;
  }
  std::memcpy(info->FileName, file->Name.c_str(), (file->Name.size() + 1) * sizeof(CHAR16));
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::SetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, VOID *) {
  return EFI_WRITE_PROTECTED;
}

// Writes are refused, so there is never anything to flush.
EFI_STATUS EFIAPI SimFileSystem::Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace sim
