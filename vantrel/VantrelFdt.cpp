// Device-tree preparation with libfdt.
#include "VantrelFdt.h"

#include <libfdt.h>

#include "AArch64/ArmHw.h"
#include "KrnLdrMessages.h"
#include "VantrelHelper.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/List.h"
#include "runtime/Containment.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/String.h"

namespace {

constexpr UINT32 kFdtMagic = 0xd00dfeed;
constexpr UINTN kFdtHeaderBytes = sizeof(struct fdt_header);
constexpr UINT32 kMaxFdtOpenSize = 0x7fffffff;  // fdt_open_into takes an int
// "cpu@" and up to ten hexadecimal digits of a 40-bit MPID, and the NUL.
constexpr UINTN kCpuNodeNameChars = 16;

// Device-tree integers are stored big-endian. The bytes are copied out first, so At needs no
// alignment, and each is widened before its shift: 00 00 12 34 gives 0x1234.
UINT32 ReadBe32(const VOID *At) {
  UINT8 B[4];
  CopyMem(B, At, sizeof(B));
  return (UINT32(B[0]) << 24) | (UINT32(B[1]) << 16) | (UINT32(B[2]) << 8) | B[3];
}

int SetU64(VOID *Fdt, int Node, const char *Name, UINT64 Value) {
  const fdt64_t Cell = cpu_to_fdt64(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

int SetU32(VOID *Fdt, int Node, const char *Name, UINT32 Value) {
  const fdt32_t Cell = cpu_to_fdt32(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

int SetString(VOID *Fdt, int Node, const char *Name, const char *Value) {
  // The length counts the terminating NUL, which is part of a device-tree string value: "cpu" is
  // stored as 4 bytes.
  return fdt_setprop(Fdt, Node, Name, Value, int(AsciiStrLen(Value) + 1));
}

VOID AddMemoryNode(VOID *Fdt) {
  // libfdt ignores the unit address when the name asked for has none, so an existing
  // "memory@80000000" also counts and the tree's own description stays untouched.
  if (fdt_subnode_offset(Fdt, 0, "memory") >= 0) return;
  LIST_ENTRY Regions;
  // The status can be ignored because the call initialises the list head before anything can fail:
  // after an error the list is still valid to test, walk and free.
  KrnLdrGetSystemMemoryResources(&Regions);
  // Without a region there is nothing the node could say.
  if (!IsListEmpty(&Regions)) {
    const auto *First = CONTAINER_OF(Regions.ForwardLink, KRNLDR_SYSTEM_MEMORY_RESOURCE, Link);
    const int Memory = fdt_add_subnode(Fdt, 0, "memory");
    if (Memory >= 0) {
      SetString(Fdt, Memory, "name", "memory");
      SetString(Fdt, Memory, "device_type", "memory");
      // Start and length are each a 64-bit big-endian value, 16 bytes in all.
      const fdt64_t Reg[2] = {cpu_to_fdt64(First->PhysicalStart), cpu_to_fdt64(First->ResourceLength)};
      fdt_setprop(Fdt, Memory, "reg", Reg, sizeof(Reg));
    }
  }
  KrnLdrFreeSystemMemoryResources(&Regions);
}

// Every descriptor of a reserved type becomes a reservation. FALSE when no
// pages could be had for the map (a soft failure).
BOOLEAN AddReservations(VOID *Fdt) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  // This call with a size of 0 only asks for the size of the map and of one descriptor. The extra
  // page below leaves room for descriptors added by allocating the buffer itself.
  gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  const UINTN Pages = EfiSizeToPages(MapSize) + 1;
  EFI_PHYSICAL_ADDRESS Map = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Map))) return FALSE;
  // The whole buffer is offered: the map grew by this very allocation.
  MapSize = Pages * EFI_PAGE_SIZE;
  if (!EFI_ERROR(gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey, &DescriptorSize,
                                   &DescriptorVersion)) &&
      DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    // The step is the firmware's DescriptorSize, which may exceed the structure known here. The
    // check above keeps it from being 0, so the loop ends, and Offset never passes MapSize, so the
    // subtraction cannot wrap.
    for (UINTN Offset = 0; MapSize - Offset >= DescriptorSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR Descriptor;
      CopyMem(&Descriptor, reinterpret_cast<const UINT8 *>(Map) + Offset, sizeof(Descriptor));
      // The range test comes first so that the shift stays below 32 bits. With the mask 0x761,
      // type 7 finds bit 7 clear and is skipped, while type 9 finds bit 9 set and is reserved.
      if (Descriptor.Type > EfiACPIMemoryNVS || ((kKrnLdrReservedTypeMask >> Descriptor.Type) & 1) == 0) continue;
      const int Error = fdt_add_mem_rsv(Fdt, Descriptor.PhysicalStart, Descriptor.NumberOfPages * EFI_PAGE_SIZE);
      if (Error != 0) KrnLdrConsolePrint(u"Warning: Fail to add 'memreserve' (err:%d)\n", Error);
    }
  }
  // Reached also when the second map call failed: the tree then simply gains no reservations and
  // preparation goes on.
  gBS->FreePages(Map, Pages);
  return TRUE;
}

