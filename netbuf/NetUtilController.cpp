/*
 * Answers questions about a network service handle by asking the firmware's protocol database and
 * walking device paths. The MAC text is built in layers: the string routine takes the address from
 * NetUtilGetMacAddress, which prefers the simple network mode and falls back to a short-lived
 * managed network child, then adds the VLAN suffix read from the device path. Nothing is cached
 * between calls, so each answer reflects the handles as they are at that moment.
 */
#include "netbuf/NetUtilController.h"

#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

EFI_HANDLE NetUtilGetSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
    if (Snp != nullptr) *Snp = Found;
    return ServiceHandle;
  }

  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath))))
    return nullptr;
  EFI_HANDLE SnpHandle = nullptr;
  // LocateDevicePath moves DevicePath on to the part of the path it did not match. Only this local
  // pointer changes, not the path installed on the handle.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &SnpHandle))) return nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found))))
    return nullptr;
  if (Snp != nullptr) *Snp = Found;
  return SnpHandle;
}

UINT16 NetUtilGetVlanId(EFI_HANDLE ServiceHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Node))))
    return 0;
  for (; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    // A node shorter than its header would never advance the walk.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP) {
      // The VLAN node must be long enough to hold VlanId before its bytes are read.
      if (Length < sizeof(VLAN_DEVICE_PATH)) return 0;
      const UINT8 *Id = reinterpret_cast<const UINT8 *>(Node) + offsetof(VLAN_DEVICE_PATH, VlanId);
      // The identifier is little-endian and may sit at an odd address, so it is put together from
      // single bytes: 0x64, 0x00 gives 100.
      return (UINT16)(Id[0] | (Id[1] << 8));
    }
  }
  return 0;
}

namespace {

// Mode data through a managed-network child made for the question and
// destroyed again.
EFI_STATUS ModeFromManagedNetwork(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&Binding));
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) return Status;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  if (EFI_ERROR(Status)) {
    Binding->DestroyChild(Binding, Child);
    return Status;
  }
  Status = Mnp->GetModeData(Mnp, nullptr, Mode);
  // The child goes before the status is judged, so success and failure both release it. Mode is
  // the caller's own record and outlives the child.
  Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return Status;
  return EFI_SUCCESS;
}

// Value must be 0 to 15: 9 gives '9', 10 gives 'A'.
CHAR16 HexDigit(UINTN Value) { return (CHAR16)(Value < 10 ? u'0' + Value : u'A' + (Value - 10)); }

}  // namespace

EFI_STATUS NetUtilGetMacAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE LocalMode;
  const EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  if (NetUtilGetSnpHandle(ServiceHandle, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr) {
    Mode = Snp->Mode;
  } else {
    // Zeroed first, so a query that fills nothing in leaves an address size of 0 instead of stack
    // contents.
    ZeroMem(&LocalMode, sizeof(LocalMode));
    EFI_STATUS Status = ModeFromManagedNetwork(ServiceHandle, &LocalMode);
    if (EFI_ERROR(Status)) return Status;
    Mode = &LocalMode;
  }
  // The size comes from another driver; copying more than the address
  // record holds would overrun the caller's buffer.
  if (Mode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) return EFI_DEVICE_ERROR;
  *AddressSize = Mode->HwAddressSize;
  CopyMem(MacAddress, &Mode->CurrentAddress, Mode->HwAddressSize);
  return EFI_SUCCESS;
}

EFI_STATUS NetUtilGetMacString(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **MacString) {
  EFI_MAC_ADDRESS Mac;
  UINTN AddressSize = 0;
  EFI_STATUS Status = NetUtilGetMacAddress(ServiceHandle, &Mac, &AddressSize);
  if (EFI_ERROR(Status)) return Status;

  // Two digits per byte, then "\XXXX" and the terminator.
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((2 * AddressSize + 6) * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Out = Text;
  for (UINTN Index = 0; Index < AddressSize; Index++) {
    *Out++ = HexDigit(Mac.Addr[Index] >> 4);
    *Out++ = HexDigit(Mac.Addr[Index] & 0xF);
  }
  UINT16 VlanId = NetUtilGetVlanId(ServiceHandle);
  // VLAN 0 adds no suffix, the same as having no VLAN node.
  if (VlanId != 0) {
    *Out++ = u'\\';
    // Highest digit first: VLAN 100 is 0x0064 and gives "0064". Shift is signed so that the loop
    // can end at -4. A 6-byte address then uses 12 + 5 characters and the terminator, exactly the
    // 18 allocated.
    for (int Shift = 12; Shift >= 0; Shift -= 4) *Out++ = HexDigit((VlanId >> Shift) & 0xF);
  }
  *Out = 0;
  *MacString = Text;
  return EFI_SUCCESS;
}

EFI_HANDLE NetUtilGetNicHandle(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_STATUS *LookupStatus) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count);
  if (LookupStatus != nullptr) *LookupStatus = Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  if (EFI_ERROR(Status)) return nullptr;
  EFI_HANDLE Nic = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A bit test, so an open that is both BY_DRIVER and EXCLUSIVE also matches.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Nic = Entries[Index].ControllerHandle;
      break;
    }
  }
  // The firmware allocated the array for this call and the caller must free it. Nic is a copied
  // handle, so it stays usable afterwards.
  if (Entries != nullptr) FreePool(Entries);
  return Nic;
}
