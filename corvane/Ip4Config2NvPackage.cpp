// The form's package list, built by the compiler: the IFR of the one page
// and the English strings. The IFR stream is written record by record in
// the order a browser reads it; each record's length comes from its UEFI
// record type, so a wrong length cannot be written by hand.
#include "corvane/Ip4Config2NvData.h"

namespace {

// Ids are given by position: a browser numbers the string blocks from 1 in the order they are
// written, so the entry at index N is the string with id N + 1. The text "Configured" at index 5
// is therefore STR_IP4_CONFIGURE, 6. Inserting or moving an entry means renumbering the STR_
// constants, or prompts show the wrong text.
inline constexpr const CHAR16 *kStrings[IP4_CONFIG2_STRING_COUNT] = {
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    u"Local NetMask",
    u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    u"Local Gateway",
    u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    u"Local DNS Servers",
    u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
    u"Save Changes and Exit",
    u"",
};

// Characters before the terminator. As this runs at compile time, a null entry left in kStrings by
// a too short list stops the build.
constexpr UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) ++Count;
  return Count;
}

// Appends little-endian values to a byte array and tracks the position. With a null Out nothing is
// stored but the position still advances, so one writing routine serves both to measure the stream
// and to produce it.
class ByteWriter {
 public:
  constexpr explicit ByteWriter(UINT8 *Out) : Out_(Out) {}
  constexpr void U8(UINTN Value) {
    if (Out_ != nullptr) Out_[Pos_] = static_cast<UINT8>(Value);
    ++Pos_;
  }
  // Low byte first: the buffer size 608 (0x260) becomes 60 02. Higher bits of Value are dropped
  // silently.
  constexpr void U16(UINTN Value) {
    U8(Value);
    U8(Value >> 8);
  }
  constexpr void U32(UINTN Value) {
    U16(Value);
    U16(Value >> 16);
  }
  // The first three fields are integers and go out little-endian; Data4 is a plain byte sequence
  // and keeps its order.
  constexpr void Guid(const EFI_GUID &Guid) {
    U32(Guid.Data1);
    U16(Guid.Data2);
    U16(Guid.Data3);
    for (UINT8 Byte : Guid.Data4) U8(Byte);
  }
  // Length fills the low 24 bits and Type the top 8. A longer package would spill into its type,
  // which the assertion on the package sizes rules out.
  constexpr void PackageHeader(UINTN Length, UINT8 Type) { U32(Length | (static_cast<UINTN>(Type) << 24)); }
  // An IFR record's header; Size is the record's whole length.
  constexpr void Op(UINT8 OpCode, UINTN Size, bool Scope) {
    U8(OpCode);
    // The length has only seven bits, since bit 7 marks a record that opens a scope: a 6-byte
    // record with a scope is written as 0x86. A record must stay at or below 127 bytes.
    U8(Size | (Scope ? 0x80 : 0));
  }
  constexpr void Question(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, EFI_VARSTORE_ID Store,
                          UINT16 Offset, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(Store);
    U16(Offset);
    U8(Flags);
  }
  constexpr UINTN Pos() const { return Pos_; }

 private:
  UINT8 *Out_;
  UINTN Pos_ = 0;
};

// Closes the innermost open scope. Every Op written with Scope true needs exactly one matching
// End, or the records after it land in the wrong scope.
constexpr void End(ByteWriter &Out) { Out.Op(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false); }

constexpr void EqIdVal(ByteWriter &Out, EFI_QUESTION_ID Id, UINT16 Value) {
  Out.Op(EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL), false);
  Out.U16(Id);
  Out.U16(Value);
}

// The one string serves as both prompt and help. Offset is the byte position in
// IP4_CONFIG2_IFR_NVDATA, and the callback flag makes the browser report the question to the
// access protocol.
constexpr void CheckBox(ByteWriter &Out, EFI_QUESTION_ID Id, UINT16 Offset, EFI_STRING_ID Text) {
  Out.Op(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), false);
  Out.Question(Text, Text, Id, IP4_CONFIG2_VARSTORE_ID, Offset, EFI_IFR_FLAG_CALLBACK);
  Out.U8(0);  // off by default in both stores
}

constexpr void String(ByteWriter &Out, EFI_QUESTION_ID Id, UINT16 Offset, EFI_STRING_ID Prompt,
                      EFI_STRING_ID Help, UINT8 Max) {
  Out.Op(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), false);
  Out.Question(Prompt, Help, Id, IP4_CONFIG2_VARSTORE_ID, Offset, EFI_IFR_FLAG_CALLBACK);
  Out.U8(IP4_MIN_ADDRESS_CHARS);
  Out.U8(Max);
  Out.U8(0);
}

