// The message strings and the HII package list that carries them, built at
// compile time: a package-list header, one string package for "en-US"
// (string 1 its language name, then one UCS-2 block per message in id
// order), and the end package.
#include "KrnLdrMessages.h"

namespace {

// In id order from 1.
inline constexpr const CHAR16 *kMessages[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    u"USAGE:\r\n"
    u"Vantrel KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -d  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Vantrel.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images containing or not an 'EFI Boot Stub' (see the kernel's EFI stub\r\n"
    u"documentation for more information).\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias\r\n"
    u"and variable substitutions apply. Moreover, each path can be either\r\n"
    u"an EFI Shell file path or a device path in the text form. The application\r\n"
    u"first tries to interpret the path as an EFI Shell file path. If the\r\n"
    u"interpretation fails then the path is handled as a device path in the\r\n"
    u"text form.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    u"    being located at the root of the 'fs2:' volume :\r\n"
    u"    Shell> Vantrel fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"    fs2:\\> Vantrel Image -d fdt.dtb -f ramdisk.img             \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to the application for the same boot but from\r\n"
    u"    the boot manager, the device path to the 'fs2:' volume being \r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to boot ATAG linux kernel:\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -a 2272                                                    \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n",
};
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == KRNLDR_STR_USAGE);

// An array rather than a pointer, so sizeof counts the terminator: 6 bytes for "en-US".
inline constexpr CHAR8 kLanguage[] = "en-US";

// Counts characters without the terminator, and is constexpr so that the sizes below can be worked
// out by the compiler.
constexpr UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) ++Count;
  return Count;
}

// Each message takes one block-type byte and two bytes per character, terminator included:
// "English" takes 1 + 8 * 2 = 17 bytes. This sum must match what WritePackageList emits.
constexpr UINTN StringBlocksSize() {
  UINTN Size = 1;  // the end block
  for (const CHAR16 *Message : kMessages) Size += 1 + (Length(Message) + 1) * sizeof(CHAR16);
  return Size;
}

// The fixed fields are followed directly by the language tag and its NUL, so the header's size
// depends on the tag's length.
inline constexpr UINTN kStringHeaderSize = EFI_HII_STRING_PACKAGE_HDR_FIXED + sizeof(kLanguage);
inline constexpr UINTN kStringPackageSize = kStringHeaderSize + StringBlocksSize();
inline constexpr UINTN kEndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);
inline constexpr UINTN kPackageListSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + kStringPackageSize + kEndPackageSize;
static_assert(kStringPackageSize <= 0xFFFFFF, "a package's length has 24 bits");

// The alignment lets the bytes be read through a package-list header pointer, which a plain byte
// array would not guarantee.
struct PACKAGE_LIST_BYTES {
  alignas(8) UINT8 Bytes[kPackageListSize];
};

// Appends integers low byte first at a running position, whatever the alignment: U16(0x1234)
// stores 34 12. It has no bounds check of its own, but during constant evaluation a write past the
// array is a compile error.
class ByteWriter {
 public:
  constexpr explicit ByteWriter(UINT8 *Out) : Out_(Out) {}
  constexpr void U8(UINTN Value) { Out_[Pos_++] = static_cast<UINT8>(Value); }
  constexpr void U16(UINTN Value) {
    U8(Value);
    U8(Value >> 8);
  }
  constexpr void U32(UINTN Value) {
    U16(Value);
    U16(Value >> 16);
  }
  // Packs the length into the low 24 bits and the type into the top byte: length 4 with type 0xDF
  // gives the bytes 04 00 00 DF. A longer length would spill into the type, hence the 24-bit
  // assertion above.
  constexpr void PackageHeader(UINTN Length, UINT8 Type) { U32(Length | (static_cast<UINTN>(Type) << 24)); }
  constexpr UINTN Pos() const { return Pos_; }

 private:
  UINT8 *Out_;
  UINTN Pos_ = 0;
};

// Writes the package list into List and returns the bytes written.
constexpr UINTN WritePackageList(PACKAGE_LIST_BYTES &List) {
  ByteWriter Out(List.Bytes);
  const EFI_GUID &Guid = gKrnLdrMessagePackageListGuid;
  // The GUID goes out field by field, the first three as little-endian integers and Data4 as plain
  // bytes, which is its layout in little-endian memory.
  Out.U32(Guid.Data1);
  Out.U16(Guid.Data2);
  Out.U16(Guid.Data3);
  for (UINT8 Byte : Guid.Data4) Out.U8(Byte);
  // The list's length covers its own header and the end package as well.
  Out.U32(kPackageListSize);

  Out.PackageHeader(kStringPackageSize, EFI_HII_PACKAGE_STRINGS);
  Out.U32(kStringHeaderSize);  // HdrSize
  Out.U32(kStringHeaderSize);  // StringInfoOffset: the blocks follow the header
  for (UINTN Index = 0; Index < 16; ++Index) Out.U16(0);  // LanguageWindow
  Out.U16(KRNLDR_STR_LANGUAGE_NAME);
  // The loop runs over the whole array, so the tag's NUL is written too, as kStringHeaderSize
  // expects.
  for (CHAR8 C : kLanguage) Out.U8(static_cast<UINT8>(C));
  // No id is stored with a block: a string's id follows from its position, so the blocks must keep
  // the table's order.
  for (const CHAR16 *Message : kMessages) {
    Out.U8(EFI_HII_SIBT_STRING_UCS2);
    UINTN Characters = Length(Message) + 1;  // the terminator too
    for (UINTN Index = 0; Index < Characters; ++Index) Out.U16(Message[Index]);
  }
  Out.U8(EFI_HII_SIBT_END);

  // The end package is a bare header with no body, so its length is the header's own size.
  Out.PackageHeader(kEndPackageSize, EFI_HII_PACKAGE_END);
  return Out.Pos();
}

// The list starts zeroed because constant evaluation may not read or copy bytes that were never
// set.
constexpr PACKAGE_LIST_BYTES BuildPackageList() {
  PACKAGE_LIST_BYTES List{};
  WritePackageList(List);
  return List;
}

// Runs the writer again only for its byte count, which BuildPackageList discards.
constexpr UINTN BytesWritten() {
  PACKAGE_LIST_BYTES List{};
  return WritePackageList(List);
}
// Catches a size formula that drifts from the writer. With too few bytes written, the list would
// end in stray zeros and its stated length would be wrong.
static_assert(BytesWritten() == kPackageListSize, "every byte of the package list is written once");

constinit const PACKAGE_LIST_BYTES kPackageList = BuildPackageList();

}  // namespace

// The list is constant static data: it lasts as long as the image, and the caller must neither
// change nor free it.
const EFI_HII_PACKAGE_LIST_HEADER *KrnLdrMessagePackageList() {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(kPackageList.Bytes);
}
