/*
 * Keeps registered HII package lists and serves them through the database and string protocols.
 * NewPackageList copies a list, checks its package structure and parses its string packages; the
 * string methods then work on the parsed strings, while the copied bytes stay as registered.
 * Export joins the two again, taking string packages from the parsed form and the others from the
 * bytes. Protocol calls arrive at static thunks, which find the object through the record around
 * the protocol and forward to the method of the same purpose.
 */
#include "sim/hii/SimHii.h"

#include <cstring>
#include <cctype>
#include <optional>

#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

// Both readers assemble little-endian values byte by byte, so p needs no alignment; packages and
// blocks may start at odd offsets.
uint16_t Read16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Compares whole tags without regard to case: "en-us" equals "en-US", but "en" does not.
bool SameLanguage(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// Reads a NUL-terminated CHAR16 text at data[pos..end); nullopt when it runs off the end.
std::optional<std::u16string> ReadText(const uint8_t *data, size_t &pos, size_t end) {
  std::u16string text;
  for (;;) {
    // Checked before each unit, so a text without a terminator fails at end instead of being read
    // beyond it. On success pos is just after the terminator.
    if (pos + 2 > end) return std::nullopt;
    char16_t c = char16_t(Read16(data + pos));
    pos += 2;
    if (c == 0) return text;
    text.push_back(c);
  }
}

// Parses the string blocks of one package; false when the package is malformed.
bool ParseStringPackage(const uint8_t *pkg, size_t length, SimHii::StringPackage &out) {
  // Room for the fixed header and at least one byte of language text; the offsets below can then
  // be read.
  if (length < EFI_HII_STRING_PACKAGE_HDR_FIXED + 1) return false;
  uint32_t hdrSize = Read32(pkg + 4);
  uint32_t infoOffset = Read32(pkg + 8);
  // The string blocks must start after the header and inside the package. An offset equal to
  // length passes here and fails in the loop for want of an end block.
  if (hdrSize < EFI_HII_STRING_PACKAGE_HDR_FIXED + 1 || hdrSize > length || infoOffset < hdrSize ||
      infoOffset > length)
    return false;
  const char *language = reinterpret_cast<const char *>(pkg + EFI_HII_STRING_PACKAGE_HDR_FIXED);
  size_t languageMax = hdrSize - EFI_HII_STRING_PACKAGE_HDR_FIXED;
  size_t languageLength = strnlen(language, languageMax);
  // The tag must be non-empty and have its terminator inside the header.
  if (languageLength == languageMax || languageLength == 0) return false;
  out.Language.assign(language, languageLength);

  // Blocks carry no ids of their own. Ids count up from 1 in block order, and next is the id the
  // following string gets.
  EFI_STRING_ID next = 1;
  size_t pos = infoOffset;
  // Pairs of a new id and the id it repeats, held back until the end block because the original
  // may come later in the package.
  std::vector<std::pair<EFI_STRING_ID, EFI_STRING_ID>> duplicates;
  for (;;) {
    if (pos >= length) return false;  // no end block
    uint8_t type = pkg[pos++];
    switch (type) {
      case EFI_HII_SIBT_END:
        // Resolved in block order, so a duplicate of an earlier duplicate finds its text. If the
        // original has no string, the new id stays undefined.
        for (auto [id, original] : duplicates) {
          auto it = out.Strings.find(original);
          if (it != out.Strings.end()) out.Strings[id] = it->second;
        }
        return true;
      case EFI_HII_SIBT_STRING_UCS2: {
        auto text = ReadText(pkg, pos, length);
        if (!text) return false;
        out.Strings[next++] = *text;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2: {
        if (pos + 2 > length) return false;
        uint16_t count = Read16(pkg + pos);
        pos += 2;
        for (uint16_t i = 0; i < count; ++i) {
          auto text = ReadText(pkg, pos, length);
          if (!text) return false;
          out.Strings[next++] = *text;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE:
        if (pos + 2 > length) return false;
        // The duplicate uses up an id at once, so the strings after it keep their numbers.
        duplicates.emplace_back(next++, Read16(pkg + pos));
        pos += 2;
        break;
      case EFI_HII_SIBT_SKIP1:
        if (pos + 1 > length) return false;
        // Leaves a gap in the ids: with next at 3, a skip of 2 gives the following string id 5.
        next = EFI_STRING_ID(next + pkg[pos]);
        pos += 1;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (pos + 2 > length) return false;
        next = EFI_STRING_ID(next + Read16(pkg + pos));
        pos += 2;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Extended blocks carry their own length, counted from the type byte.
        size_t start = pos - 1;
        // Bytes needed after the type byte: a second type byte, then a length field of 1, 2 or 4
        // bytes.
        size_t need = type == EFI_HII_SIBT_EXT1 ? 2 : type == EFI_HII_SIBT_EXT2 ? 3 : 5;
        if (pos + need > length) return false;
        size_t blockLength = type == EFI_HII_SIBT_EXT1   ? pkg[pos + 1]
                             : type == EFI_HII_SIBT_EXT2 ? Read16(pkg + pos + 1)
                                                         : Read32(pkg + pos + 1);
        // The length must cover the block's own header, which also ensures that pos moves forward.
        // For an EXT2 block at offset 60 with length 10, parsing goes on at 70.
        if (blockLength < need + 1 || start + blockLength > length) return false;
        pos = start + blockLength;
        break;
      }
      default:
        // SCSU and font blocks: not used by the system's packages.
        return false;
    }
  }
}

// Works because Protocol is the first member of the record, as the cast needs; OwnerOfString does
// the same for the string protocol.
SimHii &OwnerOfDatabase(const EFI_HII_DATABASE_PROTOCOL *This) {
  return *reinterpret_cast<const SimHii::DatabaseRecord *>(This)->Owner;
}
SimHii &OwnerOfString(const EFI_HII_STRING_PROTOCOL *This) {
  return *reinterpret_cast<const SimHii::StringRecord *>(This)->Owner;
}

EFI_STATUS EFIAPI NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *list,
                                      EFI_HANDLE owner, EFI_HII_HANDLE *handle) {
  return OwnerOfDatabase(This).NewPackageList(list, owner, handle);
}
EFI_STATUS EFIAPI RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE handle) {
  return OwnerOfDatabase(This).RemovePackageList(handle);
}
EFI_STATUS EFIAPI UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                         const EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ListPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 type, const EFI_GUID *guid,
                                        UINTN *size, EFI_HII_HANDLE *handles) {
  return OwnerOfDatabase(This).ListPackageLists(type, guid, size, handles);
}
EFI_STATUS EFIAPI ExportPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE handle, UINTN *size,
                                          EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  return OwnerOfDatabase(This).ExportPackageLists(handle, size, buffer);
}
EFI_STATUS EFIAPI RegisterPackageNotifyThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                             EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnregisterPackageNotifyThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FindKeyboardLayoutsThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetKeyboardLayoutThunk(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                         EFI_HII_KEYBOARD_LAYOUT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetKeyboardLayoutThunk(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetPackageListHandleThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE handle,
                                            EFI_HANDLE *owner) {
  return OwnerOfDatabase(This).GetPackageListHandle(handle, owner);
}

EFI_STATUS EFIAPI NewStringThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *,
                                 const CHAR16 *, const CHAR16 *, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *language, EFI_HII_HANDLE list,
                                 EFI_STRING_ID id, EFI_STRING string, UINTN *size, EFI_FONT_INFO **fontInfo) {
  // Strings are kept without font information, so the caller gets a null pointer rather than a
  // stale one.
  if (fontInfo != nullptr) *fontInfo = nullptr;
  return OwnerOfString(This).GetString(language, list, id, string, size);
}
EFI_STATUS EFIAPI SetStringThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE list, EFI_STRING_ID id,
                                 const CHAR8 *language, const CHAR16 *string, const EFI_FONT_INFO *) {
  // The protocol and the method take their arguments in different orders: id comes before language
  // in both, but the string protocol's own order differs from GetString's.
  return OwnerOfString(This).SetString(list, id, language, string);
}
EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE list, CHAR8 *languages,
                                    UINTN *size) {
  return OwnerOfString(This).GetLanguages(list, languages, size);
}
EFI_STATUS EFIAPI GetSecondaryLanguagesThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                             UINTN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