// FALSE when a cpu node could not be created (a soft failure).
BOOLEAN CompleteCpus(const KRNLDR_PLATFORM_PROFILE &Profile, VOID *Fdt) {
  const auto *Table = static_cast<const UINT8 *>(KrnLdrFindCoreTable());
  // Without a core table there is nothing to complete, which is no failure: the other edits are
  // kept.
  if (Table == nullptr) return TRUE;
  UINT64 CoreCount;
  const KRNLDR_CORE_INFO *Cores;
  // Both fields are copied out by byte offset, so the table needs no particular alignment. Cores
  // is itself a pointer to the array, not the array.
  CopyMem(&CoreCount, Table + kKrnLdrCoreTableCountOffset, sizeof(CoreCount));
  CopyMem(&Cores, Table + kKrnLdrCoreTableCoresOffset, sizeof(Cores));

  // Affinity level 0 (bits 0-7) is taken as the core and level 1 (bits 8-15) as the cluster:
  // 0x80000101 gives cluster 1, core 1.
  const UINT64 Mpidr = KrnLdrArmReadMpidr();
  const UINT32 BootClusterId = UINT32((Mpidr >> 8) & 0xFF);
  const UINT32 BootCoreId = UINT32(Mpidr & 0xFF);

  int Cpus = fdt_subnode_offset(Fdt, 0, "cpus");
  // Remembered now because Cpus is overwritten below; it decides whether the loop adds cpu nodes
  // or only looks them up.
  const BOOLEAN Created = Cpus < 0;
  if (Created) {
    Cpus = fdt_add_subnode(Fdt, 0, "cpus");
    if (Cpus < 0) return FALSE;
    SetString(Fdt, Cpus, "name", "cpus");
    // Two address cells and no size cells match the 8-byte "reg" written for each cpu node below.
    SetU32(Fdt, Cpus, "#address-cells", 2);
    SetU32(Fdt, Cpus, "#size-cells", 0);
  }

  for (UINT64 Index = 0; Index < CoreCount; ++Index) {
    const KRNLDR_CORE_INFO &Core = Cores[Index];
    // Widened before the shift so that no cluster bit is lost. Cluster 1, core 2 gives 0x102 and
    // the node name "cpu@102".
    const UINT64 Mpid = (UINT64(Core.ClusterId) << 8) | Core.CoreId;
    CHAR8 Name[kCpuNodeNameChars];
    AsciiFormatString(Name, sizeof(Name), "cpu@%lx", Mpid);
    int Cpu;
    if (Created) {
      Cpu = fdt_add_subnode(Fdt, Cpus, Name);
      if (Cpu < 0) return FALSE;
      SetString(Fdt, Cpu, "device_type", "cpu");
      SetU64(Fdt, Cpu, "reg", Mpid);
    } else {
      Cpu = fdt_subnode_offset(Fdt, Cpus, Name);
      // A core the existing tree does not list under this name is passed over, not added.
      if (Cpu < 0) continue;
    }
    int Length = 0;
    const auto *Method = static_cast<const char *>(fdt_getprop(Fdt, Cpu, "enable-method", &Length));
    // A cpu node created above has no "enable-method" and so stops here.
    if (Method == nullptr || !Profile.SpinTableEnabled) continue;
    static constexpr char kSpinTable[] = "spin-table";
    // The length, 11 with the NUL, is compared first, so CompareMem stays inside the property.
    // Method points into the tree and must not be used after the edits below, which move data.
    if (Length != int(sizeof(kSpinTable)) || CompareMem(Method, kSpinTable, sizeof(kSpinTable)) != 0) continue;
    SetU64(Fdt, Cpu, "cpu-release-addr", Core.MailboxAddress);
    // Only the core running this code keeps its status; the other spin-table cores are marked as
    // not running.
    if (Core.ClusterId != BootClusterId || Core.CoreId != BootCoreId) SetString(Fdt, Cpu, "status", "disabled");
  }
  return TRUE;
}

}  // namespace

