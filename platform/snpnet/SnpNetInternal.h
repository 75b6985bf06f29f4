// Records of the SnpNet driver shared by its binding and its names.
#pragma once

#include "link/ArpService.h"
#include "link/MnpService.h"
#include "snpnet/SnpNetArena.h"
#include "snpnet/SnpNetDriver.h"
#include "snpnet/SnpWire.h"
#include "uefi/protocol/SimpleNetwork.h"

inline constexpr UINT32 SNPNET_CONTROLLER_SIGNATURE = SignatureOf('S', 'N', 'P', 'C');

// One bound controller: its SNP (held BY_DRIVER), the wire over it and the
// two services, which install their bindings on the controller's handle.
// The wire's and the services' records come from the controller's arena.
struct SNPNET_CONTROLLER {
  UINT32 Signature;
  LIST_ENTRY Link;  // on gSnpNetControllers
  EFI_HANDLE Handle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  SNPNET_ARENA Arena;
  LINK_ENV Env;
  SNP_WIRE *Wire;
  MNP_SERVICE *Mnp;
  ARP_SERVICE *Arp;
};

// Driver-wide records: constant-initialised, the entry point fills in the
// image handle and the list head.
extern EFI_DRIVER_BINDING_PROTOCOL gSnpNetDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gSnpNetComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gSnpNetComponentName2;
extern LIST_ENTRY gSnpNetControllers;

// The wire's check-timer period (SNP_WIRE_CONFIG::CheckPeriod) of every
// controller, fixed at build time by a profile (profiles/): the shipped
// driver checks WaitForPacket every 100 us; the timer-only build, made for
// measurements, receives only from the MNP service's 10 ms poll.
extern const UINT64 gSnpNetCheckPeriod;

// The record of a controller this driver is bound to, or null.
SNPNET_CONTROLLER *SnpNetFindController(IN EFI_HANDLE Handle);
