// Fragments for the reassembly and receive tests: packets over test-owned
// buffers (as a link receive buffer would be), each with a counter of how
// often its storage was handed back.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "SimFixture.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4Input.h"
#include "netbuf/NetBuffer.h"
#include "runtime/BootServices.h"

namespace ip4test {

// Payload byte at offset Offset of a datagram; Seed tells fragments of
// different content apart.
inline UINT8 Pattern(size_t Offset, UINT8 Seed = 0) { return (UINT8)(Offset * 31 + 7 + Seed); }

inline std::vector<UINT8> Bytes(NBUF *Packet) {
  std::vector<UINT8> Out(Packet->TotalSize);
  if (!Out.empty()) NbufCopy(Packet, 0, Packet->TotalSize, Out.data());
  return Out;
}

struct FragmentSpec {
  UINT16 Id = 1;
  UINT32 Start = 0;  // bytes, a multiple of 8
  UINT32 Length = 0;
  bool More = false;
  UINT8 Seed = 0;
  UINT32 HeaderLength = 20;
  UINT32 Src = 0x0A000002;
  UINT32 Dst = 0x0A000001;
  UINT8 Protocol = 17;
};

// Owns the buffers and counts their recycling.
class FragmentFactory {
 public:
  // A fragment as the receive path hands it on: header in host order behind
  // Ip.Ip4 and stripped from the data, clip filled.
  NBUF *Make(const FragmentSpec &Spec) {
    auto Buffer = std::make_unique<std::vector<UINT8>>(Spec.HeaderLength + Spec.Length);
    auto *Head = reinterpret_cast<IP4_HEADER *>(Buffer->data());
    Head->VersionIhl = (UINT8)(0x40 | (Spec.HeaderLength / 4));
    Head->TotalLength = (UINT16)(Spec.HeaderLength + Spec.Length);
    Head->Identification = Spec.Id;
    Head->Fragment = (UINT16)((Spec.More ? IP4_HEAD_MF_MASK : 0) | (Spec.Start / 8));
    Head->Ttl = 64;
    Head->Protocol = Spec.Protocol;
    Head->Source = Spec.Src;
    Head->Destination = Spec.Dst;
    for (UINT32 Index = 0; Index < Spec.Length; Index++)
      (*Buffer)[Spec.HeaderLength + Index] = Pattern(Spec.Start + Index, Spec.Seed);

    Recycled_.push_back(0);
    NBUF_FRAGMENT Fragment = {(UINT32)Buffer->size(), Buffer->data()};
    NBUF *Packet = NbufFromExt(&Fragment, 1, 0, 0, OnRecycle, &Recycled_.back());
    EXPECT_NE(Packet, nullptr);
    Buffers_.push_back(std::move(Buffer));
    Packet->Ip.Ip4 = Head;
    NbufTrim(Packet, Spec.HeaderLength, NBUF_HEAD);
    IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
    *Clip = {};
    Clip->Cast = 2;
    Clip->Start = Spec.Start;
    Clip->Length = Spec.Length;
    Clip->End = Spec.Start + Spec.Length;
    Clip->Status = EFI_SUCCESS;
    return Packet;
  }

  size_t Made() const { return Recycled_.size(); }
  int RecycledCount(size_t Index) const { return Recycled_[Index]; }
  // Every buffer handed back exactly once.
  bool AllRecycledOnce() const {
    for (int Count : Recycled_)
      if (Count != 1) return false;
    return true;
  }
  size_t Outstanding() const {
    size_t Count = 0;
    for (int Recycled : Recycled_) Count += Recycled == 0;
    return Count;
  }

 private:
  static VOID EFIAPI OnRecycle(VOID *Arg) { ++*static_cast<int *>(Arg); }
  std::deque<int> Recycled_;
  std::vector<std::unique_ptr<std::vector<UINT8>>> Buffers_;
};

}  // namespace ip4test
