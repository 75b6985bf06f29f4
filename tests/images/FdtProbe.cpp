// A probe image for the real-firmware smoke test: finds the device tree the
// firmware installed, reads it through libfdt and prints one line. It
// exercises what every image relies on: the PE loader applying our DIR64
// fixups (the label table below holds link-time addresses), the stack
// protector's guard, the C functions libfdt calls, and ConOut.
#include <libfdt.h>

#include "uefi/SystemTable.h"

namespace {

constexpr EFI_GUID kDeviceTreeTableGuid = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// Pointers in data: each needs a base relocation to be right at run time.
const char *const kLabels[] = {"FdtProbe: device tree at 0x", ", ", " bytes, fdt_check_header ",
                               "FdtProbe: no device tree"};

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

extern "C" EFI_STATUS EFIAPI FdtProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Hide the table's origin from the optimiser so the pointers are read
  // from memory, where only the loader's fixups make them right.
  const char *const *labels = kLabels;
  asm("" : "+r"(labels));
  ConsoleLine line;
  const void *fdt = FindDeviceTree(SystemTable);
  if (fdt == nullptr) {
    line.Append(labels[3]);
  } else {
    int check = fdt_check_header(fdt);
    line.Append(labels[0]);
    line.AppendHex(reinterpret_cast<UINTN>(fdt));
    line.Append(labels[1]);
    line.AppendDecimal(fdt_totalsize(fdt));
    line.Append(labels[2]);
    line.AppendDecimal(check);
  }
  line.Append("\r\n");
  SystemTable->ConOut->OutputString(SystemTable->ConOut, line.Text());
  return EFI_SUCCESS;
}
