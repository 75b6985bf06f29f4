// The image-loading library: reads the whole file a UEFI device path names
// into pages it allocates, after connecting the drivers along the path.
//
// Sources, tried in table order (the first loader whose Support says yes
// loads): a file system, a firmware volume, a memory-mapped range, the
// platform's network boot (load file), a TFTP server, an Android boot image
// on a block device (imageload/AndroidBootImage.h).
//
// Ownership: a successful load hands the caller pages of EfiBootServicesCode
// at *Image holding *ImageSize bytes; the caller frees them with FreePages
// (EfiSizeToPages(*ImageSize) pages). A failed load leaves nothing allocated
// and *Image as it was given (the TFTP loader sets it to 0; an Android image
// whose kernel arguments could not be composed leaves its copies and its
// tree, see AndroidBootImage.h). Device paths are
// untrusted: every node length is checked before a field is read. Nothing is
// printed, except by the TFTP loader: its messages and progress bar go to
// the console.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/Mtftp4.h"

// ---- Loading --------------------------------------------------------------

// Loads the file DevicePath names. AllocateType is passed to AllocatePages:
// AllocateAnyPages, AllocateMaxAddress (*Image is the highest acceptable
// address) or AllocateAddress (*Image is the exact address); a MaxAddress or
// Address request answered with EFI_OUT_OF_RESOURCES is retried at any
// address. The caller's DevicePath is never changed.
EFI_STATUS ImgLoadImage(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE AllocateType,
                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize OPTIONAL);

// The same on a path pointer the connection step may replace by a resolved
// path (a new pool allocation the caller then owns and frees, besides the
// path it passed in).
EFI_STATUS ImgLoadImageFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_ALLOCATE_TYPE AllocateType,
                                      EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize OPTIONAL);

// One entry of the loader table; the table ends with a null Support.
struct IMG_LOAD_FILE_LOADER {
  BOOLEAN (*Support)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                     const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS (*Load)(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                     const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                     EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
};
extern const IMG_LOAD_FILE_LOADER gImgLoadFileLoaders[];

BOOLEAN ImgLoadFsSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS ImgLoadFsLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                         EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN ImgLoadFvSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS ImgLoadFvLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                         EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN ImgLoadMemMapSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                             const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS ImgLoadMemMapLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                             const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                             EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN ImgLoadPxeSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS ImgLoadPxeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

BOOLEAN ImgLoadTftpSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Downloads the file named by the path after the IPv4 node RemainingDevicePath
// from the TFTP server the node names, over the DHCP4 and MTFTP4 children of
// ControllerHandle; the node's own addresses when it says static, else an
// address by DHCP. See the TFTP section below.
EFI_STATUS ImgLoadTftpLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE ControllerHandle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                           EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
// The relative-offset-range node below a partition: the whole partition is
// read (block I/O, capped at the medium), the boot option whose file-path
// list is this very path is found (Boot0000 on, to the first missing one),
// and the Android boot image in it is extracted. AllocateType is not used:
// the kernel goes to the address its header names. The partition's pages
// stay after a success and are freed after a failure.
BOOLEAN ImgLoadBlockIoSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS ImgLoadBlockIoLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// A network boot whose base code is already started is stopped and retried
// at most this many times.
inline constexpr UINTN kImgLoadMaxPxeRestarts = 3;

// ---- Connection -------------------------------------------------------------

// Connects the drivers along *DevicePath one level at a time (running the
// DXE dispatcher when a level makes no progress) and returns the handle
// closest to the file and the part of the path below it. A USB class, USB
// WWID or hard-drive node names a device by identity: the matching device's
// own path replaces that node, *DevicePath is replaced by the new path (a
// pool allocation the caller owns) and the connection starts again.
// RemainingDevicePath points into *DevicePath. A path with no identity node
// that makes no progress is EFI_SUCCESS with what was found (Handle null
// when nothing was found); an identity node nothing matches, EFI_NOT_FOUND.
EFI_STATUS ImgLoadConnectDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                                    EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath OPTIONAL);