// The IFR stream of the form package (after its package header).
constexpr void WriteIfr(ByteWriter &Out) {
  Out.Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true);
  Out.Guid(gIp4Config2NvDataGuid);
  Out.U16(STR_IP4_CONFIG2_FORM_TITLE);
  Out.U16(STR_IP4_CONFIG2_FORM_HELP);
  Out.U8(1);  // one class GUID
  Out.Guid(gEfiHiiPlatformSetupFormsetGuid);

  // Class and subclass travel in vendor GUID records; a browser that does not know the GUID can
  // step over them by their length.
  Out.Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_CLASS), false);
  Out.Guid(gEfiIfrTianoGuid);
  Out.U8(EFI_IFR_EXTEND_OP_CLASS);
  Out.U16(EFI_NETWORK_DEVICE_CLASS);
  Out.Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_CLASS), false);
  Out.Guid(gEfiIfrTianoGuid);
  Out.U8(EFI_IFR_EXTEND_OP_SUBCLASS);
  Out.U16(0x0003);

  constexpr EFI_DEFAULT_ID kDefaultStores[] = {EFI_HII_DEFAULT_CLASS_STANDARD, EFI_HII_DEFAULT_CLASS_MANUFACTURING};
  for (EFI_DEFAULT_ID Id : kDefaultStores) {
    Out.Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
    Out.U16(0);  // no name
    Out.U16(Id);
  }

  constexpr UINTN NameLength = Length(IP4_CONFIG2_VARSTORE_NAME);
  Out.Op(EFI_IFR_VARSTORE_OP, sizeof(EFI_IFR_VARSTORE) + NameLength + 1, false);
  Out.Guid(gIp4Config2NvDataGuid);
  Out.U16(IP4_CONFIG2_VARSTORE_ID);
  Out.U16(IP4_CONFIG2_NVDATA_SIZE);
  // The varstore name is stored in the IFR as one byte per character; it is plain ASCII, so
  // narrowing loses nothing.
  for (UINTN Index = 0; Index < NameLength; ++Index) Out.U8(IP4_CONFIG2_VARSTORE_NAME[Index]);
  Out.U8(0);

  Out.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  Out.U16(IP4_CONFIG2_FORM_ID);
  Out.U16(STR_IP4_CONFIG2_FORM_PAGE_TITLE);

  CheckBox(Out, KEY_ENABLE, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrConfigured), STR_IP4_CONFIGURE);

  // The condition comes first in the scope and governs what follows up to End: the DHCP checkbox
  // is hidden while KEY_ENABLE is 0.
  Out.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(Out, KEY_ENABLE, 0);
  CheckBox(Out, KEY_DHCP_ENABLE, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrDhcpEnabled), STR_IP4_ENABLE_DHCP);
  End(Out);

  Out.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(Out, KEY_DHCP_ENABLE, 1);
  EqIdVal(Out, KEY_ENABLE, 0);
  Out.Op(EFI_IFR_OR_OP, sizeof(EFI_IFR_OR), false);
  String(Out, KEY_LOCAL_IP, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrStationAddress), STR_IP4_LOCAL_IP_ADDRESS,
         STR_IP4_LOCAL_IP_ADDRESS_HELP, IP4_MAX_ADDRESS_CHARS);
  String(Out, KEY_SUBNET_MASK, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrSubnetMask), STR_IP4_LOCAL_MASK,
         STR_IP4_LOCAL_MASK_HELP, IP4_MAX_ADDRESS_CHARS);
  String(Out, KEY_GATE_WAY, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrGateway), STR_IP4_LOCAL_GATEWAY,
         STR_IP4_LOCAL_GATEWAY_HELP, IP4_MAX_ADDRESS_CHARS);
  String(Out, KEY_DNS, offsetof(IP4_CONFIG2_IFR_NVDATA, IfrDnsServers), STR_IP4_LOCAL_DNS, STR_IP4_LOCAL_DNS_HELP,
         IP4_MAX_DNS_CHARS);
  End(Out);

  Out.Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
  Out.U16(STR_NULL);
  Out.U16(STR_NULL);
  Out.U8(0);

  Out.Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION_1), false);
  // The action has no storage, hence varstore 0 and no offset; selecting it reaches the driver
  // only through the callback.
  Out.Question(STR_SAVE_CHANGES, STR_SAVE_CHANGES, KEY_SAVE_CHANGES, 0, EFI_IFR_VARSTORE_INFO_NONE,
               EFI_IFR_FLAG_CALLBACK);

  End(Out);  // the form
  End(Out);  // the form set
}

