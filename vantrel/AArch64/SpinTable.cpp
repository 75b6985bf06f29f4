// The secondary-core release routine and its installation.
#include "AArch64/ArmHw.h"
#include "AArch64/LinuxStarterInternal.h"
#include "VantrelFdt.h"
#include "hw/Hardware.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"

// Assembled once and kept as bytes, so that the host build tests the very
// code the image copies.
constinit const UINT8 gKrnLdrSpinRoutine[kKrnLdrSpinRoutineBytes] = {
    0x00, 0x00, 0x80, 0xd2,  //  0: mov   x0, #0
    0x01, 0x00, 0x80, 0xd2,  //  4: mov   x1, #0
    0x02, 0x00, 0x80, 0xd2,  //  8: mov   x2, #0
    0x03, 0x00, 0x80, 0xd2,  // 12: mov   x3, #0
    0xa4, 0x00, 0x38, 0xd5,  // 16: mrs   x4, mpidr_el1
    0x85, 0x1c, 0x40, 0x92,  // 20: and   x5, x4, #0xff          Aff0
    0x86, 0x3c, 0x48, 0xd3,  // 24: ubfx  x6, x4, #8, #8         Aff1
    0xa5, 0x08, 0x06, 0x8b,  // 28: add   x5, x5, x6, lsl #2     index
    0x46, 0x01, 0x00, 0x58,  // 32: ldr   x6, 72                 the slots
    0xc6, 0x0c, 0x05, 0x8b,  // 36: add   x6, x6, x5, lsl #3     this core's slot
    0xc7, 0x00, 0x40, 0xf9,  // 40: ldr   x7, [x6]
    0x67, 0x00, 0x00, 0xb5,  // 44: cbnz  x7, 56
    0x5f, 0x20, 0x03, 0xd5,  // 48: wfe
    0xfd, 0xff, 0xff, 0x17,  // 52: b     40
    0xe0, 0x00, 0x1f, 0xd6,  // 56: br    x7
    0x1f, 0x20, 0x03, 0xd5,  // 60: nop
    0x1f, 0x20, 0x03, 0xd5,  // 64: nop
    0x1f, 0x20, 0x03, 0xd5,  // 68: nop
    0xef, 0xbe, 0xef, 0xbe,  // 72: .quad 0xDEADDEADBEEFBEEF
    0xad, 0xde, 0xad, 0xde,
};

namespace {

constexpr UINT32 kMaxAffinity = 0xFF;

template <typename Visitor>
BOOLEAN ForEachCore(Visitor Visit) {
  if (gST == nullptr) return TRUE;
  for (UINTN Entry = 0; Entry < gST->NumberOfTableEntries; ++Entry) {
    if (!EfiGuidEqual(gST->ConfigurationTable[Entry].VendorGuid, gKrnLdrMpCoreTableGuid)) continue;
    const auto *Table = static_cast<const UINT8 *>(gST->ConfigurationTable[Entry].VendorTable);
    UINT64 CoreCount;
    KRNLDR_CORE_INFO *Cores;
    CopyMem(&CoreCount, Table + kKrnLdrCoreTableCountOffset, sizeof(CoreCount));
    CopyMem(&Cores, Table + kKrnLdrCoreTableCoresOffset, sizeof(Cores));
    for (UINT64 Index = 0; Index < CoreCount; ++Index)
      if (!Visit(Cores[Index], Index)) return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOLEAN KrnLdrInstallSpinTable(EFI_PHYSICAL_ADDRESS Target) {
  const EFI_PHYSICAL_ADDRESS Slots = (Target + kKrnLdrSpinRoutineBytes + 7) & ~EFI_PHYSICAL_ADDRESS(7);
  const UINT64 SlotCapacity = (Target + EFI_PAGE_SIZE - Slots) / sizeof(UINT64);
  const BOOLEAN Fits = ForEachCore([&](const KRNLDR_CORE_INFO &Core, UINT64 Index) {
    if (Core.ClusterId > kMaxAffinity || Core.CoreId > kMaxAffinity) return false;
    const UINT64 Computed = UINT64(Core.CoreId) + 4 * UINT64(Core.ClusterId);
    return Index < SlotCapacity && Computed < SlotCapacity;
  });
  if (!Fits) return FALSE;

  auto *Routine = reinterpret_cast<UINT8 *>(Target);
  CopyMem(Routine, gKrnLdrSpinRoutine, kKrnLdrSpinRoutineBytes);
  CopyMem(Routine + kKrnLdrSpinLiteralOffset, &Slots, sizeof(Slots));
  ForEachCore([&](KRNLDR_CORE_INFO &Core, UINT64 Index) {
    KrnLdrHwMmioWrite32(UINTN(Core.MailboxAddress), UINT32(Target));
    Core.MailboxAddress = Slots + 8 * Index;
    const UINT64 Zero = 0;
    CopyMem(reinterpret_cast<VOID *>(Core.MailboxAddress), &Zero, sizeof(Zero));
    return true;
  });
  KrnLdrArmCleanDataCache();
  return TRUE;
}