SimHii::SimHii(Firmware &firmware) : firmware_(firmware) {
  database_.Owner = this;
  // Filled by position, so the thunks must stay in the order of the protocol's function pointers.
  database_.Protocol = {NewPackageListThunk,         RemovePackageListThunk,   UpdatePackageListThunk,
                        ListPackageListsThunk,       ExportPackageListsThunk,  RegisterPackageNotifyThunk,
                        UnregisterPackageNotifyThunk, FindKeyboardLayoutsThunk, GetKeyboardLayoutThunk,
                        SetKeyboardLayoutThunk,      GetPackageListHandleThunk};
  string_.Owner = this;
  string_.Protocol = {NewStringThunk, GetStringThunk, SetStringThunk, GetLanguagesThunk, GetSecondaryLanguagesThunk};
  // Both protocols go on one handle, and the destructor must name the same pairs of GUID and
  // interface to take them off again.
  EFI_STATUS status =
      firmware_.Protocols().InstallMultipleProtocolInterfaces(&handle_, {{&gEfiHiiDatabaseProtocolGuid, &database_.Protocol},
                                                                         {&gEfiHiiStringProtocolGuid, &string_.Protocol}});
  if (EFI_ERROR(status)) firmware_.Violation("SimHii: installing the HII protocols failed (%#llx)", (unsigned long long)status);
}

