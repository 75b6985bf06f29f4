// Inner records of the simulated protocol database, shared by its units
// (handles and interfaces, open records, driver model, images). Not for
// callers outside platform/sim.
//
// Handle values are opaque numbers from a counter that never repeats while
// the firmware runs, so a stale handle can never alias a newer one; they
// point at no memory, and dereferencing one faults.
//
// Re-entrancy: every call into a driver (Supported, Start, Stop, Unload, an
// image entry) may change the database, so no iterator or record pointer is
// kept across one; callers look records up again afterwards.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/LoadedImage.h"

namespace sim {

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct ProtocolInterface {
  const EFI_GUID *Guid;  // owned by the GUID registry, stable for the firmware's life
  void *Interface;
  UINT64 Sequence;       // install order across all handles; reinstall renews it
  EFI_HANDLE Installer;  // the innermost image running when it was installed, if any
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  EFI_HANDLE Value;
  // In install order; unique_ptr keeps each record in place while others come and go.
  std::vector<std::unique_ptr<ProtocolInterface>> Protocols;
};

// One RegisterProtocolNotify: the interfaces installed since, not yet
// handed out by LocateHandle(ByRegisterNotify) or LocateProtocol.
struct NotifyRegistration {
  const EFI_GUID *Guid;
  EFI_EVENT Event;
  std::deque<std::pair<EFI_HANDLE, void *>> Pending;
};

struct ImageRecord {
  EFI_HANDLE Handle = nullptr;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  ImageKind Kind = ImageKind::BootServiceDriver;
  EFI_LOADED_IMAGE_PROTOCOL Info{};
  std::vector<UINT8> LoadOptions;
  std::vector<UINT8> FilePath;  // copy of the image's file path, when it has one
  bool Started = false;
  // Valid while the entry point runs: Exit jumps back into StartImage.
  std::jmp_buf *ExitJump = nullptr;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

struct SimProtocolDb::Impl {
  explicit Impl(Firmware &fw) : Fw(fw) {}

  Firmware &Fw;
  std::map<uintptr_t, std::unique_ptr<HandleRecord>> Handles;  // by value: creation order
  uintptr_t NextHandleSerial = 1;
  UINT64 NextSequence = 1;
  std::vector<std::unique_ptr<EFI_GUID>> Guids;
  std::vector<std::unique_ptr<NotifyRegistration>> Notifies;
  std::map<EFI_HANDLE, std::unique_ptr<ImageRecord>> Images;
  std::vector<EFI_HANDLE> RunningImages;  // StartImage nesting, innermost last
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;

  // Changes whenever an interface is installed, reinstalled or removed; the
  // answers of LocateProtocol (without a registration) are remembered for
  // the generation they were found in. Drivers ask for the same protocol
  // per packet (the IPsec hook), usually to be told it is not there.
  UINT64 Generation = 1;
  struct LocateAnswer {
    UINT64 Guid[2];
    UINT64 Generation;  // 0: empty
    bool Found;
    void *Interface;
  };
  std::array<LocateAnswer, 8> LocateAnswers{};
  unsigned NextLocateAnswer = 0;
  // The remembered answer for guid in this generation, or null.
  const LocateAnswer *RememberedLocate(const EFI_GUID &guid) const;
  void RememberLocate(const EFI_GUID &guid, bool found, void *interface);

  // Handles.
  HandleRecord *FindHandle(EFI_HANDLE handle);
  const HandleRecord *FindHandle(EFI_HANDLE handle) const;
  HandleRecord *CreateHandle();
  void FreeHandle(EFI_HANDLE handle);
  const EFI_GUID *InternGuid(const EFI_GUID &guid);

  // Interfaces.
  ProtocolInterface *FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
  const ProtocolInterface *FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // Adds the interface and signals the protocol's notifies.
  EFI_STATUS AddProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  // Removes the interface record and frees the handle when it was the last.
  void RemoveProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
  void NotifyInstalled(EFI_HANDLE handle, const ProtocolInterface &protocol);
  // Handles carrying the protocol, in install order of their interfaces.
  std::vector<EFI_HANDLE> HandlesByProtocol(const EFI_GUID &guid) const;
  NotifyRegistration *FindRegistration(const void *key);

  // Drivers holding the interface BY_DRIVER are disconnected; other GET,
  // TEST and BY_HANDLE records are dropped; if any record remains the
  // controller is reconnected and the answer is EFI_ACCESS_DENIED.
  EFI_STATUS DisconnectUsers(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);

  // Images.
  ImageRecord *FindImage(EFI_HANDLE handle);
  // Closes what the image opened, removes its loaded image protocols,
  // reports any protocol left on the handle, and forgets the image. When an
  // application ends, protocols its starter put on its handle (a shell's
  // parameters) are the starter's to remove once StartImage returns: only
  // those the application installed itself are reported.
  void UnloadAndClose(EFI_HANDLE handle, bool applicationEnded = false);
};

// Runs a block of database work at TPL_NOTIFY, as real firmware takes its
// protocol lock: notifies signalled meanwhile run once it is released. Never
// held across a call into a driver.
class DbLock {
 public:
  explicit DbLock(Firmware &fw) : events_(fw.Events()) {
    old_ = events_.CurrentTpl();
    raised_ = old_ < TPL_NOTIFY;
    if (raised_) events_.RaiseTPL(TPL_NOTIFY);
  }
  ~DbLock() { Release(); }
  void Release() {
    if (raised_) events_.RestoreTPL(old_);
    raised_ = false;
  }
  DbLock(const DbLock &) = delete;
  DbLock &operator=(const DbLock &) = delete;

 private:
  SimEvents &events_;
  EFI_TPL old_ = TPL_APPLICATION;
  bool raised_ = false;
};

// Device path helpers over caller memory. A node shorter than its header, or
// a path longer than the bound, makes the path malformed.
inline constexpr size_t kMaxDevicePathBytes = 64 * 1024;
// Bytes of a path up to (not including) its end-of-entire-path node, or -1 if malformed.
ptrdiff_t DevicePathBytesToEnd(const EFI_DEVICE_PATH_PROTOCOL *path);
// Bytes of the first instance (up to the first end node of any subtype), or -1.
ptrdiff_t DevicePathBytesOfFirstInstance(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace sim
