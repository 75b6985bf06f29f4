// Connecting the drivers along a device path, and resolving the nodes that
// name a USB device or a partition by identity rather than by position.
#include "ImgLoadDevicePath.h"
#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Pool.h"
#include "uefi/DxeServices.h"
#include "uefi/protocol/DiskIo.h"

namespace {

// Brings up the devices along a path by locating the deepest handle that matches it, connecting
// that handle towards the rest, and repeating until the path is used up or a round fails. If the
// rest then holds a USB or hard-drive identity node, a handler from the table finds the real
// device. Its full path replaces the caller's, and the walk starts again one identity level
// deeper. Without such a node, the last handle and the unmatched rest are handed back. Replacement
// paths are pool memory that passes to the caller through *DevicePath.
const EFI_DEVICE_PATH_PROTOCOL *NodeAt(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Path) + Offset);
}

// Calls Visit(Node) on each node before the end of a well-formed path, until
// it answers TRUE; answers the node it stopped at, or null.
template <typename Visitor>
const EFI_DEVICE_PATH_PROTOCOL *FindNode(const EFI_DEVICE_PATH_PROTOCOL *Path, Visitor Visit) {
  // A size of zero marks a path that can't be walked; the node lengths are relied on only after
  // this check.
  const UINTN Size = ImgLoadDevicePathSize(Path);
  if (Size == 0) return nullptr;
  for (UINTN Offset = 0; Offset < Size;) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = NodeAt(Path, Offset);
    if (IsDevicePathEnd(Node)) return nullptr;
    if (Visit(Node)) return Node;
    Offset += DevicePathNodeLength(Node);
  }
  return nullptr;
}

BOOLEAN AnyHandlerAccepts(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (UINTN Index = 0; Index < kImgLoadConnectHandlerCount; ++Index)
    if (gImgLoadConnectHandlers[Index].Support(Node)) return TRUE;
  return FALSE;
}

// The handles carrying Protocol whose device path holds a node that Matches
// accepts: the first such handle, and its path followed by what comes after
// Node in the searched path.
template <typename Matcher>
EFI_STATUS ConnectByIdentity(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Node, Matcher Matches,
                             EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // The handle buffer is allocated for us, so every way out of the loop below must reach the
  // FreePool after it.
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;

  // This status stands when no candidate matches, and it is the one that makes ResolveIdentity
  // connect everything and try again.
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *CandidatePath = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&CandidatePath))) ||
        CandidatePath == nullptr)
      continue;
    // The match may be at any node of the candidate's path, and the first handle in the buffer's
    // order wins.
    if (FindNode(CandidatePath, Matches) == nullptr) continue;
    // The identity node itself is dropped, as the candidate's path already holds its match. For a
    // wanted HD(1)/File and a candidate PciRoot/Sata/HD(1), the result is PciRoot/Sata/HD(1)/File.
    // Nodes before the identity node in the searched path are lost.
    EFI_DEVICE_PATH_PROTOCOL *Joined = ImgLoadAppendDevicePath(CandidatePath, NextDevicePathNode(Node));
    if (Joined == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (Handle != nullptr) *Handle = Handles[Index];
    *NewDevicePath = Joined;
    Status = EFI_SUCCESS;
    break;
  }
  FreePool(Handles);
  return Status;
}

BOOLEAN IsUsbClass(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ImgLoadNodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) &&
         DevicePathNodeLength(Node) >= sizeof(USB_CLASS_DEVICE_PATH);
}

BOOLEAN IsUsbWwid(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ImgLoadNodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) &&
         DevicePathNodeLength(Node) >= sizeof(USB_WWID_DEVICE_PATH);
}

// Nodes can lie at any byte offset, so the fields are read from an aligned copy. The caller must
// have checked that the node is at least as long as Record.
template <typename Record>
Record ReadNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  Record Copy;
  CopyMem(&Copy, Node, sizeof(Record));
  return Copy;
}

