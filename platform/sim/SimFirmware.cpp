/*
 * Holds the process's one simulated firmware and fills the UEFI system, boot services and runtime
 * services tables a program calls through. A call lands in a thunk, which finds the live Firmware,
 * checks the caller's TPL and, for boot services, that they have not been exited, then usually
 * forwards its arguments to the memory, event, protocol or runtime component. RaiseTPL, RestoreTPL
 * and SignalEvent first try a shortcut through state shared with SimEvents, which UpdateSlowEntry
 * keeps in step. Misuse goes to the violation handler; if that returns, a call at too high a TPL
 * still runs, while a boot service called after ExitBootServices is refused.
 */
#include "sim/SimFirmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/SimConsole.h"
#include "sim/SimDpc.h"
#include "sim/SimEvents.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/SimRuntime.h"
#include "uefi/protocol/Events.h"

namespace sim {
namespace {

// The UEFI slots have no context argument, so the thunks find their firmware through this pointer.
// The constructor sets it before building any component and the destructor clears it after the
// last one is gone, so Firmware::Current() works during both.
Firmware *gCurrent = nullptr;

// The UEFI specification's TPL restrictions, as the highest TPL each
// service may be called at.
struct TplLimit {
  // Inclusive: a call is reported only when the current TPL is greater than this.
  EFI_TPL Max;
  // Ends the violation message, as in "SetTimer at TPL 31 (allowed below TPL_HIGH_LEVEL)".
  const char *Allowed;
};
constexpr TplLimit kAnyTpl = {TPL_HIGH_LEVEL, "up to TPL_HIGH_LEVEL"};
// TPLs are integers, so "below" becomes an inclusive maximum one lower: TPL_HIGH_LEVEL is 31, so a
// call at 30 passes and one at 31 is reported.
constexpr TplLimit kBelowHighLevel = {TPL_HIGH_LEVEL - 1, "below TPL_HIGH_LEVEL"};
constexpr TplLimit kUpToNotify = {TPL_NOTIFY, "up to TPL_NOTIFY"};
constexpr TplLimit kUpToCallback = {TPL_CALLBACK, "up to TPL_CALLBACK"};
// Works out to 7, since TPL_CALLBACK is 8. This is looser than kApplicationOnly, whose maximum is
// 4: a caller at TPL 5 passes here but is reported there.
constexpr TplLimit kBelowCallback = {TPL_CALLBACK - 1, "below TPL_CALLBACK"};
constexpr TplLimit kApplicationOnly = {TPL_APPLICATION, "only at TPL_APPLICATION"};
// By service group.
constexpr TplLimit kMemoryServices = kUpToNotify;
constexpr TplLimit kProtocolServices = kUpToNotify;
constexpr TplLimit kDriverModel = kUpToCallback;        // Connect/DisconnectController
constexpr TplLimit kVariableAndTime = kUpToCallback;    // variable and time services

// Every boot service slot checks that the boot services are still there and
// the caller's TPL, and counts the entry.
#define BOOT_SERVICE(name, limit)           \
  Firmware &fw = Firmware::Current();       \
  if (!fw.EnterBootService(name, (limit).Max, (limit).Allowed)) return EFI_UNSUPPORTED
// Memory allocation services are also refused inside ExitBootServices' notifies.
#define MEMORY_SERVICE(name)                                                 \
  BOOT_SERVICE(name, kMemoryServices);                                       \
  if (fw.InExitBootServicesNotifies()) {                                     \
    fw.Violation("%s called by an ExitBootServices notify function", name); \
    return EFI_UNSUPPORTED;                                                  \
  }
// Runtime services are checked against their TPL limit while the boot
// services run; after ExitBootServices the TPL no longer applies.
#define RUNTIME_SERVICE(name, limit)                                                       \
  Firmware &fw = Firmware::Current();                                                      \
  if (!fw.BootServicesExited() && fw.Events().CurrentTpl() > (limit).Max)                  \
  fw.Violation("%s at TPL %llu (allowed %s)", name, (unsigned long long)fw.Events().CurrentTpl(), (limit).Allowed)

using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

// Gathers the GUID and interface pairs of the two multiple-interface services. The list must end
// with a null GUID, as nothing else stops the loop. The GUIDs are kept as pointers, not copied, so
// they must stay valid while the result is used. The caller still owns the va_list and should only
// call va_end on it afterwards.
Pairs CollectPairs(va_list args) {
  Pairs pairs;
  for (;;) {
    auto *guid = va_arg(args, const EFI_GUID *);
    // Tested before the interface is read, because the terminator has no interface after it. A
    // null interface does not end the list; it is stored like any other.
    if (guid == nullptr) break;
    void *interface = va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}

// RaiseTPL, RestoreTPL and SignalEvent have rules of their own (SimEvents).
// Drivers change the TPL around every piece of work and signal as each
// completes, so the common case (entries quick, the lint off, a valid
// change, nothing to run) is served from the events' record without
// finding the firmware. The entry's TPL check (at most TPL_HIGH_LEVEL, for
// all three) cannot fail there: no path takes the TPL above TPL_HIGH_LEVEL
// (RaiseTPL refuses, notifies run below it, RestoreTPL only lowers).
// Everything else takes the full path.
[[gnu::noinline]] EFI_TPL RaiseTplFull(EFI_TPL tpl) {
  Firmware &fw = Firmware::Current();
  // RaiseTPL has no status to return, so a refused call answers with the requested TPL and leaves
  // the current one unchanged.
  if (!fw.EnterBootService("RaiseTPL", kAnyTpl.Max, kAnyTpl.Allowed)) return tpl;
  return fw.Events().RaiseTplByProgram(tpl);
}
// Also handed to SimEvents::RestoreRunning as its fallback, so its signature has to stay
// void(EFI_TPL).
VOID RestoreTplFull(EFI_TPL tpl) {
  Firmware &fw = Firmware::Current();
  if (!fw.EnterBootService("RestoreTPL", kAnyTpl.Max, kAnyTpl.Allowed)) return;
  fw.Events().RestoreTplByProgram(tpl);
}
// The quick path writes old only when it returns true. For example, raising from TPL 4 to 16 with
// the gate's full-path bit clear stores 16 and returns 4 without touching the Firmware object. A
// request below the current TPL or above TPL_HIGH_LEVEL changes nothing here and is left to
// RaiseTplFull.
EFI_TPL EFIAPI RaiseTplThunk(EFI_TPL tpl) {
  EFI_TPL old;
  if (SimEvents::QuickRaise(tpl, &old)) [[likely]]
    return old;
  return RaiseTplFull(tpl);
}
// QuickRestore succeeds only if no gate bit at or above the target's shift is set. Restoring to
// TPL 8 shifts by 17, so a notify pending at TPL 9 (bit 18) or the full-path bit (63) declines it,
// while one pending at TPL 8 (bit 16) does not and stays pending. A declined restore has changed
// nothing, so RestoreRunning starts from the original TPL.
VOID EFIAPI RestoreTplThunk(EFI_TPL tpl) {
  if (SimEvents::QuickRestore(tpl)) [[likely]]
    return;
  SimEvents::RestoreRunning(tpl, RestoreTplFull);
}
EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory) {
  // The macro declares fw for the lines below it and may return from this function, so it has to
  // be the first statement and nothing that needs cleanup may come before it.
  MEMORY_SERVICE("AllocatePages");
  return fw.Memory().AllocatePages(type, memoryType, pages, memory);
}
EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  MEMORY_SERVICE("FreePages");
  return fw.Memory().FreePages(memory, pages);
}
EFI_STATUS EFIAPI GetMemoryMapThunk(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                    UINT32 *version) {
  // Uses the plain boot service check rather than the memory one, so an ExitBootServices notify
  // may still read the map, though it may not allocate or free.
  BOOT_SERVICE("GetMemoryMap", kMemoryServices);
  return fw.Memory().GetMemoryMap(size, map, key, descriptorSize, version);
}
EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  MEMORY_SERVICE("AllocatePool");
  return fw.Memory().AllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI FreePoolThunk(VOID *buffer) {
  MEMORY_SERVICE("FreePool");
  return fw.Memory().FreePool(buffer);
}
EFI_STATUS EFIAPI CreateEventThunk(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                   EFI_EVENT *event) {
  BOOT_SERVICE("CreateEvent", kUpToNotify);
  // The null group is the only difference from CreateEventEx; both slots share one implementation.
  return fw.Events().CreateEvent(type, tpl, notify, context, nullptr, event);
}
EFI_STATUS EFIAPI CreateEventExThunk(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                     const EFI_GUID *group, EFI_EVENT *event) {
  BOOT_SERVICE("CreateEventEx", kUpToNotify);
  return fw.Events().CreateEvent(type, tpl, notify, context, group, event);
}
EFI_STATUS EFIAPI SetTimerThunk(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) {
  BOOT_SERVICE("SetTimer", kBelowHighLevel);
  return fw.Events().SetTimer(event, type, time);
}
EFI_STATUS EFIAPI WaitForEventThunk(UINTN count, EFI_EVENT *events, UINTN *index) {
  // No limit is applied at entry because SimEvents::WaitForEvent itself reports a call above
  // TPL_APPLICATION and returns EFI_UNSUPPORTED. A stricter limit here would report the same
  // misuse twice.
  BOOT_SERVICE("WaitForEvent", kAnyTpl);
  return fw.Events().WaitForEvent(count, events, index);
}
[[gnu::noinline]] EFI_STATUS SignalEventFull(EFI_EVENT event) {
  BOOT_SERVICE("SignalEvent", kAnyTpl);
  return fw.Events().SignalEvent(event);
}
// Tests only whether entries are quick, not the gate that RaiseTPL and RestoreTPL use: the pairing
// lint sets the gate's full-path bit but does not concern signals, so they stay quick with the
// lint on. An armed preemption point does force the full path, so that the call is counted.
EFI_STATUS EFIAPI SignalEventThunk(EFI_EVENT event) {
  if (SimEvents::QuickEntry()) [[likely]]
    return SimEvents::SignalByProgram(event);
  return SignalEventFull(event);
}
EFI_STATUS EFIAPI CloseEventThunk(EFI_EVENT event) {
  BOOT_SERVICE("CloseEvent", kUpToNotify);
  return fw.Events().CloseEvent(event);
}
EFI_STATUS EFIAPI CheckEventThunk(EFI_EVENT event) {
  BOOT_SERVICE("CheckEvent", kBelowHighLevel);
  return fw.Events().CheckEvent(event);
}
EFI_STATUS EFIAPI InstallProtocolInterfaceThunk(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                EFI_INTERFACE_TYPE type, VOID *interface) {
  BOOT_SERVICE("InstallProtocolInterface", kProtocolServices);
  return fw.Protocols().InstallProtocolInterface(handle, protocol, type, interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterfaceThunk(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldInterface,
                                                  VOID *newInterface) {
  BOOT_SERVICE("ReinstallProtocolInterface", kProtocolServices);
  return fw.Protocols().ReinstallProtocolInterface(handle, protocol, oldInterface, newInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceThunk(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  BOOT_SERVICE("UninstallProtocolInterface", kProtocolServices);
  return fw.Protocols().UninstallProtocolInterface(handle, protocol, interface);
}
EFI_STATUS EFIAPI HandleProtocolThunk(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  BOOT_SERVICE("HandleProtocol", kProtocolServices);
  return fw.Protocols().HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyThunk(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  BOOT_SERVICE("RegisterProtocolNotify", kProtocolServices);
  return fw.Protocols().RegisterProtocolNotify(protocol, event, registration);
}
EFI_STATUS EFIAPI LocateHandleThunk(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                    UINTN *size, EFI_HANDLE *buffer) {
  BOOT_SERVICE("LocateHandle", kProtocolServices);
  return fw.Protocols().LocateHandle(type, protocol, key, size, buffer);
}
EFI_STATUS EFIAPI LocateDevicePathThunk(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                        EFI_HANDLE *device) {
  BOOT_SERVICE("LocateDevicePath", kProtocolServices);
  return fw.Protocols().LocateDevicePath(protocol, path, device);
}
EFI_STATUS EFIAPI InstallConfigurationTableThunk(const EFI_GUID *guid, VOID *table) {
  BOOT_SERVICE("InstallConfigurationTable", kProtocolServices);
  return fw.Protocols().InstallConfigurationTable(guid, table);
}
EFI_STATUS EFIAPI LoadImageThunk(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                 VOID *source, UINTN size, EFI_HANDLE *image) {
  BOOT_SERVICE("LoadImage", kBelowCallback);
  return fw.Protocols().LoadImage(bootPolicy, parent, path, source, size, image);
}
EFI_STATUS EFIAPI StartImageThunk(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) {
  BOOT_SERVICE("StartImage", kBelowCallback);
  return fw.Protocols().StartImage(image, exitDataSize, exitData);
}
EFI_STATUS EFIAPI ExitThunk(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  BOOT_SERVICE("Exit", kUpToCallback);
  return fw.Protocols().Exit(image, status, exitDataSize, exitData);
}
EFI_STATUS EFIAPI UnloadImageThunk(EFI_HANDLE image) {
  BOOT_SERVICE("UnloadImage", kUpToCallback);
  return fw.Protocols().UnloadImage(image);
}
// Both checks come before any state changes. A caller with a bad handle or a stale map key gets
// EFI_INVALID_PARAMETER with the boot services still running, and can fetch a new map and try
// again.
EFI_STATUS EFIAPI ExitBootServicesThunk(EFI_HANDLE image, UINTN mapKey) {
  BOOT_SERVICE("ExitBootServices", kApplicationOnly);
  if (!fw.Protocols().IsHandle(image)) return EFI_INVALID_PARAMETER;
  if (!fw.Memory().MapKeyIsCurrent(mapKey)) return EFI_INVALID_PARAMETER;
  // Notifies of the exit group run first; they may still use boot services
  // other than memory allocation (which would change the map).
  fw.SetInExitBootServicesNotifies(true);
  // From TPL_APPLICATION, notifies at higher TPLs run inside this call, which is why the flag that
  // makes MEMORY_SERVICE refuse them is set just before and cleared just after.
  fw.Events().SignalGroup(gEfiEventExitBootServicesGuid);
  fw.SetInExitBootServicesNotifies(false);
  // Has to follow the notifies: from here on every boot service entry is refused and the system
  // table no longer points to the boot services.
  fw.MarkBootServicesExited();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetNextMonotonicCountThunk(UINT64 *count) {
  BOOT_SERVICE("GetNextMonotonicCount", kAnyTpl);
  return fw.Events().GetNextMonotonicCount(count);
}
EFI_STATUS EFIAPI StallThunk(UINTN microseconds) {
  BOOT_SERVICE("Stall", kAnyTpl);
  return fw.Events().Stall(microseconds);
}
EFI_STATUS EFIAPI SetWatchdogTimerThunk(UINTN, UINT64, UINTN, CHAR16 *) {
  // There is no watchdog to arm: the arguments are ignored and only the entry checks apply.
  BOOT_SERVICE("SetWatchdogTimer", kUpToCallback);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConnectControllerThunk(EFI_HANDLE controller, EFI_HANDLE *drivers,
                                         EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  BOOT_SERVICE("ConnectController", kDriverModel);
  return fw.Protocols().ConnectController(controller, drivers, remaining, recursive);
}
EFI_STATUS EFIAPI DisconnectControllerThunk(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  BOOT_SERVICE("DisconnectController", kDriverModel);
  return fw.Protocols().DisconnectController(controller, driver, child);
}
EFI_STATUS EFIAPI OpenProtocolThunk(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                                    EFI_HANDLE controller, UINT32 attributes) {
  BOOT_SERVICE("OpenProtocol", kProtocolServices);
  return fw.Protocols().OpenProtocol(handle, protocol, interface, agent, controller, attributes);
}
EFI_STATUS EFIAPI CloseProtocolThunk(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                     EFI_HANDLE controller) {
  BOOT_SERVICE("CloseProtocol", kProtocolServices);
  return fw.Protocols().CloseProtocol(handle, protocol, agent, controller);
}
EFI_STATUS EFIAPI OpenProtocolInformationThunk(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  BOOT_SERVICE("OpenProtocolInformation", kProtocolServices);
  return fw.Protocols().OpenProtocolInformation(handle, protocol, entries, count);
}
EFI_STATUS EFIAPI ProtocolsPerHandleThunk(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
  BOOT_SERVICE("ProtocolsPerHandle", kProtocolServices);
  return fw.Protocols().ProtocolsPerHandle(handle, protocols, count);
}
EFI_STATUS EFIAPI LocateHandleBufferThunk(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                          UINTN *count, EFI_HANDLE **buffer) {
  BOOT_SERVICE("LocateHandleBuffer", kProtocolServices);
  return fw.Protocols().LocateHandleBuffer(type, protocol, key, count, buffer);
}
EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  BOOT_SERVICE("LocateProtocol", kProtocolServices);
  return fw.Protocols().LocateProtocol(protocol, registration, interface);
}
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesThunk(EFI_HANDLE *handle, ...) {
  BOOT_SERVICE("InstallMultipleProtocolInterfaces", kProtocolServices);
  // The entry check above may return, so it comes before va_start; otherwise a refused call would
  // leave without the matching va_end.
  va_list args;
  va_start(args, handle);
  Pairs pairs = CollectPairs(args);
  va_end(args);
  return fw.Protocols().InstallMultipleProtocolInterfaces(handle, pairs);
}
// Takes the handle by value, where the install counterpart takes a pointer to it. The argument
// list has the same form, pairs closed by a null GUID.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesThunk(EFI_HANDLE handle, ...) {
  BOOT_SERVICE("UninstallMultipleProtocolInterfaces", kProtocolServices);
  va_list args;
  va_start(args, handle);
  Pairs pairs = CollectPairs(args);
  va_end(args);
  return fw.Protocols().UninstallMultipleProtocolInterfaces(handle, pairs);
}
EFI_STATUS EFIAPI CalculateCrc32Thunk(const VOID *data, UINTN size, UINT32 *crc) {
  BOOT_SERVICE("CalculateCrc32", kAnyTpl);
  // A zero size is rejected here, although Crc32 itself would answer 0 for it. On failure *crc is
  // not written.
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMemThunk(VOID *destination, const VOID *source, UINTN length) {
  Firmware &fw = Firmware::Current();
  // Written out instead of using BOOT_SERVICE, because that macro returns a status and this
  // function returns nothing. A refused call leaves the destination untouched.
  if (!fw.EnterBootService("CopyMem", kAnyTpl.Max, kAnyTpl.Allowed)) return;
  // memmove rather than memcpy, since the two buffers may overlap.
  std::memmove(destination, source, length);
}
VOID EFIAPI SetMemThunk(VOID *buffer, UINTN size, UINT8 value) {
  Firmware &fw = Firmware::Current();
  if (!fw.EnterBootService("SetMem", kAnyTpl.Max, kAnyTpl.Allowed)) return;
  // SetMem takes size before value and memset takes value before size, so the arguments swap
  // places here.
  std::memset(buffer, value, size);
}

// Runtime services remain available after ExitBootServices.
EFI_STATUS EFIAPI GetTimeThunk(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  // Unlike BOOT_SERVICE, this macro never returns from the function: it reports a TPL that is too
  // high and, if the handler returns, the service still runs. Once the boot services have been
  // exited it checks nothing.
  RUNTIME_SERVICE("GetTime", kVariableAndTime);
  return fw.Runtime().GetTime(time, capabilities);
}
EFI_STATUS EFIAPI SetTimeThunk(EFI_TIME *time) {
  RUNTIME_SERVICE("SetTime", kVariableAndTime);
  return fw.Runtime().SetTime(time);
}
// Like the other slots that only answer EFI_UNSUPPORTED, this does not look up the firmware, so it
// needs none to exist.
EFI_STATUS EFIAPI GetWakeupTimeThunk(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTimeThunk(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMapThunk(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerThunk(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetVariableThunk(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                   VOID *data) {
  RUNTIME_SERVICE("GetVariable", kVariableAndTime);
  return fw.Runtime().GetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  RUNTIME_SERVICE("GetNextVariableName", kVariableAndTime);
  return fw.Runtime().GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI SetVariableThunk(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                   const VOID *data) {
  RUNTIME_SERVICE("SetVariable", kVariableAndTime);
  return fw.Runtime().SetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCountThunk(UINT32 *count) {
  // Goes straight to the runtime component, with no TPL limit checked on the way.
  return Firmware::Current().Runtime().GetNextHighMonotonicCount(count);
}
// Calling this is itself the violation. Nothing is reset, and of the arguments only the status
// reaches the message.
VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE, EFI_STATUS status, UINTN, VOID *) {
  Firmware::Current().Violation("ResetSystem called (status %#llx)", (unsigned long long)status);
}
EFI_STATUS EFIAPI UpdateCapsuleThunk(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesThunk(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 attributes, UINT64 *max, UINT64 *remaining, UINT64 *maxVariable) {
  RUNTIME_SERVICE("QueryVariableInfo", kVariableAndTime);
  return fw.Runtime().QueryVariableInfo(attributes, max, remaining, maxVariable);
}

// Ends the process at the first violation. A handler given to SetViolationHandler may return
// instead, and then the code after each Violation call decides what the service does.
void DefaultViolationHandler(const std::string &message) {
  std::fprintf(stderr, "simulated firmware: violation: %s\n", message.c_str());
  std::abort();
}

}  // namespace

// Steps depend on each other: the current pointer and the violation handler come first so that
// components can use both while they are built, the console must exist before its protocols go
// into the system table, and the checksums are taken once all three tables are filled.
Firmware::Firmware(FirmwareOptions options) : options_(std::move(options)) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "simulated firmware: only one firmware may exist at a time\n");
    std::abort();
  }
  gCurrent = this;
  violationHandler_ = DefaultViolationHandler;
  // Needs no component yet: the tables only receive the addresses of the thunks.
  FillBootServices();
  FillRuntimeServices();
  memory_ = std::make_unique<SimMemory>(*this, options_.Ram);
  events_ = std::make_unique<SimEvents>(*this);
  protocols_ = std::make_unique<SimProtocolDb>(*this);
  runtime_ = std::make_unique<SimRuntime>(*this);
  console_ = std::make_unique<SimConsole>(*this);

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  systemTable_.Hdr.HeaderSize = sizeof(systemTable_);
  // The table's field is not const, hence the cast. Only the pointer is stored, so the string has
  // to outlive the firmware.
  systemTable_.FirmwareVendor = const_cast<CHAR16 *>(options_.FirmwareVendor);
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.ConOut = console_->ConOut();
  systemTable_.StdErr = console_->StdErr();
  systemTable_.ConIn = console_->ConIn();
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  UpdateTableCrcs();
  // Comes last so that it finds every component built and the tables complete.
  if (options_.InstallDpc) InstallSimDpc(*this);
}

Firmware::~Firmware() {
  // Done before the leak report, so memory released by this step is not counted as left allocated.
  if (options_.InstallDpc) UninstallSimDpc(*this);
  if (options_.ReportLeaksAtTeardown) {
    std::string leaks = memory_->LeakReport();
    // Raised while every component and the handler still exist. With the default handler a leak
    // therefore aborts the process inside the destructor.
    if (!leaks.empty()) Violation("left allocated at teardown:\n%s", leaks.c_str());
  }
  // Explicit resets tear the components down in the reverse of their construction order, whatever
  // order the members are declared in. Memory goes last because it was built first, and gCurrent
  // stays set until all of them are gone.
  console_.reset();
  runtime_.reset();
  protocols_.reset();
  events_.reset();
  memory_.reset();
  gCurrent = nullptr;
}

// Aborts directly instead of raising a violation, since without a firmware there is no handler to
// call. Code that may run with none should ask Exists() first.
Firmware &Firmware::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "simulated firmware: a service was called with no firmware running\n");
    std::abort();
  }
  return *gCurrent;
}

bool Firmware::Exists() { return gCurrent != nullptr; }

void Firmware::SetViolationHandler(ViolationHandler handler) {
  // An empty handler restores the default, so violationHandler_ always holds something callable
  // and Violation can invoke it without a check.
  violationHandler_ = handler ? std::move(handler) : ViolationHandler(DefaultViolationHandler);
}

// The message is cut to 1023 characters plus the terminator, so a long leak report loses its end.
// The count goes up before the handler runs, so it includes the current violation even if the
// handler throws or looks at the count.
void Firmware::Violation(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ++violations_;
  violationHandler_(text);
}

bool Firmware::CheckBootServices(const char *service) {
  if (!bootServicesExited_) return true;
  Violation("boot service %s called after ExitBootServices", service);
  return false;
}

// False means refused, and the service must not run; that happens only after ExitBootServices. A
// TPL that is too high is reported but still gives true. The common path can skip the exit check
// because slowEntry_ is false only while the boot services are there and no preemption point is
// armed.
bool Firmware::EnterBootService(const char *service, EFI_TPL maxTpl, const char *allowed) {
  if (slowEntry_) [[unlikely]]
    return EnterBootServiceSlow(service, maxTpl, allowed);
  const EFI_TPL tpl = events_->CurrentTpl();
  if (tpl > maxTpl) [[unlikely]]
    Violation("%s at TPL %llu (allowed %s)", service, (unsigned long long)tpl, allowed);
  return true;
}

bool Firmware::EnterBootServiceSlow(const char *service, EFI_TPL maxTpl, const char *allowed) {
  if (!CheckBootServices(service)) return false;
  const EFI_TPL tpl = events_->CurrentTpl();
  if (tpl > maxTpl) Violation("%s at TPL %llu (allowed %s)", service, (unsigned long long)tpl, allowed);
  // Zero means no point is armed, and testing it first keeps the counter from going below zero.
  // With the counter at 3, the next two entries leave 2 and then 1, and the third reaches 0 and
  // preempts before its own service does any work.
  if (entriesToPreemption_ != 0 && --entriesToPreemption_ == 0) {
    preempted_ = true;
    // Must come before Preempt, which can run notifies that call boot services themselves. With
    // the counter at 0 and the entries quick again, those calls take the normal path and cannot
    // trigger this point a second time.
    UpdateSlowEntry();
    events_->Preempt(preemptAtLeast_);
  }
  return true;
}

// Has to run after every change to bootServicesExited_ or entriesToPreemption_. It updates both
// this object's flag and the copy SimEvents keeps for the shortcut paths; with a stale copy,
// RaiseTPL, RestoreTPL and SignalEvent would go on skipping the exit check and the preemption
// count.
void Firmware::UpdateSlowEntry() {
  slowEntry_ = bootServicesExited_ || entriesToPreemption_ != 0;
  events_->SetEntriesSlow(slowEntry_);
}

// Clears only the system table's pointers. The boot services table itself stays filled, so a
// program that saved its address still reaches the thunks, which report the call and refuse it.
// The runtime services pointer is left in place.
void Firmware::MarkBootServicesExited() {
  bootServicesExited_ = true;
  UpdateSlowEntry();
  systemTable_.ConsoleInHandle = nullptr;
  systemTable_.ConIn = nullptr;
  systemTable_.ConsoleOutHandle = nullptr;
  systemTable_.ConOut = nullptr;
  systemTable_.StandardErrorHandle = nullptr;
  systemTable_.StdErr = nullptr;
  systemTable_.BootServices = nullptr;
  // The cleared pointers are part of the checksummed system table, so its CRC would no longer
  // match without this.
  UpdateTableCrcs();
}

// Looks for flag as one whole entry of the comma-separated SIM_FIRMWARE variable. Case and spaces
// count, and an unset variable gives false. With the value "ab,c", the flag "c" is found but "a"
// is not.
bool EnvironmentFlag(const char *flag) {
  const char *list = std::getenv("SIM_FIRMWARE");
  if (list == nullptr) return false;
  const size_t length = std::strlen(flag);
  for (const char *p = list; *p != 0;) {
    const char *end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    // Comparing lengths first is what stops a flag from matching an entry that merely begins with
    // it.
    if (size_t(end - p) == length && std::strncmp(p, flag, length) == 0) return true;
    // Steps over the comma, or stays on the terminating zero so that the loop ends.
    p = *end == ',' ? end + 1 : end;
  }
  return false;
}

// Call this after any change to the three tables. UEFI computes a table's CRC with its CRC32 field
// taken as zero, so the fields are cleared first; otherwise the old checksum would feed into the
// new one. The system table holds only pointers to the other two, so the order of the calculations
// does not matter.
void Firmware::UpdateTableCrcs() {
  for (EFI_TABLE_HEADER *hdr : {&systemTable_.Hdr, &bootServices_.Hdr, &runtimeServices_.Hdr}) {
    hdr->CRC32 = 0;
  }
  systemTable_.Hdr.CRC32 = Crc32(&systemTable_, sizeof systemTable_);
  bootServices_.Hdr.CRC32 = Crc32(&bootServices_, sizeof bootServices_);
  runtimeServices_.Hdr.CRC32 = Crc32(&runtimeServices_, sizeof runtimeServices_);
}

void Firmware::FillBootServices() {
  EFI_BOOT_SERVICES &bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  // The whole structure, the same length UpdateTableCrcs covers, so a program checking the CRC
  // over HeaderSize bytes gets the same result.
  bs.Hdr.HeaderSize = sizeof bs;
  bs.RaiseTPL = RaiseTplThunk;
  bs.RestoreTPL = RestoreTplThunk;
  bs.AllocatePages = AllocatePagesThunk;
  bs.FreePages = FreePagesThunk;
  bs.GetMemoryMap = GetMemoryMapThunk;
  bs.AllocatePool = AllocatePoolThunk;
  bs.FreePool = FreePoolThunk;
  bs.CreateEvent = CreateEventThunk;
  bs.SetTimer = SetTimerThunk;
  bs.WaitForEvent = WaitForEventThunk;
  bs.SignalEvent = SignalEventThunk;
  bs.CloseEvent = CloseEventThunk;
  bs.CheckEvent = CheckEventThunk;
  bs.InstallProtocolInterface = InstallProtocolInterfaceThunk;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceThunk;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceThunk;
  bs.HandleProtocol = HandleProtocolThunk;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyThunk;
  bs.LocateHandle = LocateHandleThunk;
  bs.LocateDevicePath = LocateDevicePathThunk;
  bs.InstallConfigurationTable = InstallConfigurationTableThunk;
  bs.LoadImage = LoadImageThunk;
  bs.StartImage = StartImageThunk;
  bs.Exit = ExitThunk;
  bs.UnloadImage = UnloadImageThunk;
  bs.ExitBootServices = ExitBootServicesThunk;
  bs.GetNextMonotonicCount = GetNextMonotonicCountThunk;
  bs.Stall = StallThunk;
  bs.SetWatchdogTimer = SetWatchdogTimerThunk;
  bs.ConnectController = ConnectControllerThunk;
  bs.DisconnectController = DisconnectControllerThunk;
  bs.OpenProtocol = OpenProtocolThunk;
  bs.CloseProtocol = CloseProtocolThunk;
  bs.OpenProtocolInformation = OpenProtocolInformationThunk;
  bs.ProtocolsPerHandle = ProtocolsPerHandleThunk;
  bs.LocateHandleBuffer = LocateHandleBufferThunk;
  bs.LocateProtocol = LocateProtocolThunk;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesThunk;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesThunk;
  bs.CalculateCrc32 = CalculateCrc32Thunk;
  bs.CopyMem = CopyMemThunk;
  bs.SetMem = SetMemThunk;
  bs.CreateEventEx = CreateEventExThunk;
}

// These slots are set once and MarkBootServicesExited leaves them alone, so they keep working
// after the boot services are gone.
void Firmware::FillRuntimeServices() {
  EFI_RUNTIME_SERVICES &rt = runtimeServices_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof rt;
  rt.GetTime = GetTimeThunk;
  rt.SetTime = SetTimeThunk;
  rt.GetWakeupTime = GetWakeupTimeThunk;
  rt.SetWakeupTime = SetWakeupTimeThunk;
  rt.SetVirtualAddressMap = SetVirtualAddressMapThunk;
  rt.ConvertPointer = ConvertPointerThunk;
  rt.GetVariable = GetVariableThunk;
  rt.GetNextVariableName = GetNextVariableNameThunk;
  rt.SetVariable = SetVariableThunk;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountThunk;
  rt.ResetSystem = ResetSystemThunk;
  rt.UpdateCapsule = UpdateCapsuleThunk;
  rt.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesThunk;
  rt.QueryVariableInfo = QueryVariableInfoThunk;
}

// The standard reflected CRC-32, one byte per step through a table built on the first call. The
// plain ready flag relies on single-threaded use. An empty input gives 0, because the initial
// value and the final XOR cancel out.
UINT32 Crc32(const void *data, size_t size) {
  static UINT32 table[256];
  static bool ready = false;
  if (!ready) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      // Eight shifts work out one byte's effect in advance. For i = 128, seven shifts bring the
      // set bit down to 1 and the eighth drops it and XORs in the polynomial, so table[128] is
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  UINT32 crc = 0xFFFFFFFFu;
  auto *p = static_cast<const uint8_t *>(data);
  // The low byte of the running value, XORed with the input byte, picks the table entry. For a
  // single zero byte the index is 0xFF, and the entry 0x2D02EF8D XOR 0x00FFFFFF gives 0x2DFD1072,
  // which the final inversion turns into 0xD202EF8D.
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace sim
