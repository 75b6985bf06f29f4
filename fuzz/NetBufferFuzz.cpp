// libFuzzer target for the packet buffers: the input is a stream of
// operations over a few live packets. Each packet has a reference copy of
// its bytes; after every operation every live packet must satisfy the window
// invariants and read exactly its reference. External storage is really
// released when its Free runs, so a premature release shows up as a
// use-after-free under ASan; a second Free, or one while a packet still
// depends on the storage, aborts. At the end of each input every external
// owner has been released exactly once and the pool is back where it was.
// Pool exhaustion is injected on request of the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "FuzzFirmware.h"
#include "netbuf/NetBufferInternal.h"
#include "runtime/BootServices.h"
#include "runtime/List.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"

namespace {

constexpr size_t kSlots = 6;
constexpr size_t kMaxOps = 96;
constexpr UINT32 kMaxAlloc = 512;
constexpr UINT32 kMaxFragments = 5;
constexpr UINT32 kMaxFragmentLen = 64;
constexpr UINT32 kMaxHeadSpace = 80;
constexpr UINT32 kMaxJoin = 3;
// A join is what the reassembly caller makes: one IPv4 datagram (at most
// 65535 bytes) from a bounded number of pieces. Without these bounds a packet
// joined with itself again and again triples its windows (or, duplicated in
// between, its bytes) each time, and within a few dozen operations the
// simulated pool is truly exhausted: a null the library is right to give
// and no fault the stream asked for.
constexpr size_t kMaxJoinBytes = 65535;
constexpr uint64_t kMaxJoinWindows = 512;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "netbuf fuzz: %s\n", What);
  std::abort();
}
#define CHECK(Condition) \
  do {                   \
    if (!(Condition)) Fail(#Condition); \
  } while (0)

// Reads the stream; past its end every value is 0.
class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Done() const { return At_ >= Size_; }
  uint8_t U8() { return At_ < Size_ ? Data_[At_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  bool Bit() { return (U8() & 1) != 0; }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

// Whoever gave external storage to the library: a buffer of its own
// (NbufFromExt), or the listed packets of a join (NbufFromBufList), held as
// clones until the join's storage is released.
struct Owner {
  int Id = 0;
  std::unique_ptr<std::vector<uint8_t>> Storage;
  LIST_ENTRY List;  // the joined list, linking Held
  std::vector<NBUF *> Held;
  std::vector<std::set<int>> HeldDeps;
  int Releases = 0;
};

struct Slot {
  NBUF *Packet = nullptr;
  std::vector<uint8_t> Ref;
  std::set<int> Deps;  // owners whose storage the packet's bytes may lie in
};

struct State {
  Slot Slots[kSlots];
  std::deque<Owner> Owners;
  bool HandingOn = false;  // a release the fuzzer performs for the library
};

State *gState = nullptr;
sim::Firmware *gFirmware = nullptr;

bool Depended(int Id, const Owner *Releasing) {
  for (const Slot &S : gState->Slots)
    if (S.Packet != nullptr && S.Deps.count(Id) != 0) return true;
  for (const Owner &O : gState->Owners) {
    if (&O == Releasing || O.Releases != 0) continue;
    for (const std::set<int> &Deps : O.HeldDeps)
      if (Deps.count(Id) != 0) return true;
  }
  return false;
}

void ReleaseOwner(Owner &O) {
  if (O.Releases != 0) Fail("external Free called twice");
  if (Depended(O.Id, &O)) Fail("external Free called while a packet still uses the storage");
  O.Releases = 1;
  O.Storage.reset();  // any later read of these bytes is a use-after-free
  std::vector<NBUF *> Held;
  Held.swap(O.Held);
  O.HeldDeps.clear();
  for (NBUF *Nbuf : Held) {
    RemoveEntryList(&Nbuf->List);
    NbufFree(Nbuf);
  }
}

VOID EFIAPI OwnerFree(VOID *Arg) { ReleaseOwner(*static_cast<Owner *>(Arg)); }

Owner &NewOwner() {
  gState->Owners.emplace_back();
  Owner &O = gState->Owners.back();
  O.Id = static_cast<int>(gState->Owners.size());
  return O;
}

std::vector<uint8_t> Bytes(const NBUF *Nbuf) {
  std::vector<uint8_t> Out;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++)
    Out.insert(Out.end(), Nbuf->BlockOp[Index].Head, Nbuf->BlockOp[Index].Tail);
  return Out;
}

void CheckPacket(const Slot &S) {
  const NBUF *Nbuf = S.Packet;
  CHECK(Nbuf->Signature == NBUF_SIGNATURE && Nbuf->RefCnt >= 1);
  CHECK(Nbuf->Vector != nullptr && Nbuf->Vector->Signature == NBUF_VECTOR_SIGNATURE && Nbuf->Vector->RefCnt >= 1);
  CHECK(Nbuf->BlockOpNum >= 1);
  uint64_t Sum = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    CHECK(Op.BlockHead <= Op.Head && Op.Head <= Op.Tail && Op.Tail <= Op.BlockTail);
    CHECK(static_cast<uint64_t>(Op.Tail - Op.Head) == Op.Size);
    Sum += Op.Size;
  }
  CHECK(Sum == Nbuf->TotalSize);
  CHECK(Bytes(Nbuf) == S.Ref);
}

uint16_t ReferenceSum(const std::vector<uint8_t> &Data) {
  uint64_t Sum = 0;
  for (size_t Index = 0; Index + 1 < Data.size(); Index += 2) Sum += Data[Index] | (Data[Index + 1] << 8);
  if (Data.size() % 2 != 0) Sum += Data.back();
  while (Sum > 0xFFFF) Sum = (Sum >> 16) + (Sum & 0xFFFF);
  return static_cast<uint16_t>(Sum);
}

// Whether [Begin, End) overlaps the data of any live packet other than
// window Window of Self (a join may list the same bytes twice).
bool OverlapsOtherData(const UINT8 *Begin, const UINT8 *End, const NBUF *Self, UINT32 Window) {
  auto Overlaps = [&](const NBUF *Nbuf) {
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
      if (Nbuf == Self && Index == Window) continue;
      if (Op.Size > 0 && Op.Head < End && Begin < Op.Tail) return true;
    }
    return false;
  };
  for (const Slot &S : gState->Slots)
    if (S.Packet != nullptr && Overlaps(S.Packet)) return true;
  for (const Owner &O : gState->Owners)
    for (const NBUF *Held : O.Held)
      if (Overlaps(Held)) return true;
  return false;
}

