// The address-configuration context of an IPv4 service: the record behind
// the EFI_IP4_CONFIG2_PROTOCOL that the service publishes on its
// controller. It lives inside the service record and reaches the service
// by containment.
//
// What exists so far is the published protocol and the context's life
// with the service. The data items, their handlers, the stored
// configuration and the DHCP and form fields join with the address
// configuration; until then every operation answers EFI_UNSUPPORTED, so a
// caller learns that no configuration can be read or set rather than being
// told of an empty one.
#pragma once

#include "corvane/Ip4Config2Nv.h"
#include "uefi/Base.h"
#include "uefi/protocol/Ip4Config2.h"

inline constexpr UINT32 IP4_CFG2_CONTEXT_SIGNATURE = SignatureOf('I', 'P', 'C', '2');

struct IP4_CFG2_CONTEXT {
  UINT32 Signature;
  BOOLEAN Initialized;  // IpCfgInitContext ran: IpCfgCleanContext has something to undo
  EFI_IP4_CONFIG2_PROTOCOL Config2;
  IP4_CFG2_FORM Form;  // the setup page (Ip4Config2Nv.h)
};

// Fills a zeroed context; called by service creation once the service's
// MAC text exists. A failure makes the creation fail.
EFI_STATUS IpCfgInitContext(IN OUT IP4_CFG2_CONTEXT *Context);

// Undoes IpCfgInitContext; a context never initialised is left alone.
VOID IpCfgCleanContext(IN OUT IP4_CFG2_CONTEXT *Context);

// Starts address acquisition (DHCP) for the service: called when the first
// child asks for the default address of an unstarted service, and when the
// media comes back. The DHCP policy joins with the address configuration;
// until then nothing is started, the service stays unstarted, and such a
// child waits (EFI_NO_MAPPING) for an address put on the default interface.
EFI_STATUS IpCfgStartDhcp(IN OUT IP4_CFG2_CONTEXT *Context);