// The two sides are not interchangeable: wildcards count only in Wanted. The support check on
// Candidate also makes sure it is long enough to be read as a record.
BOOLEAN UsbMatches(const EFI_DEVICE_PATH_PROTOCOL *Wanted, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (Candidate->SubType != Wanted->SubType || !ImgLoadUsbSupport(Candidate)) return FALSE;
  if (IsUsbWwid(Wanted)) {
    const auto W = ReadNode<USB_WWID_DEVICE_PATH>(Wanted);
    const auto C = ReadNode<USB_WWID_DEVICE_PATH>(Candidate);
    // What follows the fixed part is the serial number: an 18-byte node with a 10-byte fixed part
    // leaves 8 bytes, or four characters. The lengths are compared before the bytes, so the
    // comparison stays inside both nodes.
    const UINTN SerialBytes = DevicePathNodeLength(Wanted) - sizeof(USB_WWID_DEVICE_PATH);
    return W.VendorId == C.VendorId && W.ProductId == C.ProductId &&
           DevicePathNodeLength(Candidate) == DevicePathNodeLength(Wanted) &&
           CompareMem(reinterpret_cast<const UINT8 *>(Wanted) + sizeof(USB_WWID_DEVICE_PATH),
                      reinterpret_cast<const UINT8 *>(Candidate) + sizeof(USB_WWID_DEVICE_PATH), SerialBytes) == 0;
  }
  const auto W = ReadNode<USB_CLASS_DEVICE_PATH>(Wanted);
  const auto C = ReadNode<USB_CLASS_DEVICE_PATH>(Candidate);
  // All ones in a wanted field accepts any value. Vendor and product 0xFFFF, class 8, subclass and
  // protocol 0xFF match every class node with class 8.
  return (W.VendorId == 0xFFFF || W.VendorId == C.VendorId) && (W.ProductId == 0xFFFF || W.ProductId == C.ProductId) &&
         (W.DeviceClass == 0xFF || W.DeviceClass == C.DeviceClass) &&
         (W.DeviceSubClass == 0xFF || W.DeviceSubClass == C.DeviceSubClass) &&
         (W.DeviceProtocol == 0xFF || W.DeviceProtocol == C.DeviceProtocol);
}

BOOLEAN HdMatches(const EFI_DEVICE_PATH_PROTOCOL *Wanted, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (!ImgLoadHdSupport(Candidate)) return FALSE;
  const auto W = ReadNode<HARDDRIVE_DEVICE_PATH>(Wanted);
  const auto C = ReadNode<HARDDRIVE_DEVICE_PATH>(Candidate);
  // Start and size of the partition are not compared, so a partition that was moved or resized
  // still matches by signature and number.
  return W.SignatureType == C.SignatureType && CompareMem(W.Signature, C.Signature, sizeof(W.Signature)) == 0 &&
         W.PartitionNumber == C.PartitionNumber;
}

// Declared ahead because this function and ResolveIdentity call each other. IdentityLevel counts
// the replacements made so far and is what bounds that recursion.
EFI_STATUS ConnectLevels(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                         EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN IdentityLevel);

// Step 3: the first identity node of the path, resolved to a device whose
// own path replaces it; then the connection starts again on the new path.
EFI_STATUS ResolveIdentity(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                           EFI_DEVICE_PATH_PROTOCOL **Remaining, UINTN IdentityLevel) {
  // The search sets this together with the node it stops at, so it is valid whenever Node is not
  // null.
  const IMG_LOAD_CONNECT_HANDLER *Handler = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = FindNode(*DevicePath, [&](const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
    for (UINTN Index = 0; Index < kImgLoadConnectHandlerCount; ++Index) {
      if (gImgLoadConnectHandlers[Index].Support(Candidate)) {
        Handler = &gImgLoadConnectHandlers[Index];
        return true;
      }
    }
    return false;
  });
  if (Node == nullptr) return EFI_NOT_FOUND;
  // A device's own path can hold identity nodes too, so without this bound the replacements could
  // go on without end.
  if (IdentityLevel >= kImgLoadMaxIdentityLevels) return EFI_NOT_FOUND;

  EFI_HANDLE Found = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *NewDevicePath = nullptr;
  EFI_STATUS Status = Handler->Connect(Node, &Found, &NewDevicePath);
  // The device may only be missing because its drivers are not connected yet, so everything is
  // connected once and the search repeated. Other errors are returned at once.
  if (Status == EFI_NOT_FOUND) {
    ImgLoadConnectAll();
    Status = Handler->Connect(Node, &Found, &NewDevicePath);
  }
  if (EFI_ERROR(Status)) return Status;
  if (NewDevicePath == nullptr || Handle == nullptr) {
    // A new path replaces the caller's in this case too, so that it is freed.
    if (NewDevicePath != nullptr) *DevicePath = NewDevicePath;
    return EFI_INVALID_PARAMETER;
  }
  *Handle = Found;
  // The deeper call may swap this pointer for a newer path; comparing it with NewDevicePath
  // afterwards tells whether ours is still in use. The path the caller came with is not freed
  // here, so the caller must notice that *DevicePath has changed.
  EFI_DEVICE_PATH_PROTOCOL *Resolved = NewDevicePath;
  Status = ConnectLevels(&Resolved, Handle, Remaining, IdentityLevel + 1);
  // A deeper level that resolved again replaced our path: ours is spent.
  if (Resolved != NewDevicePath) FreePool(NewDevicePath);
  *DevicePath = Resolved;
  return Status;
}