SimHii::~SimHii() {
  if (handle_ != nullptr) {
    firmware_.Protocols().UninstallMultipleProtocolInterfaces(
        handle_, {{&gEfiHiiDatabaseProtocolGuid, &database_.Protocol}, {&gEfiHiiStringProtocolGuid, &string_.Protocol}});
  }
}

EFI_HII_DATABASE_PROTOCOL *SimHii::Database() { return &database_.Protocol; }
EFI_HII_STRING_PROTOCOL *SimHii::String() { return &string_.Protocol; }

// Null means an unknown handle, but also a list that was registered with a null owner.
EFI_HANDLE SimHii::OwnerOf(EFI_HII_HANDLE handle) const {
  auto it = lists_.find(reinterpret_cast<uintptr_t>(handle));
  return it == lists_.end() ? nullptr : it->second->Owner;
}

EFI_HII_HANDLE SimHii::Find(const EFI_GUID &guid) const {
  for (auto &[value, list] : lists_)
    if (EfiGuidEqual(list->Guid, guid)) return reinterpret_cast<EFI_HII_HANDLE>(value);
  return nullptr;
}

EFI_STATUS SimHii::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE owner, EFI_HII_HANDLE *handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // A failure armed for testing is used up by one call. It comes after the null checks, so a call
  // with null arguments leaves it armed.
  if (failNextRegistration_ != EFI_SUCCESS) {
    EFI_STATUS status = failNextRegistration_;
    failNextRegistration_ = EFI_SUCCESS;
    return status;
  }
  EFI_HII_PACKAGE_LIST_HEADER header;
  // Copied out so that the caller's list needs no particular alignment.
  std::memcpy(&header, list, sizeof(header));
  if (header.PackageLength < sizeof(header)) return EFI_INVALID_PARAMETER;
  // The same GUID may be registered again by another owner, but not twice by the same one.
  for (auto &[value, registered] : lists_)
    if (EfiGuidEqual(registered->Guid, header.PackageListGuid) && registered->Owner == owner)
      return EFI_INVALID_PARAMETER;

  // Everything is built in parsed, which is dropped on a failed check. A malformed list therefore
  // leaves lists_ and *handle untouched.
  auto parsed = std::make_unique<PackageList>();
  parsed->Guid = header.PackageListGuid;
  parsed->Owner = owner;
  const auto *bytes = reinterpret_cast<const uint8_t *>(list);
  // The caller's buffer may go away after this call; parsing below reads the copy, and so does
  // Export later.
  parsed->Bytes.assign(bytes, bytes + header.PackageLength);

  // Packages follow the header up to the end package, all within PackageLength.
  const uint8_t *data = parsed->Bytes.data();
  size_t pos = sizeof(header);
  bool ended = false;
  while (!ended) {
    if (pos + sizeof(EFI_HII_PACKAGE_HEADER) > header.PackageLength) return EFI_INVALID_PARAMETER;
    uint32_t word = Read32(data + pos);
    // The low 24 bits hold the length, header included, and the top 8 the type: 0x04000034 is type
    // 4 with 52 bytes.
    uint32_t length = word & 0xFFFFFF;
    uint8_t type = uint8_t(word >> 24);
    // The lower bound also keeps the loop moving, since a length of 0 would stay on the same
    // package for ever.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || pos + length > header.PackageLength) return EFI_INVALID_PARAMETER;
    parsed->PackageTypes.push_back(type);
    if (type == EFI_HII_PACKAGE_STRINGS) {
      StringPackage package;
      if (!ParseStringPackage(data + pos, length, package)) return EFI_INVALID_PARAMETER;
      // String packages are stored in the order of the bytes. Export pairs the two by that order.
      parsed->StringPackages.push_back(std::move(package));
    }
    ended = type == EFI_HII_PACKAGE_END;
    pos += length;
  }

  // A handle is a counter value cast to a pointer type, not an address. It must only be looked up
  // in lists_, never dereferenced.
  uintptr_t value = nextHandle_++;
  lists_[value] = std::move(parsed);
  *handle = reinterpret_cast<EFI_HII_HANDLE>(value);
  return EFI_SUCCESS;
}

