// The protocol database and driver model of the simulated firmware: handles,
// protocol interfaces and their open records, protocol notifies,
// ConnectController/DisconnectController over driver bindings, images
// started from host entry points, and the configuration table.
//
// UEFI semantics throughout: a foreign or freed handle is EFI_INVALID_PARAMETER
// and a freed handle's value is never given out again; uninstall and reinstall
// first disconnect the drivers holding the interface BY_DRIVER; the database
// works at TPL_NOTIFY, so protocol notifies run once the call is done. Every
// buffer handed to a caller (LocateHandleBuffer, ProtocolsPerHandle,
// OpenProtocolInformation) is pool the caller frees with FreePool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {

// What happens when an image's entry point returns or calls Exit: an
// application is unloaded; a driver stays resident unless it failed.
enum class ImageKind { Application, BootServiceDriver, RuntimeDriver };

struct ImageOptions {
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  ImageKind Kind = ImageKind::BootServiceDriver;
  const void *LoadOptions = nullptr;  // copied
  UINT32 LoadOptionsSize = 0;
  EFI_HANDLE ParentHandle = nullptr;
  EFI_HANDLE DeviceHandle = nullptr;
  // The image's file path relative to DeviceHandle; copied. When set, the
  // image handle also carries it as its loaded image device path.
  const EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;
  EFI_SYSTEM_TABLE *SystemTable = nullptr;  // the firmware's own when null
};

class SimProtocolDb {
 public:
  explicit SimProtocolDb(Firmware &firmware);
  ~SimProtocolDb();

  // Boot services.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                        void *newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  // The Multiple forms take their (GUID, interface) pairs already unpacked.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *handle,
                                               const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                 const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey,
                          UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey,
                                UINTN *count, EFI_HANDLE **buffer);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driverImages, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child);

  // Images. Host programs are linked in, so an image is an entry point with a
  // handle and a loaded image protocol.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *source,
                       UINTN sourceSize, EFI_HANDLE *image);
  EFI_STATUS StartImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE image);

  // Test control.
  // Creates an image handle with a loaded image protocol for a linked-in
  // entry point; LoadOptions are copied (the image sees them as given).
  // StartImage runs it; UnloadImage removes it. This form makes a boot
  // service driver. Null on a bad entry point or malformed file path.
  EFI_HANDLE CreateImage(EFI_IMAGE_ENTRY_POINT entry, const void *loadOptions = nullptr, UINT32 loadOptionsSize = 0,
                         EFI_SYSTEM_TABLE *systemTable = nullptr);
  EFI_HANDLE CreateImage(const ImageOptions &options);
  bool IsImage(EFI_HANDLE handle) const;
  bool IsHandle(EFI_HANDLE handle) const;
  size_t HandleCount() const;
  std::vector<EFI_HANDLE> ListHandles() const;  // in creation order
  // Protocols currently on a handle, and the open records of one of them.
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenRecords(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Called by the event service when an event closes (drops its notifies).
  void OnEventClosed(EFI_EVENT event);

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