const VOID *KrnLdrFindCoreTable() {
  // gST is null before library start-up and after shutdown.
  if (gST == nullptr) return nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index)
    if (EfiGuidEqual(gST->ConfigurationTable[Index].VendorGuid, gKrnLdrMpCoreTableGuid))
      return gST->ConfigurationTable[Index].VendorTable;
  return nullptr;
}

EFI_STATUS KrnLdrPrepareFdtWithProfile(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                       const CHAR8 *CommandLine, EFI_PHYSICAL_ADDRESS InitrdImage,
                                       UINTN InitrdImageSize, EFI_PHYSICAL_ADDRESS *FdtBlobBase, UINTN *FdtBlobSize,
                                       KRNLDR_FDT_ORIGIN Origin, KRNLDR_FDT_PAGES *NewTreePages) {
  if (FdtBlobBase == nullptr || FdtBlobSize == nullptr || *FdtBlobBase == 0) return EFI_INVALID_PARAMETER;
  const VOID *OldFdt = reinterpret_cast<const VOID *>(*FdtBlobBase);
  const UINTN Loaded = *FdtBlobSize;

  // libfdt reads the header's fields only once the header is all there,
  // and the rest only once the total size it gives has been loaded.
  if (Loaded < kFdtHeaderBytes) {
    KrnLdrConsolePrint(u"ERROR: Device Tree header not valid (err:%d)\n", -FDT_ERR_TRUNCATED);
    return EFI_INVALID_PARAMETER;
  }
  const int HeaderError = fdt_check_header(OldFdt);
  if (HeaderError != 0) {
    KrnLdrConsolePrint(u"ERROR: Device Tree header not valid (err:%d)\n", HeaderError);
    return EFI_INVALID_PARAMETER;
  }
  // The total size is the header's second 32-bit field.
  const UINTN FdtSize = ReadBe32(static_cast<const UINT8 *>(OldFdt) + 4);
  if (FdtSize > Loaded) {
    KrnLdrConsolePrint(u"ERROR: Incomplete FDT. Only %ld/%ld bytes have been loaded.\n", UINT64(Loaded),
                       UINT64(FdtSize));
    return EFI_INVALID_PARAMETER;
  }
  static_assert(kFdtMagic == FDT_MAGIC);

  // Aligning can skip up to FdtAlignment - 1 bytes, so that much is added. For a 0x2000-byte tree
  // and alignment 0x8000 this is 0xA300, or 11 pages; from 0x80001000 the tree moves to 0x80008000
  // and 0x4000 bytes remain, above the 0x2300 needed.
  const UINTN NewSize = FdtSize + kKrnLdrFdtExtraRoom + Profile.FdtAlignment;
  const UINTN Pages = EfiSizeToPages(NewSize);
  EFI_PHYSICAL_ADDRESS Allocated = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Profile.FdtMaxOffset != 0) {
    // For AllocateMaxAddress, Allocated carries the highest acceptable address in and the base of
    // the pages out.
    Allocated = KrnLdrSaturatingAdd(SystemMemoryBase, Profile.FdtMaxOffset);
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Allocated);
  }
  // Also taken when the profile sets no limit, since Status starts as an error.
  if (EFI_ERROR(Status)) Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Allocated);
  if (EFI_ERROR(Status)) {
    *FdtBlobSize = FdtSize;
    return EFI_SUCCESS;
  }

  EFI_PHYSICAL_ADDRESS NewFdtAddress = Allocated;
  // An alignment of 0 means none and must not reach the division.
  if (Profile.FdtAlignment != 0)
    NewFdtAddress = (Allocated + Profile.FdtAlignment - 1) / Profile.FdtAlignment * Profile.FdtAlignment;
  // The room after the alignment: at least FdtSize + the extra room.
  UINT64 Room = Allocated + Pages * EFI_PAGE_SIZE - NewFdtAddress;
  if (Room > kMaxFdtOpenSize) Room = kMaxFdtOpenSize;
  VOID *NewFdt = reinterpret_cast<VOID *>(NewFdtAddress);

  // Valid only while the old tree is intact, because the caller goes on using it; no call may
  // follow the release of its pages below.
  auto SoftFailure = [&] {
    gBS->FreePages(Allocated, Pages);
    *FdtBlobSize = FdtSize;
    return EFI_SUCCESS;
  };

  if (fdt_open_into(OldFdt, NewFdt, int(Room)) != 0) return SoftFailure();

  int Chosen = fdt_subnode_offset(NewFdt, 0, "chosen");
  if (Chosen < 0) Chosen = fdt_add_subnode(NewFdt, 0, "chosen");
  if (Chosen < 0) return SoftFailure();

  // An absent or empty command line leaves any "bootargs" already in the tree.
  if (CommandLine != nullptr && CommandLine[0] != '\0') SetString(NewFdt, Chosen, "bootargs", CommandLine);
  if (InitrdImageSize != 0) {
    // The end is exclusive: 0x1000000 bytes at 0x84000000 end at 0x85000000.
    SetU64(NewFdt, Chosen, "linux,initrd-start", InitrdImage);
    SetU64(NewFdt, Chosen, "linux,initrd-end", InitrdImage + InitrdImageSize);
  }
  // These steps insert data and can shift node offsets, so Chosen must not be used from here on.
  AddMemoryNode(NewFdt);
  if (!AddReservations(NewFdt)) return SoftFailure();
  if (!CompleteCpus(Profile, NewFdt)) return SoftFailure();

  // Done after the last step that can fail. The page count comes from the bytes loaded, not from
  // the header's total size.
  if (Origin == KrnLdrFdtLoaded) gBS->FreePages(*FdtBlobBase, EfiSizeToPages(Loaded));
  // Packing drops the unused room, so the size reported is that of the content; the pages stay
  // allocated in full.
  fdt_pack(NewFdt);
  *FdtBlobBase = NewFdtAddress;
  *FdtBlobSize = fdt_totalsize(NewFdt);
  // Allocated, not the aligned address, is what FreePages needs.
  if (NewTreePages != nullptr) *NewTreePages = {Allocated, Pages};
  return EFI_SUCCESS;
}

EFI_STATUS KrnLdrPrepareFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                            EFI_PHYSICAL_ADDRESS InitrdImage, UINTN InitrdImageSize, EFI_PHYSICAL_ADDRESS *FdtBlobBase,
                            UINTN *FdtBlobSize, KRNLDR_FDT_ORIGIN Origin) {
  return KrnLdrPrepareFdtWithProfile(gKrnLdrProfile, SystemMemoryBase, CommandLine, InitrdImage, InitrdImageSize,
                                     FdtBlobBase, FdtBlobSize, Origin, nullptr);
}