void Put(Slot &S, NBUF *Packet, std::vector<uint8_t> Ref, std::set<int> Deps);

void Drop(Slot &S) {
  NBUF *Packet = S.Packet;
  if (Packet == nullptr) return;
  S.Packet = nullptr;
  S.Ref.clear();
  S.Deps.clear();
  NbufFree(Packet);
}

void Put(Slot &S, NBUF *Packet, std::vector<uint8_t> Ref, std::set<int> Deps) {
  Drop(S);
  S.Packet = Packet;
  S.Ref = std::move(Ref);
  S.Deps = std::move(Deps);
}

// Creating operations: a null answer must leave the pool as it was.
template <typename Make>
NBUF *Create(Make &&MakeIt, bool MayFail) {
  size_t Before = gFirmware->Memory().PoolBlocksOutstanding();
  NBUF *Made = MakeIt();
  if (Made == nullptr) {
    CHECK(MayFail);
    CHECK(gFirmware->Memory().PoolBlocksOutstanding() == Before);
  }
  return Made;
}

void OpAlloc(Reader &In, Slot &Dst, bool Faulty) {
  UINT32 Len = 1 + In.U16() % kMaxAlloc;
  UINT32 Reserve = In.U16() % (Len + 1);
  NBUF *Nbuf = Create([&] { return NbufAlloc(Len); }, Faulty);
  if (Nbuf == nullptr) return;
  NbufReserve(Nbuf, Reserve);
  Put(Dst, Nbuf, {}, {});
}

void OpFromExt(Reader &In, Slot &Dst, bool Faulty) {
  UINT32 Count = 1 + In.U8() % kMaxFragments;
  std::vector<UINT32> Lens;
  size_t Total = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Lens.push_back(In.U8() % (kMaxFragmentLen + 1));
    Total += Lens.back();
  }
  UINT32 HeadSpace = In.U8() % (kMaxHeadSpace + 1);
  UINT32 HeadLen = In.U8() % (kMaxHeadSpace + 1);
  uint8_t Seed = In.U8();

  Owner &O = NewOwner();
  O.Storage = std::make_unique<std::vector<uint8_t>>(Total);
  for (size_t Index = 0; Index < Total; Index++) (*O.Storage)[Index] = static_cast<uint8_t>(Seed + Index * 13);
  std::vector<NBUF_FRAGMENT> Table;
  size_t At = 0;
  for (UINT32 Len : Lens) {
    Table.push_back({Len, O.Storage->data() + At});
    At += Len;
  }
  std::vector<NBUF_FRAGMENT> Before = Table;
  NBUF *Nbuf = Create([&] { return NbufFromExt(Table.data(), Count, HeadSpace, HeadLen, OwnerFree, &O); }, Faulty);
  for (size_t Index = 0; Index < Table.size(); Index++)
    CHECK(Table[Index].Len == Before[Index].Len && Table[Index].Data == Before[Index].Data);
  if (Nbuf == nullptr) {
    O.Releases = 1;  // never handed over
    O.Storage.reset();
    return;
  }
  CHECK(Nbuf->TotalSize == Total);
  Put(Dst, Nbuf, *O.Storage, {O.Id});
}

