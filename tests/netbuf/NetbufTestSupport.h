// Shared pieces of the packet-buffer tests: a fixture that points gBS at a
// fresh simulated firmware, packets built with a chosen window layout over
// test-owned storage, an external release counter, and an independent view
// of a packet's bytes and invariants (walking the windows directly, not
// through the library's own walks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "netbuf/NetBuffer.h"
#include "runtime/BootServices.h"

namespace nbuftest {

// Counts calls of the external release callback.
struct ExtRelease {
  int Calls = 0;
  static VOID EFIAPI Callback(VOID *Arg) { ++static_cast<ExtRelease *>(Arg)->Calls; }
};

// The packet's bytes, concatenated window by window.
inline std::vector<uint8_t> Bytes(const NBUF *Nbuf) {
  std::vector<uint8_t> Out;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    Out.insert(Out.end(), Op.Head, Op.Tail);
  }
  return Out;
}

inline std::vector<UINT32> WindowSizes(const NBUF *Nbuf) {
  std::vector<UINT32> Sizes;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) Sizes.push_back(Nbuf->BlockOp[Index].Size);
  return Sizes;
}

// Empty when every invariant of the record holds; else what is broken.
inline std::string Broken(const NBUF *Nbuf) {
  if (Nbuf->Signature != NBUF_SIGNATURE) return "packet signature";
  if (Nbuf->RefCnt < 1) return "packet RefCnt";
  if (Nbuf->Vector == nullptr || Nbuf->Vector->Signature != NBUF_VECTOR_SIGNATURE) return "vector signature";
  if (Nbuf->Vector->RefCnt < 1) return "vector RefCnt";
  if (Nbuf->BlockOpNum < 1) return "no window";
  uint64_t Sum = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (!(Op.BlockHead <= Op.Head && Op.Head <= Op.Tail && Op.Tail <= Op.BlockTail))
      return "window " + std::to_string(Index) + " out of order";
    if (static_cast<uint64_t>(Op.Tail - Op.Head) != Op.Size) return "window " + std::to_string(Index) + " size";
    Sum += Op.Size;
  }
  if (Sum != Nbuf->TotalSize) return "TotalSize " + std::to_string(Nbuf->TotalSize) + " != " + std::to_string(Sum);
  return "";
}

// Storage the test owns, filled with a recognisable pattern, cut into
// fragments of the given lengths (zero allowed).
struct ExtStorage {
  std::vector<uint8_t> Data;
  std::vector<NBUF_FRAGMENT> Fragments;

  explicit ExtStorage(const std::vector<UINT32> &Lens, uint8_t Seed = 1) {
    size_t Total = 0;
    for (UINT32 Len : Lens) Total += Len;
    Data.resize(Total);
    for (size_t Index = 0; Index < Total; Index++) Data[Index] = static_cast<uint8_t>(Seed + Index * 7);
    size_t At = 0;
    for (UINT32 Len : Lens) {
      Fragments.push_back({Len, Data.data() + At});
      At += Len;
    }
  }
  UINT32 Count() const { return static_cast<UINT32>(Fragments.size()); }
};

class NetbufTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
  }

  size_t Outstanding() { return Fw().Memory().PoolBlocksOutstanding(); }

  // A packet whose windows have exactly the given sizes, over fragments of
  // Storage, with no head block; Release counts its external Free.
  NBUF *Windowed(ExtStorage &Storage, ExtRelease &Release) {
    NBUF *Nbuf = NbufFromExt(Storage.Fragments.data(), Storage.Count(), 0, 0, ExtRelease::Callback, &Release);
    EXPECT_NE(Nbuf, nullptr);
    return Nbuf;
  }
};

}  // namespace nbuftest
