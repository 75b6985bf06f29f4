// ICMP and IGMP messages as bytes for the tests of the service's own
// protocols, and the pieces of a sent datagram put back together.
#pragma once

#include <algorithm>
#include <map>

#include "Ip4InstanceTestSupport.h"

namespace insttest {

// An ICMP message (RFC 792): type, code, checksum, the second word, data.
// The checksum is computed unless Checksum is set.
struct IcmpMessage {
  UINT8 Type = 8;
  UINT8 Code = 0;
  UINT32 Word = 0;  // identifier and sequence, a redirect's gateway, unused
  Bytes Data;
  int Checksum = -1;  // -1: computed

  Bytes Encode() const {
    Bytes M(8);
    M[0] = Type;
    M[1] = Code;
    PutBe32(M, 4, Word);
    M.insert(M.end(), Data.begin(), Data.end());
    PutBe16(M, 2, Checksum >= 0 ? (UINT16)Checksum : (UINT16)~OnesSum(M.data(), M.size()));
    return M;
  }
};

inline IcmpMessage Echo(UINT16 Id, UINT16 Sequence, Bytes Data) {
  return {.Type = 8, .Word = (UINT32)Id << 16 | Sequence, .Data = std::move(Data)};
}

// The first 20 header bytes (and 8 data bytes) an ICMP error quotes.
inline Bytes Quoted(UINT32 Src, UINT32 Dst, UINT8 Protocol) {
  InDatagram D;
  D.Src = Src;
  D.Dst = Dst;
  D.Protocol = Protocol;
  D.Payload = Pattern(8);
  return D.Encode();
}

// An IGMP message (RFC 2236), checksum computed unless given.
inline Bytes Igmp(UINT8 Type, UINT8 MaxResp, UINT32 Group, int Checksum = -1) {
  Bytes M(8);
  M[0] = Type;
  M[1] = MaxResp;
  PutBe32(M, 4, Group);
  PutBe16(M, 2, Checksum >= 0 ? (UINT16)Checksum : (UINT16)~OnesSum(M.data(), M.size()));
  return M;
}

inline const Bytes kRouterAlert = {0x94, 0x04, 0x00, 0x00};

// The link address of a group.
inline sim::MacAddress GroupMac(UINT32 Group) {
  return {0x01, 0x00, 0x5E, (UINT8)((Group >> 16) & 0x7F), (UINT8)(Group >> 8), (UINT8)Group};
}

// The payload of the datagram whose pieces these are (one datagram's, in
// any order); empty when they do not make one whole.
inline Bytes Reassembled(std::vector<SentDatagram> Pieces) {
  std::sort(Pieces.begin(), Pieces.end(), [](const SentDatagram &A, const SentDatagram &B) {
    return A.Offset() < B.Offset();
  });
  Bytes Out;
  for (const SentDatagram &P : Pieces) {
    if (P.Offset() != Out.size()) return {};
    Out.insert(Out.end(), P.Payload.begin(), P.Payload.end());
  }
  if (Pieces.empty() || Pieces.back().More()) return {};
  return Out;
}

// A datagram cut into fragments of Unit payload bytes (a multiple of 8),
// the header of each made from D.
inline std::vector<InDatagram> Fragments(const InDatagram &D, size_t Unit) {
  std::vector<InDatagram> Out;
  for (size_t At = 0; At < D.Payload.size(); At += Unit) {
    InDatagram F = D;
    size_t Length = std::min(Unit, D.Payload.size() - At);
    F.Payload.assign(D.Payload.begin() + At, D.Payload.begin() + At + Length);
    F.Fragment = (UINT16)(At / 8) | (At + Length < D.Payload.size() ? 0x2000 : 0);
    if (At != 0) F.Options.clear();
    Out.push_back(F);
  }
  return Out;
}

inline Bytes DataOf(const EFI_IP4_RECEIVE_DATA *RxData) {
  Bytes Out;
  for (UINT32 I = 0; I < RxData->FragmentCount; I++) {
    const auto *P = static_cast<const UINT8 *>(RxData->FragmentTable[I].FragmentBuffer);
    Out.insert(Out.end(), P, P + RxData->FragmentTable[I].FragmentLength);
  }
  return Out;
}

}  // namespace insttest
