// Vantrel's image entry point. For now it prints one line about the device
// tree the firmware installed, read through libfdt, and returns; the kernel
// loader replaces this body.
#include <libfdt.h>

#include "uefi/SystemTable.h"

namespace {

constexpr EFI_GUID kDeviceTreeTableGuid = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// A console line built from ASCII pieces; text past the capacity is dropped.
class ConsoleLine {
 public:
  void Append(const char *text) {
    while (*text) Put(*text++);
  }
  void AppendHex(UINT64 value) {
    int shift = 60;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) Put("0123456789abcdef"[(value >> shift) & 0xf]);
  }
  void AppendDecimal(INT64 value) {
    UINT64 magnitude = value < 0 ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
    if (value < 0) Put('-');
    char digits[20];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    while (count > 0) Put(digits[--count]);
  }
  const CHAR16 *Text() {
    text_[length_] = u'\0';
    return text_;
  }

 private:
  static constexpr UINTN kCapacity = 127;
  void Put(char c) {
    if (length_ < kCapacity) text_[length_++] = static_cast<CHAR16>(c);
  }
  CHAR16 text_[kCapacity + 1];
  UINTN length_ = 0;
};

const void *FindDeviceTree(const EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i)
    if (EfiGuidEqual(SystemTable->ConfigurationTable[i].VendorGuid, kDeviceTreeTableGuid))
      return SystemTable->ConfigurationTable[i].VendorTable;
  return nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VantrelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ConsoleLine line;
  const void *fdt = FindDeviceTree(SystemTable);
  if (fdt == nullptr) {
    line.Append("Vantrel: no device tree");
  } else {
    int check = fdt_check_header(fdt);
    line.Append("Vantrel: device tree at 0x");
    line.AppendHex(reinterpret_cast<UINTN>(fdt));
    line.Append(", ");
    line.AppendDecimal(fdt_totalsize(fdt));
    line.Append(" bytes, fdt_check_header ");
    line.AppendDecimal(check);
  }
  line.Append("\r\n");
  SystemTable->ConOut->OutputString(SystemTable->ConOut, line.Text());
  return EFI_SUCCESS;
}
