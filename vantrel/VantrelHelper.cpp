// System-memory regions from the HOB list, and the timing report.
//
// The HOB list is the platform's, found at start-up. It is walked header by
// header: a HOB shorter than its generic header (a length of 0 included)
// ends the walk, since nothing after it can be located, and a resource
// descriptor shorter than its record is skipped rather than read past.
#include "VantrelHelper.h"

#include "KrnLdrApp.h"
#include "KrnLdrPlatform.h"
#include "hw/Hardware.h"
#include "runtime/Containment.h"
#include "runtime/Format.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"

namespace {

inline constexpr UINTN kPl011Data = 0x000;
inline constexpr UINTN kPl011Flag = 0x018;
inline constexpr UINT32 kPl011FlagTxFull = 1u << 5;
inline constexpr UINTN kReportLineBytes = 100;
inline constexpr const CHAR8 *kReportedTokens[] = {"PEI", "DXE", "BDS"};
// The counter runs upwards from 0 to all ones; a downward counter would
// measure Start - End instead.
inline constexpr BOOLEAN kCounterCountsUp = TRUE;

KRNLDR_SYSTEM_MEMORY_RESOURCE *ResourceOf(LIST_ENTRY *Link) {
  return CONTAINER_OF(Link, KRNLDR_SYSTEM_MEMORY_RESOURCE, Link);
}

// The first byte after a region; FALSE when the region runs past the top of
// the address space, where nothing can follow it.
BOOLEAN RegionEnd(UINT64 Start, UINT64 Length, UINT64 *End) { return !__builtin_add_overflow(Start, Length, End); }

BOOLEAN Touches(UINT64 FirstStart, UINT64 FirstLength, UINT64 SecondStart) {
  UINT64 End;
  return RegionEnd(FirstStart, FirstLength, &End) && End == SecondStart;
}

EFI_STATUS AppendRegion(LIST_ENTRY *List, UINT64 Start, UINT64 Length) {
  auto *Node = static_cast<KRNLDR_SYSTEM_MEMORY_RESOURCE *>(AllocatePool(sizeof(KRNLDR_SYSTEM_MEMORY_RESOURCE)));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->PhysicalStart = Start;
  Node->ResourceLength = Length;
  InsertTailList(List, &Node->Link);
  return EFI_SUCCESS;
}

// Milliseconds of Ticks at Frequency without overflowing the product: the
// counter's frequency fits 32 bits, so the remainder times 1000 fits 64.
UINT64 Milliseconds(UINT64 Ticks, UINT64 Frequency) {
  if (Frequency == 0) return Ticks;  // no frequency to divide by: the raw count
  return (Ticks / Frequency) * 1000 + ((Ticks % Frequency) * 1000) / Frequency;
}

BOOLEAN IsReportedToken(const CHAR8 *Token) {
  if (Token == nullptr) return FALSE;
  for (const CHAR8 *Reported : kReportedTokens)
    if (AsciiStrCmp(Token, Reported) == 0) return TRUE;
  return FALSE;
}

}  // namespace

