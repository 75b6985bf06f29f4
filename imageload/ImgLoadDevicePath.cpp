// Device-path size, copy and append, bounded against malformed nodes.
#include "ImgLoadDevicePath.h"

#include "runtime/Pool.h"

// Both copying functions first measure their inputs with the size walk, treat 0 as a refusal, and
// only then allocate and copy exactly the measured bytes. The walk steps by each node's own length
// until an end node. Inputs stay unchanged; results are new pool blocks.
UINTN ImgLoadDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  for (;;) {
    // Offset never exceeds the bound, so this subtraction cannot wrap.
    if (kImgLoadMaxDevicePathBytes - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start + Offset);
    const UINTN Length = DevicePathNodeLength(Node);
    // The lower limit also guarantees progress: a zero length would revisit the same node forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > kImgLoadMaxDevicePathBytes - Offset) return 0;
    Offset += Length;
    if (IsDevicePathEnd(Node)) return Offset;
  }
}

EFI_DEVICE_PATH_PROTOCOL *ImgLoadDuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN Size = ImgLoadDevicePathSize(Path);
  if (Size == 0) return nullptr;
  VOID *Copy = AllocatePool(Size);
  if (Copy != nullptr) CopyMem(Copy, Path, Size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

EFI_DEVICE_PATH_PROTOCOL *ImgLoadAppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Second) {
  const UINTN FirstSize = ImgLoadDevicePathSize(First);
  const UINTN SecondSize = ImgLoadDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // Leaves out First's closing 4-byte header, so paths of 24 and 30 bytes join into 20 + 30 = 50.
  const UINTN FirstNodes = FirstSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *Joined = static_cast<UINT8 *>(AllocatePool(FirstNodes + SecondSize));
  if (Joined == nullptr) return nullptr;
  CopyMem(Joined, First, FirstNodes);
  CopyMem(Joined + FirstNodes, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Joined);
}
