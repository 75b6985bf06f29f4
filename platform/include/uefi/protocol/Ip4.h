// EFI_IP4_PROTOCOL family (UEFI specification 2.10, section 28.3). The
// records of the protocol join here as the IPv4 driver needs them; the
// fragment descriptor comes first because the packet buffer mirrors it.
#pragma once

#include "uefi/Base.h"

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16 && offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);