void OpClone(Slot &Dst, const Slot &Src, bool Faulty) {
  NBUF *Nbuf = Create([&] { return NbufClone(Src.Packet); }, Faulty);
  if (Nbuf != nullptr) Put(Dst, Nbuf, Src.Ref, Src.Deps);
}

void OpDuplicate(Reader &In, Slot &Dst, const Slot &Src, bool Faulty) {
  UINT32 HeadSpace = In.U8() % (kMaxHeadSpace + 1);
  bool Given = In.Bit();
  NBUF *Target = nullptr;
  if (Given) {
    UINT32 Extra = In.U8() % 16;
    Target = Create([&] { return NbufAlloc(Src.Packet->TotalSize + HeadSpace + Extra + 1); }, Faulty);
    if (Target == nullptr) return;
  }
  NBUF *Nbuf = Create([&] { return NbufDuplicate(Src.Packet, Target, HeadSpace); }, Faulty && !Given);
  if (Nbuf == nullptr) return;
  CHECK(!Given || Nbuf == Target);
  CHECK(Nbuf->BlockOp[0].Head - Nbuf->BlockOp[0].BlockHead == HeadSpace);
  Put(Dst, Nbuf, Src.Ref, {});
}

void OpFragment(Reader &In, Slot &Dst, const Slot &Src, bool Faulty) {
  UINT32 Total = Src.Packet->TotalSize;
  UINT32 Offset = In.U16() % (Total + 4);
  UINT32 Len = In.U16() % (Total + 4);
  UINT32 HeadSpace = In.Bit() ? In.U8() % (kMaxHeadSpace + 1) : 0;
  bool InRange = Len > 0 && static_cast<uint64_t>(Offset) + Len <= Total;
  NBUF *Nbuf = Create([&] { return NbufGetFragment(Src.Packet, Offset, Len, HeadSpace); }, Faulty || !InRange);
  if (Nbuf == nullptr) return;
  CHECK(InRange);
  std::vector<uint8_t> Ref(Src.Ref.begin() + Offset, Src.Ref.begin() + Offset + Len);
  Put(Dst, Nbuf, std::move(Ref), Src.Deps);
}

void OpFreeKeepExternal(Slot &S) {
  NBUF *Packet = S.Packet;
  NBUF_VECTOR *Vector = Packet->Vector;
  bool Last = Packet->RefCnt == 1 && Vector->RefCnt == 1;
  NBUF_EXT_FREE Free = Vector->Free;
  VOID *Arg = Vector->Arg;
  S.Packet = nullptr;
  S.Ref.clear();
  S.Deps.clear();
  NbufFreeKeepExternal(Packet);
  // The storage was kept for a replacement: hand it back as its new holder
  // would, so that it is released exactly once.
  if (Last && Free != nullptr) Free(Arg);
}

