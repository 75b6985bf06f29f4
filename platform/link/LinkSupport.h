// Helpers shared by the link-layer services: Ethernet framing constants and
// byte-order access, allocation through the host's hook, and the TPL raise
// every protocol method holds for its body.
#pragma once

#include "link/LinkEnv.h"
#include "runtime/Memory.h"
#include "runtime/TplGuard.h"

inline constexpr UINTN ETHER_ADDR_LEN = 6;
inline constexpr UINTN ETHER_HEADER_LEN = 14;  // destination, source, type
inline constexpr UINTN ETHER_TYPE_OFFSET = 12;
inline constexpr UINTN VLAN_TAG_LEN = 4;       // 0x8100 and the tag control word
inline constexpr UINT16 ETHER_TYPE_IPV4 = 0x0800;
inline constexpr UINT16 ETHER_TYPE_ARP = 0x0806;
inline constexpr UINT16 ETHER_TYPE_VLAN = 0x8100;
// Smaller values in the type field are 802.3 lengths, not protocol types.
inline constexpr UINT16 ETHER_TYPE_MIN = 0x0600;
inline constexpr UINT16 VLAN_ID_MASK = 0x0fff;
inline constexpr UINT16 VLAN_ID_MAX = 4094;

inline constexpr UINT8 ETHER_BROADCAST[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Network byte order on the wire; host order in the protocol records.
inline UINT16 ReadBe16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }
inline VOID WriteBe16(UINT8 *P, UINT16 Value) {
  P[0] = (UINT8)(Value >> 8);
  P[1] = (UINT8)Value;
}

// Whether the target moves words at any alignment. The images are built
// with -mstrict-align: there a fixed-size memcpy of unknown alignment
// becomes a call, and small copies are better made byte by byte.
#if defined(__x86_64__) || defined(__ARM_FEATURE_UNALIGNED)
inline constexpr bool LINK_UNALIGNED_ACCESS = true;
#else
inline constexpr bool LINK_UNALIGNED_ACCESS = false;
#endif

// A MAC address copied without a call (see LINK_UNALIGNED_ACCESS).
[[gnu::always_inline]] inline VOID LinkCopyMac(UINT8 *To, const UINT8 *From) {
  if (LINK_UNALIGNED_ACCESS) {
    __builtin_memcpy(To, From, ETHER_ADDR_LEN);
  } else {
    To[0] = From[0];
    To[1] = From[1];
    To[2] = From[2];
    To[3] = From[3];
    To[4] = From[4];
    To[5] = From[5];
  }
}

// Compared without a call: these run on every frame, and the freestanding
// build calls memcmp for CompareMem. The addresses sit at any alignment in
// frames: read as a 4- and a 2-byte word, which is byte loads on a target
// built for strict alignment and two loads elsewhere.
struct MAC_WORDS {
  UINT32 High;
  UINT16 Low;
};
inline MAC_WORDS MacWords(const UINT8 *Mac) {
  MAC_WORDS Words;
  __builtin_memcpy(&Words.High, Mac, sizeof Words.High);
  __builtin_memcpy(&Words.Low, Mac + sizeof Words.High, sizeof Words.Low);
  return Words;
}
inline bool MacIsBroadcast(const UINT8 *Mac) {
  const MAC_WORDS Words = MacWords(Mac);
  return Words.High == 0xffffffffu && Words.Low == 0xffffu;
}
// A group address: the individual/group bit set, the broadcast address excluded.
inline bool MacIsGroup(const UINT8 *Mac) { return (Mac[0] & 0x01) != 0 && !MacIsBroadcast(Mac); }
inline bool MacEqual(const UINT8 *A, const UINT8 *B) {
  const MAC_WORDS WordsA = MacWords(A);
  const MAC_WORDS WordsB = MacWords(B);
  return ((WordsA.High ^ WordsB.High) | (UINT32)(WordsA.Low ^ WordsB.Low)) == 0;
}

// Runs the deferred procedures our clients' notifies queued.
inline VOID LinkDispatchDeferred(const LINK_ENV *Env) {
  if (Env->Dpc != nullptr) Env->Dpc->DispatchDpc(Env->Dpc);
}

// Dispatches deferred procedures when it goes out of scope, if the entry
// point it guards was called below TPL_CALLBACK (nobody above us holds
// TPL_CALLBACK work half done). Declare it before the TplGuard, so that it
// runs after the TPL is restored.
class LinkDispatchOnExit {
 public:
  explicit LinkDispatchOnExit(const LINK_ENV *Env) : Env_(Env) {}
  LinkDispatchOnExit(const LinkDispatchOnExit &) = delete;
  LinkDispatchOnExit &operator=(const LinkDispatchOnExit &) = delete;
  VOID ArmIfOutermost(EFI_TPL CallerTpl) { Armed_ = CallerTpl < TPL_CALLBACK; }
  ~LinkDispatchOnExit() {
    if (Armed_) LinkDispatchDeferred(Env_);
  }

 private:
  const LINK_ENV *Env_;
  bool Armed_ = false;
};

inline EFI_BOOT_SERVICES *LinkBootServices(const LINK_ENV *Env) {
  // The table is only read; TplGuard wants the mutable pointer it was declared with.
  return const_cast<EFI_BOOT_SERVICES *>(Env->BootServices);
}

inline VOID *LinkAllocate(const LINK_ENV *Env, UINTN Size) {
  return Env->Allocator.Allocate(Env->Allocator.Context, Size);
}
inline VOID LinkFree(const LINK_ENV *Env, VOID *Block) {
  if (Block != nullptr) Env->Allocator.Free(Env->Allocator.Context, Block);
}
// A zeroed record of plain type Record (no constructor runs).
template <typename Record>
inline Record *LinkAllocateRecord(const LINK_ENV *Env) {
  static_assert(__is_trivially_copyable(Record), "link records are plain data");
  return static_cast<Record *>(LinkAllocate(Env, sizeof(Record)));
}