// Dry run of WriteIfr without a buffer, so the package size follows any change to the page.
constexpr UINTN IfrSize() {
  ByteWriter Count(nullptr);
  WriteIfr(Count);
  return Count.Pos();
}

constexpr UINTN StringBlocksSize() {
  UINTN Size = 1;  // the end block
  // One type byte, then the text with its terminator in 16-bit units: "English" takes 1 + 8 * 2 =
  // 17 bytes, an empty string 3.
  for (const CHAR16 *Text : kStrings) Size += 1 + (Length(Text) + 1) * sizeof(CHAR16);
  return Size;
}

inline constexpr UINTN kFormPackageSize = sizeof(EFI_HII_FORM_PACKAGE_HDR) + IfrSize();
// Must equal what WritePackageList emits before the first string block: 4 + 4 + 4 + 32 + 2 + 6 =
// 52 bytes, the last 6 being "en-US" with its terminator.
inline constexpr UINTN kStringHeaderSize = EFI_HII_STRING_PACKAGE_HDR_FIXED + sizeof(IP4_CONFIG2_LANGUAGE);
inline constexpr UINTN kStringPackageSize = kStringHeaderSize + StringBlocksSize();
inline constexpr UINTN kPackageListSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + kFormPackageSize +
                                          kStringPackageSize + sizeof(EFI_HII_PACKAGE_HEADER);
static_assert(kFormPackageSize <= 0xFFFFFF && kStringPackageSize <= 0xFFFFFF, "a package's length has 24 bits");

struct PACKAGE_LIST_BYTES {
  alignas(8) UINT8 Bytes[kPackageListSize];
};

// Writes the list in its fixed order and returns the number of bytes written. Running past the
// array would be an error during constant evaluation, so an overrun cannot compile.
constexpr UINTN WritePackageList(PACKAGE_LIST_BYTES &List) {
  ByteWriter Out(List.Bytes);
  Out.Guid(gIp4Config2NvDataGuid);
  Out.U32(kPackageListSize);

  Out.PackageHeader(kFormPackageSize, EFI_HII_PACKAGE_FORMS);
  WriteIfr(Out);

  Out.PackageHeader(kStringPackageSize, EFI_HII_PACKAGE_STRINGS);
  Out.U32(kStringHeaderSize);  // HdrSize
  Out.U32(kStringHeaderSize);  // StringInfoOffset: the blocks follow the header
  for (int Index = 0; Index < 16; ++Index) Out.U16(0);  // LanguageWindow
  Out.U16(STR_LANGUAGE_NAME);
  for (CHAR8 C : IP4_CONFIG2_LANGUAGE) Out.U8(static_cast<UINT8>(C));
  for (const CHAR16 *Text : kStrings) {
    Out.U8(EFI_HII_SIBT_STRING_UCS2);
    // The bound is inclusive so that the terminator is written too.
    for (UINTN Index = 0; Index <= Length(Text); ++Index) Out.U16(Text[Index]);
  }
  Out.U8(EFI_HII_SIBT_END);

  Out.PackageHeader(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END);
  return Out.Pos();
}

constexpr PACKAGE_LIST_BYTES BuildPackageList() {
  PACKAGE_LIST_BYTES List{};
  WritePackageList(List);
  return List;
}

// Catches the opposite case, a computed size larger than what is written, which would otherwise
// leave unnoticed zero bytes at the end.
constexpr bool WritesExactly() {
  PACKAGE_LIST_BYTES List{};
  return WritePackageList(List) == kPackageListSize;
}
static_assert(WritesExactly(), "the writer and the size computation disagree");

// Constant-initialized, so the list is complete without any startup code having run.
constinit const PACKAGE_LIST_BYTES kPackageList = BuildPackageList();

}  // namespace

// Points into static read-only data: callers must neither modify nor free it.
const EFI_HII_PACKAGE_LIST_HEADER *IpCfgFormPackageList() {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(kPackageList.Bytes);
}

// The exact byte count, not sizeof(PACKAGE_LIST_BYTES), which the 8-byte alignment may round up.
UINTN IpCfgFormPackageListSize() { return kPackageListSize; }