EFI_STATUS KrnLdrInsertSystemMemoryResource(LIST_ENTRY *ResourceList, const EFI_HOB_RESOURCE_DESCRIPTOR *ResHob) {
  UINT64 Start = ResHob->PhysicalStart;
  UINT64 Length = ResHob->ResourceLength;
  if (IsListEmpty(ResourceList)) return AppendRegion(ResourceList, Start, Length);

  // Nodes the new region touches move to Merged, already grown by it.
  LIST_ENTRY Merged;
  InitializeListHead(&Merged);
  for (LIST_ENTRY *Link : ListLinks(ResourceList)) {
    KRNLDR_SYSTEM_MEMORY_RESOURCE *Resource = ResourceOf(Link);
    if (Touches(Resource->PhysicalStart, Resource->ResourceLength, Start)) {
      Resource->ResourceLength += Length;
    } else if (Touches(Start, Length, Resource->PhysicalStart)) {
      Resource->PhysicalStart = Start;
      Resource->ResourceLength += Length;
    } else {
      continue;
    }
    RemoveEntryList(Link);
    InsertTailList(&Merged, Link);
  }

  if (IsListEmpty(&Merged)) return AppendRegion(ResourceList, Start, Length);

  // Fold the rest of Merged into its first node: the smallest start, the
  // largest end. Every merged node contains the new region, so together they
  // form one range; the result goes to the tail of the list.
  LIST_ENTRY *First = Merged.ForwardLink;
  RemoveEntryList(First);
  KRNLDR_SYSTEM_MEMORY_RESOURCE *NewResource = ResourceOf(First);
  for (LIST_ENTRY *Link : ListLinks(&Merged)) {
    KRNLDR_SYSTEM_MEMORY_RESOURCE *Resource = ResourceOf(Link);
    UINT64 NewEnd, End;
    if (!RegionEnd(NewResource->PhysicalStart, NewResource->ResourceLength, &NewEnd)) NewEnd = ~0ULL;
    if (!RegionEnd(Resource->PhysicalStart, Resource->ResourceLength, &End)) End = ~0ULL;
    UINT64 NewStart =
        Resource->PhysicalStart < NewResource->PhysicalStart ? Resource->PhysicalStart : NewResource->PhysicalStart;
    if (End > NewEnd) NewEnd = End;
    NewResource->PhysicalStart = NewStart;
    NewResource->ResourceLength = NewEnd - NewStart;
    RemoveEntryList(Link);
    FreePool(Resource);
  }
  InsertTailList(ResourceList, &NewResource->Link);
  return EFI_SUCCESS;
}

EFI_STATUS KrnLdrGetSystemMemoryResources(LIST_ENTRY *ResourceList) {
  InitializeListHead(ResourceList);
  BOOLEAN FoundDescriptor = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;

  const UINT8 *Hob = static_cast<const UINT8 *>(KrnLdrServices().HobList);
  while (Hob != nullptr) {
    EFI_HOB_GENERIC_HEADER Header;
    CopyMem(&Header, Hob, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof(Header)) break;
    if (Header.HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Header.HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      FoundDescriptor = TRUE;
      EFI_HOB_RESOURCE_DESCRIPTOR ResHob;
      CopyMem(&ResHob, Hob, sizeof(ResHob));
      if (ResHob.ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
          KrnLdrInsertSystemMemoryResource(ResourceList, &ResHob) == EFI_OUT_OF_RESOURCES) {
        Status = EFI_OUT_OF_RESOURCES;
      }
    }
    Hob += Header.HobLength;
  }
  if (!FoundDescriptor) return EFI_NOT_FOUND;
  return Status;
}

VOID KrnLdrFreeSystemMemoryResources(LIST_ENTRY *ResourceList) {
  for (LIST_ENTRY *Link : ListLinks(ResourceList)) {
    RemoveEntryList(Link);
    FreePool(ResourceOf(Link));
  }
}

VOID KrnLdrSerialWrite(const CHAR8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    while ((KrnLdrHwMmioRead32(kKrnLdrSerialBase + kPl011Flag) & kPl011FlagTxFull) != 0) {
    }
    KrnLdrHwMmioWrite32(kKrnLdrSerialBase + kPl011Data, static_cast<UINT8>(Bytes[Index]));
  }
}

VOID KrnLdrSerialPrint(const CHAR8 *Format, ...) {
  CHAR8 Line[kReportLineBytes];
  va_list Args;
  va_start(Args, Format);
  UINTN Length = AsciiVFormatString(Line, sizeof(Line), Format, Args);
  va_end(Args);
  KrnLdrSerialWrite(Line, Length);
}

VOID KrnLdrPrintPerformance() {
  UINT64 Frequency = KrnLdrHwCounterFrequency();
  UINT64 Total = 0;
  const KRNLDR_PERFORMANCE_INTERFACE *Performance = KrnLdrPerformance();
  KRNLDR_PERFORMANCE_RECORD Record;
  for (UINTN Key = Performance->GetMeasurement(0, &Record); Key != 0; Key = Performance->GetMeasurement(Key, &Record)) {
    if (!IsReportedToken(Record.Token)) continue;
    UINT64 Duration = kCounterCountsUp ? Record.EndTimeStamp - Record.StartTimeStamp
                                       : Record.StartTimeStamp - Record.EndTimeStamp;
    Total += Duration;
    KrnLdrSerialPrint("%6a %6ld ms\n", Record.Token, Milliseconds(Duration, Frequency));
  }
  KrnLdrSerialPrint("Total Time = %ld ms\n\n", Milliseconds(Total, Frequency));
}