// On return, the remaining path points into a device path and is not a copy, so it must not be
// used once that path is freed. Handle and RemainingDevicePath may be null, but replacing an
// identity node needs a Handle.
EFI_STATUS ConnectLevels(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                         EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN IdentityLevel) {
  EFI_HANDLE Found = nullptr;
  EFI_HANDLE Previous = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = *DevicePath;
  EFI_STATUS Status = EFI_NOT_FOUND;
  BOOLEAN ReachedEnd = FALSE;

  // Step 1: one level per round, as long as each round makes progress.
  for (UINTN Level = 0; Level < kImgLoadMaxConnectLevels; ++Level) {
    // LocateDevicePath moves this pointer past the part it matched, so each round must start again
    // from the whole path.
    Remaining = *DevicePath;
    EFI_HANDLE Located = nullptr;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Located);
    if (!EFI_ERROR(Status)) {
      Found = Located;
      // The same handle twice means that the last connection produced nothing deeper, so new
      // drivers are given a chance to start. For example, round one finds a controller, round two
      // its child, and round three the child again. If the dispatcher then starts nothing, its
      // error ends the walk.
      if (Found == Previous) Status = ImgLoadDispatch();
      if (!EFI_ERROR(Status)) {
        Previous = Found;
        // The rest of the path steers the connection towards the wanted child, and FALSE keeps it
        // to one level; the next round goes further down.
        Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
      }
    }
    if (EFI_ERROR(Status)) break;
    // Checked only after the connection succeeded, so a match of the whole path whose connection
    // failed does not count as reaching the end.
    if (IsDevicePathEnd(Remaining)) {
      ReachedEnd = TRUE;
      break;
    }
  }
  // Set before the outcome is known: a failed walk still reports the deepest handle located, or
  // null when there was none.
  if (Handle != nullptr) *Handle = Found;

  if (!ReachedEnd) {
    // Step 2: no progress. Without an identity node below, a loader may
    // still read the file from where the walk stopped.
    if (!EFI_ERROR(Status)) Status = EFI_NOT_FOUND;  // the level bound ran out
    // Success here does not mean that the path was connected; callers must look at what remains of
    // it.
    if (!IsDevicePathEnd(Remaining) && FindNode(Remaining, AnyHandlerAccepts) == nullptr) {
      if (RemainingDevicePath != nullptr) *RemainingDevicePath = Remaining;
      return EFI_SUCCESS;
    }
    // Also reached when the whole path was matched but its connection failed. The search for an
    // identity node covers the path from its start, not just the rest.
    Status = ResolveIdentity(DevicePath, Handle, &Remaining, IdentityLevel);
    if (RemainingDevicePath != nullptr) *RemainingDevicePath = Remaining;
    return Status;
  }

  // Step 4: the final connection of the handle that holds the whole path.
  Remaining = *DevicePath;
  // Located afresh, because the last connection in the loop may have changed which handles exist.
  Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
  if (!EFI_ERROR(Status)) {
    if (Handle != nullptr) *Handle = Found;
    Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status) && ImgLoadNodeIs(Remaining, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) Status = EFI_SUCCESS;
  }
  if (RemainingDevicePath != nullptr) *RemainingDevicePath = Remaining;
  return Status;
}

}  // namespace

