// The HII database and HII string protocols of the simulated firmware, as
// much as applications use them: package lists registered and removed
// (NewPackageList, RemovePackageList, GetPackageListHandle, ListPackageLists,
// ExportPackageLists), and the strings of their string packages looked up
// and replaced by language and id (GetString, SetString, GetLanguages).
// Package lists are copied and parsed on registration; a malformed list is
// refused with EFI_INVALID_PARAMETER, as is a second list under a GUID the
// same driver handle has registered already. An export gives the list with
// its strings as they are now (string packages rewritten as UCS-2 blocks).
// The other services answer EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

namespace sim {

class SimHii {
 public:
  // Installs both protocols on a new handle; the destructor uninstalls them.
  explicit SimHii(Firmware &firmware);
  ~SimHii();
  SimHii(const SimHii &) = delete;
  SimHii &operator=(const SimHii &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database();
  EFI_HII_STRING_PROTOCOL *String();
  EFI_HANDLE Handle() const { return handle_; }

  // Test control and inspection.
  size_t PackageListCount() const { return lists_.size(); }
  // The handle that owns a registered list (null when there is no such list).
  EFI_HANDLE OwnerOf(EFI_HII_HANDLE handle) const;
  // The registered list with this GUID, or null.
  EFI_HII_HANDLE Find(const EFI_GUID &guid) const;
  // The next NewPackageList fails with this status (once).
  void FailNextRegistration(EFI_STATUS status) { failNextRegistration_ = status; }

  struct StringPackage {
    std::string Language;
    std::map<EFI_STRING_ID, std::u16string> Strings;
  };
  struct PackageList {
    EFI_GUID Guid;
    EFI_HANDLE Owner;
    std::vector<uint8_t> Bytes;
    std::vector<uint8_t> PackageTypes;  // in list order, the end package included
    std::vector<StringPackage> StringPackages;
  };

  // Protocol services, reached through the thunks.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE owner, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *owner);
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE list, EFI_STRING_ID id, EFI_STRING string,
                       UINTN *stringSize);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE list, CHAR8 *languages, UINTN *languagesSize);
  EFI_STATUS SetString(EFI_HII_HANDLE list, EFI_STRING_ID id, const CHAR8 *language, const CHAR16 *string);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *size, EFI_HII_HANDLE *handles);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer);

  // The list as an export gives it (empty when there is no such list).
  std::vector<uint8_t> Export(EFI_HII_HANDLE handle) const;
  // Every registered list, in registration order.
  std::vector<EFI_HII_HANDLE> Handles() const;

  // Each protocol record sits first in a record that points back at us.
  struct DatabaseRecord {
    EFI_HII_DATABASE_PROTOCOL Protocol;
    SimHii *Owner;
  };
  struct StringRecord {
    EFI_HII_STRING_PROTOCOL Protocol;
    SimHii *Owner;
  };

 private:

  Firmware &firmware_;
  EFI_HANDLE handle_ = nullptr;
  DatabaseRecord database_{};
  StringRecord string_{};
  std::map<uintptr_t, std::unique_ptr<PackageList>> lists_;  // by HII handle value
  uintptr_t nextHandle_ = 0x4849490000000001ull;  // opaque, never dereferenced
  EFI_STATUS failNextRegistration_ = EFI_SUCCESS;
};

}  // namespace sim