void OpAllocSpace(Reader &In, Slot &S) {
  NBUF *Nbuf = S.Packet;
  UINT32 Len = 1 + In.U8() % 64;
  bool FromHead = In.Bit();
  uint8_t Fill = In.U8();

  // The one window that may give the room: the data's edge window, or the
  // empty one just beyond it.
  UINT32 Index = 0;
  if (Nbuf->TotalSize > 0) {
    if (FromHead) {
      while (Nbuf->BlockOp[Index].Size == 0) Index++;
      if (static_cast<UINTN>(Nbuf->BlockOp[Index].Head - Nbuf->BlockOp[Index].BlockHead) < Len && Index != 0) Index--;
    } else {
      Index = Nbuf->BlockOpNum - 1;
      while (Nbuf->BlockOp[Index].Size == 0) Index--;
      if (static_cast<UINTN>(Nbuf->BlockOp[Index].BlockTail - Nbuf->BlockOp[Index].Tail) < Len &&
          Index != Nbuf->BlockOpNum - 1)
        Index++;
    }
  }
  const NBUF_BLOCK_OP Op = Nbuf->BlockOp[Index];
  UINTN Room = FromHead ? static_cast<UINTN>(Op.Head - Op.BlockHead) : static_cast<UINTN>(Op.BlockTail - Op.Tail);

  UINT8 *Space = NbufAllocSpace(Nbuf, Len, FromHead);
  if (Room < Len) {
    CHECK(Space == nullptr);
    return;
  }
  CHECK(Space == (FromHead ? Op.Head - Len : Op.Tail));
  // Room inside storage that some packet reads as data is the caller's to
  // leave alone (a shared packet); elsewhere write to prove it is ours and
  // disjoint from every packet's data.
  if (!OverlapsOtherData(Space, Space + Len, Nbuf, Index))
    for (UINT32 Byte = 0; Byte < Len; Byte++) Space[Byte] = static_cast<uint8_t>(Fill + Byte);
  std::vector<uint8_t> Claimed(Space, Space + Len);
  S.Ref.insert(FromHead ? S.Ref.begin() : S.Ref.end(), Claimed.begin(), Claimed.end());
}

void OpTrim(Reader &In, Slot &S) {
  UINT32 Total = S.Packet->TotalSize;
  UINT32 Len = In.U16() % (Total + 8);
  bool FromHead = In.Bit();
  UINT32 Expected = Len < Total ? Len : Total;
  CHECK(NbufTrim(S.Packet, Len, FromHead) == Expected);
  if (FromHead) {
    S.Ref.erase(S.Ref.begin(), S.Ref.begin() + Expected);
  } else {
    S.Ref.resize(S.Ref.size() - Expected);
  }
}

void OpCopy(Reader &In, const Slot &S) {
  UINT32 Total = S.Packet->TotalSize;
  UINT32 Offset = In.U16() % (Total + 4);
  UINT32 Len = In.U16() % (Total + 8);
  UINT32 Expected = (Len == 0 || Offset >= Total) ? 0 : (Len < Total - Offset ? Len : Total - Offset);
  // Exactly as large as the copy: one byte more written is an overflow.
  std::vector<uint8_t> Dest(Expected == 0 ? 1 : Expected, 0x5C);
  CHECK(NbufCopy(S.Packet, Offset, Len, Dest.data()) == Expected);
  if (Expected == 0) {
    CHECK(Dest[0] == 0x5C);
    return;
  }
  CHECK(std::equal(Dest.begin(), Dest.end(), S.Ref.begin() + Offset));
}

void OpGetByte(Reader &In, const Slot &S) {
  UINT32 Offset = In.U16() % (S.Packet->TotalSize + 4);
  UINT32 Index = 0xFFFFFFFF;
  UINT8 *Byte = NbufGetByte(S.Packet, Offset, &Index);
  if (Offset >= S.Packet->TotalSize) {
    CHECK(Byte == nullptr);
    return;
  }
  CHECK(Byte != nullptr && *Byte == S.Ref[Offset]);
  CHECK(Index < S.Packet->BlockOpNum);
  CHECK(S.Packet->BlockOp[Index].Head <= Byte && Byte < S.Packet->BlockOp[Index].Tail);
}

void OpChecksum(const Slot &S) {
  uint16_t Expected = ReferenceSum(S.Ref);
  CHECK(NbufChecksum(S.Packet) == Expected);
  CHECK(NbufBlockChecksum(S.Ref.data(), static_cast<UINT32>(S.Ref.size())) == Expected);
}

void OpBuildExt(Reader &In, const Slot &S) {
  UINT32 Capacity = In.U8() % 10;
  std::vector<NBUF_FRAGMENT> Table(Capacity + 1);
  UINT32 Count = Capacity;
  EFI_STATUS Status = NbufBuildExt(S.Packet, Table.data(), &Count);
  UINT32 NonEmpty = 0;
  for (UINT32 Index = 0; Index < S.Packet->BlockOpNum; Index++) NonEmpty += S.Packet->BlockOp[Index].Size > 0;
  if (NonEmpty > Capacity) {
    CHECK(Status == EFI_BUFFER_TOO_SMALL && Count == Capacity);
    return;
  }
  CHECK(Status == EFI_SUCCESS && Count == NonEmpty);
  std::vector<uint8_t> Joined;
  for (UINT32 Index = 0; Index < Count; Index++) Joined.insert(Joined.end(), Table[Index].Data, Table[Index].Data + Table[Index].Len);
  CHECK(Joined == S.Ref);
}

