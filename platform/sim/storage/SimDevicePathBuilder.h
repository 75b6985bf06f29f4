// Builds binary device paths for tests and simulated devices, node by node,
// in the UEFI specification's layouts:
//
//   auto path = sim::DevicePathBuilder().VenHw(kDiskGuid).Hd(1, 0x800, 0x1f800, sig).File(u"\\Image").End();
//
// Raw() appends any bytes, so malformed paths can be built on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/protocol/DevicePath.h"

namespace sim {

// Collects nodes in one byte vector. The typed methods shape a body or a record and pass it to
// Node, which writes the header; Raw and Append add bytes as given. Each returns the builder for
// chaining, and nothing is terminated until End.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Node(UINT8 type, UINT8 subType, const void *body, size_t bodyBytes) {
    // The length field counts the 4-byte header and is stored low byte first: a 16-byte body gives
    // 20, stored as 0x14 0x00, and a 300-byte body gives 304, stored as 0x30 0x01. It has 16 bits,
    // so a body may be at most 65531 bytes.
    const size_t length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + bodyBytes;
    bytes_.push_back(type);
    bytes_.push_back(subType);
    bytes_.push_back(uint8_t(length));
    bytes_.push_back(uint8_t(length >> 8));
    const auto *b = static_cast<const uint8_t *>(body);
    bytes_.insert(bytes_.end(), b, b + bodyBytes);
    return *this;
  }
  template <typename Record>
  DevicePathBuilder &Record_(const Record &record) {
    // Type and subtype come from the record, but its length bytes are skipped and worked out again
    // by Node. That is why callers can leave them as {}.
    return Node(record.Header.Type, record.Header.SubType,
                reinterpret_cast<const uint8_t *>(&record) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                sizeof(Record) - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }

  DevicePathBuilder &VenHw(const EFI_GUID &guid, const std::vector<uint8_t> &data = {}) {
    std::vector<uint8_t> body(sizeof(EFI_GUID));
    std::memcpy(body.data(), &guid, sizeof guid);
    body.insert(body.end(), data.begin(), data.end());
    return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, body.data(), body.size());
  }
  DevicePathBuilder &MemMap(UINT32 type, UINT64 start, UINT64 end) {
    MEMMAP_DEVICE_PATH n{{HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {}}, type, start, end};
    return Record_(n);
  }
  DevicePathBuilder &Hd(UINT32 partition, UINT64 start, UINT64 size, const std::vector<uint8_t> &signature,
                        UINT8 mbrType = MBR_TYPE_PCAT, UINT8 signatureType = SIGNATURE_TYPE_MBR) {
    // Zeroed first, so a signature shorter than 16 bytes is padded with zeros: a 4-byte one leaves
    // 12 zero bytes after it. Longer ones are cut at 16.
    HARDDRIVE_DEVICE_PATH n{};
    n.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {}};
    n.PartitionNumber = partition;
    n.PartitionStart = start;
    n.PartitionSize = size;
    std::memcpy(n.Signature, signature.data(), std::min<size_t>(signature.size(), 16));
    n.MBRType = mbrType;
    n.SignatureType = signatureType;
    return Record_(n);
  }
  DevicePathBuilder &UsbClass(UINT16 vendor, UINT16 product, UINT8 cls, UINT8 subClass, UINT8 protocol) {
    USB_CLASS_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {}}, vendor, product, cls, subClass, protocol};
    return Record_(n);
  }
  DevicePathBuilder &UsbWwid(UINT16 interface, UINT16 vendor, UINT16 product, const std::u16string &serial) {
    // Three 16-bit fields, then the serial without a terminator. A serial of two characters makes
    // a 10-byte body and a 14-byte node.
    std::vector<uint8_t> body(6 + serial.size() * 2);
    std::memcpy(&body[0], &interface, 2);
    std::memcpy(&body[2], &vendor, 2);
    std::memcpy(&body[4], &product, 2);
    std::memcpy(&body[6], serial.data(), serial.size() * 2);
    return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, body.data(), body.size());
  }
  DevicePathBuilder &Usb(UINT8 port, UINT8 interface) {
    USB_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_USB_DP, {}}, port, interface};
    return Record_(n);
  }
  // A file-path node with its terminator (or without, to test bounds).
  DevicePathBuilder &File(const std::u16string &name, bool terminated = true) {
    // The zero fill supplies the terminator. The six characters of \Image need 14 bytes terminated
    // and 12 without, so the node is 18 or 16 bytes long.
    std::vector<uint8_t> body((name.size() + (terminated ? 1 : 0)) * 2, 0);
    std::memcpy(body.data(), name.data(), name.size() * 2);
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body.data(), body.size());
  }
  DevicePathBuilder &FvFile(const EFI_GUID &name) {
    return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, sizeof name);
  }
  DevicePathBuilder &Raw(const std::vector<uint8_t> &bytes) {
    // No header is added and no length is checked.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Drops the last four bytes, taken to be the end node, so that more nodes can follow. The input
  // must therefore be a finished path of at least four bytes, such as End returns.
  DevicePathBuilder &Append(const std::vector<uint8_t> &pathWithEnd) {
    bytes_.insert(bytes_.end(), pathWithEnd.begin(), pathWithEnd.end() - 4);
    return *this;
  }
  std::vector<uint8_t> End() {
    // Works on a copy, so the builder stays unterminated and can be extended and ended again.
    std::vector<uint8_t> done = bytes_;
    done.insert(done.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return done;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A view, not a copy: the pointer holds until the vector is resized or destroyed.
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

}  // namespace sim
