// EFI_IP4_PROTOCOL.Receive: a child's token is queued and meets the next
// datagram for the child (at once when one is waiting). Tokens complete in
// the order they were queued.
//
// Once the token is queued the call succeeds: a datagram that cannot be
// handed over right now (no memory for its wrapper or private copy) stays
// queued with the token, and the next datagram or Receive retries. A
// refused call leaves no trace.
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/TplGuard.h"

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = CONTAINER_OF(This, IP4_INSTANCE_DATA, Protocol);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  if (Instance->State != IP4_INSTANCE_CONFIGURED) return EFI_NOT_STARTED;
  if (EFI_ERROR(TokenMapIterate(&Instance->RxTokens, IpInstTokenExists, Token))) return EFI_ACCESS_DENIED;
  EFI_STATUS Status = TokenMapInsertTail(&Instance->RxTokens, Token, nullptr);
  if (EFI_ERROR(Status)) return Status;

  IpRxInstanceDeliver(Instance);
  NetUtilDispatchDpc();
  return EFI_SUCCESS;
}
