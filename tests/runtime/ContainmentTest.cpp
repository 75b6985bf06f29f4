// Containment: a record found back from an embedded protocol or link, the
// type check at compile time, null and constness; the signature predicate
// and the unevaluated invariant.
#include <gtest/gtest.h>

#include "runtime/Containment.h"
#include "runtime/Invariant.h"

namespace {

// Checks that a record can be recovered from a pointer to one of its members, using a fake
// protocol embedded in a private record. A call through the published FAKE_PROTOCOL pointer
// reaches Operation, which finds its FAKE_PRIVATE and counts the call there. The static assertions
// settle which pointer types are accepted at all; the tests cover null, constness, signatures and
// the invariant at run time.
struct FAKE_PROTOCOL {
  EFI_STATUS (*Operation)(FAKE_PROTOCOL *This);
  UINT32 Revision;
};

constexpr UINT32 kPrivateSignature = SignatureOf('I', 'P', '4', 'S');

struct FAKE_PRIVATE {
  UINT32 Signature;
  UINT32 Calls;
  LIST_ENTRY Link;
  // Placed after other members so that its offset is not zero; a recovery that merely cast the
  // pointer would then give the wrong address.
  FAKE_PROTOCOL Protocol;
};

// A method in the manner of a protocol implementation: recover, then work.
EFI_STATUS Operation(FAKE_PROTOCOL *This) {
  FAKE_PRIVATE *Private = CONTAINER_OF(This, FAKE_PRIVATE, Protocol);
  // CONTAINER_OF turns a null This into a null Private, so this one check covers it. It has to
  // come before the first use of Private.
  if (Private == nullptr) return EFI_INVALID_PARAMETER;
  RUNTIME_INVARIANT(SignatureIs(Private, kPrivateSignature));
  ++Private->Calls;
  return EFI_SUCCESS;
}

// True if the CONTAINER_OF expression compiles for Pointer. The requires expression turns a
// rejected type into false instead of a build error.
template <typename Pointer>
constexpr bool RecoverableFromProtocol = requires(Pointer P) { CONTAINER_OF(P, FAKE_PRIVATE, Protocol); };
static_assert(RecoverableFromProtocol<FAKE_PROTOCOL *>);
static_assert(RecoverableFromProtocol<const FAKE_PROTOCOL *>);
static_assert(!RecoverableFromProtocol<LIST_ENTRY *>, "a pointer to another member type must not compile");
static_assert(!RecoverableFromProtocol<void *>);

TEST(Containment, RecoversTheRecordFromAnyMember) {
  FAKE_PRIVATE Private{kPrivateSignature, 0, {}, {Operation, 1}};
  static_assert(offsetof(FAKE_PRIVATE, Protocol) != 0);

  EXPECT_EQ(CONTAINER_OF(&Private.Protocol, FAKE_PRIVATE, Protocol), &Private);
  EXPECT_EQ(CONTAINER_OF(&Private.Link, FAKE_PRIVATE, Link), &Private);

  FAKE_PROTOCOL *Published = &Private.Protocol;
  EXPECT_EQ(Published->Operation(Published), EFI_SUCCESS);
  EXPECT_EQ(Private.Calls, 1u);
}

TEST(Containment, NullGivesNullAndConstnessCarriesOver) {
  EXPECT_EQ(CONTAINER_OF(static_cast<FAKE_PROTOCOL *>(nullptr), FAKE_PRIVATE, Protocol), nullptr);
  EXPECT_EQ(Operation(nullptr), EFI_INVALID_PARAMETER);

  const FAKE_PRIVATE Private{kPrivateSignature, 0, {}, {nullptr, 0}};
  const FAKE_PRIVATE *Found = CONTAINER_OF(&Private.Protocol, FAKE_PRIVATE, Protocol);
  EXPECT_EQ(Found, &Private);
}

TEST(Signature, PredicateChecksTheLeadingSignature) {
  FAKE_PRIVATE Private{kPrivateSignature, 0, {}, {}};
  EXPECT_TRUE(SignatureIs(&Private, kPrivateSignature));
  // Differs from the expected signature in the last character only, so all four have to be
  // compared.
  EXPECT_FALSE(SignatureIs(&Private, SignatureOf('I', 'P', '4', 'P')));
  EXPECT_FALSE(SignatureIs(static_cast<FAKE_PRIVATE *>(nullptr), kPrivateSignature));
  // First character in the lowest byte.
  EXPECT_EQ(kPrivateSignature & 0xff, static_cast<UINT32>('I'));
  EXPECT_EQ(kPrivateSignature >> 24, static_cast<UINT32>('S'));
}

TEST(Invariant, IsNeverEvaluated) {
  int Evaluations = 0;
  // If the operand were evaluated, Evaluations would become 1, and the second invariant below
  // would read through a null pointer.
  RUNTIME_INVARIANT(++Evaluations > 0);
  FAKE_PRIVATE *Dangling = nullptr;
  RUNTIME_INVARIANT(Dangling->Signature == kPrivateSignature);
  EXPECT_EQ(Evaluations, 0);
}

}  // namespace
