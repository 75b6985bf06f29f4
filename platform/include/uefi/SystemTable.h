// The system table, boot services and runtime services in their exact slot
// order (UEFI specification 2.10, chapters 4, 7 and 8), and the console text
// protocols the system table points at. IN pointer parameters are const where
// the callee never writes through them; the calling convention is unchanged.
#pragma once

#include "uefi/Base.h"

// Lays out the tables and console protocols through which an image and the firmware call each
// other. An image's entry point receives EFI_SYSTEM_TABLE and reaches the boot services, runtime
// services, consoles and configuration tables through its pointers; the enums and flag constants
// above the tables are arguments to those services. A service is found by its position in its
// struct, so slots cannot be added, dropped or reordered, and the static_asserts stop the build
// when a size or a checked offset moves. Those offsets hold for 8-byte pointers. Device paths and
// capsules are handled here through pointers, so forward declarations are enough.
struct EFI_DEVICE_PATH_PROTOCOL;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Counts the whole table that begins with this header, not just these 24 bytes.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so code that replaces a service
  // pointer in a table has to compute it again.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The text reads from the lowest byte up: 0x49 'I', 0x42 'B', 0x49 'I', 0x20 ' ', then "SYST", as
// it lies in little-endian memory.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;    // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;   // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL; // "RUNTSERV"
// Major version in the upper 16 bits, minor in the lower: 2.70 becomes 0x00020046. Revisions can
// therefore be compared as plain integers.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;

// ---- Memory ---------------------------------------------------------------

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// The values are implied by position, counting from 0, which makes EfiConventionalMemory 7.
// Inserting a name in the middle would change what the later numbers mean to the firmware.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A bound (16), not a type that memory can have.
  EfiMaxMemoryType
};

// Single bits that combine in a descriptor's Attribute: a range that supports both UC and WB has
// 0x9 in its low bits.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
// Bit 63, well apart from the caching bits, marks a range the runtime services still need after
// boot services end, so an operating system must keep it mapped.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up by adding one byte less than a page before the shift: 0 gives 0, 1 and 4096 give 1,
// 4097 gives 2. The sum must fit in UINTN, so bytes may be at most the UINTN maximum less 4095.
inline constexpr UINTN EfiSizeToPages(UINTN bytes) { return (bytes + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT; }

// One entry of the map that GetMemoryMap fills. Step through the map by the DescriptorSize it
// returns, not by sizeof: firmware may use larger entries, and a 48-byte step read as 40 would
// misread everything after the first.
struct EFI_MEMORY_DESCRIPTOR {
  // Holds an EFI_MEMORY_TYPE value. As a plain integer it can also carry values the enum does not
  // list. Four bytes of padding follow it.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4096-byte pages: a range from 0x100000 with 16 pages ends just before 0x110000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40 && offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24 && offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// ---- Events and timers ------------------------------------------------------

inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
// An event uses this or EVT_NOTIFY_SIGNAL, not both: here the notification is queued when somebody
// waits on or checks the event, there when it is signalled.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Contains the EVT_NOTIFY_SIGNAL bit (0x200) plus 1, so compare the whole value; a test for 0x200
// alone also matches ordinary signal events.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Already includes EVT_RUNTIME and EVT_NOTIFY_SIGNAL, so neither has to be or'ed in.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Runs at the NotifyTpl given when the event was created. Context is the pointer passed at
// creation, so what it points to must live until the event is closed.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// ---- Protocol database -------------------------------------------------------

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// Chooses which argument of LocateHandle matters: AllHandles uses neither Protocol nor SearchKey,
// ByRegisterNotify reads the registration from SearchKey, and ByProtocol reads the GUID.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
// May be or'ed with EFI_OPEN_PROTOCOL_EXCLUSIVE, giving 0x30, to ask that other drivers be
// disconnected first.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// Describes one agent's use of a protocol. OpenProtocolInformation returns an array of these in
// pool memory, which the caller releases with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// ---- Variables and reset ------------------------------------------------------

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Needs EFI_VARIABLE_BOOTSERVICE_ACCESS as well; a stored variable visible at run time has 0x1 |
// 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Tells SetVariable to add to the existing data instead of replacing it; it is a request, not a
// stored property, so GetVariable does not report it.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct EFI_CAPSULE_HEADER;

// ---- Console text protocols ----------------------------------------------------

// Text attributes: a foreground colour or'ed with a background colour.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit, equal to EFI_DARKGRAY because bright black is dark gray. In the same way,
// EFI_BRIGHT | EFI_BLUE is 0x09, EFI_LIGHTBLUE.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;
// Backgrounds take bits 4 to 6, above the four foreground bits, so there are eight and none is
// bright. White on blue is 0x0F | 0x10 = 0x1F.
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;

// Scan codes of EFI_INPUT_KEY for keys without a character.
inline constexpr UINT16 SCAN_NULL = 0x00;
inline constexpr UINT16 SCAN_UP = 0x01;
inline constexpr UINT16 SCAN_DOWN = 0x02;
inline constexpr UINT16 SCAN_RIGHT = 0x03;
inline constexpr UINT16 SCAN_LEFT = 0x04;
inline constexpr UINT16 SCAN_ESC = 0x17;

// A character key leaves ScanCode at SCAN_NULL and a key such as an arrow leaves UnicodeChar at 0,
// so readers have to look at both fields.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on WaitForKey
  // first, then call this.
  EFI_STATUS(EFIAPI *ReadKeyStroke)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key);
  // Belongs to the protocol. Pass it to WaitForEvent or CheckEvent, but do not close it.
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);