// Connects every handle recursively and runs the dispatcher, until the
// dispatcher has nothing more to do. Always EFI_SUCCESS.
EFI_STATUS ImgLoadConnectAll();

// One entry of the connect-handler table: identity nodes and their search.
struct IMG_LOAD_CONNECT_HANDLER {
  BOOLEAN (*Support)(const EFI_DEVICE_PATH_PROTOCOL *Node);
  EFI_STATUS (*Connect)(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                        EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);
};
extern const IMG_LOAD_CONNECT_HANDLER gImgLoadConnectHandlers[];
inline constexpr UINTN kImgLoadConnectHandlerCount = 2;

// Node is a USB class or USB WWID node (of a length that holds its fields).
BOOLEAN ImgLoadUsbSupport(const EFI_DEVICE_PATH_PROTOCOL *Node);
// The first handle with EFI_USB_IO_PROTOCOL whose device path holds a node
// matching Node; *NewDevicePath = that path followed by everything after
// Node (pool, the caller frees it). EFI_NOT_FOUND when none matches.
EFI_STATUS ImgLoadUsbConnect(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);
// Node is a hard-drive node (of a length that holds its fields).
BOOLEAN ImgLoadHdSupport(const EFI_DEVICE_PATH_PROTOCOL *Node);
// The same over the handles with EFI_DISK_IO_PROTOCOL: partition number,
// signature type and signature must match.
EFI_STATUS ImgLoadHdConnect(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                            EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);

// Identity resolution restarts the connection at most this many times (one
// level per USB or partition node of a path).
inline constexpr UINTN kImgLoadMaxIdentityLevels = 8;
// Connection levels walked before giving up on a path that keeps changing.
inline constexpr UINTN kImgLoadMaxConnectLevels = 64;
// Rounds of connect-everything-then-dispatch.
inline constexpr UINTN kImgLoadMaxConnectAllRounds = 16;

// Runs the DXE dispatcher of the DXE services table in the configuration
// table; EFI_NOT_FOUND when the firmware has none (U-Boot, for one).
EFI_STATUS ImgLoadDispatch();

// ---- TFTP download ----------------------------------------------------------

// The progress of one download, handed to ImgLoadTftpProgress through the
// MTFTP4 token's Context.
struct IMG_LOAD_TFTP_CONTEXT {
  UINT64 FileSize;  // announced by the server's "tsize", 0 when none was
  UINT64 DownloadedNbOfBytes;
  UINT64 LastReportedNbOfBytes;  // DownloadedNbOfBytes at the last display update
};
static_assert(sizeof(IMG_LOAD_TFTP_CONTEXT) == 24);

// The buffer without an announced size, and the largest one a download that
// outgrows its buffer may grow to. An announced size is allocated as it is.
inline constexpr UINT64 kImgLoadTftpMaxBufferSize = 0x1000000;
inline constexpr UINT16 kImgLoadTftpTryCount = 6;
inline constexpr UINT16 kImgLoadTftpTimeoutSeconds = 4;
inline constexpr UINTN kImgLoadTftpBarWidth = 40;
// Without a size the counter moves every this many bytes.
inline constexpr UINT64 kImgLoadTftpCounterStep = 51200;

// The CheckPacket callback of the download: draws the progress bar (with an
// announced size) or the counter for each DATA packet. Never aborts: always
// EFI_SUCCESS. Packets shorter than a DATA header are not counted.
EFI_STATUS EFIAPI ImgLoadTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                      EFI_MTFTP4_PACKET *Packet);

// The size a "tsize" value announces: decimal digits only, at least one,
// within 64 bits; FALSE for anything else (then no size was announced).
BOOLEAN ImgLoadTftpParseSize(const UINT8 *Value, UINT64 *Size);
