// Images of the simulated firmware. Host programs are linked in, so an image
// is an entry point with a handle carrying EFI_LOADED_IMAGE_PROTOCOL (and,
// when it has a file path, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL).
//
// StartImage runs the entry; Exit from anywhere inside it jumps back to
// StartImage (setjmp/longjmp: frames between are abandoned as real firmware
// abandons them). An application is unloaded once it returns; a driver stays
// resident unless it returned an error. Unloading closes what the image
// opened as an agent and removes its loaded image protocols, nothing else:
// protocols it left on its handle are a violation. UnloadImage asks a started image's
// Unload function first and keeps the image when it refuses.
// Known limitation: LoadImage cannot load a PE/COFF file and answers
// EFI_UNSUPPORTED once its arguments are valid.
#include <csetjmp>
#include <cstring>
#include <string>

#include "sim/SimMemory.h"
#include "sim/SimProtocolDbImpl.h"

namespace sim {

ImageRecord *SimProtocolDb::Impl::FindImage(EFI_HANDLE handle) {
  auto it = Images.find(handle);
  return it == Images.end() ? nullptr : it->second.get();
}

void SimProtocolDb::Impl::UnloadAndClose(EFI_HANDLE handle, bool applicationEnded) {
  SimProtocolDb &db = Fw.Protocols();
  ImageRecord *image = FindImage(handle);
  if (image == nullptr) return;
  {
    // What the image opened as an agent is closed wherever it is.
    DbLock lock(Fw);
    for (auto &[value, record] : Handles)
      for (auto &protocol : record->Protocols)
        std::erase_if(protocol->Opens, [&](const OpenRecord &o) { return o.Agent == handle; });
  }
  // The image's own records go even if someone still holds them: their
  // memory goes with the image.
  void *devicePath = image->FilePath.empty() ? nullptr : image->FilePath.data();
  if (devicePath != nullptr &&
      EFI_ERROR(db.UninstallProtocolInterface(handle, &gEfiLoadedImageDevicePathProtocolGuid, devicePath))) {
    DbLock lock(Fw);
    if (const ProtocolInterface *p = FindProtocol(handle, gEfiLoadedImageDevicePathProtocolGuid);
        p != nullptr && p->Interface == devicePath)
      RemoveProtocol(handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
  if (EFI_ERROR(db.UninstallProtocolInterface(handle, &gEfiLoadedImageProtocolGuid, &image->Info))) {
    DbLock lock(Fw);
    if (const ProtocolInterface *p = FindProtocol(handle, gEfiLoadedImageProtocolGuid);
        p != nullptr && p->Interface == &image->Info)
      RemoveProtocol(handle, gEfiLoadedImageProtocolGuid);
  }
  // Real firmware removes nothing else: a driver binding or component name
  // left behind would point into freed code.
  if (const HandleRecord *record = FindHandle(handle); record != nullptr && !record->Protocols.empty()) {
    std::string names;
    for (const auto &protocol : record->Protocols)
      if (!applicationEnded || protocol->Installer == handle)
        names += (names.empty() ? "" : ", ") + GuidName(*protocol->Guid);
    if (!names.empty()) Fw.Violation("image %p unloaded with protocols left on its handle: %s", handle, names.c_str());
  }
  Images.erase(handle);
}

EFI_HANDLE SimProtocolDb::CreateImage(EFI_IMAGE_ENTRY_POINT entry, const void *loadOptions, UINT32 loadOptionsSize,
                                      EFI_SYSTEM_TABLE *systemTable) {
  ImageOptions options;
  options.Entry = entry;
  options.LoadOptions = loadOptions;
  options.LoadOptionsSize = loadOptionsSize;
  options.SystemTable = systemTable;
  return CreateImage(options);
}

EFI_HANDLE SimProtocolDb::CreateImage(const ImageOptions &options) {
  if (options.Entry == nullptr) return nullptr;
  if (options.LoadOptionsSize > 0 && options.LoadOptions == nullptr) return nullptr;
  if (options.ParentHandle != nullptr && !IsHandle(options.ParentHandle)) return nullptr;
  auto image = std::make_unique<ImageRecord>();
  image->Entry = options.Entry;
  image->Kind = options.Kind;
  if (options.FilePath != nullptr) {
    ptrdiff_t bytes = DevicePathBytesToEnd(options.FilePath);
    if (bytes < 0) return nullptr;
    const auto *start = reinterpret_cast<const UINT8 *>(options.FilePath);
    image->FilePath.assign(start, start + bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  if (options.LoadOptionsSize > 0) {
    const auto *start = static_cast<const UINT8 *>(options.LoadOptions);
    image->LoadOptions.assign(start, start + options.LoadOptionsSize);
  }

  EFI_LOADED_IMAGE_PROTOCOL &info = image->Info;
  info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  info.ParentHandle = options.ParentHandle;
  info.SystemTable = options.SystemTable != nullptr ? options.SystemTable : firmware_.SystemTable();
  info.DeviceHandle = options.DeviceHandle;
  info.FilePath = image->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->FilePath.data());
  info.LoadOptionsSize = options.LoadOptionsSize;
  info.LoadOptions = image->LoadOptions.empty() ? nullptr : image->LoadOptions.data();
  // The code is the host's; the entry's address stands for the image base.
  info.ImageBase = reinterpret_cast<void *>(options.Entry);
  info.ImageSize = 0;
  switch (options.Kind) {
    case ImageKind::Application:
      info.ImageCodeType = EfiLoaderCode;
      info.ImageDataType = EfiLoaderData;
      break;
    case ImageKind::BootServiceDriver:
      info.ImageCodeType = EfiBootServicesCode;
      info.ImageDataType = EfiBootServicesData;
      break;
    case ImageKind::RuntimeDriver:
      info.ImageCodeType = EfiRuntimeServicesCode;
      info.ImageDataType = EfiRuntimeServicesData;
      break;
  }
  info.Unload = nullptr;

  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(InstallProtocolInterface(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &info)))
    return nullptr;
  if (info.FilePath != nullptr &&
      EFI_ERROR(InstallProtocolInterface(&handle, &gEfiLoadedImageDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                         info.FilePath))) {
    UninstallProtocolInterface(handle, &gEfiLoadedImageProtocolGuid, &info);
    return nullptr;
  }
  image->Handle = handle;
  impl_->Images.emplace(handle, std::move(image));
  return handle;
}

bool SimProtocolDb::IsImage(EFI_HANDLE handle) const { return impl_->Images.count(handle) != 0; }

EFI_STATUS SimProtocolDb::LoadImage(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *source,
                                    UINTN, EFI_HANDLE *image) {
  if (image == nullptr || !IsImage(parent)) return EFI_INVALID_PARAMETER;
  if (path == nullptr && source == nullptr) return EFI_NOT_FOUND;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SimProtocolDb::StartImage(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  ImageRecord *image = impl_->FindImage(handle);
  if (image == nullptr || image->Started) return EFI_INVALID_PARAMETER;
  image->Started = true;
  // Only the record pointer and the handle cross the jump; neither changes after setjmp.
  std::jmp_buf jump;
  image->ExitJump = &jump;
  impl_->RunningImages.push_back(handle);
  if (setjmp(jump) == 0) {
    EFI_STATUS status = image->Entry(handle, image->Info.SystemTable);
    // Returning from the entry is an Exit with no data.
    image->ExitStatus = status;
    image->ExitDataSize = 0;
    image->ExitData = nullptr;
  }
  impl_->RunningImages.pop_back();
  image->ExitJump = nullptr;

  const EFI_STATUS status = image->ExitStatus;
  if (exitDataSize != nullptr && exitData != nullptr) {
    *exitDataSize = image->ExitDataSize;
    *exitData = image->ExitData;
  } else if (image->ExitData != nullptr) {
    // The caller did not take it, so it is ours to free.
    firmware_.Memory().FreePool(image->ExitData);
  }
  image->ExitData = nullptr;
  image->ExitDataSize = 0;
  if (image->Kind == ImageKind::Application) {
    impl_->UnloadAndClose(handle, true);
  } else if (EFI_ERROR(status)) {
    impl_->UnloadAndClose(handle);
  }
  return status;
}

EFI_STATUS SimProtocolDb::Exit(EFI_HANDLE handle, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  ImageRecord *image = impl_->FindImage(handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (!image->Started) {
    // Loaded but never started: Exit just unloads it.
    impl_->UnloadAndClose(handle);
    return EFI_SUCCESS;
  }
  if (impl_->RunningImages.empty() || impl_->RunningImages.back() != handle) return EFI_INVALID_PARAMETER;
  image->ExitStatus = status;
  image->ExitDataSize = exitData != nullptr ? exitDataSize : 0;
  image->ExitData = exitData;
  std::longjmp(*image->ExitJump, 1);
}

EFI_STATUS SimProtocolDb::UnloadImage(EFI_HANDLE handle) {
  ImageRecord *image = impl_->FindImage(handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // Its StartImage is still on the stack and will come back to the record.
  if (image->ExitJump != nullptr) return EFI_ACCESS_DENIED;
  if (image->Started) {
    if (image->Info.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS status = image->Info.Unload(handle);
    if (EFI_ERROR(status)) return status;
  }
  impl_->UnloadAndClose(handle);
  return EFI_SUCCESS;
}

}  // namespace sim
