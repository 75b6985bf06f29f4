// IPv4 option list validation. Only the framing of the list and of the
// route options is checked; no option is acted on.
#include "corvane/Ip4Option.h"

namespace {

// Length, pointer: the two bytes after the type of a route option.
constexpr UINT32 kRouteOptionMinLen = 3;
constexpr UINT32 kRouteSlotSize = 4;  // one IPv4 address
// A source route to send has used none of its slots.
constexpr UINT32 kRouteFirstPointer = 4;
constexpr UINT32 kOptionMinLen = 2;

bool IsRouteOption(UINT8 Type) { return Type == IP4_OPTION_RR || Type == IP4_OPTION_LSRR || Type == IP4_OPTION_SSRR; }

}  // namespace

BOOLEAN IpInstOptionIsValid(IN const UINT8 *Options, IN UINT32 Length, IN BOOLEAN Received) {
  UINT32 Cur = 0;
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_EOP) return TRUE;
    if (Type == IP4_OPTION_NOP) {
      Cur++;
      continue;
    }

    // Every other option has a length byte; it must lie inside the list and
    // the option must fit what remains.
    UINT32 Remain = Length - Cur;
    if (Remain < 2) return FALSE;
    UINT32 OptLen = Options[Cur + 1];

    if (IsRouteOption(Type)) {
      if (Remain < 3) return FALSE;
      UINT32 Pointer = Options[Cur + 2];
      if (OptLen > Remain || OptLen < kRouteOptionMinLen) return FALSE;
      if ((OptLen - kRouteOptionMinLen) % kRouteSlotSize != 0) return FALSE;
      if (Pointer > OptLen + 1 || Pointer % kRouteSlotSize != 0) return FALSE;
      if (Type != IP4_OPTION_RR) {
        // Received: the route must be used up on arrival; to send: untouched.
        UINT32 Wanted = Received ? OptLen + 1 : kRouteFirstPointer;
        if (Pointer != Wanted) return FALSE;
      }
    } else if (OptLen > Remain || OptLen < kOptionMinLen) {
      return FALSE;
    }
    Cur += OptLen;
  }
  return TRUE;
}
