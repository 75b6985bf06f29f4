// Recovering a record from a pointer to one of its members: a protocol
// embedded in the driver's private record, or a LIST_ENTRY link inside a
// record kept on a list.
//
//   IP4_SERVICE_DATA *Service = CONTAINER_OF(This, IP4_SERVICE_DATA, ServiceBinding);
//
// The pointer must have the member's exact type (a mismatch does not
// compile) and must point at that member of a live record; a null pointer
// gives a null record, so a method may check either. Constness carries over.
#pragma once

#include "uefi/Base.h"

template <typename Record, typename Member>
inline Record *RecordFromMember(Member *Pointer, UINTN Offset) {
  static_assert(__is_standard_layout(Record), "containment needs a plain record");
  if (Pointer == nullptr) return nullptr;
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Pointer) - Offset);
}

template <typename Record, typename Member>
inline const Record *RecordFromMember(const Member *Pointer, UINTN Offset) {
  static_assert(__is_standard_layout(Record), "containment needs a plain record");
  if (Pointer == nullptr) return nullptr;
  return reinterpret_cast<const Record *>(reinterpret_cast<const UINT8 *>(Pointer) - Offset);
}

#define CONTAINER_OF(Pointer, Record, Field) \
  (RecordFromMember<Record, decltype(Record::Field)>((Pointer), offsetof(Record, Field)))

// CONTAINER_OF for a pointer that is never null (a link of a list): no null
// test, which a list walked for every packet pays on every step.
template <typename Record, typename Member>
inline Record *RecordFromLiveMember(Member *Pointer, UINTN Offset) {
  static_assert(__is_standard_layout(Record), "containment needs a plain record");
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Pointer) - Offset);
}

template <typename Record, typename Member>
inline const Record *RecordFromLiveMember(const Member *Pointer, UINTN Offset) {
  static_assert(__is_standard_layout(Record), "containment needs a plain record");
  return reinterpret_cast<const Record *>(reinterpret_cast<const UINT8 *>(Pointer) - Offset);
}

#define LINK_OWNER(Link, Record, Field) \
  (RecordFromLiveMember<Record, decltype(Record::Field)>((Link), offsetof(Record, Field)))

// Records found by containment or kept on lists start with a 32-bit
// signature (SignatureOf in Base.h). A predicate without side effects, for
// RUNTIME_INVARIANT (runtime/Invariant.h) and for tests.
template <typename Record>
inline bool SignatureIs(const Record *Rec, UINT32 Expected) {
  static_assert(offsetof(Record, Signature) == 0 && sizeof(Rec->Signature) == sizeof(UINT32),
                "a signed record starts with its 32-bit signature");
  return Rec != nullptr && Rec->Signature == Expected;
}
