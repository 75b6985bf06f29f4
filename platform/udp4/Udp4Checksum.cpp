// The UDP checksum (RFC 768, RFC 1071): one's-complement sums over byte runs
// that may split a 16-bit word between two fragments.
#include "Udp4Internal.h"

UINT32 Udp4SumBytes(const UINT8 *Data, UINTN Length, UINT32 Sum, bool *Odd) {
  UINTN Index = 0;
  if (*Odd && Length > 0) {
    Sum += Data[0];
    Index = 1;
    *Odd = false;
  }
  for (; Index + 1 < Length; Index += 2) Sum += (UINT32)((Data[Index] << 8) | Data[Index + 1]);
  if (Index < Length) {
    Sum += (UINT32)(Data[Index] << 8);
    *Odd = true;
  }
  // Folding as we go keeps the sum from overflowing on any length.
  while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return Sum;
}

UINT16 Udp4PseudoSum(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination, UINT16 Length) {
  UINT8 Pseudo[12] = {Source.Addr[0],      Source.Addr[1],      Source.Addr[2],      Source.Addr[3],
                      Destination.Addr[0], Destination.Addr[1], Destination.Addr[2], Destination.Addr[3],
                      0,                   UDP4_PROTOCOL,       (UINT8)(Length >> 8), (UINT8)Length};
  bool Odd = false;
  return (UINT16)Udp4SumBytes(Pseudo, sizeof(Pseudo), 0, &Odd);
}

UINT16 Udp4Fold(UINT32 Sum) {
  while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)Sum;
}
