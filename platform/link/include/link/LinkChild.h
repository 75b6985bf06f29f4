// Publishing and withdrawing a service child's protocol, shared by the MNP
// and ARP service bindings: the protocol on the child handle, tied to the
// service handle with a BY_CHILD_CONTROLLER open when the host names an
// agent (LINK_ENV ImageHandle).
#pragma once

#include "link/LinkEnv.h"

// Installs Protocol under ProtocolGuid on *Handle (a new handle when null)
// and opens the service binding BindingGuid on ServiceHandle for it. On
// failure nothing stays installed and *Handle is unchanged.
EFI_STATUS LinkPublishChild(const LINK_ENV *Env, EFI_HANDLE ServiceHandle, const EFI_GUID *BindingGuid,
                            const EFI_GUID *ProtocolGuid, VOID *Protocol, EFI_HANDLE *Handle);

// Closes the tie and uninstalls the protocol. When the uninstall is refused
// (someone still uses it) the tie is restored and the child stays published.
EFI_STATUS LinkWithdrawChild(const LINK_ENV *Env, EFI_HANDLE ServiceHandle, const EFI_GUID *BindingGuid,
                             const EFI_GUID *ProtocolGuid, VOID *Protocol, EFI_HANDLE Handle);