EFI_STATUS SimHii::RemovePackageList(EFI_HII_HANDLE handle) {
  return lists_.erase(reinterpret_cast<uintptr_t>(handle)) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS SimHii::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *owner) {
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  auto it = lists_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == lists_.end()) return EFI_INVALID_PARAMETER;
  *owner = it->second->Owner;
  return EFI_SUCCESS;
}

// Looks in the first string package whose language matches. A missing id there is EFI_NOT_FOUND,
// even if a later package has the same language; EFI_INVALID_LANGUAGE means that no package
// matched.
EFI_STATUS SimHii::GetString(const CHAR8 *language, EFI_HII_HANDLE list, EFI_STRING_ID id, EFI_STRING string,
                             UINTN *stringSize) {
  if (language == nullptr || list == nullptr || stringSize == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  // A null buffer is allowed with size 0, to ask for the size. At least the terminator is needed,
  // so such a call ends in EFI_BUFFER_TOO_SMALL before the copy.
  if (string == nullptr && *stringSize > 0) return EFI_INVALID_PARAMETER;
  auto it = lists_.find(reinterpret_cast<uintptr_t>(list));
  if (it == lists_.end()) return EFI_NOT_FOUND;
  for (const StringPackage &package : it->second->StringPackages) {
    if (!SameLanguage(package.Language, language)) continue;
    auto text = package.Strings.find(id);
    if (text == package.Strings.end()) return EFI_NOT_FOUND;
    // In bytes with the terminator: "Yes" needs (3 + 1) * 2 = 8.
    UINTN needed = (text->second.size() + 1) * sizeof(CHAR16);
    if (*stringSize < needed) {
      *stringSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(string, text->second.c_str(), needed);
    *stringSize = needed;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

EFI_STATUS SimHii::GetLanguages(EFI_HII_HANDLE list, CHAR8 *languages, UINTN *languagesSize) {
  if (list == nullptr || languagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (languages == nullptr && *languagesSize > 0) return EFI_INVALID_PARAMETER;
  auto it = lists_.find(reinterpret_cast<uintptr_t>(list));
  if (it == lists_.end()) return EFI_NOT_FOUND;
  std::string text;
  for (const StringPackage &package : it->second->StringPackages) {
    // Joins the tags in package order, as in "en-US;fr-FR", which needs 12 bytes with its
    // terminator. A language with two packages appears twice.
    if (!text.empty()) text += ';';
    text += package.Language;
  }
  UINTN needed = text.size() + 1;
  if (*languagesSize < needed) {
    *languagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, text.c_str(), needed);
  *languagesSize = needed;
  return EFI_SUCCESS;
}

// Replaces the text of an existing id and cannot add one. Only the parsed string changes, not the
// registered bytes, so Export has to write string packages anew for the change to show.
EFI_STATUS SimHii::SetString(EFI_HII_HANDLE list, EFI_STRING_ID id, const CHAR8 *language, const CHAR16 *string) {
  if (list == nullptr || language == nullptr || string == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  auto it = lists_.find(reinterpret_cast<uintptr_t>(list));
  if (it == lists_.end()) return EFI_NOT_FOUND;
  for (StringPackage &package : it->second->StringPackages) {
    if (!SameLanguage(package.Language, language)) continue;
    auto text = package.Strings.find(id);
    if (text == package.Strings.end()) return EFI_NOT_FOUND;
    text->second = std::u16string(reinterpret_cast<const char16_t *>(string));
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

std::vector<EFI_HII_HANDLE> SimHii::Handles() const {
  std::vector<EFI_HII_HANDLE> out;
  for (auto &[value, list] : lists_) out.push_back(reinterpret_cast<EFI_HII_HANDLE>(value));
  return out;
}

EFI_STATUS SimHii::ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *size, EFI_HII_HANDLE *handles) {
  if (size == nullptr || (handles == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  if (type == EFI_HII_PACKAGE_TYPE_GUID && guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (auto &[value, list] : lists_) {
    // For other types than "all", one package of the wanted type is enough to select the list.
    bool matches = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (uint8_t packageType : list->PackageTypes) matches = matches || packageType == type;
    if (type == EFI_HII_PACKAGE_TYPE_GUID) matches = EfiGuidEqual(list->Guid, *guid);
    if (matches) found.push_back(reinterpret_cast<EFI_HII_HANDLE>(value));
  }
  // Decided before the size is looked at, so a sizing call also gets EFI_NOT_FOUND when nothing
  // matches.
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(handles, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// Rebuilds a list from its stored bytes and current strings. An unknown handle gives an empty
// vector. The walk needs no bounds checks of its own because NewPackageList accepted these bytes
// with the same layout rules.
std::vector<uint8_t> SimHii::Export(EFI_HII_HANDLE handle) const {
  auto it = lists_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == lists_.end()) return {};
  const PackageList &list = *it->second;
  const uint8_t *data = list.Bytes.data();
  std::vector<uint8_t> out(data, data + sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  auto put16 = [&out](uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  // Overwrites four bytes already in out, for lengths and offsets known only once the data behind
  // them is written.
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  size_t pos = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  size_t stringIndex = 0;
  for (;;) {
    uint32_t word = Read32(data + pos);
    uint32_t length = word & 0xFFFFFF;
    uint8_t type = uint8_t(word >> 24);
    // The n-th string package in the bytes belongs to entry n of StringPackages.
    if (type == EFI_HII_PACKAGE_STRINGS && stringIndex < list.StringPackages.size()) {
      // The header as registered, then the strings as they are now.
      const StringPackage &package = list.StringPackages[stringIndex++];
      size_t start = out.size();
      // The header's own size field, so the language tag is copied along with the fixed part.
      uint32_t hdrSize = Read32(data + pos + 4);
      out.insert(out.end(), data + pos, data + pos + hdrSize);
      // The registered blocks may have started further on; the new ones follow the header
      // directly.
      put32(start + 8, hdrSize);  // StringInfoOffset: right after the header
      EFI_STRING_ID next = 1;
      for (auto &[id, text] : package.Strings) {
        // Needs the strings in ascending id order. With ids 1 and 4, next is 2 after the first
        // string, so a skip of 2 is written before the second. Strings that came from duplicate
        // blocks are written out in full.
        if (id > next) {
          out.push_back(EFI_HII_SIBT_SKIP2);
          put16(uint16_t(id - next));
        }
        out.push_back(EFI_HII_SIBT_STRING_UCS2);
        for (char16_t c : text) put16(c);
        put16(0);
        next = EFI_STRING_ID(id + 1);
      }
      out.push_back(EFI_HII_SIBT_END);
      // The new length replaces the registered one in the low 24 bits, with the type kept above
      // it.
      put32(start, uint32_t(out.size() - start) | (uint32_t(type) << 24));
    } else {
      out.insert(out.end(), data + pos, data + pos + length);
    }
    pos += length;
    // NewPackageList requires an end package, so the walk stops here. Bytes stored after it are
    // not exported.
    if (type == EFI_HII_PACKAGE_END) break;
  }
  // PackageLength follows the 16-byte GUID. It is written last because rewritten string packages
  // can change the total.
  put32(16, uint32_t(out.size()));
  return out;
}

EFI_STATUS SimHii::ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (size == nullptr || (buffer == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  // A null handle asks for all lists, placed one after another, each with its own header and
  // length.
  if (handle == nullptr) {
    for (EFI_HII_HANDLE each : Handles()) {
      std::vector<uint8_t> one = Export(each);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
  } else {
    // Checked here because Export answers an unknown handle with an empty vector, which would
    // otherwise pass as success.
    if (lists_.find(reinterpret_cast<uintptr_t>(handle)) == lists_.end()) return EFI_NOT_FOUND;
    bytes = Export(handle);
  }
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return EFI_SUCCESS;
}

}  // namespace sim