void OpJoin(Reader &In, Slot &Dst, bool Faulty) {
  UINT32 Count = 1 + In.U8() % kMaxJoin;
  std::vector<Slot *> Sources;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Slot &S = gState->Slots[In.U8() % kSlots];
    if (S.Packet != nullptr) Sources.push_back(&S);
  }
  UINT32 HeadSpace = In.U8() % (kMaxHeadSpace + 1);
  UINT32 HeaderLen = In.U8() % (kMaxHeadSpace + 1);
  size_t Total = 0;
  uint64_t Windows = 0;  // the entries of the library's temporary array
  for (Slot *S : Sources) {
    Total += S->Ref.size();
    Windows += S->Packet->BlockOpNum;
  }
  if (Total == 0) return;  // the caller never joins an empty list
  if (Total > kMaxJoinBytes || Windows > kMaxJoinWindows) return;

  // The list holds clones, as a reassembly entry holds its fragments until
  // the joined packet's storage is released.
  Owner &O = NewOwner();
  InitializeListHead(&O.List);
  std::vector<uint8_t> Ref;
  std::set<int> Deps;
  for (Slot *S : Sources) {
    NBUF *Held = Create([&] { return NbufClone(S->Packet); }, Faulty);
    if (Held == nullptr) break;
    InsertTailList(&O.List, &Held->List);
    O.Held.push_back(Held);
    O.HeldDeps.push_back(S->Deps);
    Ref.insert(Ref.end(), S->Ref.begin(), S->Ref.end());
  }
  NBUF *Nbuf = nullptr;
  if (O.Held.size() == Sources.size())
    Nbuf = Create([&] { return NbufFromBufList(&O.List, HeadSpace, HeaderLen, OwnerFree, &O); }, Faulty);
  if (Nbuf == nullptr) {
    ReleaseOwner(O);  // nothing was handed over: give the clones back
    return;
  }
  Put(Dst, Nbuf, std::move(Ref), {O.Id});
}

void RunOne(Reader &In) {
  sim::SimMemory &Memory = gFirmware->Memory();
  for (size_t Ops = 0; Ops < kMaxOps && !In.Done(); Ops++) {
    uint8_t Code = In.U8();
    Slot &A = gState->Slots[In.U8() % kSlots];
    Slot &B = gState->Slots[In.U8() % kSlots];
    // The high bit asks for the next few allocations to fail.
    bool Faulty = (Code & 0x80) != 0;
    if (Faulty) Memory.FailNthAllocation(1 + In.U8() % 4);

    switch (Code & 0x0F) {
      case 0: OpAlloc(In, A, Faulty); break;
      case 1: OpFromExt(In, A, Faulty); break;
      case 2: if (B.Packet != nullptr && &A != &B) OpClone(A, B, Faulty); break;
      case 3: if (B.Packet != nullptr && &A != &B) OpDuplicate(In, A, B, Faulty); break;
      case 4: if (B.Packet != nullptr && &A != &B) OpFragment(In, A, B, Faulty); break;
      case 5: Drop(A); break;
      case 6: if (A.Packet != nullptr) OpFreeKeepExternal(A); break;
      case 7: if (A.Packet != nullptr) OpAllocSpace(In, A); break;
      case 8: if (A.Packet != nullptr) OpTrim(In, A); break;
      case 9: if (A.Packet != nullptr) OpCopy(In, A); break;
      case 10: if (A.Packet != nullptr) OpGetByte(In, A); break;
      case 11: if (A.Packet != nullptr) OpChecksum(A); break;
      case 12: if (A.Packet != nullptr) OpBuildExt(In, A); break;
      case 13: OpJoin(In, A, Faulty); break;
      default: break;
    }
    Memory.ClearFaultInjection();
    for (const Slot &S : gState->Slots)
      if (S.Packet != nullptr) CheckPacket(S);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gFirmware = MakeFuzzFirmware().release();
  gBS = gFirmware->BootServices();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  size_t Before = gFirmware->Memory().PoolBlocksOutstanding();
  State Run;
  gState = &Run;
  Reader In(Data, Size);
  RunOne(In);

  for (Slot &S : Run.Slots) Drop(S);
  for (const Owner &O : Run.Owners)
    if (O.Releases != 1) Fail("external storage not released exactly once");
  if (gFirmware->Memory().PoolBlocksOutstanding() != Before) Fail("pool blocks leaked");
  gState = nullptr;
  return 0;
}