// State kept by the output protocol, for callers to read; changes go through SetMode,
// SetAttribute, SetCursorPosition and EnableCursor so that the screen follows. The lone BOOLEAN at
// offset 20 is padded to make 24 bytes.
struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  // The string ends with a NUL. A line feed only moves down, so a new line needs a carriage return
  // too.
  EFI_STATUS(EFIAPI *OutputString)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN const CHAR16 *String);
  EFI_STATUS(EFIAPI *TestString)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN const CHAR16 *String);
  // A number below MaxMode can still be unsupported, so check the status before using Columns and
  // Rows.
  EFI_STATUS(EFIAPI *QueryMode)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber, OUT UINTN *Columns,
                                OUT UINTN *Rows);
  EFI_STATUS(EFIAPI *SetMode)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetCursorPosition)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Column, IN UINTN Row);
  EFI_STATUS(EFIAPI *EnableCursor)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN Visible);
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

// ---- Boot services --------------------------------------------------------------

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Returns the previous level, which must be handed to RestoreTPL; nested raises are undone in
  // reverse order.
  EFI_TPL(EFIAPI *RaiseTPL)(IN EFI_TPL NewTpl);
  VOID(EFIAPI *RestoreTPL)(IN EFI_TPL OldTpl);

  // Memory is an input too, depending on Type: the highest acceptable address for
  // AllocateMaxAddress, the exact one for AllocateAddress, and ignored for AllocateAnyPages.
  EFI_STATUS(EFIAPI *AllocatePages)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                    IN OUT EFI_PHYSICAL_ADDRESS *Memory);
  // Takes a page count, not bytes; the count passed to AllocatePages has to be kept or derived
  // again with EfiSizeToPages.
  EFI_STATUS(EFIAPI *FreePages)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
  // Usually called twice: a buffer that is too small returns EFI_BUFFER_TOO_SMALL and the needed
  // MemoryMapSize. Allocating that buffer may itself split a range, so leave room for a few more
  // descriptors.
  EFI_STATUS(EFIAPI *GetMemoryMap)(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                   OUT UINTN *MapKey, OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(IN VOID *Buffer);

  EFI_STATUS(EFIAPI *CreateEvent)(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                  IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
  // TriggerTime is in units of 100 ns, so one second is 10,000,000, whereas Stall counts
  // microseconds.
  EFI_STATUS(EFIAPI *SetTimer)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
  // Index receives the array position of the event that ended the wait. It must be called at
  // TPL_APPLICATION.
  EFI_STATUS(EFIAPI *WaitForEvent)(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(IN EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(IN EFI_EVENT Event);
  // Returns at once, and clears the signalled state when it reports success, so a second call can
  // report EFI_NOT_READY. Events of type EVT_NOTIFY_SIGNAL are refused.
  EFI_STATUS(EFIAPI *CheckEvent)(IN EFI_EVENT Event);

  // A null *Handle asks for a new handle, which is written back; otherwise the protocol is added
  // to the handle given.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(IN OUT EFI_HANDLE *Handle, IN const EFI_GUID *Protocol,
                                               IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol,
                                                 IN VOID *OldInterface, IN VOID *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol,
                                                 IN VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, OUT VOID **Interface);
  // Holds the slot at 0xA0. Removing it would shift RegisterProtocolNotify and everything after it
  // by 8 bytes.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(IN const EFI_GUID *Protocol, IN EFI_EVENT Event,
                                             OUT VOID **Registration);
  // BufferSize is in bytes, not handles: three handles need 24. LocateHandleBuffer instead
  // allocates the array and returns a count.
  EFI_STATUS(EFIAPI *LocateHandle)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN const EFI_GUID *Protocol OPTIONAL,
                                   IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
  // Moves *DevicePath forward to the part the found handle does not cover, so pass a copy of the
  // pointer if the start is still needed.
  EFI_STATUS(EFIAPI *LocateDevicePath)(IN const EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       OUT EFI_HANDLE *Device);
  // The table is kept by pointer, so its memory must outlive the call. A null Table removes the
  // entry for the GUID.
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(IN const EFI_GUID *Guid, IN VOID *Table);

  EFI_STATUS(EFIAPI *LoadImage)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL,
                                IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL);
  EFI_STATUS(EFIAPI *Exit)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                           IN CHAR16 *ExitData OPTIONAL);
  EFI_STATUS(EFIAPI *UnloadImage)(IN EFI_HANDLE ImageHandle);
  // MapKey must come from the latest GetMemoryMap. Any allocation in between can make it stale;
  // the call then fails and the map has to be fetched again.
  EFI_STATUS(EFIAPI *ExitBootServices)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);

  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(OUT UINT64 *Count);
  EFI_STATUS(EFIAPI *Stall)(IN UINTN Microseconds);
  // Timeout is in seconds, and 0 turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                       IN CHAR16 *WatchdogData OPTIONAL);

  // DriverImageHandle is a list ended by a null handle here, but a single handle in
  // DisconnectController.
  EFI_STATUS(EFIAPI *ConnectController)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL,
                                        IN BOOLEAN Recursive);
  EFI_STATUS(EFIAPI *DisconnectController)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                           IN EFI_HANDLE ChildHandle OPTIONAL);

  EFI_STATUS(EFIAPI *OpenProtocol)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL,
                                   IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                    IN EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol,
                                              OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              OUT UINTN *EntryCount);

  // The array is pool memory for the caller to free; the GUIDs it points to are not.
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                         OUT UINTN *ProtocolBufferCount);
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN const EFI_GUID *Protocol OPTIONAL,
                                         IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(IN const EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                     OUT VOID **Interface);
  // Variadic: (GUID *, interface) pairs ending with a null GUID.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(IN OUT EFI_HANDLE *Handle, ...);
  // Needs the same GUID and interface pairs as the install call, with the null GUID at the end;
  // nothing else tells the callee where the arguments stop.
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(IN EFI_HANDLE Handle, ...);

  EFI_STATUS(EFIAPI *CalculateCrc32)(IN const VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
  VOID(EFIAPI *CopyMem)(IN VOID *Destination, IN const VOID *Source, IN UINTN Length);
  // Size comes before Value, the reverse of the C memset order.
  VOID(EFIAPI *SetMem)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
  EFI_STATUS(EFIAPI *CreateEventEx)(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                    IN const VOID *NotifyContext OPTIONAL, IN const EFI_GUID *EventGroup OPTIONAL,
                                    OUT EFI_EVENT *Event);
};
// 24 header bytes plus 44 slots of 8 bytes, Reserved included: 24 + 352 = 376 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 0xA0);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);