// The first entry whose Support accepts a node handles it; the two here take different node types,
// so they never compete. A new entry also needs kImgLoadConnectHandlerCount raised, or the
// assertion below stops the build.
const IMG_LOAD_CONNECT_HANDLER gImgLoadConnectHandlers[] = {
    {ImgLoadUsbSupport, ImgLoadUsbConnect},
    {ImgLoadHdSupport, ImgLoadHdConnect},
};
static_assert(sizeof(gImgLoadConnectHandlers) / sizeof(gImgLoadConnectHandlers[0]) == kImgLoadConnectHandlerCount);

// The length checks behind this answer are what allow UsbMatches to read a node as a full record.
BOOLEAN ImgLoadUsbSupport(const EFI_DEVICE_PATH_PROTOCOL *Node) { return IsUsbClass(Node) || IsUsbWwid(Node); }

// Handle may be null here. On success NewDevicePath receives a newly built path that the caller
// must free.
EFI_STATUS ImgLoadUsbConnect(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  if (Node == nullptr || NewDevicePath == nullptr || !ImgLoadUsbSupport(Node)) return EFI_INVALID_PARAMETER;
  return ConnectByIdentity(
      gEfiUsbIoProtocolGuid, Node, [&](const EFI_DEVICE_PATH_PROTOCOL *Candidate) { return UsbMatches(Node, Candidate); },
      Handle, NewDevicePath);
}

BOOLEAN ImgLoadHdSupport(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ImgLoadNodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) &&
         DevicePathNodeLength(Node) >= sizeof(HARDDRIVE_DEVICE_PATH);
}

// Disk I/O can sit on whole disks as well as partitions; a whole disk's path has no hard-drive
// node, so the match passes over it.
EFI_STATUS ImgLoadHdConnect(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                            EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  if (Node == nullptr || NewDevicePath == nullptr || !ImgLoadHdSupport(Node)) return EFI_INVALID_PARAMETER;
  return ConnectByIdentity(
      gEfiDiskIoProtocolGuid, Node, [&](const EFI_DEVICE_PATH_PROTOCOL *Candidate) { return HdMatches(Node, Candidate); },
      Handle, NewDevicePath);
}

// A malformed path is refused before anything is connected. *DevicePath may come back as a
// different path even when the result is an error, so a caller that owns the old one must keep its
// own pointer to free it.
EFI_STATUS ImgLoadConnectDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                                    EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || ImgLoadDevicePathSize(*DevicePath) == 0)
    return EFI_INVALID_PARAMETER;
  return ConnectLevels(DevicePath, Handle, RemainingDevicePath, 0);
}

// Connecting can reveal new drivers and new drivers can reveal new handles, so the two steps
// alternate until the dispatcher starts nothing or the rounds run out. The result is success in
// every case; whether it helped shows only in a new search.
EFI_STATUS ImgLoadConnectAll() {
  for (UINTN Round = 0; Round < kImgLoadMaxConnectAllRounds; ++Round) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) break;
    // Many handles are not controllers and fail to connect, which must not keep the others from
    // their turn. TRUE connects the children as well.
    for (UINTN Index = 0; Index < Count; ++Index) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    FreePool(Handles);
    if (EFI_ERROR(ImgLoadDispatch())) break;
  }
  return EFI_SUCCESS;
}

// Both callers take an error, including a missing services table, as a sign that another round
// would gain nothing.
EFI_STATUS ImgLoadDispatch() {
  if (gST == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    if (!EfiGuidEqual(Entry.VendorGuid, gEfiDxeServicesTableGuid)) continue;
    const auto *Dxe = static_cast<const DXE_SERVICES *>(Entry.VendorTable);
    if (Dxe == nullptr || Dxe->Dispatch == nullptr) return EFI_NOT_FOUND;
    // The dispatcher answers EFI_NOT_FOUND when it started no driver, and that is what ends the
    // loops of the callers.
    return Dxe->Dispatch();
  }
  return EFI_NOT_FOUND;
}