// ---- Runtime services --------------------------------------------------------------

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI *GetTime)(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
  EFI_STATUS(EFIAPI *SetTime)(IN EFI_TIME *Time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);

  // Takes effect once, after ExitBootServices. Step and version must be those GetMemoryMap
  // returned for the same descriptors.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                           IN UINT32 DescriptorVersion, IN EFI_MEMORY_DESCRIPTOR *VirtualMap);
  // Rewrites the pointer stored at Address, and works only while SetVirtualAddressMap is notifying
  // its events.
  EFI_STATUS(EFIAPI *ConvertPointer)(IN UINTN DebugDisposition, IN OUT VOID **Address);

  // DataSize goes in as the buffer's size in bytes and comes out as the data's size, also when
  // EFI_BUFFER_TOO_SMALL is returned.
  EFI_STATUS(EFIAPI *GetVariable)(IN const CHAR16 *VariableName, IN const EFI_GUID *VendorGuid,
                                  OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
  // Start with an empty name, then pass back the name and GUID just received, as they identify the
  // place in the listing. VariableNameSize is in bytes and must be set again to the buffer's size
  // before each call.
  EFI_STATUS(EFIAPI *GetNextVariableName)(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                          IN OUT EFI_GUID *VendorGuid);
  // DataSize 0 deletes a plain variable, unless EFI_VARIABLE_APPEND_WRITE is set.
  EFI_STATUS(EFIAPI *SetVariable)(IN const CHAR16 *VariableName, IN const EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                  IN UINTN DataSize, IN const VOID *Data);

  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(OUT UINT32 *HighCount);
  // Does not return, so finish pending writes before the call.
  VOID(EFIAPI *ResetSystem)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                            IN VOID *ResetData OPTIONAL);

  EFI_STATUS(EFIAPI *UpdateCapsule)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                    IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                               OUT UINT64 *MaximumCapsuleSize, OUT EFI_RESET_TYPE *ResetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                        OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize);
};
// 24 header bytes plus 14 slots of 8 bytes make 136 = 0x88.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);

// ---- System table ---------------------------------------------------------------------

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // What it points to depends on VendorGuid, so compare the GUID before casting.
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Followed by 4 bytes of padding, which puts ConsoleInHandle at 0x28 and so ConOut at 0x40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Not usable after ExitBootServices succeeds, nor are the consoles above; RuntimeServices stays.
  EFI_BOOT_SERVICES *BootServices;
  // Bounds a walk of ConfigurationTable, which has no end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40 && offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60 &&
              offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);
